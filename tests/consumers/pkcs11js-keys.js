// pkcs11js (from the npm registry) with the token's own RSA and EC P-256 keys (ids a1 and e1),
// inside node, which carries an OpenSSL of its own: the module's libcrypto.so.3 is a second
// copy in the same process. Run with VESSA_MOCK_SLOTS=fixed and VESSA_MOCK_OBJECTS; argv[2] is
// the module, argv[3] the directory that holds node_modules/pkcs11js, argv[4] the folder with
// message, rsa-pub.pem, ec-pub.pem and openssl.cipher, where the signatures and the token's
// ciphertext are written. One line per step, read by keys_pkcs11js_test.py.
"use strict";
const crypto = require("crypto");
const fs = require("fs");
const path = require("path");

const [file, install, folder] = process.argv.slice(2);
const pkcs11js = require(path.join(install, "node_modules", "pkcs11js"));
const say = (...words) => console.log(words.join(" "));
const inFolder = (name) => path.join(folder, name);
// The libcrypto files mapped into this process, by /proc/self/maps.
const libcrypto = () => {
  const files = fs.readFileSync("/proc/self/maps", "utf8").split("\n")
    .map((line) => line.trim().split(/\s+/)[5])
    .filter((name) => name && path.basename(name).startsWith("libcrypto.so"));
  return [...new Set(files)].join(" ") || "none";
};

say("libcrypto before the module:", libcrypto());
const p11 = new pkcs11js.PKCS11();
p11.load(file);
p11.C_Initialize({ flags: pkcs11js.CKF_OS_LOCKING_OK });
say("libcrypto with the module:", libcrypto());
const slot = p11.C_GetSlotList(true)[0];
say("slot:", slot.readUInt32LE(0));
const session = p11.C_OpenSession(slot, pkcs11js.CKF_SERIAL_SESSION);
p11.C_Login(session, pkcs11js.CKU_USER, "plum");

const key = (klass, id) => {
  p11.C_FindObjectsInit(session, [{ type: pkcs11js.CKA_CLASS, value: klass },
                                  { type: pkcs11js.CKA_ID, value: Buffer.from([id]) }]);
  const found = p11.C_FindObjects(session, 2);
  p11.C_FindObjectsFinal(session);
  if (found.length !== 1) throw new Error(`${found.length} objects of class ${klass}, id ${id}`);
  return found[0];
};
const message = fs.readFileSync(inFolder("message"));
const sign = (mechanism, id, room) => {
  p11.C_SignInit(session, { mechanism }, key(pkcs11js.CKO_PRIVATE_KEY, id));
  return p11.C_Sign(session, message, Buffer.alloc(room));
};
// C_Verify's answer, or the code that pkcs11js throws.
const verify = (mechanism, id, data, signature) => {
  p11.C_VerifyInit(session, { mechanism }, key(pkcs11js.CKO_PUBLIC_KEY, id));
  try {
    return p11.C_Verify(session, data, signature);
  } catch (e) {
    return e.message.split(":")[0];
  }
};
const flipped = (signature) => {
  const copy = Buffer.from(signature);
  copy[copy.length >> 1] ^= 1;
  return copy;
};

// RSA PKCS #1 v1.5 with SHA-256; node's own OpenSSL checks it too.
const rsa = sign(pkcs11js.CKM_SHA256_RSA_PKCS, 0xa1, 512);
fs.writeFileSync(inFolder("rsa.sig"), rsa);
say("rsa signature bytes:", rsa.length);
say("rsa verify:", verify(pkcs11js.CKM_SHA256_RSA_PKCS, 0xa1, message, rsa),
    verify(pkcs11js.CKM_SHA256_RSA_PKCS, 0xa1, message, flipped(rsa)));
say("rsa verified by node:",
    crypto.verify("sha256", message, fs.readFileSync(inFolder("rsa-pub.pem")), rsa));

// ECDSA with SHA-256, twice: r||s, which node reads as ieee-p1363.
const ec = sign(pkcs11js.CKM_ECDSA_SHA256, 0xe1, 132);
fs.writeFileSync(inFolder("ec.sig"), ec);
fs.writeFileSync(inFolder("ec-again.sig"), sign(pkcs11js.CKM_ECDSA_SHA256, 0xe1, 132));
say("ec signature bytes:", ec.length);
say("ec verify:", verify(pkcs11js.CKM_ECDSA_SHA256, 0xe1, message, ec),
    verify(pkcs11js.CKM_ECDSA_SHA256, 0xe1, message, flipped(ec)));
say("ec verified by node:", crypto.verify("sha256", message, {
  key: fs.readFileSync(inFolder("ec-pub.pem")), dsaEncoding: "ieee-p1363" }, ec));

// OAEP with SHA-256 and MGF1-SHA256, no label (CKZ_DATA_SPECIFIED with no data).
const oaep = { mechanism: pkcs11js.CKM_RSA_PKCS_OAEP, parameter: {
  type: pkcs11js.CK_PARAMS_RSA_OAEP, hashAlg: pkcs11js.CKM_SHA256,
  mgf: pkcs11js.CKG_MGF1_SHA256, source: 1 } };
const decrypt = (cipher) => {
  p11.C_DecryptInit(session, oaep, key(pkcs11js.CKO_PRIVATE_KEY, 0xa1));
  return p11.C_Decrypt(session, cipher, Buffer.alloc(256)).toString();
};
p11.C_EncryptInit(session, oaep, key(pkcs11js.CKO_PUBLIC_KEY, 0xa1));
const cipher = p11.C_Encrypt(session, message, Buffer.alloc(512));
fs.writeFileSync(inFolder("token.cipher"), cipher);
say("oaep cipher bytes:", cipher.length);
const theirs = fs.readFileSync(inFolder("openssl.cipher"));
say("oaep decrypts openssl's:", JSON.stringify(decrypt(theirs)));
say("oaep decrypts its own:", JSON.stringify(decrypt(cipher)));

say("node's sha256 after:", crypto.createHash("sha256").update(message).digest("hex"));
p11.C_Logout(session);
p11.C_CloseSession(session);
p11.C_Finalize();
say("finalized");
