"""NSS's certutil with the token's own keys: VESSA_MOCK_OBJECTS loads a 2048-bit RSA and a P-256
key that the openssl command makes at run time, each with its public key and a self-signed
certificate under one CKA_ID (a1 and e1). certutil finds the keys by that ID and makes
certificate requests that the token signs (PKCS #1 v1.5 and PSS, ECDSA over several hashes);
openssl checks every request's signature and that its public key is the key file's.

certutil -k also takes a certificate's nickname, but it then looks the private key up under
NSS's own CKA_ID for it (a SHA-1 of the public value), which these keys do not have, and gives
up: the key ID is the way in.

Run with the system's Python and the module's path in VESSA_MODULE."""
import os
import unittest

from consumer_support import MODULE, consumer_env, lines, require, run
from key_support import (make_keys, openssl, path, read, require_libcrypto, use_scratch, write,
                         write_objects)

require("modutil", "certutil", package="libnss3-tools")
require("openssl", package="openssl")
require_libcrypto()
database = None
pin = None


def setUpModule():
    global database, pin
    use_scratch("keys-nss")
    make_keys(certificates=True)
    write_objects(certificates=True)
    os.makedirs(path("db"))
    database = "sql:" + path("db")
    run(["certutil", "-N", "--empty-password", "-d", database], consumer_env())
    pin = write("pin", "plum\n")
    run(["modutil", "-dbdir", database, "-add", "vessa", "-libfile", MODULE, "-force"],
        consumer_env(VESSA_MOCK_SLOTS="fixed"))


def certutil(*args, check=True):
    return run(["certutil", *args, "-d", database, "-h", "TEST LABEL", "-f", pin],
               consumer_env(VESSA_MOCK_SLOTS="fixed", VESSA_MOCK_OBJECTS=path("objects.txt")),
               check=check)


def request(key_id, name, *options, pem=False):
    """A certificate request for CN=NAME signed by the token's key KEY_ID: its file."""
    out = path(name.replace(" ", "-") + (".pem" if pem else ".der"))
    certutil("-R", "-s", f"CN={name}", "-k", key_id, "-o", out, *(["-a"] if pem else []),
             *options)
    return out


def checked(out, pem=False):
    """openssl's verdict on the request's signature, and the request's public key (PEM)."""
    form = ["-inform", "PEM" if pem else "DER"]
    verdict = openssl("req", "-verify", "-in", out, *form, "-noout", check=False)
    key = openssl("req", "-in", out, *form, "-pubkey", "-noout").stdout
    ok = verdict.returncode == 0 and "self-signature verify OK" in verdict.stdout + verdict.stderr
    return ok, key


def text(out, pem=False):
    return openssl("req", "-in", out, "-inform", "PEM" if pem else "DER", "-noout",
                   "-text").stdout


class NssKeys(unittest.TestCase):
    def public_key(self, name):
        return read(name + "-pub.pem").decode()

    def test_certutil_finds_both_keys_by_their_id(self):
        self.assertEqual([line.split() for line in lines(certutil("-K").stdout)], [
            ["certutil:", "Checking", "token", '"TEST', 'LABEL"', "in", "slot", '"TEST', 'SLOT"'],
            ["<", "0>", "rsa", "a1", "rsa"],
            ["<", "1>", "ec", "e1", "ec"]])

    def test_the_rsa_key_signs_requests(self):
        out = request("a1", "vessa rsa request")
        self.assertEqual(checked(out), (True, self.public_key("rsa")))
        self.assertIn("Signature Algorithm: sha256WithRSAEncryption", text(out))
        self.assertIn("Subject: CN = vessa rsa request", text(out))
        # A byte of the signature changed: openssl refuses it, so its OK above means something.
        der = bytearray(read(out))
        der[-10] ^= 0x01
        self.assertFalse(checked(write("changed.der", bytes(der)))[0])
        # In PEM, with another hash, and with PSS.
        out = request("a1", "vessa rsa sha512", "-Z", "SHA512", pem=True)
        self.assertEqual(checked(out, pem=True), (True, self.public_key("rsa")))
        self.assertIn("Signature Algorithm: sha512WithRSAEncryption", text(out, pem=True))
        out = request("a1", "vessa rsa pss", "--pss", "-Z", "SHA384", pem=True)
        # The request's key is then an RSASSA-PSS key, with the key file's modulus.
        self.assertTrue(checked(out, pem=True)[0])
        modulus = openssl("rsa", "-pubin", "-in", path("rsa-pub.pem"), "-noout", "-modulus")
        self.assertEqual(openssl("req", "-in", out, "-noout", "-modulus").stdout, modulus.stdout)
        described = text(out, pem=True)
        self.assertIn("Signature Algorithm: rsassaPss", described)
        self.assertIn("Salt Length: 0x30", described)

    def test_the_ec_key_signs_requests(self):
        # SHA-384 and SHA-512 are longer than the curve's order: the token takes their left bits.
        for digest in ("SHA256", "SHA384", "SHA512"):
            with self.subTest(digest=digest):
                out = request("e1", f"vessa ec {digest}", "-Z", digest)
                self.assertEqual(checked(out), (True, self.public_key("ec")))
                self.assertIn(f"Signature Algorithm: ecdsa-with-{digest}", text(out))


if __name__ == "__main__":
    unittest.main(verbosity=2)
