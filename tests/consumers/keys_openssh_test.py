"""OpenSSH with the token's own keys: VESSA_MOCK_OBJECTS loads a 2048-bit RSA and a P-256 key
that the openssl command makes at run time, each with its public key and a self-signed
certificate under one CKA_ID. ssh-keygen -D lists both public keys; an ssh-agent of this test's
own (its socket in the scratch directory) takes the token with ssh-add -s, the PIN coming from
SSH_ASKPASS; ssh-keygen -Y sign then signs through the agent with each key, and ssh-keygen -Y
verify accepts the signatures under the allowed signers and refuses them for other data or
another signer. An SSH signature holds no randomness but the ECDSA nonce, which the token
derives from the key and the message: signing again gives the same bytes.

Run with the system's Python and the module's path in VESSA_MODULE."""
import os
import subprocess
import tempfile
import time
import unittest

from consumer_support import MODULE, consumer_env, lines, plain_env, require, run, skip
from key_support import make_keys, path, require_libcrypto, use_scratch, write, write_objects

require("ssh-agent", "ssh-add", "ssh-keygen", package="openssh-client")
if "libasan" in os.environ.get("LD_PRELOAD", ""):
    # The module of a sanitizer build needs its runtime preloaded, and ssh-agent starts
    # ssh-pkcs11-helper, which loads the module, without the caller's LD_PRELOAD.
    skip("ssh-agent's PKCS#11 helper cannot load a sanitizer build's module")
require("openssl", package="openssl")
require_libcrypto()
KEYS = ("rsa", "ec")
socket = None
agent = None


def token_env(objects="objects.txt", **settings):
    return consumer_env(VESSA_MOCK_SLOTS="fixed", VESSA_MOCK_OBJECTS=path(objects), **settings)


def agent_env():
    return token_env(SSH_AUTH_SOCK=socket, SSH_ASKPASS=path("askpass"),
                     SSH_ASKPASS_REQUIRE="force", DISPLAY=":0")


def setUpModule():
    global socket, agent
    use_scratch("keys-openssh")
    # A socket's path has room for about 100 bytes; a deep build tree gets one in /tmp.
    socket = path("agent.sock")
    if len(socket) > 100:
        socket = os.path.join(tempfile.mkdtemp(prefix="vessa-ssh-"), "agent.sock")
    make_keys(certificates=True)
    write_objects(certificates=True)
    os.chmod(write("askpass", "#!/bin/sh\necho plum\n"), 0o755)
    # -D: in the foreground, so that the test holds its process; -P: the module may be loaded.
    with open(path("agent.log"), "w") as log:
        agent = subprocess.Popen(["ssh-agent", "-D", "-a", socket, "-P", MODULE],
                                 env=agent_env(), stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=log)
    deadline = time.monotonic() + 10
    while not os.path.exists(socket):
        assert agent.poll() is None and time.monotonic() < deadline, "ssh-agent did not start"
        time.sleep(0.05)
    added = run(["ssh-add", "-s", MODULE], agent_env(), stdin="", timeout=30)
    assert "Card added" in added.stderr, added.stderr


def tearDownModule():
    if agent is not None:
        agent.terminate()
        agent.wait(timeout=10)


def key_file_public_key(name):
    """The key file's public key as OpenSSH writes it: type and base64."""
    return run(["ssh-keygen", "-y", "-f", path(name + ".pem")], plain_env()).stdout.split()[:2]


def sign(name, data_name):
    """ssh-keygen -Y sign through the agent with the token's key NAME; the signature's text."""
    data = path(data_name)
    if os.path.exists(data + ".sig"):
        os.remove(data + ".sig")
    run(["ssh-keygen", "-Y", "sign", "-f", path(name + ".pub"), "-n", "file", data], agent_env(),
        timeout=30)
    with open(data + ".sig") as f:
        return f.read()


def verify(signer, signature, data):
    return run(["ssh-keygen", "-Y", "verify", "-f", path("allowed_signers"), "-I", signer, "-n",
                "file", "-s", write("checked.sig", signature)], plain_env(), check=False,
               stdin=data)


class OpenSshKeys(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The agent's keys, each in a file of its own for ssh-keygen -Y sign -f, and each
        # allowed to sign as NAME@vessa.
        listed = lines(run(["ssh-add", "-L"], agent_env()).stdout)
        cls.listed = [line.split()[:2] for line in listed]
        with open(path("allowed_signers"), "w") as signers:
            for name in KEYS:
                public = " ".join(key_file_public_key(name))
                write(name + ".pub", public + "\n")
                signers.write(f"{name}@vessa {public}\n")
        write("data", "signed through the agent\n")

    def test_keygen_and_the_agent_list_the_token_keys(self):
        want = [key_file_public_key(name) for name in KEYS]
        self.assertEqual([want[0][0], want[1][0]], ["ssh-rsa", "ecdsa-sha2-nistp256"])
        listed = run(["ssh-keygen", "-D", MODULE], token_env()).stdout
        self.assertEqual([line.split()[:2] for line in lines(listed)], want)
        self.assertEqual(self.listed, want)

    def test_the_agent_signs_with_each_key_and_verify_accepts(self):
        for name in KEYS:
            with self.subTest(key=name):
                signature = sign(name, "data")
                self.assertTrue(signature.startswith("-----BEGIN SSH SIGNATURE-----"))
                checked = verify(f"{name}@vessa", signature, "signed through the agent\n")
                self.assertEqual(checked.returncode, 0, checked.stderr)
                self.assertIn(f'Good "file" signature for {name}@vessa', checked.stdout)
                other = "rsa@vessa" if name == "ec" else "ec@vessa"
                self.assertNotEqual(verify(other, signature, "signed through the agent\n")
                                    .returncode, 0)
                self.assertNotEqual(verify(f"{name}@vessa", signature, "other data\n")
                                    .returncode, 0)

    def test_ecdsa_signatures_repeat_byte_for_byte(self):
        first = sign("ec", "data")
        self.assertEqual(sign("ec", "data"), first)
        write("other", "other data\n")
        other = sign("ec", "other")
        self.assertNotEqual(other, first)
        self.assertEqual(verify("ec@vessa", other, "other data\n").returncode, 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
