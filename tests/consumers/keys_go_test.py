"""Go's github.com/miekg/pkcs11 (Debian's golang-github-miekg-pkcs11-dev) with the token's own
keys: VESSA_MOCK_OBJECTS loads a 2048-bit RSA key (CKA_ID a1) and a P-256 key (e1) that the
openssl command makes at run time. go-keys/main.go, built with cgo against Debian's copy in
/usr/share/gocode, signs with CKM_SHA256_RSA_PKCS and CKM_ECDSA, verifies, and encrypts and
decrypts with CKM_RSA_PKCS_OAEP (SHA-256 and a label); openssl checks its signatures and
ciphertext against the key files, and made the ciphertext that it decrypts. Its Sign, Encrypt
and Decrypt ask for the length first, which the token's key operations answer without ending.

Run with the system's Python and the module's path in VESSA_MODULE."""
import os
import unittest

from consumer_support import MODULE, consumer_env, go_build, lines, require, run, skip
from key_support import (ecdsa_der, make_keys, oaep_options, openssl_decrypts, openssl_encrypts,
                         openssl_signature, openssl_verifies, path, require_libcrypto,
                         use_scratch, write, write_objects)

require("go", package="golang-go")
require("openssl", package="openssl")
SOURCE = "/usr/share/gocode/src/github.com/miekg/pkcs11/pkcs11.go"
if not os.path.exists(SOURCE):
    skip(f"{SOURCE} not found (Debian package golang-github-miekg-pkcs11-dev)")
require_libcrypto()
HERE = os.path.dirname(os.path.abspath(__file__))
MESSAGE = b"the go binding signs this, openssl checks it"
LABEL = b"vessa label"
steps = None


def setUpModule():
    global steps
    use_scratch("keys-go")
    program = path("keys")
    go_build(program, os.path.join(HERE, "go-keys", "main.go"))
    make_keys()
    objects = write_objects(one_file=True)
    cipher = write("openssl.cipher", openssl_encrypts(MESSAGE, *oaep_options(LABEL)))
    # Only the settings of the objects file: the key operations need no VESSA_MOCK_CALLS.
    out = run([program, MODULE, MESSAGE.decode(), LABEL.decode(), cipher],
              consumer_env(VESSA_MOCK_SLOTS="fixed", VESSA_MOCK_OBJECTS=objects),
              timeout=60).stdout
    steps = [tuple(line.split(": ", 1)) for line in lines(out)]


def step(name):
    found = [value for key, *value in steps if key == name]
    assert len(found) == 1 and found[0], (name, steps)
    return found[0][0]


class GoKeys(unittest.TestCase):
    def test_every_step_ran(self):
        self.assertEqual([s[0] for s in steps], [
            "sha256 rsa sign", "sha256 rsa verify", "sha256 rsa verify changed",
            "ecdsa sign", "ecdsa verify", "ecdsa verify changed",
            "oaep encrypt", "oaep decrypt own", "oaep decrypt openssl's", "finalized"])

    def test_the_rsa_signature_is_openssls(self):
        signature = bytes.fromhex(step("sha256 rsa sign"))
        self.assertEqual(len(signature), 256)
        self.assertEqual(signature, openssl_signature("rsa.pem", MESSAGE, "-sha256"))
        self.assertTrue(openssl_verifies("rsa-pub.pem", signature, MESSAGE, "-sha256"))
        self.assertEqual(step("sha256 rsa verify"), "<nil>")
        self.assertEqual(step("sha256 rsa verify changed"), "pkcs11: 0xC0: CKR_SIGNATURE_INVALID")

    def test_the_ecdsa_signature_verifies_with_openssl(self):
        signature = bytes.fromhex(step("ecdsa sign"))
        self.assertEqual(len(signature), 64)
        self.assertTrue(openssl_verifies("ec-pub.pem", ecdsa_der(signature), MESSAGE, "-sha256"))
        self.assertFalse(openssl_verifies("ec-pub.pem", ecdsa_der(signature), b"!" + MESSAGE,
                                          "-sha256"))
        self.assertEqual(step("ecdsa verify"), "<nil>")
        self.assertEqual(step("ecdsa verify changed"), "pkcs11: 0xC0: CKR_SIGNATURE_INVALID")

    def test_oaep_with_the_label_both_ways(self):
        cipher = bytes.fromhex(step("oaep encrypt"))
        self.assertEqual(len(cipher), 256)
        self.assertEqual(openssl_decrypts(cipher, *oaep_options(LABEL)), MESSAGE)
        # The label went into the padding.
        self.assertIsNone(openssl_decrypts(cipher, *oaep_options(b"another label"), check=False))
        self.assertEqual(step("oaep decrypt own"), f'"{MESSAGE.decode()}" <nil>')
        self.assertEqual(step("oaep decrypt openssl's"), f'"{MESSAGE.decode()}" <nil>')


if __name__ == "__main__":
    unittest.main(verbosity=2)
