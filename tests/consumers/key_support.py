"""Shared by the consumer tests of the token's own keys (keys_*_test.py): the files of the test's
scratch directory, the openssl command run in it, the RSA and EC key files that it makes and the
objects file that loads them (`key = file:`), and openssl's side of each check: its signatures,
its verdict on the token's, and its RSA encryption and decryption. Each test is a process of its
own, and the files named here are those of the one scratch directory that it gave use_scratch."""
import ctypes
import os

from consumer_support import plain_env, run, scratch, skip

# The DER DigestInfo before a SHA-256 digest in a PKCS #1 v1.5 signature (CKM_RSA_PKCS signs both).
SHA256_DIGEST_INFO = bytes.fromhex("3031300d060960864801650304020105000420")
# make_keys's keys, each with its label (and file name) and CKA_ID.
KEYS = (("rsa", "a1"), ("ec", "e1"))
# openssl genpkey's option for each algorithm that make_key makes.
GENPKEY = {"RSA": "rsa_keygen_bits:2048", "EC": "ec_paramgen_curve:P-256"}
directory = None


def require_libcrypto():
    """Skips when libcrypto.so.3 cannot be loaded: the module then refuses an objects file with
    keys."""
    try:
        ctypes.CDLL("libcrypto.so.3")
    except OSError:
        skip("libcrypto.so.3 cannot be loaded on this platform")


# ---- The scratch directory's files.

def use_scratch(name):
    """The scratch directory NAME (consumer_support.scratch, emptied), in which path, write, read
    and openssl find their files from now on: its path."""
    global directory
    directory = scratch(name)
    return directory


def path(name):
    """The path of the file NAME in the scratch directory (a path given whole stays as it is)."""
    return os.path.join(directory, name)


