"""Java's SunPKCS11 provider with real keys from VESSA_MOCK_OBJECTS (`key = file:`): an RSA and
an EC P-256 key, each with its self-signed certificate and public key, all made by the openssl
command at run time. Java signs with the token's keys through the PKCS11 key store and the
openssl command checks every signature; a Java TLS client authenticates to openssl s_server on
127.0.0.1 with the token's RSA key. A key without its key file cannot sign, and without any key
file the signature mechanisms are absent.
Java's own verification through the token is left out: SunPKCS11 makes the public key a session
object in one session and verifies in another, and this token's sessions never see each other's
objects.

Run with the system's Python and the module's path in VESSA_MODULE."""
import os
import re
import select
import subprocess
import unittest

from consumer_support import MODULE, consumer_env, lines, plain_env, require, run, scratch
from key_support import (key_objects, make_keys, openssl, openssl_signature, openssl_verifies,
                         path, require_libcrypto, use_scratch, write, write_objects)

require("java", "javac", package="openjdk-17-jdk-headless")
require("openssl", package="openssl")
require_libcrypto()
CLIENT_SUBJECT = "CN=vessa java client, O=vessa"
DATA = b"plum tree, signed by the token\n"
folder = None
traces = None

# sign CONFIG ALIAS ALGORITHM DATA TIMES: the alias's key from the key store signs DATA TIMES
# times with one Signature. tls CONFIG SERVER-CERT
# PORT PROTOCOL: a handshake on 127.0.0.1:PORT with the key store as the key manager and only
# SERVER-CERT trusted, then GET / and the answer.
PROGRAM = r"""
import java.io.*;
import java.net.*;
import java.nio.charset.StandardCharsets;
import java.nio.file.*;
import java.security.*;
import java.security.cert.*;
import javax.net.ssl.*;

public class Keys {
    static Provider provider;
    static KeyStore token;

    public static void main(String[] args) throws Exception {
        provider = Security.getProvider("SunPKCS11").configure(args[1]);
        Security.addProvider(provider);
        token = KeyStore.getInstance("PKCS11", provider);
        token.load(null, "plum".toCharArray());
        switch (args[0]) {
            case "sign":
                sign(args[2], args[3], Paths.get(args[4]), Integer.parseInt(args[5]));
                break;
            case "tls": tls(Paths.get(args[2]), Integer.parseInt(args[3]), args[4]); break;
            default: throw new IllegalArgumentException(args[0]);
        }
    }

    static String hex(byte[] bytes) {
        StringBuilder out = new StringBuilder();
        for (byte b : bytes) out.append(String.format("%02x", b));
        return out.toString();
    }

    static void sign(String alias, String algorithm, Path data, int times) throws Exception {
        PrivateKey key = (PrivateKey) token.getKey(alias, null);
        System.out.println("key: " + key.getAlgorithm() + " " + key.getClass().getName());
        Signature signature = Signature.getInstance(algorithm, provider);
        for (int i = 0; i < times; i++) {
            signature.initSign(key);
            signature.update(Files.readAllBytes(data));
            System.out.println("signature: " + hex(signature.sign()));
        }
    }

    static void tls(Path serverCert, int port, String protocol) throws Exception {
        KeyManagerFactory keys = KeyManagerFactory.getInstance("SunX509");
        keys.init(token, "plum".toCharArray());
        KeyStore trusted = KeyStore.getInstance("PKCS12");
        trusted.load(null, null);
        try (InputStream in = Files.newInputStream(serverCert)) {
            trusted.setCertificateEntry("server",
                CertificateFactory.getInstance("X.509").generateCertificate(in));
        }
        TrustManagerFactory trust = TrustManagerFactory.getInstance("PKIX");
        trust.init(trusted);
        SSLContext context = SSLContext.getInstance("TLS");
        context.init(keys.getKeyManagers(), trust.getTrustManagers(), null);
        try (SSLSocket socket = (SSLSocket) context.getSocketFactory().createSocket()) {
            socket.connect(new InetSocketAddress("127.0.0.1", port), 10000);
            socket.setSoTimeout(10000);
            socket.setEnabledProtocols(new String[] {protocol});
            socket.startHandshake();
            System.out.println("protocol: " + socket.getSession().getProtocol());
            OutputStream out = socket.getOutputStream();
            out.write("GET / HTTP/1.0\r\n\r\n".getBytes(StandardCharsets.US_ASCII));
            out.flush();
            System.out.print(new String(socket.getInputStream().readAllBytes(),
                                        StandardCharsets.UTF_8));
        }
    }
}
"""


