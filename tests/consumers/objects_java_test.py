"""Java's keytool through SunPKCS11 with VESSA_MOCK_OBJECTS: the example's certificate and the
private key sharing its CKA_ID make one PrivateKeyEntry under the certificate's label. What
SunPKCS11 needs: every token certificate has a CKA_ID (else the key store does not load), a key
entry a private key whose CKA_ID is the certificate's, and a certificate without a key shows
only with CKA_TRUSTED true.

Run with the system's Python and the module's path in VESSA_MODULE."""
import hashlib
import os
import unittest

from consumer_support import MODULE, consumer_env, lines, require, run, scratch

require("keytool", package="openjdk-17-jre-headless")
EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples",
                       "objects")
config = None
folder = None


def setUpModule():
    global config, folder
    folder = scratch("objects-java")
    config = os.path.join(folder, "pkcs11.cfg")
    with open(config, "w") as f:
        f.write(f"name = vessa\nlibrary = {MODULE}\nslotListIndex = 0\n")


def fingerprint():
    with open(os.path.join(EXAMPLE, "cert.der"), "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest().upper()
    return ":".join(digest[i:i + 2] for i in range(0, len(digest), 2))


def keytool(objects, *args):
    return run(["keytool", "-list", *args, "-storetype", "PKCS11", "-providerclass",
                "sun.security.pkcs11.SunPKCS11", "-providerarg", config, "-storepass", "plum"],
               consumer_env(VESSA_MOCK_SLOTS="fixed", VESSA_MOCK_OBJECTS=objects), check=False)


def objects_file(name, text):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(text.replace("CERT", os.path.join(EXAMPLE, "cert.pem")))
    return path


class JavaObjects(unittest.TestCase):
    def test_the_example_is_one_key_entry(self):
        run_ = keytool(os.path.join(EXAMPLE, "objects.txt"))
        self.assertEqual(run_.returncode, 0, run_.stdout + run_.stderr)
        self.assertEqual(lines(run_.stdout), [
            "Keystore type: PKCS11", "Keystore provider: SunPKCS11-vessa",
            "Your keystore contains 1 entry", "test cert, PrivateKeyEntry,",
            "Certificate fingerprint (SHA-256): " + fingerprint()])
        verbose = lines(keytool(os.path.join(EXAMPLE, "objects.txt"), "-v").stdout)
        self.assertIn("Owner: CN=vessa test cert, O=vessa", verbose)
        self.assertIn("Serial number: 1a2b3c", verbose)

    def test_a_trusted_certificate_alone_is_a_trusted_entry(self):
        run_ = keytool(objects_file("trusted.txt", "class = certificate\nlabel = \"ca\"\n"
                                    "id = hex:07\ntrusted = true\nvalue = file:CERT\n"))
        self.assertEqual(lines(run_.stdout)[2:],
                         ["Your keystore contains 1 entry", "ca, trustedCertEntry,",
                          "Certificate fingerprint (SHA-256): " + fingerprint()])

    def test_what_java_needs(self):
        # A key whose CKA_ID no certificate has, and a certificate neither trusted nor with a
        # key: no entry.
        run_ = keytool(objects_file("unmatched.txt", "class = certificate\nid = hex:01\n"
                                    "value = file:CERT\n\nclass = private-key\nid = hex:02\n"))
        self.assertIn("Your keystore contains 0 entries", lines(run_.stdout))
        # A certificate without CKA_ID, once the key store's end (it failed to load), gets an
        # empty one: the store loads, and a certificate with no key and no trust is no entry.
        run_ = keytool(objects_file("no-id.txt", "class = certificate\nvalue = file:CERT\n"))
        self.assertEqual(run_.returncode, 0, run_.stdout + run_.stderr)
        self.assertIn("Your keystore contains 0 entries", lines(run_.stdout))


if __name__ == "__main__":
    unittest.main(verbosity=2)
