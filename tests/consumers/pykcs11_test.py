"""PyKCS11, a real consumer, driving the built module: what its calls see.

Run with the system's Python and the module's path in VESSA_MODULE."""
import os
import subprocess
import sys
import unittest

import PyKCS11
from PyKCS11 import (CKA_CLASS, CKA_LABEL, CKA_VALUE, CKF_SERIAL_SESSION, CKO_DATA,
                     CKO_PRIVATE_KEY, CKO_PUBLIC_KEY, CKU_CONTEXT_SPECIFIC, Mechanism,
                     PyKCS11Error, ckbytelist)

MODULE = os.environ["VESSA_MODULE"]
CAPITALIZE, PREFIX, WRAP, COUNT = 0x80000001, 0x80000002, 0x80000004, 0x80000006
DEFAULTS = [
    (2, "TEST LABEL", CKO_DATA),
    (3, "Private Capitalize Key", CKO_PRIVATE_KEY),
    (4, "Public Capitalize Key", CKO_PUBLIC_KEY),
    (5, "Private prefix key", CKO_PRIVATE_KEY),
    (6, "Public prefix key", CKO_PUBLIC_KEY),
]
lib = None


def setUpModule():
    global lib
    lib = PyKCS11.PyKCS11Lib()
    lib.load(MODULE)  # also calls C_Initialize


