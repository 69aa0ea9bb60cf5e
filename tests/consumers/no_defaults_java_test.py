"""Java's SunPKCS11 key store with `defaults = none`: the objects file holds an RSA and a P-256
key pair with `key = file:`, their certificates, a data object, and the RSA key once more by its
numbers alone (no key file) under another CKA_ID with its certificate. No private key block says
CKA_SENSITIVE or CKA_EXTRACTABLE: getKey reads both (with CKA_TOKEN) for every key, and failed
with CKR_ATTRIBUTE_TYPE_INVALID while the token left them out. The key files' keys are sensitive
and stay on the token; the key given by its numbers is extractable, so Java reads its numbers
back.

Java reads a private key that is neither sensitive nor kept from extraction with one
C_GetAttributeValue for every CRT part, and takes a CKR_ATTRIBUTE_TYPE_INVALID there as having
none of them (getKey then fails with "Not a byte[]"): such a key needs all of them in the file.

Run with the system's Python and the module's path in VESSA_MODULE."""
import re
import unittest

from consumer_support import MODULE, consumer_env, lines, require, run
from key_support import (make_keys, openssl, path, require_libcrypto, use_scratch, write,
                         write_objects_alone)

require("java", "javac", package="openjdk-17-jdk-headless")
require("openssl", package="openssl")
require_libcrypto()
# Every alias of the key store, sorted, with its kind; for each key entry getKey's key; for an
# RSA key whose numbers Java holds, its modulus and private exponent in hex.
PROGRAM = r"""
import java.security.*;
import java.security.interfaces.RSAPrivateCrtKey;
import java.util.*;

public class Entries {
    public static void main(String[] args) throws Exception {
        Provider provider = Security.getProvider("SunPKCS11").configure(args[0]);
        KeyStore token = KeyStore.getInstance("PKCS11", provider);
        token.load(null, "plum".toCharArray());
        for (String alias : new TreeSet<>(Collections.list(token.aliases()))) {
            boolean key = token.isKeyEntry(alias);
            System.out.println("entry: " + alias + " " + (key ? "key" : "certificate"));
            if (!key) continue;
            Key found = token.getKey(alias, null);
            System.out.println("key: " + alias + " " + found.getAlgorithm() + " "
                               + found.getClass().getSimpleName());
            if (found instanceof RSAPrivateCrtKey) {
                RSAPrivateCrtKey rsa = (RSAPrivateCrtKey) found;
                System.out.println("numbers: " + alias + " " + rsa.getModulus().toString(16)
                                   + " " + rsa.getPrivateExponent().toString(16));
            }
        }
    }
}
"""
# openssl rsa -text's name for each number, and the attribute that holds it.
NUMBERS = {"modulus": "CKA_MODULUS", "publicExponent": "CKA_PUBLIC_EXPONENT",
           "privateExponent": "CKA_PRIVATE_EXPONENT", "prime1": "CKA_PRIME_1",
           "prime2": "CKA_PRIME_2", "exponent1": "CKA_EXPONENT_1", "exponent2": "CKA_EXPONENT_2",
           "coefficient": "CKA_COEFFICIENT"}
numbers = {}
out = None


def rsa_numbers():
    """The numbers of rsa.pem by openssl rsa -text's names, as hex."""
    found, name = {}, None
    for line in openssl("rsa", "-in", path("rsa.pem"), "-noout", "-text").stdout.splitlines():
        if match := re.match(r"^(\w+):(.*)$", line):
            name = match.group(1)
            # publicExponent: 65537 (0x10001)
            small = re.search(r"\(0x([0-9a-f]+)\)", match.group(2))
            found[name] = small.group(1).rjust(6, "0") if small else ""
        elif name is not None:
            found[name] += line.strip().replace(":", "")
    return found


def setUpModule():
    global out
    use_scratch("no-defaults-java")
    make_keys(certificates=True)
    numbers.update(rsa_numbers())
    by_numbers = "".join(f"{NUMBERS[n]} = hex:{numbers[n]}\n" for n in NUMBERS)
    objects = write_objects_alone(
        'class = CKO_CERTIFICATE\nlabel = "rsa numbers"\nid = hex:b1\n'
        'value = file:rsa-cert.pem\n',
        'class = CKO_PRIVATE_KEY\nlabel = "rsa numbers"\nid = hex:b1\nCKA_KEY_TYPE = CKK_RSA\n'
        + by_numbers)
    write("pkcs11.cfg", f"name = vessa\nlibrary = {MODULE}\nslotListIndex = 0\n")
    write("Entries.java", PROGRAM)
    run(["javac", "-d", path("."), path("Entries.java")], consumer_env())
    out = run(["java", "-cp", path("."), "Entries", path("pkcs11.cfg")],
              consumer_env(VESSA_MOCK_SLOTS="fixed", VESSA_MOCK_OBJECTS=objects), check=False)


class JavaGetKey(unittest.TestCase):
    def test_getkey_gives_every_private_key_of_the_file_alone(self):
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertEqual([line for line in lines(out.stdout) if not line.startswith("numbers")], [
            "entry: ec key", "key: ec EC P11ECPrivateKeyInternal",
            "entry: rsa key", "key: rsa RSA P11RSAPrivateKeyInternal",
            "entry: rsa numbers key", "key: rsa numbers RSA P11RSAPrivateKey"])

    def test_java_reads_the_extractable_keys_numbers(self):
        read = [line.split() for line in lines(out.stdout) if line.startswith("numbers")]
        self.assertEqual(read, [["numbers:", "rsa", "numbers",
                                 numbers["modulus"].lstrip("0"),
                                 numbers["privateExponent"].lstrip("0")]])


if __name__ == "__main__":
    unittest.main(verbosity=2)
