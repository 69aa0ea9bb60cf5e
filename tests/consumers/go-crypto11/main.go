// Go's github.com/ThalesIgnite/crypto11 (Debian's golang-github-thalesignite-crypto11-dev) over
// the token "TEST LABEL": FindAllKeyPairs and FindAllPairedCertificates, and a SHA-256 signature
// of the message by each key pair's Signer. One line per find and per signature, checked by
// no_defaults_crypto11_test.py with the openssl command:
//
//	pair: ID-HEX LABEL TYPE
//	certificate: SUBJECT-CN TYPE
//	signature: ID-HEX SIGNATURE-HEX (PKCS #1 v1.5 for RSA, DER for ECDSA)
//
// Arguments: the module's path, the PIN, the message. Run with VESSA_MOCK_SLOTS=fixed and
// VESSA_MOCK_OBJECTS.
package main

import (
	"crypto"
	"crypto/ecdsa"
	"crypto/rand"
	"crypto/rsa"
	"crypto/sha256"
	"encoding/hex"
	"fmt"
	"os"

	"github.com/ThalesIgnite/crypto11"
)

func check(step string, err error) {
	if err != nil {
		fmt.Printf("failed: %s: %v\n", step, err)
		os.Exit(1)
	}
}

func kind(public crypto.PublicKey) string {
	switch public.(type) {
	case *rsa.PublicKey:
		return "rsa"
	case *ecdsa.PublicKey:
		return "ec"
	default:
		return fmt.Sprintf("%T", public)
	}
}

func main() {
	context, err := crypto11.Configure(&crypto11.Config{
		Path: os.Args[1], TokenLabel: "TEST LABEL", Pin: os.Args[2]})
	check("configure", err)

	pairs, err := context.FindAllKeyPairs()
	check("FindAllKeyPairs", err)
	digest := sha256.Sum256([]byte(os.Args[3]))
	for _, pair := range pairs {
		id, err := context.GetAttribute(pair, crypto11.CkaId)
		check("CKA_ID", err)
		label, err := context.GetAttribute(pair, crypto11.CkaLabel)
		check("CKA_LABEL", err)
		fmt.Printf("pair: %s %s %s\n", hex.EncodeToString(id.Value), label.Value,
			kind(pair.Public()))
		signature, err := pair.Sign(rand.Reader, digest[:], crypto.SHA256)
		check("Sign", err)
		fmt.Printf("signature: %s %s\n", hex.EncodeToString(id.Value),
			hex.EncodeToString(signature))
	}

	certificates, err := context.FindAllPairedCertificates()
	check("FindAllPairedCertificates", err)
	for _, certificate := range certificates {
		fmt.Printf("certificate: %s %s\n", certificate.Leaf.Subject.CommonName,
			kind(certificate.Leaf.PublicKey))
	}
	check("close", context.Close())
	fmt.Println("closed")
}
