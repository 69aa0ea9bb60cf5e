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