def setUpModule():
    global folder, traces
    folder = use_scratch("keys-java")
    traces = scratch("keys-java-trace")
    make_keys(certificates=True, subjects={"rsa": "/CN=vessa java client/O=vessa",
                                           "ec": "/CN=vessa java ec/O=vessa"})
    openssl("req", "-new", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-nodes", "-keyout", "server-key.pem", "-subj", "/CN=127.0.0.1", "-days", "30",
            "-out", "server.pem")
    write_objects(certificates=True)
    write("data", DATA)
    write("pkcs11.cfg", f"name = vessa\nlibrary = {MODULE}\nslotListIndex = 0\n")
    write("Keys.java", PROGRAM)
    run(["javac", "-d", folder, path("Keys.java")], plain_env(), timeout=120)


def java(name, objects, *args):
    """The program with the token's objects and a trace of its own; the run and the trace."""
    trace = os.path.join(traces, name)
    run_ = run(["java", "-cp", folder, "Keys", args[0], path("pkcs11.cfg"), *args[1:]],
               consumer_env(VESSA_MOCK_SLOTS="fixed", VESSA_MOCK_OBJECTS=objects,
                            VESSA_MOCK_TRACE=trace), check=False, timeout=60)
    if not os.path.exists(trace):  # the module was never loaded
        return run_, []
    with open(trace) as f:
        return run_, f.read().splitlines()


def signatures(run_):
    return [bytes.fromhex(line.split(": ", 1)[1]) for line in lines(run_.stdout)
            if line.startswith("signature: ")]


def matching(trace, pattern):
    return [line for line in trace if re.fullmatch(pattern, line)]


class JavaSigns(unittest.TestCase):
    def signed_twice(self, name, alias, algorithm, key_type):
        """The program's two signatures of the data with the alias's key, which it found as a
        P11Key of the type; the signatures and the trace."""
        run_, trace = java(name, path("objects.txt"), "sign", alias, algorithm, path("data"), "2")
        self.assertEqual(run_.returncode, 0, run_.stdout + run_.stderr)
        self.assertTrue(lines(run_.stdout)[0].startswith(f"key: {key_type} "
                                                         "sun.security.pkcs11.P11Key"),
                        run_.stdout)
        return signatures(run_), trace

    def test_rsa_signature_is_openssls(self):
        (first, second), trace = self.signed_twice("sign-rsa", "rsa", "SHA256withRSA", "RSA")
        # The token hashes: one CKM_SHA256_RSA_PKCS operation per signature.
        self.assertEqual(len(matching(trace, r"C_SignInit\(\d+, \{ CKM_SHA256_RSA_PKCS, NULL, 0 "
                                             r"\}, \d+\) = CKR_OK")), 2, trace)
        self.assertTrue(openssl_verifies("rsa-pub.pem", first, DATA, "-sha256"))
        # PKCS #1 v1.5 has one signature per key and message.
        self.assertEqual(first, openssl_signature("rsa.pem", DATA, "-sha256"))
        self.assertEqual(second, first)

    def test_ecdsa_signature_verifies_with_openssl(self):
        (first, second), _ = self.signed_twice("sign-ec", "ec", "SHA256withECDSA", "EC")
        # Java gives the DER SEQUENCE of r and s, 70 to 72 bytes for P-256.
        self.assertEqual(first[0], 0x30)
        self.assertEqual(first[1], len(first) - 2)
        self.assertTrue(openssl_verifies("ec-pub.pem", first, DATA, "-sha256"))
        # The token's ECDSA nonce follows from the key and the message.
        self.assertEqual(second, first)
        write("ec-altered.sig", first[:-1] + bytes([first[-1] ^ 1]))
        self.assertNotEqual(openssl("dgst", "-sha256", "-verify", "ec-pub.pem", "-signature",
                                    "ec-altered.sig", "data", check=False).returncode, 0)


