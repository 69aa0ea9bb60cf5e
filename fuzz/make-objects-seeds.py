#!/usr/bin/env python3
"""Writes fuzz/objects-corpus/ from examples/objects/: the example file with its file: value
renamed to the fuzzer's "0" and the certificate behind it (PEM, then DER), as objects_fuzz
reads an input (the text, a zero byte, then each file as two bytes of little-endian length and
its bytes), and the bare DER for the walk."""
import os

here = os.path.dirname(os.path.abspath(__file__))
example = os.path.join(here, "..", "examples", "objects")
out = os.path.join(here, "objects-corpus")
os.makedirs(out, exist_ok=True)


def read(name):
    with open(os.path.join(example, name), "rb") as f:
        return f.read()


def seed(name, text, *files):
    data = text + b"\0" + b"".join(len(f).to_bytes(2, "little") + f for f in files)
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)


text = read("objects.txt").replace(b"file:cert.pem", b"file:0")
seed("example-pem", text, read("cert.pem"))
seed("example-der", text, read("cert.der"))
with open(os.path.join(out, "certificate-der"), "wb") as f:
    f.write(read("cert.der"))
# A token of the file's objects alone, with standard names the token's tables lack and a type
# given by number.
seed("defaults-none-names",
     b"defaults = none\n\nclass = CKO_PUBLIC_KEY\nCKK_ECDSA = 1\nkey-type = CKK_ECDSA\n"
     b"CKA_EC_PARAMS = hex:06082a8648ce3d030107\nCKA_DESTROYABLE = false\n"
     b"allowed-mechanisms = CKM_AES_GCM 0x80000001\n0x80001234 = \"vendor\"\n\n"
     b"class = CKO_OTP_KEY\nCKA_OTP_FORMAT = CK_OTP_FORMAT_BINARY\n")

# The token block beside an object, and one alone with every field.
seed("token-block", b"class = data\nlabel = \"d\"\n\n"
     b"token-label = \"CI \\x22token\\x22\"\ntoken-serial = \"0042\"\n"
     b"token-flags = CKF_USER_PIN_FINAL_TRY, CKF_WRITE_PROTECTED -CKF_LOGIN_REQUIRED\n")
seed("token-fields", b"token-label = \"L\"\ntoken-manufacturer = \"M\"\ntoken-model = \"O\"\n"
     b"token-serial = \"S\"\ntoken-user-pin = \"1234\"\ntoken-so-pin = \"so\"\n"
     b"token-flags = 0x40000 CKF_PROTECTED_AUTHENTICATION_PATH -8\n")
