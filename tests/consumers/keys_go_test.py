"""Go's github.com/miekg/pkcs11 (Debian's golang-github-miekg-pkcs11-dev) with the token's own
keys: VESSA_MOCK_OBJECTS loads a 2048-bit RSA key (CKA_ID a1) and a P-256 key (e1) that the
openssl command makes at run time. go-keys/main.go, built with cgo against Debian's copy in
/usr/share/gocode, signs with CKM_SHA256_RSA_PKCS and CKM_ECDSA, verifies, and encrypts and
decrypts with CKM_RSA_PKCS_OAEP (SHA-256 and a label); openssl checks its signatures and
ciphertext against the key files, and made the ciphertext that it decrypts. Its Sign, Encrypt
and Decrypt ask for the length first, which the token's key operations answer without ending.

Run with the system's Python and the module's path in VESSA_MODULE."""
import ctypes
import os
import unittest

from consumer_support import (MODULE, consumer_env, kept, lines, plain_env, require, run, scratch,
                              skip)

require("go", package="golang-go")
require("openssl", package="openssl")
SOURCE = "/usr/share/gocode/src/github.com/miekg/pkcs11/pkcs11.go"
if not os.path.exists(SOURCE):
    skip(f"{SOURCE} not found (Debian package golang-github-miekg-pkcs11-dev)")
try:
    ctypes.CDLL("libcrypto.so.3")
except OSError:
    # The module then refuses an objects file with keys.
    skip("libcrypto.so.3 cannot be loaded on this platform")
HERE = os.path.dirname(os.path.abspath(__file__))
MESSAGE = b"the go binding signs this, openssl checks it"
LABEL = b"vessa label"
OAEP = ["-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256", "-pkeyopt",
        "rsa_mgf1_md:sha256"]
directory = None
steps = None


def path(name):
    return os.path.join(directory, name)


def write(name, data):
    with open(path(name), "wb") as f:
        f.write(data)
    return path(name)


def read(name):
    with open(path(name), "rb") as f:
        return f.read()


def openssl(*args, check=True):
    return run(["openssl", *args], plain_env(), check=check, timeout=60)


def setUpModule():
    global directory, steps
    directory = scratch("keys-go")
    program = path("keys")
    run(["go", "build", "-o", program, os.path.join(HERE, "go-keys", "main.go")],
        plain_env(GOPATH="/usr/share/gocode", GO111MODULE="off", CGO_ENABLED="1",
                  GOCACHE=kept("go-cache")), timeout=300)
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
            path("rsa.pem"))
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
            path("ec.pem"))
    for name in ("rsa", "ec"):
        openssl("pkey", "-in", path(name + ".pem"), "-pubout", "-out", path(name + "-pub.pem"))
    with open(path("objects.txt"), "w") as f:
        for label, key_id in (("rsa", "a1"), ("ec", "e1")):
            for klass in ("CKO_PRIVATE_KEY", "CKO_PUBLIC_KEY"):
                f.write(f'class = {klass}\nlabel = "{label}"\nid = hex:{key_id}\n'
                        f"key = file:{label}.pem\n\n")
    openssl("pkeyutl", "-encrypt", "-pubin", "-inkey", path("rsa-pub.pem"), "-in",
            write("message", MESSAGE), "-out", path("openssl.cipher"), *OAEP, "-pkeyopt",
            "rsa_oaep_label:" + LABEL.hex())
    # Only the settings of the objects file: the key operations need no VESSA_MOCK_CALLS.
    out = run([program, MODULE, MESSAGE.decode(), LABEL.decode(), path("openssl.cipher")],
              consumer_env(VESSA_MOCK_SLOTS="fixed", VESSA_MOCK_OBJECTS=path("objects.txt")),
              timeout=60).stdout
    steps = [tuple(line.split(": ", 1)) for line in lines(out)]


def step(name):
    found = [value for key, *value in steps if key == name]
    assert len(found) == 1 and found[0], (name, steps)
    return found[0][0]


def der(tag, body):
    assert len(body) < 0x80
    return bytes([tag, len(body)]) + body


def der_integer(number):
    number = number.lstrip(b"\0") or b"\0"
    return der(0x02, (b"\0" if number[0] & 0x80 else b"") + number)


def ecdsa_der(raw):
    """The token's r||s as the DER SEQUENCE openssl reads."""
    half = len(raw) // 2
    return der(0x30, der_integer(raw[:half]) + der_integer(raw[half:]))


def openssl_verifies(public, signature, message=MESSAGE):
    checked = openssl("dgst", "-sha256", "-verify", path(public), "-signature",
                      write("checked.sig", signature), write("checked", message), check=False)
    return checked.returncode == 0 and checked.stdout.strip() == "Verified OK"


class GoKeys(unittest.TestCase):
    def test_every_step_ran(self):
        self.assertEqual([s[0] for s in steps], [
            "sha256 rsa sign", "sha256 rsa verify", "sha256 rsa verify changed",
            "ecdsa sign", "ecdsa verify", "ecdsa verify changed",
            "oaep encrypt", "oaep decrypt own", "oaep decrypt openssl's", "finalized"])

    def test_the_rsa_signature_is_openssls(self):
        signature = bytes.fromhex(step("sha256 rsa sign"))
        self.assertEqual(len(signature), 256)
        openssl("dgst", "-sha256", "-sign", path("rsa.pem"), "-out", path("openssl.sig"),
                path("message"))
        self.assertEqual(signature, read("openssl.sig"))
        self.assertTrue(openssl_verifies("rsa-pub.pem", signature))
        self.assertEqual(step("sha256 rsa verify"), "<nil>")
        self.assertEqual(step("sha256 rsa verify changed"), "pkcs11: 0xC0: CKR_SIGNATURE_INVALID")

    def test_the_ecdsa_signature_verifies_with_openssl(self):
        signature = bytes.fromhex(step("ecdsa sign"))
        self.assertEqual(len(signature), 64)
        self.assertTrue(openssl_verifies("ec-pub.pem", ecdsa_der(signature)))
        self.assertFalse(openssl_verifies("ec-pub.pem", ecdsa_der(signature), b"!" + MESSAGE))
        self.assertEqual(step("ecdsa verify"), "<nil>")
        self.assertEqual(step("ecdsa verify changed"), "pkcs11: 0xC0: CKR_SIGNATURE_INVALID")

    def test_oaep_with_the_label_both_ways(self):
        cipher = write("go.cipher", bytes.fromhex(step("oaep encrypt")))
        self.assertEqual(len(read("go.cipher")), 256)

        def decrypted(label):
            out = openssl("pkeyutl", "-decrypt", "-inkey", path("rsa.pem"), "-in", cipher,
                          "-out", path("plain"), *OAEP, "-pkeyopt",
                          "rsa_oaep_label:" + label.hex(), check=False)
            return read("plain") if out.returncode == 0 else None

        self.assertEqual(decrypted(LABEL), MESSAGE)
        # The label went into the padding.
        self.assertIsNone(decrypted(b"another label"))
        self.assertEqual(step("oaep decrypt own"), f'"{MESSAGE.decode()}" <nil>')
        self.assertEqual(step("oaep decrypt openssl's"), f'"{MESSAGE.decode()}" <nil>')


if __name__ == "__main__":
    unittest.main(verbosity=2)
