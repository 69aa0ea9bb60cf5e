"""Go's github.com/miekg/pkcs11 (Debian's golang-github-miekg-pkcs11-dev) with the run-time
settings: go-walk/main.go is built with cgo against Debian's copy in /usr/share/gocode and walks
the token through the fixed slot list.

Run with the system's Python and the module's path in VESSA_MODULE."""
import os
import unittest

from consumer_support import (MODULE, consumer_env, go_build, lines, require, run, scratch,
                              skip)

require("go", package="golang-go")
SOURCE = "/usr/share/gocode/src/github.com/miekg/pkcs11/pkcs11.go"
if not os.path.exists(SOURCE):
    skip(f"{SOURCE} not found (Debian package golang-github-miekg-pkcs11-dev)")
HERE = os.path.dirname(os.path.abspath(__file__))
walk = None


def setUpModule():
    global walk
    walk = os.path.join(scratch("go"), "walk")
    go_build(walk, os.path.join(HERE, "go-walk", "main.go"))


class Go(unittest.TestCase):
    def test_walk_with_the_fixed_list(self):
        run_ = run([walk, MODULE], consumer_env(VESSA_MOCK_SLOTS="fixed"))
        self.assertEqual(lines(run_.stdout), [
            "library: MOCK MANUFACTURER / MOCK LIBRARY 45.145",
            "slots with a token: [52]",
            "token: TEST LABEL / TEST MODEL",
            "found by label: [2]",
            "label: TEST LABEL",
            "single-part encrypt: pkcs11: 0x91: CKR_OPERATION_NOT_INITIALIZED",
            "encrypt update: PLUM TREE",
            "encrypt final: pkcs11: 0x91: CKR_OPERATION_NOT_INITIALIZED",
            "single-part sign: pkcs11: 0x150: CKR_BUFFER_TOO_SMALL",
            "sign update and final: go:lemon5",
            "verify: <nil>",
            "random: randomrand",
            "finalized",
        ])

    def test_the_changing_list_hands_out_unknown_slots(self):
        run_ = run([walk, MODULE], consumer_env(), check=False)
        self.assertNotEqual(run_.returncode, 0)
        self.assertEqual(lines(run_.stdout)[1:], ["slots with a token: [2 1]",
                                                  "token: pkcs11: 0x3: CKR_SLOT_ID_INVALID"])

    def test_a_fault_reaches_the_binding(self):
        run_ = run([walk, MODULE], consumer_env(VESSA_MOCK_SLOTS="fixed",
                                                VESSA_MOCK_FAIL="C_GenerateRandom=CKR_DEVICE_ERROR"),
                   check=False)
        self.assertNotEqual(run_.returncode, 0)
        self.assertEqual(lines(run_.stdout)[-1], "random: pkcs11: 0x30: CKR_DEVICE_ERROR")


class GoConvenienceCalls(unittest.TestCase):
    """go-calls/main.go: Encrypt, Decrypt, Digest and Sign ask for the length, then fetch; with
    VESSA_MOCK_CALLS=standard each gets the bytes one call with room gives."""

    @classmethod
    def setUpClass(cls):
        cls.program = os.path.join(scratch("go-calls"), "calls")
        go_build(cls.program, os.path.join(HERE, "go-calls", "main.go"))

    def test_convenience_calls_with_the_setting(self):
        run_ = run([self.program, MODULE],
                   consumer_env(VESSA_MOCK_SLOTS="fixed", VESSA_MOCK_CALLS="standard"))
        self.assertEqual(lines(run_.stdout), [
            'encrypt: "PLUM TREE" <nil>',
            'decrypt: "plum tree" <nil>',
            'encrypt update and final: "PLUM TREE" "" <nil>',
            'digest: "5" <nil>',
            'digest: "12" <nil>',
            "sign before the context login: pkcs11: 0x101: CKR_USER_NOT_LOGGED_IN",
            'sign: "go:lemon5" <nil>',
            "verify: <nil>",
            "finalized",
        ])

    def test_without_the_setting_the_first_call_fails(self):
        run_ = run([self.program, MODULE], consumer_env(VESSA_MOCK_SLOTS="fixed"))
        self.assertEqual(lines(run_.stdout)[:3], [
            'encrypt: "" pkcs11: 0x91: CKR_OPERATION_NOT_INITIALIZED',
            'decrypt: "" pkcs11: 0x91: CKR_OPERATION_NOT_INITIALIZED',
            'encrypt update and final: "PLUM TREE" "" pkcs11: 0x91: CKR_OPERATION_NOT_INITIALIZED',
        ])


if __name__ == "__main__":
    unittest.main(verbosity=2)
