"""NSS's certutil with VESSA_MOCK_OBJECTS and the example file: logged in to "TEST LABEL" it
lists the certificate under its label, gives its DER byte for byte by that name, and finds the
RSA key by its CKA_ID. Without the setting the token holds no certificate.

Run with the system's Python and the module's path in VESSA_MODULE."""
import os
import subprocess
import unittest

from consumer_support import MODULE, consumer_env, lines, require, run, scratch

require("modutil", "certutil", package="libnss3-tools")
EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples",
                       "objects")
database = None
pin = None


def setUpModule():
    global database, pin
    directory = scratch("objects-nss")
    database = "sql:" + directory
    run(["certutil", "-N", "--empty-password", "-d", database], consumer_env())
    pin = os.path.join(directory, "pin")
    with open(pin, "w") as f:
        f.write("plum\n")
    run(["modutil", "-dbdir", database, "-add", "vessa", "-libfile", MODULE, "-force"],
        consumer_env(VESSA_MOCK_SLOTS="fixed"))


def certutil(*args, objects=True, check=True):
    settings = {"VESSA_MOCK_SLOTS": "fixed"}
    if objects:
        settings["VESSA_MOCK_OBJECTS"] = os.path.join(EXAMPLE, "objects.txt")
    return run(["certutil", *args, "-d", database, "-h", "TEST LABEL", "-f", pin],
               consumer_env(**settings), check=check)


class NssObjects(unittest.TestCase):
    def test_certutil_lists_the_certificate_under_its_label(self):
        self.assertEqual(lines(certutil("-L").stdout)[-1].split(),
                         ["TEST", "LABEL:test", "cert", "u,u,u"])

    def test_certutil_gives_the_certificate_by_name(self):
        # -r writes the DER, which the text-mode runner would not keep intact.
        env = consumer_env(VESSA_MOCK_SLOTS="fixed",
                           VESSA_MOCK_OBJECTS=os.path.join(EXAMPLE, "objects.txt"))
        der = subprocess.run(["certutil", "-L", "-n", "TEST LABEL:test cert", "-r", "-d", database,
                              "-h", "TEST LABEL", "-f", pin], env=env, capture_output=True,
                             check=True, timeout=120).stdout
        with open(os.path.join(EXAMPLE, "cert.der"), "rb") as f:
            self.assertEqual(der, f.read())
        pem = certutil("-L", "-n", "TEST LABEL:test cert", "-a").stdout
        with open(os.path.join(EXAMPLE, "cert.pem")) as f:
            self.assertEqual(lines(pem), lines(f.read()))

    def test_certutil_finds_the_key_by_its_id(self):
        self.assertEqual(lines(certutil("-K").stdout), [
            "certutil: Checking token \"TEST LABEL\" in slot \"TEST SLOT\"",
            "< 0> rsa      01a2                                       test key"])

    def test_without_the_setting_no_certificate(self):
        self.assertEqual(lines(certutil("-L", objects=False).stdout),
                         ["Certificate Nickname                                         Trust "
                          "Attributes",
                          " " * 61 + "SSL,S/MIME,JAR/XPI"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
