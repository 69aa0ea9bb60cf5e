"""pkcs11js from the npm registry with the run-time settings: npm installs it (compiling its
native addon) into a directory under the build tree when it is not there yet, and pkcs11js-walk.js takes the
whole road through the fixed slot list, initialised with CKF_OS_LOCKING_OK.

Run with the system's Python and the module's path in VESSA_MODULE."""
import os
import unittest

from consumer_support import MODULE, consumer_env, kept, lines, plain_env, require, run, skip

require("node", "npm", package="nodejs")
require("make", "g++", "python3", package="make, g++ and python3 (for node-gyp)")
HERE = os.path.dirname(os.path.abspath(__file__))
install = None


def setUpModule():
    global install
    install = kept("pkcs11js")
    addon = os.path.join(install, "node_modules", "pkcs11js", "build", "Release", "pkcs11.node")
    if os.path.exists(addon):
        return  # installed by an earlier run
    result = run(["npm", "install", "--no-audit", "--no-fund", "--no-save", "pkcs11js@2"],
                 plain_env(), check=False, cwd=install, timeout=300)
    if result.returncode != 0 or not os.path.exists(addon):
        skip("npm could not install and build pkcs11js (no registry access?): "
             + (result.stderr.strip().splitlines() or ["no output"])[-1])


class Pkcs11js(unittest.TestCase):
    def test_whole_road_with_the_fixed_list(self):
        run_ = run(["node", os.path.join(HERE, "pkcs11js-walk.js"), MODULE, install],
                   consumer_env(VESSA_MOCK_SLOTS="fixed"))
        self.assertEqual(lines(run_.stdout), [
            "initialize with flags 0: CKR_CANT_LOCK",
            "initialize with CKF_OS_LOCKING_OK: CKR_OK",
            "library: MOCK MANUFACTURER / MOCK LIBRARY 45.145",
            "slots with a token: 52",
            "all slots: 52 134",
            "token: TEST LABEL / TEST MODEL / TEST SERIAL",
            "mechanisms: 0x80000001 0x80000002",
            "found by label: 2",
            "label: TEST LABEL",
            "private keys: 3 5",
            "encrypt: PLUM TREE 42",
            "decrypt: plum tree",
            "sign: sig:lemon4",
            "verify: true",
            "random: randomrand",
            "finalized",
        ])
        self.assertEqual(lines(run_.stderr), ["can't do without os locking"])

    def test_the_changing_list_hands_out_unknown_slots(self):
        run_ = run(["node", os.path.join(HERE, "pkcs11js-walk.js"), MODULE, install],
                   consumer_env(), check=False)
        self.assertNotEqual(run_.returncode, 0)
        self.assertIn("slots with a token: 2 1", lines(run_.stdout))
        self.assertIn("CKR_SLOT_ID_INVALID", run_.stderr)


class Pkcs11jsConvenienceCalls(unittest.TestCase):
    """pkcs11js-calls.js: a plain C_Initialize(), each single-part call with room, and the
    retries after an empty buffer (which the module reads as a length query) and a short one."""

    def run_calls(self, **settings):
        return run(["node", os.path.join(HERE, "pkcs11js-calls.js"), MODULE, install],
                   consumer_env(VESSA_MOCK_SLOTS="fixed", **settings), check=False)

    def test_with_the_setting(self):
        run_ = self.run_calls(VESSA_MOCK_CALLS="standard")
        self.assertEqual(run_.returncode, 0, run_.stderr)
        self.assertEqual(lines(run_.stdout), [
            "initialize: CKR_OK",
            "encrypt: PLUM TREE",
            "decrypt: plum tree",
            "digest, empty buffer:",
            "digest, retried: 5",
            "sign before the login: CKR_USER_NOT_LOGGED_IN",
            "sign, short buffer: CKR_BUFFER_TOO_SMALL",
            "sign, retried: sig:lemon4",
            "verify: true",
            "finalized",
        ])
        self.assertEqual(run_.stderr, "")

    def test_without_it_the_plain_initialize_is_refused(self):
        run_ = self.run_calls()
        self.assertEqual(run_.returncode, 1)
        self.assertEqual(lines(run_.stdout), ["initialize: CKR_CANT_LOCK"])
        self.assertEqual(lines(run_.stderr), ["can't do without os locking"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
