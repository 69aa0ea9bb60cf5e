// pkcs11js (from the npm registry) walking the built module: one line per step, compared whole
// by pkcs11js_test.py. Run with VESSA_MOCK_SLOTS=fixed; argv[2] is the module, argv[3] the
// directory that holds node_modules/pkcs11js.
"use strict";
const path = require("path");
const pkcs11js = require(path.join(process.argv[3], "node_modules", "pkcs11js"));

const p11 = new pkcs11js.PKCS11();
p11.load(process.argv[2]);
const say = (...words) => console.log(words.join(" "));
const code = (call) => {
  try {
    call();
    return "CKR_OK";
  } catch (e) {
    return e.message.split(":")[0];
  }
};
const id = (handle) => handle.readUInt32LE(0);

// Flags 0 asks the module to use no locking at all, which it refuses.
say("initialize with flags 0:", code(() => p11.C_Initialize({ flags: 0 })));
say("initialize with CKF_OS_LOCKING_OK:",
    code(() => p11.C_Initialize({ flags: pkcs11js.CKF_OS_LOCKING_OK })));
const info = p11.C_GetInfo();
say("library:", info.manufacturerID.trim(), "/", info.libraryDescription.trim(),
    `${info.libraryVersion.major}.${info.libraryVersion.minor}`);
const slots = p11.C_GetSlotList(true);
say("slots with a token:", slots.map(id).join(" "));
say("all slots:", p11.C_GetSlotList(false).map(id).join(" "));
const token = p11.C_GetTokenInfo(slots[0]);
say("token:", token.label.trim(), "/", token.model.trim(), "/", token.serialNumber.trim());
say("mechanisms:", p11.C_GetMechanismList(slots[0]).map((m) => "0x" + m.toString(16)).join(" "));

const session = p11.C_OpenSession(slots[0], pkcs11js.CKF_SERIAL_SESSION);
p11.C_Login(session, pkcs11js.CKU_USER, "plum");
p11.C_FindObjectsInit(session, [{ type: pkcs11js.CKA_LABEL, value: "TEST LABEL" }]);
const found = p11.C_FindObjects(session, 10);
p11.C_FindObjectsFinal(session);
say("found by label:", found.map(id).join(" "));
const [label] = p11.C_GetAttributeValue(session, found[0], [{ type: pkcs11js.CKA_LABEL }]);
say("label:", label.value.toString());

p11.C_FindObjectsInit(session, [{ type: pkcs11js.CKA_CLASS, value: pkcs11js.CKO_PRIVATE_KEY }]);
say("private keys:", p11.C_FindObjects(session, 10).map(id).join(" "));
p11.C_FindObjectsFinal(session);

// The single-part cipher with a buffer given at once: pkcs11js never asks for the length.
const key = (n) => {
  const handle = Buffer.alloc(8);
  handle.writeUInt32LE(n, 0);
  return handle;
};
p11.C_EncryptInit(session, { mechanism: 0x80000001 }, key(4));
say("encrypt:", p11.C_Encrypt(session, Buffer.from("plum tree 42"), Buffer.alloc(12)).toString());
p11.C_DecryptInit(session, { mechanism: 0x80000001 }, key(3));
say("decrypt:", p11.C_Decrypt(session, Buffer.from("PLUM TREE"), Buffer.alloc(9)).toString());

// Prefix signatures need a context-specific login after the Init.
p11.C_SignInit(session, { mechanism: 0x80000002, parameter: Buffer.from("sig:") }, key(5));
p11.C_Login(session, pkcs11js.CKU_CONTEXT_SPECIFIC, "plum");
const signature = p11.C_Sign(session, Buffer.from("data"), Buffer.alloc(64));
say("sign:", signature.toString());
p11.C_VerifyInit(session, { mechanism: 0x80000002, parameter: Buffer.from("sig:") }, key(6));
say("verify:", p11.C_Verify(session, Buffer.from("data"), signature));

say("random:", p11.C_GenerateRandom(session, Buffer.alloc(10)).toString());
p11.C_Logout(session);
p11.C_CloseSession(session);
p11.C_Finalize();
say("finalized");
