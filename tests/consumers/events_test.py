"""Slot events (VESSA_MOCK_EVENTS) seen by real consumers: PyKCS11's waitForSlotEvent, Go's
WaitForSlotEvent (a goroutine woken by the calls of another) and pkcs11-tool's view of the slots
after a removal, each through the fixed slot list.

Run with the system's Python and the module's path in VESSA_MODULE."""
import os
import shutil
import subprocess
import unittest

from consumer_support import MODULE, consumer_env, go_build, lines, run, scratch

HERE = os.path.dirname(os.path.abspath(__file__))
GO_SOURCE = "/usr/share/gocode/src/github.com/miekg/pkcs11/pkcs11.go"

PYKCS11_SCRIPT = r"""
import sys, PyKCS11
lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
def wait(flags):
    try:
        return lib.waitForSlotEvent(flags)
    except PyKCS11.PyKCS11Error as e:
        return str(e)
print("before:", wait(PyKCS11.CKF_DONT_BLOCK))
session = lib.openSession(52)
session.login("plum")
print("slot:", lib.getSlotInfo(52).flags2text())
print("slot:", lib.getSlotInfo(52).flags2text(), lib.getSlotList(tokenPresent=True))
try:
    session.getSessionInfo()
except PyKCS11.PyKCS11Error as e:
    print("session:", e)
print("event:", wait(0))
print("then:", wait(PyKCS11.CKF_DONT_BLOCK))
print("slot:", lib.getSlotInfo(52).flags2text(), lib.getSlotList(tokenPresent=True))
print("event:", wait(PyKCS11.CKF_DONT_BLOCK))
session = lib.openSession(52)
print("state:", PyKCS11.CKS[session.getSessionInfo().state])
"""


def have_pykcs11():
    return subprocess.run(["/usr/bin/python3", "-c", "import PyKCS11"],
                          capture_output=True).returncode == 0


class Events(unittest.TestCase):
    @unittest.skipUnless(have_pykcs11(), "PyKCS11 not importable (Debian package python3-pykcs11)")
    def test_pykcs11_waits_for_the_removal_and_the_insertion(self):
        # A blocking waitForSlotEvent keeps Python's lock, so no other thread of the same
        # program could make the event: it waits here only for one already pending.
        run_ = run(["/usr/bin/python3", "-c", PYKCS11_SCRIPT, MODULE],
                   consumer_env(VESSA_MOCK_SLOTS="fixed",
                                VESSA_MOCK_EVENTS="remove@C_GetSlotInfo#2,"
                                                  "insert@C_GetSlotInfo#3"))
        self.assertEqual(lines(run_.stdout), [
            "before: CKR_NO_EVENT (0x00000008)",
            "slot: ['CKF_TOKEN_PRESENT', 'CKF_REMOVABLE_DEVICE']",
            "slot: ['CKF_REMOVABLE_DEVICE'] []",
            "session: CKR_DEVICE_REMOVED (0x00000032)",
            "event: 52",
            "then: CKR_NO_EVENT (0x00000008)",
            "slot: ['CKF_TOKEN_PRESENT', 'CKF_REMOVABLE_DEVICE'] [52]",
            "event: 52",
            "state: CKS_RO_PUBLIC_SESSION",
        ])

    @unittest.skipUnless(shutil.which("go") and os.path.exists(GO_SOURCE),
                         "go or miekg/pkcs11 not found (Debian packages golang-go, "
                         "golang-github-miekg-pkcs11-dev)")
    def test_go_wakes_a_waiting_goroutine(self):
        program = os.path.join(scratch("go-events"), "events")
        go_build(program, os.path.join(HERE, "go-events", "main.go"))
        run_ = run([program, MODULE],
                   consumer_env(VESSA_MOCK_SLOTS="fixed",
                                VESSA_MOCK_EVENTS="remove@C_GetSlotInfo#2,"
                                                  "insert@C_GetSlotInfo#3"))
        self.assertEqual(lines(run_.stdout), [
            "present: true",
            "present: false",
            "event for slot 52",
            "slots with a token: []",
            "session: pkcs11: 0x32: CKR_DEVICE_REMOVED",
            "session again: pkcs11: 0xB3: CKR_SESSION_HANDLE_INVALID",
            "open while out: pkcs11: 0xE0: CKR_TOKEN_NOT_PRESENT",
            "present: true",
            "event for slot 52",
            "slots with a token: [52]",
            "finalized",
        ])

    @unittest.skipUnless(shutil.which("pkcs11-tool"), "pkcs11-tool not found (Debian package "
                                                      "opensc)")
    def test_pkcs11_tool_sees_an_empty_reader(self):
        removed = consumer_env(VESSA_MOCK_SLOTS="fixed", VESSA_MOCK_EVENTS="remove@C_GetSlotList#1")
        listing = run(["pkcs11-tool", "--module", MODULE, "-L"], removed)
        self.assertEqual(lines(listing.stdout), [
            "Available slots:",
            "Slot 0 (0x34): TEST SLOT",
            "  (empty)",
            "Slot 1 (0x86): TEST SLOT",
            "  (empty)",
        ])
        objects = run(["pkcs11-tool", "--module", MODULE, "-O"], removed, check=False)
        self.assertNotEqual(objects.returncode, 0)
        self.assertIn("No slot with a token was found.", objects.stderr)
        # Without the setting the same listing shows the token.
        present = run(["pkcs11-tool", "--module", MODULE, "-L"],
                      consumer_env(VESSA_MOCK_SLOTS="fixed"))
        self.assertIn("  token label        : TEST LABEL", lines(present.stdout))


if __name__ == "__main__":
    unittest.main(verbosity=2)