class JavaTls(unittest.TestCase):
    """openssl s_server asks for a client certificate issued by the RSA certificate (itself) and
    refuses the handshake without one that verifies; its -www page shows the client's
    certificate."""

    def handshake(self, name, protocol, *server_options):
        """Java's handshake with a server of its own (one connection, killed if still there):
        the run, the trace and what the server wrote to stderr."""
        log = os.path.join(traces, name + "-server")
        with open(log, "w") as server_log:
            server = subprocess.Popen(
                ["openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1", "-Verify", "1",
                 "-verify_return_error", "-CAfile", "rsa-cert.pem", "-cert", "server.pem", "-key",
                 "server-key.pem", "-www", *server_options],
                cwd=folder, env=plain_env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                stderr=server_log)
            try:
                # The port the system gave, as s_server reports it. Read from the descriptor
                # itself: a buffered readline may take the ACCEPT line in with the one before
                # it, and select then waits for bytes already read.
                port, seen = None, b""
                fd = server.stdout.fileno()
                while port is None and select.select([fd], [], [], 30)[0]:
                    chunk = os.read(fd, 4096)
                    if not chunk:
                        break
                    seen += chunk
                    found = re.search(rb"^ACCEPT 127\.0\.0\.1:(\d+)\n", seen, re.M)
                    port = found.group(1).decode() if found else None
                self.assertIsNotNone(port, "openssl s_server did not start")
                run_, trace = java(name, path("objects.txt"), "tls", path("server.pem"), port,
                                   protocol)
            finally:
                if server.poll() is None:
                    server.kill()
                server.wait(timeout=10)
                server.stdout.close()
        with open(log) as f:
            return run_, trace, f.read()

    def test_client_authentication_with_the_token_key(self):
        with open(path("rsa-cert.pem")) as f:
            client_cert = f.read()
        cases = (("TLSv1.2", ("-client_sigalgs", "RSA+SHA256"),
                  r"C_SignInit\(\d+, \{ CKM_SHA256_RSA_PKCS, NULL, 0 \}, \d+\) = CKR_OK"),
                 ("TLSv1.3", (),
                  r"C_SignInit\(\d+, \{ CKM_RSA_PKCS_PSS, \(24 bytes\), 24 \}, \d+\) = CKR_OK"))
        for protocol, options, sign_init in cases:
            with self.subTest(protocol):
                run_, trace, server = self.handshake("tls-" + protocol, protocol, *options)
                self.assertEqual(run_.returncode, 0, run_.stdout + run_.stderr + server)
                self.assertEqual(lines(run_.stdout)[:2], ["protocol: " + protocol,
                                                          "HTTP/1.0 200 ok"])
                page = run_.stdout.replace("\r\n", "\n")
                self.assertIn("Subject: " + CLIENT_SUBJECT, page)
                self.assertIn("Client certificate\n", page)
                self.assertIn(client_cert, page.split("Client certificate\n", 1)[1])
                # The CertificateVerify signature is the token's, with the one mechanism.
                self.assertEqual(len(matching(trace, sign_init)), 1, trace)


class JavaWithoutKeyFiles(unittest.TestCase):
    """The RSA key's certificate, and its private key as numbers and flags without `key = file:`:
    the token has the object but not the key."""

    @classmethod
    def setUpClass(cls):
        modulus = openssl("rsa", "-in", "rsa.pem", "-noout", "-modulus").stdout.strip()
        cls.bare = (
            'class = CKO_CERTIFICATE\nlabel = "bare"\nid = hex:b1\nvalue = file:rsa-cert.pem\n\n'
            'class = CKO_PRIVATE_KEY\nkey-type = CKK_RSA\nlabel = "bare"\nid = hex:b1\n'
            "private = true\nsensitive = true\nextractable = false\nsign = true\n"
            f"modulus = hex:{modulus.split('=', 1)[1]}\npublic-exponent = hex:010001\n")

    def test_a_key_without_its_file_cannot_sign(self):
        # The other keys keep the signature mechanisms offered.
        objects = write("bare.txt", key_objects("rsa", "a1", certificate=True) + "\n" + self.bare)
        run_, trace = java("sign-bare", objects, "sign", "bare", "SHA256withRSA", path("data"),
                           "1")
        self.assertNotEqual(run_.returncode, 0)
        self.assertIn("java.security.ProviderException: Initialization failed", run_.stderr)
        self.assertEqual(len(matching(trace, r"C_SignInit\(\d+, \{ CKM_SHA256_RSA_PKCS, NULL, 0 "
                                             r"\}, \d+\) = CKR_KEY_TYPE_INCONSISTENT")), 1, trace)
        self.assertEqual([line for line in trace if line.startswith("C_Sign")],
                         matching(trace, r"C_SignInit.*"))
        # The same key store's key with its file signs.
        run_, _ = java("sign-keyed", objects, "sign", "rsa", "SHA256withRSA", path("data"), "1")
        self.assertEqual(signatures(run_), [openssl_signature("rsa.pem", DATA, "-sha256")],
                         run_.stderr)

    def test_without_key_files_there_is_no_rsa_signature(self):
        run_, trace = java("sign-keyless", write("keyless.txt", self.bare), "sign", "bare",
                           "SHA256withRSA", path("data"), "1")
        self.assertNotEqual(run_.returncode, 0)
        self.assertIn("java.security.NoSuchAlgorithmException: no such algorithm: SHA256withRSA "
                      "for provider SunPKCS11-vessa", run_.stderr)
        self.assertIn("key: RSA sun.security.pkcs11.P11Key", run_.stdout)
        self.assertEqual([line for line in trace if line.startswith("C_SignInit")], [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