def write(name, data):
    """The file NAME with the data, bytes or text: its path."""
    with open(path(name), "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)
    return path(name)


def read(name):
    """The bytes of the file NAME."""
    with open(path(name), "rb") as f:
        return f.read()


def openssl(*args, check=True):
    """The openssl command, run in the scratch directory (a bare file name is one of its files)
    without the consumer's preloads."""
    return run(["openssl", *args], plain_env(), check=check, cwd=directory, timeout=60)


# ---- Key files and the objects file that loads them.

def make_key(name, algorithm, subject=None):
    """NAME.pem, a new key of the algorithm ("RSA", 2048 bits, or "EC", on P-256), its public key
    NAME-pub.pem, and given a subject, the key's self-signed certificate NAME-cert.pem."""
    openssl("genpkey", "-algorithm", algorithm, "-pkeyopt", GENPKEY[algorithm], "-out",
            path(name + ".pem"))
    openssl("pkey", "-in", path(name + ".pem"), "-pubout", "-out", path(name + "-pub.pem"))
    if subject is not None:
        openssl("req", "-x509", "-new", "-key", path(name + ".pem"), "-subj", subject, "-days",
                "30", "-out", path(name + "-cert.pem"))


def make_keys(certificates=False, subjects=None):
    """The keys rsa (RSA) and ec (EC) of KEYS by make_key; with certificates, each with its
    certificate for the subject that subjects gives its name (/CN=vessa NAME where none does)."""
    for name, _ in KEYS:
        subject = (subjects or {}).get(name, f"/CN=vessa {name}") if certificates else None
        make_key(name, name.upper(), subject)


def key_objects(label, key_id, certificate=False, one_file=False):
    """The objects file's blocks for the key file LABEL.pem, each with the label and the CKA_ID
    KEY_ID (hex): the certificate LABEL-cert.pem first if certificate is true, then the private
    key, then the public key from LABEL-pub.pem (with one_file, from LABEL.pem too)."""
    public = label + ".pem" if one_file else label + "-pub.pem"
    values = [("CKO_PRIVATE_KEY", f"key = file:{label}.pem"),
              ("CKO_PUBLIC_KEY", f"key = file:{public}")]
    if certificate:
        values.insert(0, ("CKO_CERTIFICATE", f"value = file:{label}-cert.pem"))
    return "\n".join(f'class = {klass}\nlabel = "{label}"\nid = hex:{key_id}\n{value}\n'
                     for klass, value in values)


def write_objects(*more, certificates=False, one_file=False, name="objects.txt"):
    """The objects file NAME with the key_objects of each of KEYS in turn, then the blocks MORE:
    its path."""
    blocks = [key_objects(label, key_id, certificates, one_file) for label, key_id in KEYS]
    return write(name, "\n".join([*blocks, *more]))


# The data object that write_objects_alone puts beside the keys.
DATA_LABEL, DATA_APPLICATION, DATA_VALUE = "vessa data", "vessa suite", "the suite's data"


def write_objects_alone(*more):
    """The objects file objects.txt: the certificate, private and public key of each of KEYS
    (write_objects), a data object with DATA_LABEL, DATA_APPLICATION and DATA_VALUE, the blocks
    MORE, and the line defaults = none, so that the token holds these objects alone. Its path."""
    data = (f'class = CKO_DATA\nlabel = "{DATA_LABEL}"\napplication = "{DATA_APPLICATION}"\n'
            f'value = "{DATA_VALUE}"\n')
    return write_objects(data, *more, "defaults = none\n", certificates=True)


# ---- ECDSA signatures as DER, which openssl reads and writes, and as the token's r||s.

def der(tag, body):
    """A DER element: the tag, the body's length (in long form from 128 bytes) and the body."""
    if len(body) < 0x80:
        return bytes([tag, len(body)]) + body
    size = len(body).to_bytes((len(body).bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(size)]) + size + body


def der_integer(number):
    """The big-endian unsigned number's bytes as a DER INTEGER."""
    number = number.lstrip(b"\0") or b"\0"
    return der(0x02, (b"\0" if number[0] & 0x80 else b"") + number)


def ecdsa_der(raw):
    """The token's r||s as the DER SEQUENCE openssl reads."""
    half = len(raw) // 2
    return der(0x30, der_integer(raw[:half]) + der_integer(raw[half:]))


def ecdsa_raw(signature, size=32):
    """openssl's DER ECDSA signature as r||s."""
    assert signature[0] == 0x30 and signature[1] < 0x80, signature.hex()
    at, numbers = 2, []
    for _ in range(2):
        assert signature[at] == 0x02
        length = signature[at + 1]
        numbers.append(signature[at + 2:at + 2 + length].lstrip(b"\0").rjust(size, b"\0"))
        at += 2 + length
    assert at == len(signature)
    return numbers[0] + numbers[1]


# ---- openssl's side of the checks.

def openssl_signature(key, message, *options):
    """openssl dgst's signature of the message (bytes) with the private key file (options: the
    digest and -sigopt pairs)."""
    openssl("dgst", *options, "-sign", path(key), "-out", path("openssl.sig"),
            write("signed", message))
    return read("openssl.sig")


def openssl_verifies(public, signature, message, *options):
    """Whether openssl dgst accepts the signature of the message (bytes) under the public key
    file (options: the digest and -sigopt pairs)."""
    checked = openssl("dgst", *options, "-verify", path(public), "-signature",
                      write("checked.sig", signature), write("checked", message), check=False)
    return checked.returncode == 0 and checked.stdout.strip() == "Verified OK"


def oaep_options(label=None):
    """openssl pkeyutl's options for OAEP with SHA-256 and MGF1 over SHA-256, and the label
    (bytes) when one is given."""
    options = ["-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256",
               "-pkeyopt", "rsa_mgf1_md:sha256"]
    if label is not None:
        options += ["-pkeyopt", "rsa_oaep_label:" + label.hex()]
    return options


def openssl_encrypts(plain, *options):
    """What openssl pkeyutl encrypts the bytes to under rsa-pub.pem (options: -pkeyopt pairs, none
    for PKCS #1 v1.5)."""
    openssl("pkeyutl", "-encrypt", "-pubin", "-inkey", path("rsa-pub.pem"), "-in",
            write("encrypted.in", plain), "-out", path("encrypted.out"), *options)
    return read("encrypted.out")


def openssl_decrypts(cipher, *options, check=True):
    """What openssl pkeyutl decrypts the bytes to with rsa.pem (options as for
    openssl_encrypts); when it refuses them, None if check is false."""
    done = openssl("pkeyutl", "-decrypt", "-inkey", path("rsa.pem"), "-in",
                   write("decrypted.in", cipher), "-out", path("decrypted.out"), *options,
                   check=check)
    return read("decrypted.out") if done.returncode == 0 else None
