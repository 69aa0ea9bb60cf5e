"""OpenSC's pkcs11-tool with the run-time settings: without --slot it finds the token through
the fixed slot list, a trace file records a login run without the PIN, and a fault reaches
--generate-random.

Run with the system's Python and the module's path in VESSA_MODULE."""
import os
import unittest

from consumer_support import (MODULE, consumer_env, lines, require, run, scratch)

require("pkcs11-tool", package="opensc")


def tool(*args, check=True, **settings):
    return run(["pkcs11-tool", "--module", MODULE, *args], consumer_env(**settings), check=check)


class Pkcs11ToolSettings(unittest.TestCase):
    def test_listing_finds_the_token_with_the_fixed_list(self):
        out = lines(tool("-L", VESSA_MOCK_SLOTS="fixed").stdout)
        self.assertEqual(out[:3], ["Available slots:", "Slot 0 (0x34): TEST SLOT",
                                   "  token label        : TEST LABEL"])
        self.assertIn("Slot 1 (0x86): TEST SLOT", out)
        self.assertEqual(out[-1], "  (empty)")

    def test_objects_after_login_without_a_slot(self):
        run_ = tool("-O", "--login", "--pin", "plum", VESSA_MOCK_SLOTS="fixed")
        self.assertIn("Using slot 0 with a present token (0x34)", run_.stdout + run_.stderr)
        labels = [line.split(":", 1)[1].strip().strip("'") for line in lines(run_.stdout)
                  if line.strip().startswith("label:")]
        self.assertEqual(labels, ["TEST LABEL", "Private Capitalize Key", "Public Capitalize Key",
                                  "Private prefix key", "Public prefix key"])

    def test_without_the_fixed_list_no_slot_holds_the_token(self):
        run_ = tool("-O", "--login", "--pin", "plum", check=False)
        self.assertNotEqual(run_.returncode, 0)

    def test_trace_file_of_a_login_run_names_calls_and_codes_but_no_pin(self):
        trace = os.path.join(scratch("pkcs11-tool-trace"), "trace")
        tool("-O", "--login", "--pin", "plum", VESSA_MOCK_SLOTS="fixed", VESSA_MOCK_TRACE=trace)
        with open(trace) as f:
            text = f.read()
        got = text.splitlines()
        self.assertEqual(got[:6], [
            "C_GetFunctionList(&(list)) = CKR_OK",
            "C_Initialize(NULL) = CKR_OK",
            "C_GetSlotList(CK_FALSE, NULL, &2) = CKR_OK",
            "C_GetSlotList(CK_FALSE, [ 52, 134 ], &2) = CKR_OK",
            "C_GetSlotInfo(52, { \"TEST SLOT\", \"TEST MANUFACTURER\", 0x3, 55.155, 65.165 }) = "
            "CKR_OK",
            "C_OpenSession(52, 0x4, NULL, NULL, &101) = CKR_OK",
        ])
        self.assertIn("C_Login(101, CKU_USER, (4 bytes), 4) = CKR_OK", got)
        self.assertIn("C_GetAttributeValue(101, 2, [ { CKA_LABEL = (10) \"TEST LABEL\" } ], 1) "
                      "= CKR_OK", got)
        self.assertIn("C_GetAttributeValue(101, 3, [ CKA_KEY_TYPE (-1) ], 1) = "
                      "CKR_ATTRIBUTE_TYPE_INVALID", got)
        self.assertEqual(got[-1], "C_Finalize(NULL) = CKR_OK")
        self.assertNotIn("plum", text)
        for line in got:
            self.assertRegex(line, r"^C_[A-Za-z]+\(.*\) = (CKR_[A-Z_]+|0x[0-9A-F]{8})$")

    def test_a_fault_reaches_generate_random(self):
        trace = os.path.join(scratch("pkcs11-tool-fault"), "trace")
        out = os.path.join(os.path.dirname(trace), "random")
        run_ = tool("--generate-random", "16", "-o", out, check=False, VESSA_MOCK_SLOTS="fixed",
                    VESSA_MOCK_FAIL="C_GenerateRandom=CKR_DEVICE_ERROR", VESSA_MOCK_TRACE=trace)
        self.assertNotEqual(run_.returncode, 0)
        self.assertIn("error: Could not generate random bytes", run_.stderr)
        with open(trace) as f:
            self.assertIn("C_GenerateRandom(101, (16 bytes), 16) = CKR_DEVICE_ERROR",
                          f.read().splitlines())
        # The second call of the next run is the first to fail.
        tool("--generate-random", "16", "-o", out, VESSA_MOCK_SLOTS="fixed",
             VESSA_MOCK_FAIL="C_GenerateRandom=CKR_DEVICE_ERROR@2")
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"randomrandomrand")

    def test_a_bad_setting_stops_the_tool_with_its_line(self):
        run_ = tool("-L", check=False, VESSA_MOCK_SLOTS="fixd")
        self.assertNotEqual(run_.returncode, 0)
        self.assertEqual(run_.stderr.splitlines()[0],
                         "vessa: VESSA_MOCK_SLOTS=\"fixd\": not changing or fixed")
        self.assertIn("error: Failed to load pkcs11 module", run_.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
