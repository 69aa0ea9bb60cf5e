// Go's github.com/miekg/pkcs11 (Debian's golang-github-miekg-pkcs11-dev) walking the built
// module: one line per step, compared whole by go_test.py. Run with VESSA_MOCK_SLOTS=fixed and
// the module's path as the only argument.
package main

import (
	"fmt"
	"os"
	"strings"

	"github.com/miekg/pkcs11"
)

func check(step string, err error) {
	if err != nil {
		fmt.Printf("%s: %v\n", step, err)
		os.Exit(1)
	}
}

func main() {
	p := pkcs11.New(os.Args[1])
	if p == nil {
		fmt.Println("the module did not load")
		os.Exit(1)
	}
	// miekg/pkcs11 initialises with CKF_OS_LOCKING_OK.
	check("initialize", p.Initialize())
	info, err := p.GetInfo()
	check("info", err)
	fmt.Printf("library: %s / %s %d.%d\n", info.ManufacturerID, info.LibraryDescription,
		info.LibraryVersion.Major, info.LibraryVersion.Minor)
	slots, err := p.GetSlotList(true)
	check("slots", err)
	fmt.Println("slots with a token:", slots)
	token, err := p.GetTokenInfo(slots[0])
	check("token", err)
	fmt.Printf("token: %s / %s\n", strings.TrimSpace(token.Label), strings.TrimSpace(token.Model))

	session, err := p.OpenSession(slots[0], pkcs11.CKF_SERIAL_SESSION)
	check("open", err)
	check("login", p.Login(session, pkcs11.CKU_USER, "plum"))
	check("find", p.FindObjectsInit(session, []*pkcs11.Attribute{
		pkcs11.NewAttribute(pkcs11.CKA_LABEL, "TEST LABEL")}))
	found, _, err := p.FindObjects(session, 10)
	check("find", err)
	check("find", p.FindObjectsFinal(session))
	fmt.Println("found by label:", found)
	attrs, err := p.GetAttributeValue(session, found[0], []*pkcs11.Attribute{
		pkcs11.NewAttribute(pkcs11.CKA_LABEL, nil)})
	check("label", err)
	fmt.Printf("label: %s\n", attrs[0].Value)

	capitalize := []*pkcs11.Mechanism{pkcs11.NewMechanism(0x80000001, nil)}
	// Encrypt asks for the length first, and that already ends the single-part operation.
	check("encrypt init", p.EncryptInit(session, capitalize, 4))
	_, err = p.Encrypt(session, []byte("plum tree"))
	fmt.Println("single-part encrypt:", err)
	// An update keeps it going and gives the whole output; EncryptFinal also asks for the length
	// first, which ends the operation, so its fetch finds none.
	check("encrypt init", p.EncryptInit(session, capitalize, 4))
	part, err := p.EncryptUpdate(session, []byte("plum tree"))
	check("encrypt update", err)
	fmt.Printf("encrypt update: %s\n", part)
	_, err = p.EncryptFinal(session)
	fmt.Println("encrypt final:", err)

	prefix := []*pkcs11.Mechanism{pkcs11.NewMechanism(0x80000002, []byte("go:"))}
	// Sign asks for the length first, and the token counts the data in both calls: the fetch
	// needs one byte more ("go:lemon10") than the query said ("go:lemon5").
	check("sign init", p.SignInit(session, prefix, 5))
	check("context login", p.Login(session, pkcs11.CKU_CONTEXT_SPECIFIC, "plum"))
	_, err = p.Sign(session, []byte("hello"))
	fmt.Println("single-part sign:", err)
	// An update counts the data once; SignFinal's length query leaves the operation going.
	check("sign init", p.SignInit(session, prefix, 5))
	check("context login", p.Login(session, pkcs11.CKU_CONTEXT_SPECIFIC, "plum"))
	check("sign update", p.SignUpdate(session, []byte("hello")))
	signature, err := p.SignFinal(session)
	check("sign final", err)
	fmt.Printf("sign update and final: %s\n", signature)
	check("verify init", p.VerifyInit(session, prefix, 6))
	fmt.Println("verify:", p.Verify(session, []byte("hello"), signature))

	random, err := p.GenerateRandom(session, 10)
	check("random", err)
	fmt.Printf("random: %s\n", random)
	check("logout", p.Logout(session))
	check("close", p.CloseSession(session))
	check("finalize", p.Finalize())
	p.Destroy()
	fmt.Println("finalized")
}
