"""pkcs11-tool (OpenSC) with VESSA_MOCK_OBJECTS and the example file: the certificate read by
its CKA_ID gives the DER byte for byte, and the object listing shows each key's type and ID.
Without the setting none of it is there.

Run with the system's Python and the module's path in VESSA_MODULE."""
import os
import unittest

from consumer_support import MODULE, consumer_env, lines, require, run, scratch

require("pkcs11-tool", package="opensc")
EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples",
                       "objects")
OBJECTS = os.path.join(EXAMPLE, "objects.txt")


def tool(*args, objects=OBJECTS, check=True):
    settings = {"VESSA_MOCK_SLOTS": "fixed"}
    if objects is not None:
        settings["VESSA_MOCK_OBJECTS"] = objects
    return run(["pkcs11-tool", "--module", MODULE, *args], consumer_env(**settings), check=check)


def listing(out):
    """The object listing as (heading, [lines]) per object."""
    objects = []
    for line in lines(out):
        if not line.startswith(" "):
            objects.append((line, []))
        elif objects:
            objects[-1][1].append(line.strip())
    return objects


class Pkcs11ToolObjects(unittest.TestCase):
    def test_the_certificate_by_its_id_is_the_der_byte_for_byte(self):
        out = os.path.join(scratch("objects-pkcs11-tool"), "cert.der")
        tool("--read-object", "--type", "cert", "--id", "01a2", "-o", out)
        with open(out, "rb") as got, open(os.path.join(EXAMPLE, "cert.der"), "rb") as want:
            self.assertEqual(got.read(), want.read())

    def test_the_listing_shows_types_and_ids(self):
        found = listing(tool("-O").stdout)
        self.assertIn(("Certificate Object; type = X.509 cert",
                       ["label:      test cert", "subject:    DN: O=vessa, CN=vessa test cert",
                        "serial:     1A2B3C", "ID:         01a2"]), found)
        self.assertIn(("Public Key Object; RSA 2048 bits",
                       ["label:      test key", "ID:         01a2", "Usage:      encrypt, verify",
                        "Access:     none"]), found)
        # CKA_MODIFIABLE, which the file leaves out, is the standard's default.
        self.assertIn(("Data object 104", ["label:          'test data'",
                                           "application:    'vessa example'",
                                           "app_id:         <empty>",
                                           "flags:           modifiable"]),
                      found)
        # The private key is private: listed only after login.
        self.assertFalse([h for h, _ in found if h.startswith("Private Key Object")])
        found = listing(tool("-O", "--login", "--pin", "plum").stdout)
        self.assertIn(("Private Key Object; RSA",
                       ["label:      test key", "ID:         01a2", "Usage:      decrypt, sign",
                        "Access:     sensitive, always sensitive, never extractable"]), found)

    def test_without_the_setting_there_is_nothing_to_read(self):
        run_ = tool("--read-object", "--type", "cert", "--id", "01a2", objects=None, check=False)
        self.assertNotEqual(run_.returncode, 0)
        self.assertIn("error: object not found", run_.stdout + run_.stderr)
        found = listing(tool("-O", objects=None).stdout)
        self.assertEqual([h for h, _ in found],
                         ["Data object 2",
                          "Public Key Object; RSA 0 bits", "Public Key Object; RSA 0 bits"])

    def test_a_bad_file_stops_the_load(self):
        bad = os.path.join(scratch("objects-pkcs11-tool-bad"), "objects.txt")
        with open(bad, "w") as f:
            f.write("class = CKO_DATA\nCKA_LABLE = \"x\"\n")
        run_ = tool("-O", objects=bad, check=False)
        self.assertNotEqual(run_.returncode, 0)
        self.assertIn(f"vessa: VESSA_MOCK_OBJECTS=\"{bad}\": objects.txt:2: no attribute "
                      "CKA_LABLE (not a CKA_ name or nick, nor a number)\n", run_.stderr)
        self.assertIn("error: Failed to load pkcs11 module", run_.stdout + run_.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
