"""pkcs11-tool (OpenSC) with the token's own RSA and EC keys: VESSA_MOCK_OBJECTS loads a 2048-bit
RSA key (CKA_ID a1) and a P-256 key (e1) that the openssl command makes at run time, each
private and public key object from the one key file. pkcs11-tool signs with PKCS #1 v1.5, PSS
and ECDSA, and openssl checks every signature against the key files; the token checks
openssl's; it decrypts what openssl encrypted with PKCS #1 v1.5 and OAEP, and derives the ECDH
secret that openssl derives. pkcs11-tool's own self tests pass on these keys.

pkcs11-tool --encrypt takes secret keys only, so the RSA encryption is left to the other
consumers' tests.

Run with the system's Python and the module's path in VESSA_MODULE."""
import hashlib
import os
import unittest

from consumer_support import MODULE, consumer_env, lines, require, run
from key_support import (SHA256_DIGEST_INFO, ecdsa_raw, make_key, make_keys, oaep_options,
                         openssl, openssl_encrypts, openssl_signature, openssl_verifies, path,
                         read, require_libcrypto, use_scratch, write, write_objects)

require("pkcs11-tool", package="opensc")
require("openssl", package="openssl")
require_libcrypto()
MESSAGE = b"pkcs11-tool signs this, openssl checks it\n"
PSS_OPTIONS = ("-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_mgf1_md:sha256")


def tool(*args, login=True, check=True, **settings):
    """pkcs11-tool on the key file's objects (with the user logged in unless login is false)."""
    env = consumer_env(VESSA_MOCK_SLOTS="fixed", VESSA_MOCK_OBJECTS=path("objects.txt"),
                       **settings)
    pin = ["--login", "--pin", "plum"] if login else []
    return run(["pkcs11-tool", "--module", MODULE, *pin, *args], env, check=check, timeout=60)


def setUpModule():
    use_scratch("keys-pkcs11-tool")
    make_keys()
    write_objects(one_file=True)
    write("message", MESSAGE)


def sign(key_id, mechanism, data, *options):
    """pkcs11-tool's signature of the data."""
    tool("--sign", "-m", mechanism, "--id", key_id, "-i", write("input", data), "-o",
         path("token.sig"), *options)
    return read("token.sig")


class Pkcs11ToolSignatures(unittest.TestCase):
    def test_pkcs1_signatures_are_openssls_byte_for_byte(self):
        theirs = openssl_signature("rsa.pem", MESSAGE, "-sha256")
        hashed = sign("a1", "SHA256-RSA-PKCS", MESSAGE)
        # RSA-PKCS signs its input as given: here the DigestInfo of the message's SHA-256.
        raw = sign("a1", "RSA-PKCS", SHA256_DIGEST_INFO + hashlib.sha256(MESSAGE).digest())
        self.assertEqual(len(hashed), 256)
        self.assertEqual(hashed, theirs)
        self.assertEqual(raw, theirs)
        self.assertTrue(openssl_verifies("rsa-pub.pem", hashed, MESSAGE, "-sha256"))
        self.assertFalse(openssl_verifies("rsa-pub.pem", hashed, b"x", "-sha256"))

    def test_pss_follows_the_tools_parameters_and_repeats(self):
        signature = sign("a1", "SHA256-RSA-PKCS-PSS", MESSAGE)
        # pkcs11-tool asks for a salt as long as the hash, with MGF1 over the same hash; openssl
        # checks the salt's length exactly.
        self.assertTrue(openssl_verifies("rsa-pub.pem", signature, MESSAGE, "-sha256",
                                         *PSS_OPTIONS, "-sigopt", "rsa_pss_saltlen:32"))
        self.assertFalse(openssl_verifies("rsa-pub.pem", signature, MESSAGE, "-sha256",
                                          *PSS_OPTIONS, "-sigopt", "rsa_pss_saltlen:20"))
        # The salt comes from the key and the message: the same message, the same bytes.
        self.assertEqual(sign("a1", "SHA256-RSA-PKCS-PSS", MESSAGE), signature)
        other = sign("a1", "SHA256-RSA-PKCS-PSS", b"another message")
        self.assertTrue(openssl_verifies("rsa-pub.pem", other, b"another message", "-sha256",
                                         *PSS_OPTIONS, "-sigopt", "rsa_pss_saltlen:32"))

    def test_ecdsa_signatures_in_der_verify_and_repeat(self):
        der = ("--signature-format", "openssl")
        signature = sign("e1", "ECDSA-SHA256", MESSAGE, *der)
        self.assertEqual(signature[0], 0x30)
        self.assertTrue(openssl_verifies("ec-pub.pem", signature, MESSAGE, "-sha256"))
        self.assertFalse(openssl_verifies("ec-pub.pem", signature, b"x", "-sha256"))
        # The nonce comes from the key and the digest: the same message, the same signature;
        # another message, another r (its point's x), so another nonce.
        self.assertEqual(sign("e1", "ECDSA-SHA256", MESSAGE, *der), signature)
        raw = sign("e1", "ECDSA-SHA256", MESSAGE)  # pkcs11-tool's default: the token's r||s
        other = sign("e1", "ECDSA-SHA256", b"another message")
        self.assertEqual((len(raw), len(other)), (64, 64))
        self.assertEqual(ecdsa_raw(signature), raw)
        self.assertNotEqual(raw[:32], other[:32])

    def test_the_token_checks_openssls_signatures(self):
        changed = write("changed", b"!" + MESSAGE)
        for key, key_id, mechanism, options, tool_options in (
                ("ec.pem", "e1", "ECDSA-SHA256", (), ("--signature-format", "openssl")),
                ("rsa.pem", "a1", "SHA256-RSA-PKCS-PSS",
                 (*PSS_OPTIONS, "-sigopt", "rsa_pss_saltlen:32"), ())):
            with self.subTest(mechanism=mechanism):
                theirs = write("theirs.sig", openssl_signature(key, MESSAGE, "-sha256", *options))
                for data, verdict in ((path("message"), "Signature is valid"),
                                      (changed, "Invalid signature")):
                    checked = tool("--verify", "-m", mechanism, "--id", key_id, "-i", data,
                                   "--signature-file", theirs, *tool_options, login=False)
                    self.assertEqual(lines(checked.stdout), [verdict])


