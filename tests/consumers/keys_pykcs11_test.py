"""PyKCS11 with the token's own RSA and EC keys: VESSA_MOCK_OBJECTS loads a 2048-bit RSA key and
a P-256 key that the openssl command makes at run time (with a copy of the RSA key whose file
says sign = false). Every signature the token makes is checked by openssl against the key files,
every signature openssl makes is checked by the token, and each side decrypts what the other
encrypted; generated key pairs sign and verify, and the refusals come with their codes. The
module is loaded once, with the setting in the environment.

Run with the system's Python and the module's path in VESSA_MODULE."""
import base64
import hashlib
import os
import unittest

from consumer_support import MODULE, require, skip
from key_support import (SHA256_DIGEST_INFO, der, der_integer, ecdsa_der, ecdsa_raw, make_key,
                         make_keys, oaep_options, openssl, openssl_decrypts, openssl_encrypts,
                         openssl_signature, openssl_verifies, path, read, require_libcrypto,
                         use_scratch, write, write_objects)

try:
    import PyKCS11
    from PyKCS11 import (CKA_CLASS, CKA_EC_PARAMS, CKA_EC_POINT, CKA_EXTRACTABLE, CKA_ID,
                         CKA_KEY_TYPE, CKA_MODULUS, CKA_MODULUS_BITS, CKA_PRIVATE,
                         CKA_PRIVATE_EXPONENT, CKA_PUBLIC_EXPONENT, CKA_SENSITIVE, CKA_SIGN,
                         CKA_TOKEN, CKA_VALUE, CKA_VALUE_LEN, CKA_VERIFY, CKF_RW_SESSION,
                         CKF_SERIAL_SESSION, CKG_MGF1_SHA1, CKG_MGF1_SHA256, CKK_EC,
                         CKK_GENERIC_SECRET, CKK_RSA, CKM_ECDSA, CKM_ECDSA_SHA256,
                         CKM_EC_KEY_PAIR_GEN, CKM_RSA_PKCS, CKM_RSA_PKCS_KEY_PAIR_GEN,
                         CKM_RSA_PKCS_PSS, CKM_SHA256, CKM_SHA256_RSA_PKCS,
                         CKM_SHA256_RSA_PKCS_PSS, CKM_SHA384, CKO_PRIVATE_KEY, CKO_PUBLIC_KEY,
                         CKO_SECRET_KEY, Mechanism, ckbytelist)
except ImportError:
    skip("PyKCS11 not found (Debian package python3-pykcs11)")

require("openssl", package="openssl")
require_libcrypto()
P256 = bytes.fromhex("06082a8648ce3d030107")
MESSAGE = b"the token signs this, openssl checks it\n"
lib = None


def code(rv):
    return PyKCS11.CKR[rv]


def setUpModule():
    global lib
    use_scratch("keys-pykcs11")
    make_keys()
    os.environ["VESSA_MOCK_OBJECTS"] = write_objects(
        'class = CKO_PRIVATE_KEY\nlabel = "no sign"\nid = hex:b1\nkey = file:rsa.pem\n'
        "sign = false\n")
    lib = PyKCS11.PyKCS11Lib()
    lib.load(MODULE)  # also calls C_Initialize


def public_pem(name, algorithm, key_bits):
    """A SubjectPublicKeyInfo PEM file from the algorithm's DER and the key's bits."""
    spki = der(0x30, der(0x30, algorithm) + der(0x03, b"\0" + key_bits))
    body = base64.encodebytes(spki).decode().replace("\n", "")
    lines = [body[i:i + 64] for i in range(0, len(body), 64)]
    return write(name, "-----BEGIN PUBLIC KEY-----\n" + "\n".join(lines)
                 + "\n-----END PUBLIC KEY-----\n")