class Token(unittest.TestCase):
    def setUp(self):
        self.session = lib.openSession(52, CKF_SERIAL_SESSION)

    def tearDown(self):
        try:
            self.session.logout()
        except PyKCS11Error:
            pass
        self.session.closeSession()

    def handles(self):
        return {o.value(): o for o in self.session.findObjects()}

    def test_library_and_token_info(self):
        info = lib.getInfo()
        # PyKCS11 hands the blank-padded fields out as they are.
        self.assertEqual(info.manufacturerID, "MOCK MANUFACTURER".ljust(32))
        self.assertEqual(info.libraryDescription, "MOCK LIBRARY".ljust(32))
        self.assertEqual(info.cryptokiVersion, (2, 40))
        self.assertEqual(info.libraryVersion, (45, 145))
        token = lib.getTokenInfo(52)
        self.assertEqual(token.label, "TEST LABEL".ljust(32))
        self.assertEqual(token.model, "TEST MODEL".ljust(16))
        self.assertEqual(token.serialNumber, "TEST SERIAL".ljust(16))
        self.assertEqual(token.flags, 0x44C)
        with self.assertRaises(PyKCS11Error) as refused:
            lib.getTokenInfo(134)
        self.assertEqual(refused.exception.value, PyKCS11.CKR_TOKEN_NOT_PRESENT)

    def test_objects_before_and_after_login(self):
        self.assertEqual(sorted(self.handles()), [2, 4, 6])
        self.session.login("plum")
        found = self.handles()
        self.assertEqual(sorted(found), [2, 3, 4, 5, 6])
        for handle, label, klass in DEFAULTS:
            self.assertEqual(self.session.getAttributeValue(found[handle], [CKA_LABEL, CKA_CLASS]),
                             [label, klass])
        self.assertEqual(self.session.getSessionInfo().state, PyKCS11.CKS_RO_USER_FUNCTIONS)

    def test_search_by_label(self):
        found = self.session.findObjects([(CKA_LABEL, "TEST LABEL")])
        self.assertEqual([o.value() for o in found], [2])
        self.assertEqual(self.session.findObjects([(CKA_LABEL, "no such label")]), [])

    def test_random_repeats_the_seed(self):
        self.assertEqual(bytes(self.session.generateRandom(10)), b"randomrand")
        self.session.seedRandom(b"ab")
        self.assertEqual(bytes(self.session.generateRandom(5)), b"ababa")
        self.assertEqual(bytes(self.session.generateRandom(3)), b"aba")

    def test_encrypt_convenience_call_meets_the_ended_operation(self):
        key = self.handles()[4]
        # encrypt() asks for the length first; that single-part call already ends the operation.
        with self.assertRaises(PyKCS11Error) as refused:
            self.session.encrypt(key, b"hello", Mechanism(CAPITALIZE))
        self.assertEqual(refused.exception.value, PyKCS11.CKR_OPERATION_NOT_INITIALIZED)
        # With a buffer of the right size at once, C_Encrypt answers in one call.
        s = self.session
        self.assertEqual(s.lib.C_EncryptInit(s.session, Mechanism(CAPITALIZE).to_native(), key),
                         PyKCS11.CKR_OK)
        out = ckbytelist([0] * 12)
        self.assertEqual(s.lib.C_Encrypt(s.session, ckbytelist(b"hello, \xe9t\xe9!"), out),
                         PyKCS11.CKR_OK)
        self.assertEqual(bytes(out), b"HELLO, \xe9T\xe9!")

    def test_decrypt_lower_cases(self):
        self.session.login("plum")  # not needed by the cipher, but key 3 is private to find
        key = self.handles()[3]
        with self.assertRaises(PyKCS11Error) as refused:  # as encrypt(): the query ends it
            self.session.decrypt(key, b"ABC def", Mechanism(CAPITALIZE))
        self.assertEqual(refused.exception.value, PyKCS11.CKR_OPERATION_NOT_INITIALIZED)
        s = self.session
        self.assertEqual(s.lib.C_DecryptInit(s.session, Mechanism(CAPITALIZE).to_native(), key),
                         PyKCS11.CKR_OK)
        out = ckbytelist([0] * 7)
        self.assertEqual(s.lib.C_Decrypt(s.session, ckbytelist(b"ABC def"), out), PyKCS11.CKR_OK)
        self.assertEqual(bytes(out), b"abc def")

    def test_digest_length_query_counts_the_data(self):
        # digest() calls C_Digest twice: the length query counts the data, and so does the fetch.
        self.assertEqual(bytes(self.session.digest(b"abc", Mechanism(COUNT))), b"6")
        with self.assertRaises(PyKCS11Error) as refused:  # "5", then "10" needs two bytes
            self.session.digest(b"hello", Mechanism(COUNT))
        self.assertEqual(refused.exception.value, PyKCS11.CKR_BUFFER_TOO_SMALL)
        digest = self.session.digestSession(Mechanism(COUNT))
        digest.update(b"hello")
        digest.update(b" world!")
        self.assertEqual(bytes(digest.final()), b"12")

    def test_prefix_signature_with_context_specific_login(self):
        self.session.login("plum")
        keys = self.handles()
        with self.assertRaises(PyKCS11Error) as refused:  # sign() has no room for the login
            self.session.sign(keys[5], b"hello", Mechanism(PREFIX))
        self.assertEqual(refused.exception.value, PyKCS11.CKR_USER_NOT_LOGGED_IN)

        s = self.session
        self.assertEqual(s.lib.C_SignInit(s.session, Mechanism(PREFIX).to_native(), keys[5]),
                         PyKCS11.CKR_OK)
        s.login("plum", CKU_CONTEXT_SPECIFIC)
        self.assertEqual(s.lib.C_SignUpdate(s.session, ckbytelist(b"hello")), PyKCS11.CKR_OK)
        signature = ckbytelist()
        self.assertEqual(s.lib.C_SignFinal(s.session, signature), PyKCS11.CKR_OK)  # length
        self.assertEqual(s.lib.C_SignFinal(s.session, signature), PyKCS11.CKR_OK)
        self.assertEqual(bytes(signature), b"signed-prefix:\x00lemon5")
        self.assertTrue(s.verify(keys[6], b"hello", bytes(signature), Mechanism(PREFIX)))
        self.assertFalse(s.verify(keys[6], b"hello!", bytes(signature), Mechanism(PREFIX)))

    def test_wrap_and_unwrap(self):
        keys = self.handles()
        wrapped = self.session.wrapKey(keys[4], keys[4], Mechanism(WRAP, "wrap"))
        self.assertEqual(bytes(wrapped), b"lemon")
        key = self.session.unwrapKey(keys[4], wrapped, [(CKA_LABEL, "unwrapped")],
                                     Mechanism(WRAP, "wrap"))
        self.assertGreater(key.value(), 100)
        self.assertEqual(self.session.getAttributeValue(key, [CKA_LABEL, CKA_VALUE]),
                         ["unwrapped", tuple(b"lemon")])
        with self.assertRaises(PyKCS11Error) as refused:
            self.session.wrapKey(keys[4], keys[4], Mechanism(WRAP, "warp"))
        self.assertEqual(refused.exception.value, PyKCS11.CKR_MECHANISM_PARAM_INVALID)


class FreshModule(unittest.TestCase):
    def test_slot_list_through_size_query_then_fetch(self):
        # The sequence starts with a freshly loaded module: another process.
        code = ("import PyKCS11, sys\n"
                "lib = PyKCS11.PyKCS11Lib(); lib.load(sys.argv[1])\n"
                "print([lib.getSlotList(), lib.getSlotList(tokenPresent=True),"
                " lib.getSlotList(), lib.getSlotList()])\n")
        out = subprocess.run([sys.executable, "-c", code, MODULE], check=True,
                             capture_output=True, text=True).stdout
        self.assertEqual(out.strip(), "[[2, 1], [2], [3, 2], [3]]")


if __name__ == "__main__":
    unittest.main(verbosity=2)
