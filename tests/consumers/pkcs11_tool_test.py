"""OpenSC's pkcs11-tool, a real consumer, driving the built module (always on slot 52): the
output that matters, line for line. Each run loads a fresh module.

Run with the system's Python and the module's path in VESSA_MODULE."""
import os
import subprocess
import tempfile
import unittest

MODULE = os.environ["VESSA_MODULE"]


def tool(*args, check=True):
    run = subprocess.run(["pkcs11-tool", "--module", MODULE, *args], capture_output=True,
                         text=True, errors="replace")
    if check:
        assert run.returncode == 0, run.stderr
    return run


def lines(text):
    return [line.rstrip() for line in text.splitlines() if line.strip()]


def objects(text):
    """The object listing as (kind, label) pairs."""
    found, kind = [], None
    for line in lines(text):
        if not line.startswith(" "):
            kind = line
        elif line.strip().startswith("label:"):
            found.append((kind, line.split(":", 1)[1].strip().strip("'")))
    return found


class Pkcs11Tool(unittest.TestCase):
    def test_library_info(self):
        out = lines(tool("--slot", "52", "-I").stdout)
        self.assertEqual(out[:3], ["Cryptoki version 2.40",
                                   "Manufacturer     MOCK MANUFACTURER",
                                   "Library          MOCK LIBRARY (ver 45.145)"])

    def test_slot_listings_meet_the_changing_slot_list(self):
        # The first listing of a fresh module is {2, 1}; neither is a slot the token knows.
        for option in ("-L", "-T"):
            out = lines(tool(option).stdout)
            self.assertEqual(out, ["Available slots:",
                                   "Slot 0 (0x2): (GetSlotInfo failed, CKR_SLOT_ID_INVALID)",
                                   "Slot 1 (0x1): (GetSlotInfo failed, CKR_SLOT_ID_INVALID)"],
                             option)

    def test_mechanisms(self):
        out = lines(tool("--slot", "52", "-M").stdout)
        self.assertEqual(out, ["Supported mechanisms:",
                               "  mechtype-0x80000001, keySize={512,4096}, encrypt, decrypt",
                               "  mechtype-0x80000002, keySize={2048,2048}, sign, verify"])

    def test_objects_before_login(self):
        run = tool("--slot", "52", "-O")
        self.assertEqual(objects(run.stdout), [
            ("Data object 2", "TEST LABEL"),
            ("Public Key Object; RSA 0 bits", "Public Capitalize Key"),
            ("Public Key Object; RSA 0 bits", "Public prefix key")])
        # It asks for attributes the objects lack, and goes on past the answer.
        self.assertIn("C_GetAttributeValue(KEY_TYPE) failed: rv = CKR_ATTRIBUTE_TYPE_INVALID",
                      run.stderr)

    def test_objects_after_login(self):
        run = tool("--slot", "52", "-O", "--login", "--pin", "plum")
        self.assertEqual(objects(run.stdout), [
            ("Data object 2", "TEST LABEL"),
            ("Private Key Object; RSA", "Private Capitalize Key"),
            ("Public Key Object; RSA 0 bits", "Public Capitalize Key"),
            ("Private Key Object; RSA", "Private prefix key"),
            ("Public Key Object; RSA 0 bits", "Public prefix key")])
        out = lines(run.stdout)
        self.assertIn("  Allowed mechanisms: mechtype-0x80000002", out)
        self.assertIn("  Access:     always authenticate", out)

    def test_wrong_pin_is_refused(self):
        run = tool("--slot", "52", "-O", "--login", "--pin", "plums", check=False)
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("CKR_PIN_INCORRECT", run.stderr)

    def test_count_digest(self):
        with tempfile.TemporaryDirectory() as tmp:
            data = os.path.join(tmp, "data")
            digest = os.path.join(tmp, "digest")
            with open(data, "wb") as f:
                f.write(b"x" * 1234)
            tool("--slot", "52", "--hash", "-m", "0x80000006", "-i", data, "-o", digest)
            with open(digest, "rb") as f:
                self.assertEqual(f.read(), b"1234")

    def test_random_data_repeats_the_seed(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "random")
            tool("--slot", "52", "--generate-random", "16", "-o", out)
            with open(out, "rb") as f:
                self.assertEqual(f.read(), b"randomrandomrand")


if __name__ == "__main__":
    unittest.main(verbosity=2)