class PyKCS11Keys(unittest.TestCase):
    def setUp(self):
        self.session = lib.openSession(52, CKF_SERIAL_SESSION | CKF_RW_SESSION)
        self.session.login("plum")

    def tearDown(self):
        self.session.logout()
        self.session.closeSession()

    def key(self, klass, key_id):
        found = self.session.findObjects([(CKA_CLASS, klass), (CKA_ID, (key_id,))])
        self.assertEqual(len(found), 1, (klass, key_id))
        return found[0]

    def sign(self, key_id, data, mechanism):
        return bytes(self.session.sign(self.key(CKO_PRIVATE_KEY, key_id), data, mechanism))

    def verify(self, key_id, data, signature, mechanism):
        return self.session.verify(self.key(CKO_PUBLIC_KEY, key_id), data, signature, mechanism)

    def test_rsa_pkcs1_signatures_are_openssls_byte_for_byte(self):
        digest = hashlib.sha256(MESSAGE).digest()
        raw = self.sign(0xA1, SHA256_DIGEST_INFO + digest, Mechanism(CKM_RSA_PKCS))
        hashed = self.sign(0xA1, MESSAGE, Mechanism(CKM_SHA256_RSA_PKCS))
        self.assertEqual(len(hashed), 256)
        self.assertTrue(openssl_verifies("rsa-pub.pem", hashed, MESSAGE, "-sha256"))
        # PKCS #1 v1.5 has no randomness: openssl's own signature is the same bytes.
        theirs = openssl_signature("rsa.pem", MESSAGE, "-sha256")
        self.assertEqual(hashed, theirs)
        self.assertEqual(raw, hashed)
        self.assertTrue(self.verify(0xA1, MESSAGE, theirs, Mechanism(CKM_SHA256_RSA_PKCS)))

    def test_rsa_pss_follows_its_parameters(self):
        pss = PyKCS11.RSA_PSS_Mechanism(CKM_SHA256_RSA_PKCS_PSS, CKM_SHA256, CKG_MGF1_SHA256, 32)
        signature = self.sign(0xA1, MESSAGE, pss)
        self.assertTrue(openssl_verifies("rsa-pub.pem", signature, MESSAGE, "-sha256", "-sigopt",
                                         "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:32",
                                         "-sigopt", "rsa_mgf1_md:sha256"))
        # The bare mechanism on a SHA-384 digest, with another mask hash and salt length.
        digest = hashlib.sha384(MESSAGE).digest()
        bare = PyKCS11.RSA_PSS_Mechanism(CKM_RSA_PKCS_PSS, CKM_SHA384, CKG_MGF1_SHA1, 20)
        signature = write("pss.sig", self.sign(0xA1, digest, bare))
        digest_file = write("digest", digest)

        def accepted(salt, mask):
            checked = openssl("pkeyutl", "-verify", "-pubin", "-inkey", path("rsa-pub.pem"),
                              "-in", digest_file, "-sigfile", signature, "-pkeyopt",
                              "digest:sha384", "-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt",
                              f"rsa_pss_saltlen:{salt}", "-pkeyopt", f"rsa_mgf1_md:{mask}",
                              check=False)
            return checked.returncode == 0 and "Verified Successfully" in checked.stdout

        self.assertTrue(accepted(20, "sha1"))
        self.assertFalse(accepted(48, "sha1"))
        self.assertFalse(accepted(20, "sha384"))
        # And the token takes openssl's PSS signature.
        theirs = openssl_signature("rsa.pem", MESSAGE, "-sha256", "-sigopt",
                                   "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:32")
        self.assertTrue(self.verify(0xA1, MESSAGE, theirs, pss))

    def test_rsa_decrypts_what_openssl_encrypted_and_back(self):
        plain = b"a secret for the token"
        label = b"vessa label"
        oaep = PyKCS11.RSAOAEPMechanism(CKM_SHA256, CKG_MGF1_SHA256, label)
        pkcs = Mechanism(CKM_RSA_PKCS)
        private = self.key(CKO_PRIVATE_KEY, 0xA1)
        public = self.key(CKO_PUBLIC_KEY, 0xA1)
        for name, mechanism, options in (("pkcs", pkcs, []), ("oaep", oaep, oaep_options(label))):
            with self.subTest(padding=name):
                theirs = openssl_encrypts(plain, *options)
                self.assertEqual(bytes(self.session.decrypt(private, theirs, mechanism)), plain)
                cipher = bytes(self.session.encrypt(public, plain, mechanism))
                self.assertEqual(len(cipher), 256)
                self.assertEqual(openssl_decrypts(cipher, *options), plain)

    def test_ecdsa_signatures_verify_with_openssl(self):
        digest = hashlib.sha256(MESSAGE).digest()
        raw = self.sign(0xE1, digest, Mechanism(CKM_ECDSA))
        hashed = self.sign(0xE1, MESSAGE, Mechanism(CKM_ECDSA_SHA256))
        self.assertEqual((len(raw), len(hashed)), (64, 64))
        for signature in (raw, hashed):
            self.assertTrue(openssl_verifies("ec-pub.pem", ecdsa_der(signature), MESSAGE,
                                             "-sha256"))
        # The nonce comes from the key and the digest alone: the same digest, the same
        # signature; another digest, another nonce (r is its point's x).
        self.assertEqual(raw, hashed)
        self.assertEqual(raw, self.sign(0xE1, digest, Mechanism(CKM_ECDSA)))
        other = self.sign(0xE1, hashlib.sha256(b"other").digest(), Mechanism(CKM_ECDSA))
        self.assertNotEqual(raw[:32], other[:32])
        theirs = ecdsa_raw(openssl_signature("ec.pem", MESSAGE, "-sha256"))
        self.assertTrue(self.verify(0xE1, MESSAGE, theirs, Mechanism(CKM_ECDSA_SHA256)))
        self.assertTrue(self.verify(0xE1, digest, theirs, Mechanism(CKM_ECDSA)))

    def test_ecdh_derives_what_openssl_derives(self):
        make_key("peer", "EC")
        # The peer's point: the last 65 bytes of its SubjectPublicKeyInfo.
        spki = base64.b64decode("".join(read("peer-pub.pem").decode().splitlines()[1:-1]))
        point = spki[-65:]
        self.assertEqual(point[0], 0x04)
        openssl("pkeyutl", "-derive", "-inkey", path("ec.pem"), "-peerkey", path("peer-pub.pem"),
                "-out", path("shared"))
        secret = self.session.deriveKey(
            self.key(CKO_PRIVATE_KEY, 0xE1),
            [(CKA_CLASS, CKO_SECRET_KEY), (CKA_KEY_TYPE, CKK_GENERIC_SECRET),
             (CKA_TOKEN, False), (CKA_SENSITIVE, False), (CKA_EXTRACTABLE, True),
             (CKA_VALUE_LEN, 32)],
            PyKCS11.ECDH1_DERIVE_Mechanism(bytes(point)))
        value = self.session.getAttributeValue(secret, [CKA_VALUE], allAsBinary=True)[0]
        self.assertEqual(bytes(value), read("shared"))
        self.session.destroyObject(secret)

    def test_generated_key_pairs_sign_and_verify(self):
        def pair(mechanism, public_template, private_template):
            return self.session.generateKeyPair(
                [(CKA_CLASS, CKO_PUBLIC_KEY), (CKA_TOKEN, False), (CKA_VERIFY, True),
                 *public_template],
                [(CKA_CLASS, CKO_PRIVATE_KEY), (CKA_TOKEN, False), (CKA_PRIVATE, True),
                 (CKA_SENSITIVE, True), (CKA_SIGN, True), *private_template],
                Mechanism(mechanism))

        def attribute(handle, name):
            return bytes(self.session.getAttributeValue(handle, [name], allAsBinary=True)[0])

        public, private = pair(CKM_EC_KEY_PAIR_GEN,
                               [(CKA_KEY_TYPE, CKK_EC), (CKA_EC_PARAMS, P256)],
                               [(CKA_KEY_TYPE, CKK_EC)])
        point = attribute(public, CKA_EC_POINT)
        self.assertEqual(point[:3], b"\x04\x41\x04")
        pem = public_pem("new-ec.pem", der(0x06, bytes.fromhex("2a8648ce3d0201")) + P256,
                         point[2:])
        mechanism = Mechanism(CKM_ECDSA_SHA256)
        signature = bytes(self.session.sign(private, MESSAGE, mechanism))
        self.assertTrue(self.session.verify(public, MESSAGE, signature, mechanism))
        self.assertTrue(openssl_verifies(pem, ecdsa_der(signature), MESSAGE, "-sha256"))

        public, private = pair(CKM_RSA_PKCS_KEY_PAIR_GEN,
                               [(CKA_MODULUS_BITS, 2048), (CKA_PUBLIC_EXPONENT, (1, 0, 1))], [])
        modulus = attribute(public, CKA_MODULUS)
        self.assertEqual((len(modulus), modulus[0] >> 7), (256, 1))
        self.assertEqual(attribute(private, CKA_MODULUS), modulus)
        exponent = attribute(public, CKA_PUBLIC_EXPONENT)
        self.assertEqual(int.from_bytes(exponent, "big"), 65537)
        pem = public_pem("new-rsa.pem", der(0x06, bytes.fromhex("2a864886f70d010101")) +
                         der(0x05, b""), der(0x30, der_integer(modulus) + der_integer(exponent)))
        mechanism = Mechanism(CKM_SHA256_RSA_PKCS)
        signature = bytes(self.session.sign(private, MESSAGE, mechanism))
        self.assertTrue(self.session.verify(public, MESSAGE, signature, mechanism))
        self.assertTrue(openssl_verifies(pem, signature, MESSAGE, "-sha256"))
        # The new private key is no more readable than the file's.
        self.assertEqual(self.read_code(private, CKA_PRIVATE_EXPONENT), "CKR_ATTRIBUTE_SENSITIVE")

    def test_sign_answers_the_length_first_and_keeps_the_operation(self):
        low, session = self.session.lib, self.session.session
        data = ckbytelist(MESSAGE)
        for key_id, mechanism, size in ((0xA1, CKM_SHA256_RSA_PKCS, 256),
                                        (0xE1, CKM_ECDSA_SHA256, 64)):
            with self.subTest(mechanism=PyKCS11.CKM[mechanism]):
                key = self.key(CKO_PRIVATE_KEY, key_id)
                self.assertEqual(code(low.C_SignInit(session, Mechanism(mechanism).to_native(),
                                                     key)), "CKR_OK")
                signature = ckbytelist()
                # No buffer: the length. One byte short: too small. Neither ends the operation.
                self.assertEqual(code(low.C_Sign(session, data, signature)), "CKR_OK")
                self.assertEqual(len(signature), size)
                self.assertEqual(code(low.C_Sign(session, data, ckbytelist([0] * (size - 1)))),
                                 "CKR_BUFFER_TOO_SMALL")
                self.assertEqual(code(low.C_Sign(session, data, signature)), "CKR_OK")
                self.assertTrue(self.verify(key_id, MESSAGE, bytes(signature),
                                            Mechanism(mechanism)))
                # The signature did.
                self.assertEqual(code(low.C_Sign(session, data, signature)),
                                 "CKR_OPERATION_NOT_INITIALIZED")

    def test_keys_refuse_what_they_are_not_for(self):
        low, session = self.session.lib, self.session.session
        rsa = self.key(CKO_PRIVATE_KEY, 0xA1)
        ec = self.key(CKO_PRIVATE_KEY, 0xE1)
        refusals = (
            (rsa, CKM_ECDSA, "CKR_KEY_TYPE_INCONSISTENT"),
            (rsa, CKM_ECDSA_SHA256, "CKR_KEY_TYPE_INCONSISTENT"),
            (ec, CKM_SHA256_RSA_PKCS, "CKR_KEY_TYPE_INCONSISTENT"),
            (self.key(CKO_PRIVATE_KEY, 0xB1), CKM_SHA256_RSA_PKCS,
             "CKR_KEY_FUNCTION_NOT_PERMITTED"),
        )
        for key, mechanism, refusal in refusals:
            with self.subTest(key=key.value(), mechanism=PyKCS11.CKM[mechanism]):
                rv = low.C_SignInit(session, Mechanism(mechanism).to_native(), key)
                self.assertEqual(code(rv), refusal)
                # Nothing was started.
                self.assertEqual(code(low.C_Sign(session, ckbytelist(MESSAGE), ckbytelist())),
                                 "CKR_OPERATION_NOT_INITIALIZED")
        # The same key without the override signs.
        self.assertEqual(self.session.getAttributeValue(self.key(CKO_PRIVATE_KEY, 0xB1),
                                                        [CKA_SIGN, CKA_KEY_TYPE]),
                         [False, CKK_RSA])
        self.assertTrue(self.verify(0xA1, MESSAGE,
                                    self.sign(0xA1, MESSAGE, Mechanism(CKM_SHA256_RSA_PKCS)),
                                    Mechanism(CKM_SHA256_RSA_PKCS)))

    def test_a_changed_byte_fails_verification(self):
        low, session = self.session.lib, self.session.session
        for key_id, mechanism in ((0xA1, CKM_SHA256_RSA_PKCS), (0xE1, CKM_ECDSA_SHA256)):
            with self.subTest(mechanism=PyKCS11.CKM[mechanism]):
                signature = bytearray(self.sign(key_id, MESSAGE, Mechanism(mechanism)))
                self.assertTrue(self.verify(key_id, MESSAGE, bytes(signature),
                                            Mechanism(mechanism)))
                signature[len(signature) // 2] ^= 0x01
                public = self.key(CKO_PUBLIC_KEY, key_id)
                self.assertEqual(code(low.C_VerifyInit(session, Mechanism(mechanism).to_native(),
                                                       public)), "CKR_OK")
                rv = low.C_Verify(session, ckbytelist(MESSAGE), ckbytelist(bytes(signature)))
                self.assertEqual(code(rv), "CKR_SIGNATURE_INVALID")
                signature[len(signature) // 2] ^= 0x01
                self.assertFalse(self.verify(key_id, MESSAGE[:-1] + b"!", bytes(signature),
                                             Mechanism(mechanism)))

    def read_code(self, key, *types):
        """C_GetAttributeValue's code for the attributes, asked at once."""
        template = PyKCS11.LowLevel.ckattrlist(len(types))
        for i, type_ in enumerate(types):
            template[i].SetType(type_)
        return code(self.session.lib.C_GetAttributeValue(self.session.session, key, template))

    def test_the_private_key_needs_login_and_keeps_its_exponent(self):
        private = self.key(CKO_PRIVATE_KEY, 0xA1)
        self.assertEqual(self.read_code(private, CKA_PRIVATE_EXPONENT), "CKR_ATTRIBUTE_SENSITIVE")
        self.assertEqual(self.read_code(private, CKA_MODULUS, CKA_PRIVATE_EXPONENT),
                         "CKR_ATTRIBUTE_SENSITIVE")
        # What the key does not have at all is no secret.
        self.assertEqual(self.read_code(private, CKA_EC_POINT), "CKR_ATTRIBUTE_TYPE_INVALID")
        self.assertEqual(self.read_code(private, CKA_MODULUS), "CKR_OK")
        modulus = self.session.getAttributeValue(private, [CKA_MODULUS], allAsBinary=True)[0]
        self.assertEqual(len(modulus), 256)
        self.session.logout()
        try:
            rv = self.session.lib.C_SignInit(self.session.session,
                                             Mechanism(CKM_SHA256_RSA_PKCS).to_native(), private)
            self.assertEqual(code(rv), "CKR_USER_NOT_LOGGED_IN")
            self.assertEqual(self.session.findObjects([(CKA_CLASS, CKO_PRIVATE_KEY)]), [])
        finally:
            self.session.login("plum")


if __name__ == "__main__":
    unittest.main(verbosity=2)
