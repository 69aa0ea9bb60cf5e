// Go's github.com/miekg/pkcs11 waiting for slot events: a goroutine blocks in
// WaitForSlotEvent while the main one makes the calls that remove and reinsert the token (the
// module's path is the only argument; run with VESSA_MOCK_SLOTS=fixed and
// VESSA_MOCK_EVENTS=remove@C_GetSlotInfo#2,insert@C_GetSlotInfo#3). One line per step.
package main

import (
	"fmt"
	"os"
	"time"

	"github.com/miekg/pkcs11"
)

func present(p *pkcs11.Ctx) bool {
	info, err := p.GetSlotInfo(52)
	if err != nil {
		fmt.Println("slot info:", err)
		os.Exit(1)
	}
	return info.Flags&pkcs11.CKF_TOKEN_PRESENT != 0
}

// wait is a blocking WaitForSlotEvent whose event comes from the calls that make.
func wait(p *pkcs11.Ctx, makes func()) {
	events := p.WaitForSlotEvent(0)
	select {
	case e := <-events:
		fmt.Println("early event:", e.SlotID)
		os.Exit(1)
	case <-time.After(50 * time.Millisecond):
	}
	makes()
	select {
	case e := <-events:
		fmt.Println("event for slot", e.SlotID)
	case <-time.After(10 * time.Second):
		fmt.Println("no event")
		os.Exit(1)
	}
}

func main() {
	p := pkcs11.New(os.Args[1])
	if p == nil || p.Initialize() != nil {
		fmt.Println("the module did not load")
		os.Exit(1)
	}
	session, err := p.OpenSession(52, pkcs11.CKF_SERIAL_SESSION)
	if err != nil {
		fmt.Println("open:", err)
		os.Exit(1)
	}
	fmt.Println("present:", present(p))
	wait(p, func() { fmt.Println("present:", present(p)) })
	slots, _ := p.GetSlotList(true)
	fmt.Println("slots with a token:", slots)
	_, err = p.GetSessionInfo(session)
	fmt.Println("session:", err)
	_, err = p.GetSessionInfo(session)
	fmt.Println("session again:", err)
	_, err = p.OpenSession(52, pkcs11.CKF_SERIAL_SESSION)
	fmt.Println("open while out:", err)
	wait(p, func() { fmt.Println("present:", present(p)) })
	slots, _ = p.GetSlotList(true)
	fmt.Println("slots with a token:", slots)
	p.Finalize()
	fmt.Println("finalized")
}
