"""pkcs11-dump (Debian's pkcs11-dump) with `defaults = none`: the objects file holds an RSA and a
P-256 key pair with `key = file:`, their certificates and a data object. `pkcs11-dump dump`
logs in and shows the token's information and every object with each attribute it answers for:
the file's seven objects in file order, each with what the file and the token's completion give.

Run with the system's Python and the module's path in VESSA_MODULE."""
import re
import unittest

from consumer_support import MODULE, consumer_env, lines, require, run
from key_support import (DATA_APPLICATION, DATA_LABEL, DATA_VALUE, make_keys, openssl, path,
                         require_libcrypto, use_scratch, write_objects_alone)

require("pkcs11-dump", package="pkcs11-dump")
require("openssl", package="openssl")
require_libcrypto()
ATTRIBUTE = re.compile(r"^ *(CKA_\w+|Object size): ?(.*)$")
objects = None


def setUpModule():
    global objects
    use_scratch("no-defaults-pkcs11-dump")
    make_keys(certificates=True)
    objects = write_objects_alone()


def dump():
    """pkcs11-dump's objects, each a dictionary of the attributes it shows (a value on the lines
    below its name as one hex string), and its token information's lines."""
    done = run(["pkcs11-dump", "dump", MODULE, "52", "plum"],
               consumer_env(VESSA_MOCK_SLOTS="fixed", VESSA_MOCK_OBJECTS=objects))
    found, token, name = [], [], None
    for line in lines(done.stdout):
        if re.fullmatch(r"Object \d+", line):
            found.append({})
        elif found and (match := ATTRIBUTE.match(line)):
            name = match.group(1)
            found[-1][name] = match.group(2)
        elif found:
            found[-1][name] += line.replace(" ", "")
        else:
            token.append(line.strip())
    return found, token


class Pkcs11Dump(unittest.TestCase):
    def test_it_dumps_the_files_objects_alone(self):
        every = [("CKO_CERTIFICATE", "rsa"), ("CKO_PRIVATE_KEY", "rsa"), ("CKO_PUBLIC_KEY", "rsa"),
                 ("CKO_CERTIFICATE", "ec"), ("CKO_PRIVATE_KEY", "ec"), ("CKO_PUBLIC_KEY", "ec"),
                 ("CKO_DATA", DATA_LABEL)]
        found, token = dump()
        self.assertIn("label: TEST LABEL", token)
        self.assertEqual([(o["CKA_CLASS"], o["CKA_LABEL"]) for o in found], every)

    def test_each_object_shows_what_the_file_and_its_completion_give(self):
        found, _ = dump()
        certificate, private, public, _, ec_private, ec_public, data = found
        self.assertEqual(certificate["CKA_ID"], "a1")
        self.assertEqual(certificate["CKA_SUBJECT"], "/CN=vessa rsa")
        self.assertEqual(certificate["CKA_TRUSTED"], "FALSE")
        self.assertEqual(certificate["CKA_CERTIFICATE_CATEGORY"], "0")
        modulus = openssl("rsa", "-in", path("rsa.pem"), "-noout", "-modulus").stdout
        for key in (private, public):
            self.assertEqual((key["CKA_KEY_TYPE"], key["CKA_ID"], key["CKA_TOKEN"]),
                             ("CKK_RSA", "a1", "TRUE"))
            self.assertEqual("Modulus=" + key["CKA_MODULUS"].upper(), modulus.strip())
        self.assertEqual((private["CKA_PRIVATE"], private["CKA_SENSITIVE"], private["CKA_SIGN"],
                          private["CKA_EXTRACTABLE"], private["CKA_LOCAL"]),
                         ("TRUE", "TRUE", "TRUE", "FALSE", "FALSE"))
        self.assertEqual((public["CKA_PRIVATE"], public["CKA_VERIFY"]), ("FALSE", "TRUE"))
        # pkcs11-dump names CKK_EC by its older name.
        self.assertEqual((ec_private["CKA_KEY_TYPE"], ec_public["CKA_KEY_TYPE"]),
                         ("CKK_ECDSA", "CKK_ECDSA"))
        self.assertEqual(data["CKA_APPLICATION"], DATA_APPLICATION)
        self.assertEqual(bytes.fromhex(data["CKA_VALUE"]), DATA_VALUE.encode())
        self.assertEqual(data["CKA_OBJECT_ID"], "")


if __name__ == "__main__":
    unittest.main(verbosity=2)
