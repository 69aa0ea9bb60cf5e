"""PyKCS11's convenience calls against the built module with VESSA_MOCK_CALLS=standard: each
asks for the length first and then fetches, and gets the bytes one call with room gives.

Run with the system's Python and the module's path in VESSA_MODULE."""
import os
import unittest

# The module reads its settings when PyKCS11 loads it, so they are in place before.
for name in [n for n in os.environ if n.startswith("VESSA_MOCK_")]:
    del os.environ[name]
os.environ["VESSA_MOCK_CALLS"] = "standard"

import PyKCS11  # noqa: E402
from PyKCS11 import (CKF_SERIAL_SESSION, CKU_CONTEXT_SPECIFIC, Mechanism,  # noqa: E402
                     PyKCS11Error, ckbytelist)

MODULE = os.environ["VESSA_MODULE"]
CAPITALIZE, PREFIX, COUNT = 0x80000001, 0x80000002, 0x80000006
PUBLIC_CAPITALIZE, PRIVATE_CAPITALIZE, PRIVATE_PREFIX, PUBLIC_PREFIX = 4, 3, 5, 6
lib = None


def setUpModule():
    global lib
    lib = PyKCS11.PyKCS11Lib()
    lib.load(MODULE)  # also calls C_Initialize


class LoginAfterSignInit:
    """PyKCS11's own library object, except that each C_SignInit is followed by the
    context-specific login the token asks for before every signature: sign() itself has no
    room for it."""

    def __init__(self, session, real):
        self._session, self._real = session, real

    def __getattr__(self, name):
        return getattr(self._real, name)

    def C_SignInit(self, *args):
        rv = self._real.C_SignInit(*args)
        if rv == PyKCS11.CKR_OK:
            rv = self._real.C_Login(self._session.session, CKU_CONTEXT_SPECIFIC,
                                    ckbytelist(b"plum"))
        return rv


class WithLoginAfterSignInit:
    def __init__(self, session):
        self.lib = LoginAfterSignInit(session, session.pykcs11.lib)


class ConvenienceCalls(unittest.TestCase):
    def setUp(self):
        self.session = lib.openSession(52, CKF_SERIAL_SESSION)
        self.session.login("plum")  # the private keys are found only while logged in
        self.keys = {o.value(): o for o in self.session.findObjects()}

    def tearDown(self):
        self.session.logout()
        self.session.closeSession()

    def one_call(self, init, call, key, data, length, mechanism):
        """The bytes of the one-call road: the Init, then the call with a buffer of the right
        size at once."""
        s = self.session
        args = (s.session, Mechanism(mechanism).to_native()) + ((key,) if key is not None else ())
        self.assertEqual(getattr(s.lib, init)(*args), PyKCS11.CKR_OK)
        out = ckbytelist([0] * length)
        self.assertEqual(getattr(s.lib, call)(s.session, ckbytelist(data), out), PyKCS11.CKR_OK)
        return bytes(out)

    def test_encrypt(self):
        data = b"hello, \xe9t\xe9!"
        key = self.keys[PUBLIC_CAPITALIZE]
        got = bytes(self.session.encrypt(key, data, Mechanism(CAPITALIZE)))
        self.assertEqual(got, b"HELLO, \xe9T\xe9!")
        self.assertEqual(got, self.one_call("C_EncryptInit", "C_Encrypt", key, data, len(data),
                                            CAPITALIZE))

    def test_decrypt(self):
        key = self.keys[PRIVATE_CAPITALIZE]
        got = bytes(self.session.decrypt(key, b"ABC def", Mechanism(CAPITALIZE)))
        self.assertEqual(got, b"abc def")
        self.assertEqual(got, self.one_call("C_DecryptInit", "C_Decrypt", key, b"ABC def", 7,
                                            CAPITALIZE))

    def test_digest(self):
        for data, want in [(b"abc", b"3"), (b"hello", b"5"), (b"hello world!", b"12")]:
            got = bytes(self.session.digest(data, Mechanism(COUNT)))
            self.assertEqual(got, want)
            self.assertEqual(got, self.one_call("C_DigestInit", "C_Digest", None, data, len(want),
                                                COUNT))

    def test_sign_after_its_context_login(self):
        s = self.session
        # The login before each signature stays: sign() alone still meets it.
        with self.assertRaises(PyKCS11Error) as refused:
            s.sign(self.keys[PRIVATE_PREFIX], b"hello", Mechanism(PREFIX))
        self.assertEqual(refused.exception.value, PyKCS11.CKR_USER_NOT_LOGGED_IN)

        s.pykcs11 = WithLoginAfterSignInit(s)
        signature = bytes(s.sign(self.keys[PRIVATE_PREFIX], b"hello", Mechanism(PREFIX)))
        self.assertEqual(signature, b"signed-prefix:\x00lemon5")
        self.assertEqual(signature, self.one_call("C_SignInit", "C_Sign", self.keys[PRIVATE_PREFIX],
                                                  b"hello", len(signature), PREFIX))
        self.assertTrue(s.verify(self.keys[PUBLIC_PREFIX], b"hello", signature, Mechanism(PREFIX)))
        self.assertFalse(s.verify(self.keys[PUBLIC_PREFIX], b"hello!", signature,
                                  Mechanism(PREFIX)))


if __name__ == "__main__":
    unittest.main(verbosity=2)
