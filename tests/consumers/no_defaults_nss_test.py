"""NSS's certutil with `defaults = none`: the objects file holds an RSA and a P-256 key pair with
`key = file:`, their certificates and a data object. `certutil -K` lists the file's two private
keys alone, each with its label and CKA_ID, and `certutil -L` its two certificates.

Run with the system's Python and the module's path in VESSA_MODULE."""
import os
import unittest

from consumer_support import MODULE, consumer_env, lines, require, run
from key_support import make_keys, path, require_libcrypto, use_scratch, write, write_objects_alone

require("modutil", "certutil", package="libnss3-tools")
require("openssl", package="openssl")
require_libcrypto()
database = None
objects = None


def setUpModule():
    global database, objects
    use_scratch("no-defaults-nss")
    make_keys(certificates=True)
    objects = write_objects_alone()
    write("pin", "plum\n")
    os.makedirs(path("db"))
    database = "sql:" + path("db")
    run(["certutil", "-N", "--empty-password", "-d", database], consumer_env())
    run(["modutil", "-dbdir", database, "-add", "vessa", "-libfile", MODULE, "-force"],
        consumer_env(VESSA_MOCK_SLOTS="fixed"))


def certutil(*args):
    return run(["certutil", *args, "-d", database, "-h", "TEST LABEL", "-f", path("pin")],
               consumer_env(VESSA_MOCK_SLOTS="fixed", VESSA_MOCK_OBJECTS=objects))


class NssAlone(unittest.TestCase):
    def test_certutil_lists_the_files_keys_alone(self):
        self.assertEqual([line.split() for line in lines(certutil("-K").stdout)], [
            ["certutil:", "Checking", "token", '"TEST', 'LABEL"', "in", "slot", '"TEST', 'SLOT"'],
            ["<", "0>", "rsa", "a1", "rsa"],
            ["<", "1>", "ec", "e1", "ec"]])

    def test_certutil_lists_the_files_certificates_alone(self):
        # u: each has its private key on the token.
        self.assertEqual([line.split() for line in lines(certutil("-L").stdout)[2:]],
                         [["TEST", "LABEL:rsa", "u,u,u"], ["TEST", "LABEL:ec", "u,u,u"]])

if __name__ == "__main__":
    unittest.main(verbosity=2)
