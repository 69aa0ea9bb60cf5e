// pkcs11js (from the npm registry) with VESSA_MOCK_CALLS=standard: its plain C_Initialize(),
// then each single-part call with a buffer of room, and the retry a consumer makes after
// CKR_BUFFER_TOO_SMALL. One line per step, compared whole by pkcs11js_test.py. Run with
// VESSA_MOCK_SLOTS=fixed; argv[2] is the module, argv[3] the directory that holds
// node_modules/pkcs11js.
"use strict";
const path = require("path");
const pkcs11js = require(path.join(process.argv[3], "node_modules", "pkcs11js"));

const p11 = new pkcs11js.PKCS11();
p11.load(process.argv[2]);
const say = (...words) => console.log(words.join(" "));
const code = (call) => {
  try {
    return call().toString();
  } catch (e) {
    return e.message.split(":")[0];
  }
};
const key = (n) => {
  const handle = Buffer.alloc(8);
  handle.writeUInt32LE(n, 0);
  return handle;
};

const initialized = code(() => (p11.C_Initialize(), "CKR_OK"));
say("initialize:", initialized);
if (initialized !== "CKR_OK") process.exit(1);
const session = p11.C_OpenSession(p11.C_GetSlotList(true)[0], pkcs11js.CKF_SERIAL_SESSION);
p11.C_Login(session, pkcs11js.CKU_USER, "plum");

p11.C_EncryptInit(session, { mechanism: 0x80000001 }, key(4));
say("encrypt:", code(() => p11.C_Encrypt(session, Buffer.from("plum tree"), Buffer.alloc(64))));
p11.C_DecryptInit(session, { mechanism: 0x80000001 }, key(3));
say("decrypt:", code(() => p11.C_Decrypt(session, Buffer.from("PLUM TREE"), Buffer.alloc(9))));

p11.C_DigestInit(session, { mechanism: 0x80000006 });
say("digest, empty buffer:",
    code(() => p11.C_Digest(session, Buffer.from("hello"), Buffer.alloc(0))));
say("digest, retried:", code(() => p11.C_Digest(session, Buffer.from("hello"), Buffer.alloc(8))));

// The context-specific login before each signature stays.
const sig = { mechanism: 0x80000002, parameter: Buffer.from("sig:") };
p11.C_SignInit(session, sig, key(5));
say("sign before the login:",
    code(() => p11.C_Sign(session, Buffer.from("data"), Buffer.alloc(64))));
p11.C_SignInit(session, sig, key(5));
p11.C_Login(session, pkcs11js.CKU_CONTEXT_SPECIFIC, "plum");
say("sign, short buffer:", code(() => p11.C_Sign(session, Buffer.from("data"), Buffer.alloc(4))));
const signature = p11.C_Sign(session, Buffer.from("data"), Buffer.alloc(64));
say("sign, retried:", signature.toString());
p11.C_VerifyInit(session, sig, key(6));
say("verify:", p11.C_Verify(session, Buffer.from("data"), signature));

p11.C_Logout(session);
p11.C_CloseSession(session);
p11.C_Finalize();
say("finalized");
