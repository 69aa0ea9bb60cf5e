"""PyKCS11 with VESSA_MOCK_OBJECTS and the example file: the objects are found by their CKA_ID,
and every attribute the file writes reads back as written (the file read here by a small reader
of its own for the forms it uses), beside the serial number, issuer and subject taken from the
certificate. The module is loaded once, with the setting in the environment.

Run with the system's Python and the module's path in VESSA_MODULE."""
import base64
import os
import re
import struct
import unittest

from consumer_support import MODULE, skip

try:
    import PyKCS11
    from PyKCS11 import CKA_ID, CKA_CLASS, CKF_SERIAL_SESSION, CKO_CERTIFICATE
except ImportError:
    skip("PyKCS11 not found (Debian package python3-pykcs11)")

EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples",
                       "objects")
NUMBERS = {"CKA_CLASS", "CKA_KEY_TYPE", "CKA_CERTIFICATE_TYPE", "CKA_MODULUS_BITS"}
lib = None


def constant(name):
    for table in (PyKCS11.CKO, PyKCS11.CKK, PyKCS11.CKC):
        if name in table:
            return table[name]
    return int(name, 0)


def value_bytes(name, text):
    """The bytes the token should hold for one NAME = VALUE line of the example."""
    if name in NUMBERS:
        return struct.pack("=Q", constant(text))
    if text in ("true", "false"):
        return bytes([text == "true"])
    if text.startswith("hex:"):
        return bytes.fromhex(text[4:])
    if text.startswith("file:"):
        with open(os.path.join(EXAMPLE, text[5:])) as f:
            body = re.sub(r"-----[^-]+-----|\s", "", f.read())
        return base64.b64decode(body)
    assert text.startswith('"') and text.endswith('"'), text
    return re.sub(rb"\\x([0-9a-fA-F]{2})", lambda m: bytes([int(m.group(1), 16)]),
                  text[1:-1].encode()).replace(b'\\"', b'"').replace(b"\\\\", b"\\")


def example_objects():
    """[{CKA_ name: bytes}] in file order."""
    objects, current = [], None
    with open(os.path.join(EXAMPLE, "objects.txt")) as f:
        for line in f:
            line = line.strip()
            if not line:
                current = None
                continue
            if line.startswith("#"):
                continue
            name, text = (part.strip() for part in line.split("=", 1))
            if name == "key":  # the key file behind the object, not an attribute
                continue
            if not name.startswith("CKA_"):
                name = "CKA_" + name.upper().replace("-", "_")
            if current is None:
                current = {}
                objects.append(current)
            current[name] = value_bytes(name, text)
    return objects


def setUpModule():
    global lib
    os.environ["VESSA_MOCK_OBJECTS"] = os.path.join(EXAMPLE, "objects.txt")
    lib = PyKCS11.PyKCS11Lib()
    lib.load(MODULE)  # also calls C_Initialize


class PyKCS11Objects(unittest.TestCase):
    def setUp(self):
        self.session = lib.openSession(52, CKF_SERIAL_SESSION)
        self.session.login("plum")

    def tearDown(self):
        self.session.logout()
        self.session.closeSession()

    def read(self, handle, name):
        value = self.session.getAttributeValue(handle, [PyKCS11.CKA[name]], allAsBinary=True)[0]
        return bytes(value)

    def test_objects_are_found_by_their_id(self):
        found = self.session.findObjects([(CKA_ID, (0x01, 0xA2))])
        self.assertEqual([o.value() for o in found], [101, 102, 103])
        certificate = self.session.findObjects([(CKA_ID, (0x01, 0xA2)),
                                                (CKA_CLASS, CKO_CERTIFICATE)])
        self.assertEqual([o.value() for o in certificate], [101])
        self.assertEqual(self.session.findObjects([(CKA_ID, (0x01,))]), [])

    def test_every_attribute_reads_back_as_written(self):
        want = example_objects()
        self.assertEqual(len(want), 4)
        handles = self.session.findObjects([(PyKCS11.CKA_TOKEN, True)])
        self.assertEqual([h.value() for h in handles], [101, 102, 103, 104])
        for handle, attributes in zip(handles, want):
            for name, value in attributes.items():
                with self.subTest(handle=handle.value(), attribute=name):
                    self.assertEqual(self.read(handle, name), value)
            self.assertEqual(self.read(handle, "CKA_TOKEN"), b"\x01")

    def test_the_certificate_names_come_from_its_der(self):
        handle = self.session.findObjects([(CKA_CLASS, CKO_CERTIFICATE)])[0]
        der = self.read(handle, "CKA_VALUE")
        self.assertEqual(self.read(handle, "CKA_SERIAL_NUMBER"), bytes.fromhex("02031a2b3c"))
        subject = self.read(handle, "CKA_SUBJECT")
        self.assertEqual(self.read(handle, "CKA_ISSUER"), subject)
        self.assertEqual(subject[0], 0x30)
        self.assertEqual(len(subject), subject[1] + 2)
        self.assertIn(subject, der)
        self.assertIn(b"vessa test cert", subject)


if __name__ == "__main__":
    unittest.main(verbosity=2)
