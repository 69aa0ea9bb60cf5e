// Go's github.com/miekg/pkcs11 (Debian's golang-github-miekg-pkcs11-dev) using its
// convenience calls against the built module: Encrypt, Decrypt, Digest and Sign each ask for the
// length first, then fetch. One line per step, compared whole by go_test.py. Run with
// VESSA_MOCK_SLOTS=fixed, VESSA_MOCK_CALLS=standard and the module's path as the only argument.
package main

import (
	"fmt"
	"os"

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
	check("initialize", p.Initialize())
	session, err := p.OpenSession(52, pkcs11.CKF_SERIAL_SESSION)
	check("open", err)
	check("login", p.Login(session, pkcs11.CKU_USER, "plum"))

	capitalize := []*pkcs11.Mechanism{pkcs11.NewMechanism(0x80000001, nil)}
	check("encrypt init", p.EncryptInit(session, capitalize, 4))
	ciphertext, err := p.Encrypt(session, []byte("plum tree"))
	fmt.Printf("encrypt: %q %v\n", ciphertext, err)
	check("decrypt init", p.DecryptInit(session, capitalize, 3))
	plaintext, err := p.Decrypt(session, ciphertext)
	fmt.Printf("decrypt: %q %v\n", plaintext, err)
	// EncryptFinal asks for the length of the (empty) last part first, too.
	check("encrypt init", p.EncryptInit(session, capitalize, 4))
	part, err := p.EncryptUpdate(session, []byte("plum tree"))
	check("encrypt update", err)
	last, err := p.EncryptFinal(session)
	fmt.Printf("encrypt update and final: %q %q %v\n", part, last, err)

	count := []*pkcs11.Mechanism{pkcs11.NewMechanism(0x80000006, nil)}
	for _, data := range []string{"hello", "hello world!"} {
		check("digest init", p.DigestInit(session, count))
		digest, err := p.Digest(session, []byte(data))
		fmt.Printf("digest: %q %v\n", digest, err)
	}

	prefix := []*pkcs11.Mechanism{pkcs11.NewMechanism(0x80000002, []byte("go:"))}
	check("sign init", p.SignInit(session, prefix, 5))
	_, err = p.Sign(session, []byte("hello"))
	fmt.Println("sign before the context login:", err)
	check("sign init", p.SignInit(session, prefix, 5))
	check("context login", p.Login(session, pkcs11.CKU_CONTEXT_SPECIFIC, "plum"))
	signature, err := p.Sign(session, []byte("hello"))
	fmt.Printf("sign: %q %v\n", signature, err)
	check("verify init", p.VerifyInit(session, prefix, 6))
	fmt.Println("verify:", p.Verify(session, []byte("hello"), signature))

	check("logout", p.Logout(session))
	check("close", p.CloseSession(session))
	check("finalize", p.Finalize())
	p.Destroy()
	fmt.Println("finalized")
}
