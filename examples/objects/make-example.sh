#!/usr/bin/env bash
# Makes the example's test material with the openssl command: a 2048-bit RSA key and a
# self-signed certificate for it (key.pem, cert.pem, cert.der), and objects.txt, whose key
# objects name key.pem. The results are checked in; run this only to make new ones. The key is
# test material for this project and guards nothing.
set -euo pipefail
cd "$(dirname "$0")"

openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 7300 \
  -subj "/O=vessa/CN=vessa test cert" -set_serial 0x1a2b3c -sha256 2>/dev/null
openssl x509 -in cert.pem -outform DER -out cert.der

cat > objects.txt <<OBJECTS
# The objects VESSA_MOCK_OBJECTS adds to the token "TEST LABEL" (slot 52) after C_Initialize:
# a certificate, its private and public key under the same CKA_ID, and a data object. Made by
# make-example.sh; see the section on VESSA_MOCK_OBJECTS in docs/settings.md.

# CKA_SUBJECT, CKA_ISSUER and CKA_SERIAL_NUMBER come from the certificate itself.
CKA_CLASS = CKO_CERTIFICATE
CKA_CERTIFICATE_TYPE = CKC_X_509
CKA_LABEL = "test cert"
CKA_ID = hex:01a2
CKA_VALUE = file:cert.pem

# The key pair behind key.pem: the key file fills each object's key type, modulus, public
# exponent and usage flags, and lets the token sign and decrypt with it.
class = CKO_PRIVATE_KEY
label = "test key"
id = hex:01a2
key = file:key.pem

class = CKO_PUBLIC_KEY
label = "test key"
id = hex:01a2
key = file:key.pem

class = CKO_DATA
label = "test data"
application = "vessa example"
value = "Hello from the objects file\x21"
OBJECTS
