#!/usr/bin/env bash
# Makes the example's test material with the openssl command: a 2048-bit RSA key and a
# self-signed certificate for it (key.pem, cert.pem, cert.der), and objects.txt, whose key
# objects carry the key's modulus and public exponent. The results are checked in; run this only
# to make new ones. The key is test material for this project and guards nothing.
set -euo pipefail
cd "$(dirname "$0")"

openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 7300 \
  -subj "/O=vessa/CN=vessa test cert" -set_serial 0x1a2b3c -sha256 2>/dev/null
openssl x509 -in cert.pem -outform DER -out cert.der
modulus=$(openssl rsa -in key.pem -noout -modulus | sed 's/^Modulus=//' | tr 'A-F' 'a-f')
exponent=$(printf '%06x' "$(openssl rsa -in key.pem -noout -text | sed -n 's/^publicExponent: \([0-9]*\).*/\1/p')")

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

class = CKO_PRIVATE_KEY
key-type = CKK_RSA
label = "test key"
id = hex:01a2
private = true
sensitive = true
extractable = false
sign = true
decrypt = true
modulus = hex:${modulus}
public-exponent = hex:${exponent}

class = CKO_PUBLIC_KEY
key-type = CKK_RSA
label = "test key"
id = hex:01a2
verify = true
encrypt = true
modulus-bits = 2048
modulus = hex:${modulus}
public-exponent = hex:${exponent}

class = CKO_DATA
label = "test data"
application = "vessa example"
value = "Hello from the objects file\x21"
OBJECTS
