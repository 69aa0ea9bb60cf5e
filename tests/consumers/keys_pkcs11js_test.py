"""pkcs11js with the token's own RSA and EC keys, inside node: VESSA_MOCK_OBJECTS loads a
2048-bit RSA key and a P-256 key that the openssl command makes at run time, and
pkcs11js-keys.js signs, verifies, encrypts and decrypts with them. node exports the functions of
the OpenSSL built into it, so the module's libcrypto.so.3 is a second copy in the process, whose
calls to itself must not land in node's (the module opens it with RTLD_DEEPBIND): the dynamic
linker's log (LD_DEBUG=bindings) shows where each of libcrypto's EVP_ symbols went. The openssl
command checks every signature, and each side decrypts what the other encrypted with OAEP.

Run with the system's Python and the module's path in VESSA_MODULE."""
import ctypes
import hashlib
import json
import os
import unittest

from consumer_support import (MODULE, consumer_env, kept, lines, plain_env, require, run,
                              scratch, skip)

require("node", "npm", package="nodejs")
require("make", "g++", "python3", package="make, g++ and python3 (for node-gyp)")
require("openssl", package="openssl")
require("nm", package="binutils")
try:
    ctypes.CDLL("libcrypto.so.3")
except OSError:
    # The module then refuses an objects file with keys.
    skip("libcrypto.so.3 cannot be loaded on this platform")
# A sanitizer build opens libcrypto without RTLD_DEEPBIND (AddressSanitizer refuses the flag),
# so there libcrypto's calls may go to node's copy.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
HERE = os.path.dirname(os.path.abspath(__file__))
MESSAGE = b"pkcs11js has the token sign this, openssl checks it\n"
OAEP = ["-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256", "-pkeyopt",
        "rsa_mgf1_md:sha256"]
install = None
directory = None
output = None
node_evp = None
bindings = None


def openssl(*args, check=True):
    return run(["openssl", *args], plain_env(), check=check, timeout=60)


def path(name):
    return os.path.join(directory, name)


def write(name, data):
    with open(path(name), "wb") as f:
        f.write(data)
    return path(name)


def read(name):
    with open(path(name), "rb") as f:
        return f.read()


def exported_evp(binary):
    """The EVP_ functions that the binary exports."""
    symbols = run(["nm", "-D", "--defined-only", binary], plain_env()).stdout
    return [fields[2] for fields in map(str.split, symbols.splitlines())
            if len(fields) == 3 and fields[1] in "TtWi" and fields[2].startswith("EVP_")]


def install_pkcs11js():
    """pkcs11js in the same kept directory as pkcs11js_test.py's, installed when missing."""
    folder = kept("pkcs11js")
    addon = os.path.join(folder, "node_modules", "pkcs11js", "build", "Release", "pkcs11.node")
    if not os.path.exists(addon):
        result = run(["npm", "install", "--no-audit", "--no-fund", "--no-save", "pkcs11js@2"],
                     plain_env(), check=False, cwd=folder, timeout=300)
        if result.returncode != 0 or not os.path.exists(addon):
            skip("npm could not install and build pkcs11js (no registry access?): "
                 + (result.stderr.strip().splitlines() or ["no output"])[-1])
    return folder


def setUpModule():
    global install, directory, output, node_evp, bindings
    node = os.path.realpath(run(["node", "-p", "process.execPath"], plain_env()).stdout.strip())
    node_evp = exported_evp(node)
    if not node_evp:
        skip(f"{node} exports no EVP_ functions: there is no second OpenSSL to keep apart")
    install = install_pkcs11js()
    directory = scratch("keys-pkcs11js")
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
            path("rsa.pem"))
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
            path("ec.pem"))
    with open(path("objects.txt"), "w") as f:
        for label, key_id in (("rsa", "a1"), ("ec", "e1")):
            openssl("pkey", "-in", path(label + ".pem"), "-pubout", "-out",
                    path(label + "-pub.pem"))
            f.write(f'class = CKO_PRIVATE_KEY\nlabel = "{label}"\nid = hex:{key_id}\n'
                    f"key = file:{label}.pem\n\n"
                    f'class = CKO_PUBLIC_KEY\nlabel = "{label}"\nid = hex:{key_id}\n'
                    f"key = file:{label}-pub.pem\n\n")
    write("message", MESSAGE)
    openssl("pkeyutl", "-encrypt", "-pubin", "-inkey", path("rsa-pub.pem"), "-in",
            path("message"), "-out", path("openssl.cipher"), *OAEP)
    # One run of node does it all, with the dynamic linker writing down each symbol binding;
    # the cases below read what it printed and wrote.
    os.makedirs(path("bindings"))
    output = run(["node", os.path.join(HERE, "pkcs11js-keys.js"), MODULE, install, directory],
                 consumer_env(VESSA_MOCK_SLOTS="fixed", VESSA_MOCK_OBJECTS=path("objects.txt"),
                              LD_DEBUG="bindings",
                              LD_DEBUG_OUTPUT=path(os.path.join("bindings", "node"))),
                 check=False, timeout=60)
    bindings = []
    for name in os.listdir(path("bindings")):
        with open(path(os.path.join("bindings", name)), errors="replace") as f:
            bindings += libcrypto_bindings(f)


