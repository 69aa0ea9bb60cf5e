"""pkcs11-data (Debian's pkcs11-data, on pkcs11-helper) with `defaults = none`: the objects file
holds an RSA and a P-256 key pair with `key = file:`, their certificates and a data object.
`--cmd=list` lists the data objects by CKA_APPLICATION and label, after a login (the PIN on
standard input) and, with --public, without one. With the default objects beside the file's,
pkcs11-helper aborts ("Assertion `s!=0' failed") right after C_GetAttributeValue asked default
data object 2 for its CKA_APPLICATION, which it lacks.

Run with the system's Python and the module's path in VESSA_MODULE."""
import unittest

from consumer_support import MODULE, consumer_env, lines, require, run
from key_support import (DATA_APPLICATION, DATA_LABEL, make_keys, require_libcrypto, use_scratch,
                         write_objects_alone)

require("pkcs11-data", package="pkcs11-data")
require("openssl", package="openssl")
require_libcrypto()
# pkcs11-helper's name for the token: manufacturer, model, serial number and label, blanks as \x20.
TOKEN = r"TEST\x20MANUFACTURER/TEST\x20MODEL/TEST\x20SERIAL/TEST\x20LABEL"
objects = None


def setUpModule():
    global objects
    use_scratch("no-defaults-pkcs11-data")
    make_keys(certificates=True)
    objects = write_objects_alone()


def pkcs11_data(*args, stdin=""):
    return run(["pkcs11-data", f"--add-provider={MODULE}", *args], consumer_env(
        VESSA_MOCK_SLOTS="fixed", VESSA_MOCK_OBJECTS=objects), check=False, stdin=stdin)


class Pkcs11Data(unittest.TestCase):
    def test_it_names_the_token(self):
        done = pkcs11_data("--cmd=tokens")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(lines(done.stdout), [
            f"manufacturerID='TEST MANUFACTURER', label='TEST LABEL', id='{TOKEN}'"])

    def test_it_lists_the_files_data_object_alone(self):
        listed = [f"A={DATA_APPLICATION}, L={DATA_LABEL}"]
        # The prompt for the PIN goes to standard error, and nothing else.
        for name, args, stdin, prompt in (
                ("logged in", (), "plum\n", "Please enter 'TEST LABEL' PIN or 'cancel': "),
                ("public", ("--public",), "", "")):
            with self.subTest(name):
                done = pkcs11_data("--cmd=list", f"--token={TOKEN}", *args, stdin=stdin)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertEqual(lines(done.stdout), listed)
                self.assertEqual(done.stderr, prompt)

if __name__ == "__main__":
    unittest.main(verbosity=2)
