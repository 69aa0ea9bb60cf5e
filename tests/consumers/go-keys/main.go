// Go's github.com/miekg/pkcs11 (Debian's golang-github-miekg-pkcs11-dev) with the token's own
// keys from VESSA_MOCK_OBJECTS: the RSA key (CKA_ID a1) signs with CKM_SHA256_RSA_PKCS, encrypts
// and decrypts with CKM_RSA_PKCS_OAEP (SHA-256, MGF1-SHA-256 and a label); the P-256 key (e1)
// signs a SHA-256 hash with CKM_ECDSA. Each public key verifies, and refuses a changed message.
// Sign, Encrypt and Decrypt ask for the length first, then fetch. One "step: value" line per
// step (signatures and ciphertext in hex), checked by keys_go_test.py with the openssl command.
// Arguments: the module's path, the message, the OAEP label, a file of ciphertext that openssl
// encrypted for the RSA key. Run with VESSA_MOCK_SLOTS=fixed and VESSA_MOCK_OBJECTS.
package main

import (
	"crypto/sha256"
	"encoding/hex"
	"fmt"
	"os"

	"github.com/miekg/pkcs11"
)

var p *pkcs11.Ctx
var session pkcs11.SessionHandle

func check(step string, err error) {
	if err != nil {
		fmt.Printf("%s: %v\n", step, err)
		os.Exit(1)
	}
}

// key is the one object of the class with the CKA_ID.
func key(class uint, id byte) pkcs11.ObjectHandle {
	check("find init", p.FindObjectsInit(session, []*pkcs11.Attribute{
		pkcs11.NewAttribute(pkcs11.CKA_CLASS, class),
		pkcs11.NewAttribute(pkcs11.CKA_ID, []byte{id}),
	}))
	found, _, err := p.FindObjects(session, 2)
	check("find", err)
	check("find final", p.FindObjectsFinal(session))
	if len(found) != 1 {
		fmt.Printf("find: %d objects of class %d with id %02x\n", len(found), class, id)
		os.Exit(1)
	}
	return found[0]
}

func sign(step string, id byte, mechanism uint, data []byte) []byte {
	m := []*pkcs11.Mechanism{pkcs11.NewMechanism(mechanism, nil)}
	check(step+" init", p.SignInit(session, m, key(pkcs11.CKO_PRIVATE_KEY, id)))
	signature, err := p.Sign(session, data)
	check(step, err)
	fmt.Printf("%s: %s\n", step, hex.EncodeToString(signature))
	return signature
}

func verify(step string, id byte, mechanism uint, data, signature []byte) {
	m := []*pkcs11.Mechanism{pkcs11.NewMechanism(mechanism, nil)}
	check(step+" init", p.VerifyInit(session, m, key(pkcs11.CKO_PUBLIC_KEY, id)))
	fmt.Printf("%s: %v\n", step, p.Verify(session, data, signature))
}

func main() {
	message, label := []byte(os.Args[2]), []byte(os.Args[3])
	theirs, err := os.ReadFile(os.Args[4])
	check("read", err)
	p = pkcs11.New(os.Args[1])
	if p == nil {
		fmt.Println("the module did not load")
		os.Exit(1)
	}
	check("initialize", p.Initialize())
	session, err = p.OpenSession(52, pkcs11.CKF_SERIAL_SESSION)
	check("open", err)
	check("login", p.Login(session, pkcs11.CKU_USER, "plum"))

	changed := append([]byte("!"), message...)
	signature := sign("sha256 rsa sign", 0xa1, pkcs11.CKM_SHA256_RSA_PKCS, message)
	verify("sha256 rsa verify", 0xa1, pkcs11.CKM_SHA256_RSA_PKCS, message, signature)
	verify("sha256 rsa verify changed", 0xa1, pkcs11.CKM_SHA256_RSA_PKCS, changed, signature)

	digest := sha256.Sum256(message)
	signature = sign("ecdsa sign", 0xe1, pkcs11.CKM_ECDSA, digest[:])
	verify("ecdsa verify", 0xe1, pkcs11.CKM_ECDSA, digest[:], signature)
	other := sha256.Sum256(changed)
	verify("ecdsa verify changed", 0xe1, pkcs11.CKM_ECDSA, other[:], signature)

	oaep := func() []*pkcs11.Mechanism {
		return []*pkcs11.Mechanism{pkcs11.NewMechanism(pkcs11.CKM_RSA_PKCS_OAEP,
			pkcs11.NewOAEPParams(pkcs11.CKM_SHA256, pkcs11.CKG_MGF1_SHA256,
				pkcs11.CKZ_DATA_SPECIFIED, label))}
	}
	check("encrypt init", p.EncryptInit(session, oaep(), key(pkcs11.CKO_PUBLIC_KEY, 0xa1)))
	ciphertext, err := p.Encrypt(session, message)
	check("oaep encrypt", err)
	fmt.Printf("oaep encrypt: %s\n", hex.EncodeToString(ciphertext))
	private := key(pkcs11.CKO_PRIVATE_KEY, 0xa1)
	check("decrypt init", p.DecryptInit(session, oaep(), private))
	plaintext, err := p.Decrypt(session, ciphertext)
	fmt.Printf("oaep decrypt own: %q %v\n", plaintext, err)
	check("decrypt init", p.DecryptInit(session, oaep(), private))
	plaintext, err = p.Decrypt(session, theirs)
	fmt.Printf("oaep decrypt openssl's: %q %v\n", plaintext, err)

	check("logout", p.Logout(session))
	check("close", p.CloseSession(session))
	check("finalize", p.Finalize())
	p.Destroy()
	fmt.Println("finalized")
}
