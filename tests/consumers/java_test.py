"""Java's keytool through the SunPKCS11 provider with the run-time settings: slotListIndex = 0
reaches slot 52 through the fixed slot list and logs in with the PIN "plum"; through the
changing list the provider cannot start.

Run with the system's Python and the module's path in VESSA_MODULE."""
import os
import unittest

from consumer_support import MODULE, consumer_env, lines, require, run, scratch

require("keytool", package="openjdk-17-jre-headless")
config = None


def setUpModule():
    global config
    config = os.path.join(scratch("java"), "pkcs11.cfg")
    with open(config, "w") as f:
        f.write(f"name = vessa\nlibrary = {MODULE}\nslotListIndex = 0\n")


def keytool(pin, **settings):
    return run(["keytool", "-list", "-storetype", "PKCS11", "-providerclass",
                "sun.security.pkcs11.SunPKCS11", "-providerarg", config, "-storepass", pin],
               consumer_env(**settings), check=False)


class Java(unittest.TestCase):
    def test_keytool_lists_slot_52_with_the_fixed_list(self):
        trace = os.path.join(scratch("java-trace"), "trace")
        run_ = keytool("plum", VESSA_MOCK_SLOTS="fixed", VESSA_MOCK_TRACE=trace)
        self.assertEqual(run_.returncode, 0, run_.stdout + run_.stderr)
        # The default objects are session objects; keytool asks for token objects only.
        self.assertEqual(lines(run_.stdout), ["Keystore type: PKCS11",
                                              "Keystore provider: SunPKCS11-vessa",
                                              "Your keystore contains 0 entries"])
        with open(trace) as f:
            text = f.read()
        got = text.splitlines()
        self.assertEqual(got[1], "C_Initialize({ NULL, NULL, NULL, NULL, 0x2, NULL }) = CKR_OK")
        self.assertIn("C_GetSlotList(CK_FALSE, [ 52, 134 ], &2) = CKR_OK", got)
        self.assertIn("C_OpenSession(52, 0x6, NULL, NULL, &101) = CKR_OK", got)
        self.assertIn("C_Login(101, CKU_USER, (4 bytes), 4) = CKR_OK", got)
        self.assertIn("C_FindObjectsInit(101, [ { CKA_TOKEN = (1) \"\\x01\" }, "
                      "{ CKA_CLASS = CKO_PRIVATE_KEY } ], 2) = CKR_OK", got)
        self.assertNotIn("plum", text)

    def test_a_wrong_pin_is_refused(self):
        trace = os.path.join(scratch("java-pin"), "trace")
        run_ = keytool("plums", VESSA_MOCK_SLOTS="fixed", VESSA_MOCK_TRACE=trace)
        self.assertNotEqual(run_.returncode, 0)
        self.assertIn("keytool error: java.io.IOException: load failed", run_.stdout + run_.stderr)
        with open(trace) as f:
            self.assertIn("C_Login(101, CKU_USER, (5 bytes), 5) = CKR_PIN_INCORRECT",
                          f.read().splitlines())

    def test_the_changing_list_stops_the_provider(self):
        run_ = keytool("plum")
        self.assertNotEqual(run_.returncode, 0)
        self.assertIn("keytool error: java.security.ProviderException: Initialization failed",
                      run_.stdout + run_.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
