"""libp11 (Debian's libp11-dev, which loads a module by its path) with `defaults = none`: the
objects file holds an RSA and a P-256 key pair with `key = file:`, their certificates and a data
object. libp11/list-and-sign.c, compiled at run time against libp11, lists the keys
(PKCS11_enumerate_keys, PKCS11_enumerate_public_keys) and certificates (PKCS11_enumerate_certs),
and signs with each private key through OpenSSL's EVP interface; the openssl command checks every
signature. With the default objects beside the file's, PKCS11_enumerate_keys fails on default
key 3, which has no CKA_KEY_TYPE.

Run with the system's Python and the module's path in VESSA_MODULE."""
import os
import unittest

from consumer_support import MODULE, consumer_env, lines, plain_env, require, run, skip
from key_support import (make_keys, openssl_signature, openssl_verifies, path,
                         require_libcrypto, use_scratch, write, write_objects_alone)

require("gcc", package="gcc")
require("pkg-config", package="pkg-config")
require("openssl", package="openssl")
if run(["pkg-config", "--exists", "libp11"], plain_env(), check=False).returncode != 0:
    skip("libp11 not found by pkg-config (Debian package libp11-dev)")
require_libcrypto()
HERE = os.path.dirname(os.path.abspath(__file__))
MESSAGE = b"libp11 signs this through the token, openssl checks it"
out = None


def setUpModule():
    global out
    use_scratch("no-defaults-libp11")
    flags = run(["pkg-config", "--cflags", "--libs", "libp11", "libcrypto"], plain_env()).stdout
    program = path("list-and-sign")
    run(["gcc", "-Wall", "-Wextra", "-Werror", "-o", program,
         os.path.join(HERE, "libp11", "list-and-sign.c"), *flags.split()], plain_env())
    make_keys(certificates=True)
    os.makedirs(path("signatures"))
    out = run([program, MODULE, "plum", write("message", MESSAGE), path("signatures")],
              consumer_env(VESSA_MOCK_SLOTS="fixed", VESSA_MOCK_OBJECTS=write_objects_alone()),
              check=False)


class Libp11(unittest.TestCase):
    def test_it_lists_the_files_keys_and_certificates_alone(self):
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertEqual([line for line in lines(out.stdout) if not line.startswith("signature")], [
            "token: TEST LABEL",
            "key: rsa a1 private rsa", "key: ec e1 private ec",
            "key: rsa a1 public rsa", "key: ec e1 public ec",
            "cert: rsa a1 /CN=vessa rsa", "cert: ec e1 /CN=vessa ec",
            "done"])

    def test_each_private_key_signs(self):
        # "signature: LABEL ID PATH": the path, the rest of the line, may hold blanks.
        signed = [line.split(" ", 3) for line in lines(out.stdout) if line.startswith("signature")]
        self.assertEqual([line[1:3] for line in signed], [["rsa", "a1"], ["ec", "e1"]])
        with open(signed[0][3], "rb") as f:
            rsa = f.read()
        # PKCS #1 v1.5 is deterministic: openssl's own signature has the same bytes.
        self.assertEqual(rsa, openssl_signature("rsa.pem", MESSAGE, "-sha256"))
        with open(signed[1][3], "rb") as f:
            ec = f.read()
        self.assertTrue(openssl_verifies("ec-pub.pem", ec, MESSAGE, "-sha256"))
        self.assertFalse(openssl_verifies("ec-pub.pem", ec, b"!" + MESSAGE, "-sha256"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
