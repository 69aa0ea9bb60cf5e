"""NSS's tools with the run-time settings: modutil adds the module to a scratch database and
lists its token, and certutil logs in to "TEST LABEL" by name, all through the fixed slot list.
With the changing list neither sees the token.

Run with the system's Python and the module's path in VESSA_MODULE."""
import os
import unittest

from consumer_support import MODULE, consumer_env, lines, require, run, scratch

require("modutil", "certutil", package="libnss3-tools")
database = None


def setUpModule():
    global database
    directory = scratch("nss")
    database = "sql:" + directory
    run(["certutil", "-N", "--empty-password", "-d", database], consumer_env())
    with open(os.path.join(directory, "pin"), "w") as f:
        f.write("plum\n")
    # -force: no "are you sure" prompt; the module is loaded once to check it.
    run(["modutil", "-dbdir", database, "-add", "vessa", "-libfile", MODULE, "-force"],
        consumer_env(VESSA_MOCK_SLOTS="fixed"))


def pin_file():
    return os.path.join(database[len("sql:"):], "pin")


class Nss(unittest.TestCase):
    def listing(self, **settings):
        out = [line.strip() for line in
               lines(run(["modutil", "-dbdir", database, "-list"], consumer_env(**settings)).stdout)]
        return out[out.index("2. vessa"):]

    def test_modutil_lists_the_token_with_the_fixed_list(self):
        out = self.listing(VESSA_MOCK_SLOTS="fixed")
        self.assertEqual(out[:2], ["2. vessa", "library name: " + MODULE])
        self.assertIn("uri: pkcs11:library-manufacturer=MOCK%20MANUFACTURER;"
                      "library-description=MOCK%20LIBRARY;library-version=45.145", out)
        self.assertIn("slots: 2 slots attached", out)
        self.assertEqual(out[out.index("slot: TEST SLOT") + 1:][:2], [
            "token: TEST LABEL",
            "uri: pkcs11:token=TEST%20LABEL;manufacturer=TEST%20MANUFACTURER;"
            "serial=TEST%20SERIAL;model=TEST%20MODEL"])

    def test_modutil_sees_no_token_through_the_changing_list(self):
        out = self.listing()
        self.assertNotIn("token: TEST LABEL", out)
        self.assertNotIn("slot: TEST SLOT", out)
        self.assertEqual(out[out.index("slots: 2 slots attached") + 2:][:3],
                         ["slot:", "token:", "uri: pkcs11:"])

    def test_certutil_logs_in_to_the_token_by_name(self):
        trace = os.path.join(scratch("nss-trace"), "trace")
        run_ = run(["certutil", "-L", "-d", database, "-h", "TEST LABEL", "-f", pin_file()],
                   consumer_env(VESSA_MOCK_SLOTS="fixed", VESSA_MOCK_TRACE=trace))
        self.assertEqual(lines(run_.stdout)[0].split(), ["Certificate", "Nickname", "Trust",
                                                         "Attributes"])
        with open(trace) as f:
            text = f.read()
        got = text.splitlines()
        # NSS initialises with its own mutex functions and CKF_OS_LOCKING_OK.
        self.assertEqual(got[1], "C_Initialize({ (function), (function), (function), "
                                 "(function), 0x3, NULL }) = CKR_OK")
        login = [line for line in got if line.startswith("C_Login(")]
        self.assertEqual(len(login), 1)
        self.assertRegex(login[0], r"^C_Login\(\d+, CKU_USER, \(4 bytes\), 4\) = CKR_OK$")
        session = login[0][len("C_Login("):].split(",")[0]
        self.assertIn(f"C_FindObjectsInit({session}, [ {{ CKA_TOKEN = (1) \"\\x01\" }}, "
                      "{ CKA_CLASS = CKO_CERTIFICATE } ], 2) = CKR_OK", got)
        self.assertNotIn("plum", text)

    def test_certutil_keys_check_the_named_token(self):
        run_ = run(["certutil", "-K", "-d", database, "-h", "TEST LABEL", "-f", pin_file()],
                   consumer_env(VESSA_MOCK_SLOTS="fixed"), check=False)
        # The default objects are session objects, so NSS finds no token keys.
        self.assertEqual(lines(run_.stdout), [
            "certutil: Checking token \"TEST LABEL\" in slot \"TEST SLOT\"",
            "certutil: no keys found"])

    def test_a_wrong_pin_is_refused(self):
        wrong = os.path.join(scratch("nss-pin"), "pin")
        with open(wrong, "w") as f:
            f.write("plums\n")
        run_ = run(["certutil", "-L", "-d", database, "-h", "TEST LABEL", "-f", wrong],
                   consumer_env(VESSA_MOCK_SLOTS="fixed"), check=False)
        self.assertNotEqual(run_.returncode, 0)
        self.assertIn("SEC_ERROR_BAD_PASSWORD", run_.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
