"""Go's github.com/ThalesIgnite/crypto11 (Debian's golang-github-thalesignite-crypto11-dev) with
`defaults = none`: the objects file holds an RSA and a P-256 key pair with `key = file:`, their
certificates and a data object. go-crypto11/main.go, built with cgo against Debian's copies in
/usr/share/gocode, finds every key pair (FindAllKeyPairs) and paired certificate
(FindAllPairedCertificates) and signs with each pair; the openssl command checks the signatures.
With the default objects beside the file's, both finds fail with CKR_ATTRIBUTE_TYPE_INVALID on
default key 3 (no CKA_ID, no CKA_KEY_TYPE).

Run with the system's Python and the module's path in VESSA_MODULE."""
import os
import unittest

from consumer_support import MODULE, consumer_env, go_build, lines, require, run, skip
from key_support import (make_keys, openssl_signature, openssl_verifies, path,
                         require_libcrypto, use_scratch, write_objects_alone)

require("go", package="golang-go")
require("openssl", package="openssl")
SOURCE = "/usr/share/gocode/src/github.com/ThalesIgnite/crypto11/crypto11.go"
if not os.path.exists(SOURCE):
    skip(f"{SOURCE} not found (Debian package golang-github-thalesignite-crypto11-dev)")
require_libcrypto()
HERE = os.path.dirname(os.path.abspath(__file__))
MESSAGE = b"crypto11 signs this through the token, openssl checks it"
out = None


def setUpModule():
    global out
    use_scratch("no-defaults-crypto11")
    program = path("crypto11")
    go_build(program, os.path.join(HERE, "go-crypto11", "main.go"))
    make_keys(certificates=True)
    out = run([program, MODULE, "plum", MESSAGE.decode()],
              consumer_env(VESSA_MOCK_SLOTS="fixed", VESSA_MOCK_OBJECTS=write_objects_alone()),
              check=False, timeout=60)


class Crypto11(unittest.TestCase):
    def test_it_finds_the_files_pairs_and_certificates_alone(self):
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertEqual([line for line in lines(out.stdout) if not line.startswith("signature")],
                         ["pair: a1 rsa rsa", "pair: e1 ec ec",
                          "certificate: vessa rsa rsa", "certificate: vessa ec ec", "closed"])

    def test_each_pair_signs(self):
        signed = dict(line.split()[1:] for line in lines(out.stdout)
                      if line.startswith("signature"))
        self.assertEqual(sorted(signed), ["a1", "e1"])
        # PKCS #1 v1.5 is deterministic: openssl's own signature has the same bytes.
        self.assertEqual(bytes.fromhex(signed["a1"]),
                         openssl_signature("rsa.pem", MESSAGE, "-sha256"))
        ec = bytes.fromhex(signed["e1"])
        self.assertTrue(openssl_verifies("ec-pub.pem", ec, MESSAGE, "-sha256"))
        self.assertFalse(openssl_verifies("ec-pub.pem", ec, b"!" + MESSAGE, "-sha256"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