def libcrypto_bindings(log):
    """(the file it binds to, the symbol) for each EVP_ symbol that libcrypto.so.3 binds, from
    LD_DEBUG=bindings lines: "binding file FROM [0] to TO [0]: normal symbol `NAME' [VERSION]"."""
    found = []
    for line in log:
        fields = line.split()
        if len(fields) < 11 or fields[1:3] != ["binding", "file"] or fields[5] != "to":
            continue
        name = fields[10].strip("`'")
        if os.path.basename(fields[3]) == "libcrypto.so.3" and name.startswith("EVP_"):
            found.append((fields[6], name))
    return found


def openssl_verifies(public, signature):
    checked = openssl("dgst", "-sha256", "-verify", public, "-signature",
                      write("checked.sig", signature), path("message"), check=False)
    return checked.returncode == 0 and checked.stdout.strip() == "Verified OK"


# ---- DER, as openssl reads an ECDSA signature.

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


class Pkcs11jsKeys(unittest.TestCase):
    def setUp(self):
        self.assertEqual(output.returncode, 0, output.stdout + output.stderr)
        said = lines(output.stdout)
        self.assertEqual(said[-1], "finalized")
        self.said = dict(line.split(": ", 1) for line in said[:-1])

    def test_node_runs_its_own_openssl_beside_the_modules_libcrypto(self):
        self.assertIn("EVP_DigestSignInit", node_evp,
                      f"node exports {len(node_evp)} EVP_ functions, not EVP_DigestSignInit")
        # None mapped before the module; the system's libcrypto.so.3 once it is initialised.
        self.assertEqual(self.said["libcrypto before the module"], "none")
        mapped = self.said["libcrypto with the module"].split()
        self.assertEqual([os.path.basename(name) for name in mapped], ["libcrypto.so.3"],
                         f"node exports {len(node_evp)} EVP_ functions; mapped: {mapped}")
        self.assertEqual(self.said["slot"], "52")
        self.assertEqual(output.stderr, "")
        # node's own OpenSSL still works beside it and agrees with the token's signatures.
        self.assertEqual(self.said["node's sha256 after"], hashlib.sha256(MESSAGE).hexdigest())
        self.assertEqual((self.said["rsa verified by node"], self.said["ec verified by node"]),
                         ("true", "true"))

    def test_libcrypto_binds_its_own_functions_to_itself(self):
        if SANITIZED:
            self.skipTest("a sanitizer build opens libcrypto without RTLD_DEEPBIND")
        elsewhere = sorted({(target, name) for target, name in bindings
                            if os.path.basename(target) != "libcrypto.so.3"})
        self.assertTrue(bindings, "no EVP_ binding of libcrypto.so.3 in the linker's log")
        self.assertEqual(elsewhere[:5], [],
                         f"{len(elsewhere)} of the {len(bindings)} EVP_ functions that "
                         f"libcrypto.so.3 binds are not its own; node exports {len(node_evp)}")

    def test_rsa_pkcs1_signature_is_openssls_byte_for_byte(self):
        signature = read("rsa.sig")
        self.assertEqual((self.said["rsa signature bytes"], len(signature)), ("256", 256))
        self.assertTrue(openssl_verifies(path("rsa-pub.pem"), signature))
        # PKCS #1 v1.5 has no randomness: openssl's own signature is the same bytes.
        openssl("dgst", "-sha256", "-sign", path("rsa.pem"), "-out", path("openssl.sig"),
                path("message"))
        self.assertEqual(signature, read("openssl.sig"))
        # The token takes its signature and refuses it with one bit changed.
        self.assertEqual(self.said["rsa verify"], "true CKR_SIGNATURE_INVALID")

    def test_ecdsa_signature_verifies_with_openssl_and_repeats(self):
        signature = read("ec.sig")
        self.assertEqual((self.said["ec signature bytes"], len(signature)), ("64", 64))
        self.assertTrue(openssl_verifies(path("ec-pub.pem"), ecdsa_der(signature)))
        # The nonce comes from the key and the digest: the same message, the same signature.
        self.assertEqual(read("ec-again.sig"), signature)
        self.assertEqual(self.said["ec verify"], "true CKR_SIGNATURE_INVALID")

    def test_oaep_decrypts_what_openssl_encrypted_and_back(self):
        text = json.dumps(MESSAGE.decode())
        self.assertEqual(self.said["oaep decrypts openssl's"], text)
        self.assertEqual(self.said["oaep decrypts its own"], text)
        cipher = read("token.cipher")
        self.assertEqual((self.said["oaep cipher bytes"], len(cipher)), ("256", 256))
        openssl("pkeyutl", "-decrypt", "-inkey", path("rsa.pem"), "-in", path("token.cipher"),
                "-out", path("decrypted"), *OAEP)
        self.assertEqual(read("decrypted"), MESSAGE)


if __name__ == "__main__":
    unittest.main(verbosity=2)
