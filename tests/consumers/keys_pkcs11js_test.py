"""pkcs11js with the token's own RSA and EC keys, inside node: VESSA_MOCK_OBJECTS loads a
2048-bit RSA key and a P-256 key that the openssl command makes at run time, and
pkcs11js-keys.js signs, verifies, encrypts and decrypts with them. node exports the functions of
the OpenSSL built into it, so the module's libcrypto.so.3 is a second copy in the process, whose
calls to itself must not land in node's (the module opens it with RTLD_DEEPBIND): the dynamic
linker's log (LD_DEBUG=bindings) shows where each of libcrypto's EVP_ symbols went. The openssl
command checks every signature, and each side decrypts what the other encrypted with OAEP.

Run with the system's Python and the module's path in VESSA_MODULE."""
import hashlib
import json
import os
import unittest

from consumer_support import MODULE, consumer_env, kept, lines, plain_env, require, run, skip
from key_support import (ecdsa_der, make_keys, oaep_options, openssl_decrypts, openssl_encrypts,
                         openssl_signature, openssl_verifies, path, read, require_libcrypto,
                         use_scratch, write, write_objects)

require("node", "npm", package="nodejs")
require("make", "g++", "python3", package="make, g++ and python3 (for node-gyp)")
require("openssl", package="openssl")
require("nm", package="binutils")
require_libcrypto()
# A sanitizer build opens libcrypto without RTLD_DEEPBIND (AddressSanitizer refuses the flag),
# so there libcrypto's calls may go to node's copy.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
HERE = os.path.dirname(os.path.abspath(__file__))
MESSAGE = b"pkcs11js has the token sign this, openssl checks it\n"
install = None
output = None
node_evp = None
bindings = None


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
    global install, output, node_evp, bindings
    node = os.path.realpath(run(["node", "-p", "process.execPath"], plain_env()).stdout.strip())
    node_evp = exported_evp(node)
    if not node_evp:
        skip(f"{node} exports no EVP_ functions: there is no second OpenSSL to keep apart")
    install = install_pkcs11js()
    directory = use_scratch("keys-pkcs11js")
    make_keys()
    objects = write_objects()
    write("message", MESSAGE)
    write("openssl.cipher", openssl_encrypts(MESSAGE, *oaep_options()))
    # One run of node does it all, with the dynamic linker writing down each symbol binding;
    # the cases below read what it printed and wrote.
    os.makedirs(path("bindings"))
    output = run(["node", os.path.join(HERE, "pkcs11js-keys.js"), MODULE, install, directory],
                 consumer_env(VESSA_MOCK_SLOTS="fixed", VESSA_MOCK_OBJECTS=objects,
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
        self.assertTrue(openssl_verifies("rsa-pub.pem", signature, MESSAGE, "-sha256"))
        # PKCS #1 v1.5 has no randomness: openssl's own signature is the same bytes.
        self.assertEqual(signature, openssl_signature("rsa.pem", MESSAGE, "-sha256"))
        # The token takes its signature and refuses it with one bit changed.
        self.assertEqual(self.said["rsa verify"], "true CKR_SIGNATURE_INVALID")

    def test_ecdsa_signature_verifies_with_openssl_and_repeats(self):
        signature = read("ec.sig")
        self.assertEqual((self.said["ec signature bytes"], len(signature)), ("64", 64))
        self.assertTrue(openssl_verifies("ec-pub.pem", ecdsa_der(signature), MESSAGE, "-sha256"))
        # The nonce comes from the key and the digest: the same message, the same signature.
        self.assertEqual(read("ec-again.sig"), signature)
        self.assertEqual(self.said["ec verify"], "true CKR_SIGNATURE_INVALID")

    def test_oaep_decrypts_what_openssl_encrypted_and_back(self):
        text = json.dumps(MESSAGE.decode())
        self.assertEqual(self.said["oaep decrypts openssl's"], text)
        self.assertEqual(self.said["oaep decrypts its own"], text)
        cipher = read("token.cipher")
        self.assertEqual((self.said["oaep cipher bytes"], len(cipher)), ("256", 256))
        self.assertEqual(openssl_decrypts(cipher, *oaep_options()), MESSAGE)


if __name__ == "__main__":
    unittest.main(verbosity=2)