class Pkcs11ToolDecryptAndDerive(unittest.TestCase):
    def test_decrypts_what_openssl_encrypted(self):
        plain = b"a secret for the token"
        for name, options, tool_options in (
                ("pkcs", [], ["-m", "RSA-PKCS"]),
                ("oaep", oaep_options(), ["-m", "RSA-PKCS-OAEP", "--hash-algorithm", "SHA256",
                                          "--mgf", "MGF1-SHA256"])):
            with self.subTest(padding=name):
                write("cipher", openssl_encrypts(plain, *options))
                tool("--decrypt", "--id", "a1", "-i", path("cipher"), "-o", path("decrypted"),
                     *tool_options)
                self.assertEqual(read("decrypted"), plain)
        # OAEP under another hash than openssl's gives nothing back.
        os.remove(path("decrypted"))
        refused = tool("--decrypt", "--id", "a1", "-i", path("cipher"), "-o", path("decrypted"),
                       "-m", "RSA-PKCS-OAEP", "--hash-algorithm", "SHA-1", "--mgf", "MGF1-SHA1",
                       check=False, VESSA_MOCK_TRACE="stderr")
        self.assertNotEqual(refused.returncode, 0)
        decrypts = [line for line in lines(refused.stderr) if line.startswith("C_Decrypt(")]
        self.assertEqual(len(decrypts), 1, refused.stderr)
        self.assertTrue(decrypts[0].endswith(" = CKR_ENCRYPTED_DATA_INVALID"), decrypts)
        self.assertNotIn(plain, read("decrypted") if os.path.exists(path("decrypted")) else b"")

    def test_ecdh_derives_what_openssl_derives(self):
        make_key("peer", "EC")
        openssl("pkey", "-in", path("peer.pem"), "-pubout", "-outform", "DER", "-out",
                path("peer-pub.der"))
        openssl("pkeyutl", "-derive", "-inkey", path("ec.pem"), "-peerkey", path("peer-pub.pem"),
                "-out", path("shared"))
        shared = read("shared")
        self.assertEqual(len(shared), 32)
        # pkcs11-tool hands the token the peer's bare point, or with --derive-pass-der the point
        # as a DER OCTET STRING.
        for options in ((), ("--derive-pass-der",)):
            with self.subTest(options=options):
                tool("--derive", "-m", "ECDH1-DERIVE", "--id", "e1", "-i", path("peer-pub.der"),
                     "-o", path("derived"), *options)
                self.assertEqual(read("derived"), shared)


def contains(haystack, needle):
    """Whether the lines hold the needle's lines one after the other."""
    return any(haystack[i:i + len(needle)] == needle for i in range(len(haystack)))


class Pkcs11ToolSelfTests(unittest.TestCase):
    def test_the_self_test_passes_on_the_rsa_key(self):
        # pkcs11-tool also notes "ERR: C_GenerateRandom returned twice the same value!!!" for the
        # token's fixed random bytes, and counts it as no error.
        plain = [line.strip() for line in lines(tool("--test").stdout)]
        self.assertEqual(plain[-1], "No errors")
        self.assertTrue(contains(plain, ["testing key 2 (rsa) with 1 mechanism",
                                         "RSA-X-509: OK"]), plain)
        self.assertTrue(contains(plain, [
            "RSA-PKCS: OK", "RSA-X-509: OK",
            "RSA-PKCS-OAEP: mgf not set, defaulting to MGF1-SHA256", "OK",
            "RSA-PKCS-OAEP: mgf not set, defaulting to MGF1-SHA256", "OK",
            "testing key 3 (ec) -- non-RSA, skipping"]), plain)
        # The signature tests take only mechanisms that claim CKF_HW, which none of the token's
        # does, unless software ones are allowed.
        allowed = [line.strip() for line in lines(tool("--test", "--allow-sw").stdout)]
        self.assertEqual(allowed[-1], "No errors")
        self.assertTrue(contains(allowed, ["testing key 2 (rsa)", "testing signature mechanisms:",
                                           "RSA-X-509: OK", "RSA-PKCS: OK", "SHA1-RSA-PKCS: OK",
                                           "SHA256-RSA-PKCS: OK"]), allowed)

    def test_the_ec_self_test_generates_signs_and_deletes(self):
        out = tool("--test-ec", "--id", "0e", "--key-type", "EC:prime256v1").stdout
        plain = [line.strip() for line in lines(out)]
        self.assertTrue(contains(plain, ["Private Key Object; EC", "ID:         0e",
                                         "Usage:      sign, derive"]), plain)
        self.assertIn("EC_PARAMS:  06082a8648ce3d030107", plain)
        self.assertTrue(contains(plain, ["*** Doing a signature ***",
                                         "*** Changing the CKA_LABEL, CKA_ID and CKA_SUBJECT of "
                                         "the public key ***",
                                         "*** Deleting the private and the public key again ***",
                                         "==> OK"]), plain)


if __name__ == "__main__":
    unittest.main(verbosity=2)
