// Interop of our end-to-end code (driven through build/tests/e2e_tool) with independent
// JavaScript implementations: @hpke/core with @hpke/dhkem-x25519 and
// @hpke/hybridkem-x-wing for requests and response frames, @noble/post-quantum for
// ML-KEM-768.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { webcrypto, randomBytes } from "node:crypto";
import path from "node:path";

import { Aes128Gcm, CipherSuite, HkdfSha256 } from "@hpke/core";
import { DhkemX25519HkdfSha256 } from "@hpke/dhkem-x25519";
import { XWing } from "@hpke/hybridkem-x-wing";
import { ml_kem768 } from "@noble/post-quantum/ml-kem.js";

import {
  b64,
  concat,
  frameNonce,
  info,
  labels,
  openFrames,
  requestAad,
  responseKey,
  testsDir,
  unb64,
  utf8,
} from "./e2e_frames.mjs";

const KEMS = [
  { id: 0x0020, name: "DHKEM(X25519)", make: () => new DhkemX25519HkdfSha256() },
  { id: 0x647a, name: "X-Wing", make: () => new XWing() },
];

const REF = "00112233445566778899aabbccddeeff";
const MODEL = "llama-3-8b";
const API = "/v1/chat/completions";

// One e2e_tool process answering one JSON line per command.
function startTool(t) {
  const child = spawn(path.join(testsDir, "e2e_tool"), [], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  lines.on("line", (line) => waiting.shift()?.(JSON.parse(line)));
  t.after(() => child.kill());
  return (cmd) =>
    new Promise((resolve) => {
      waiting.push(resolve);
      child.stdin.write(JSON.stringify(cmd) + "\n");
    });
}

function suiteFor(kem) {
  return new CipherSuite({ kem: kem.make(), kdf: new HkdfSha256(), aead: new Aes128Gcm() });
}

async function sealFrames(keys, chunks) {
  const parts = [];
  for (let k = 0; k < chunks.length; k++) {
    const flag = k === chunks.length - 1 ? 1 : 0;
    const ct = new Uint8Array(
      await webcrypto.subtle.encrypt(
        { name: "AES-GCM", iv: frameNonce(keys.nonce, k), additionalData: new Uint8Array([flag]) },
        keys.key,
        utf8(chunks[k]),
      ),
    );
    const head = new Uint8Array(5);
    head[0] = flag;
    new DataView(head.buffer).setUint32(1, ct.length);
    parts.push(head, ct);
  }
  return concat(...parts);
}

test("labels have the fixed lengths", () => {
  assert.equal(labels.info.length, 14);
  assert.equal(labels.info[13], 0);
  assert.equal(labels.response_key.length, 26);
  assert.equal(labels.response_nonce.length, 28);
  assert.equal(labels.key_hash.length, 15);
  assert.equal(labels.key_hash[14], 0);
});

for (const kem of KEMS) {
  test(`${kem.name}: JS seals a request that OpenRequest opens, and opens our frames`, async (t) => {
    const tool = startTool(t);
    const { pub } = await tool({ op: "generate", kem: kem.id });
    assert.equal(pub.kem, kem.id);
    const suite = suiteFor(kem);
    const sender = await suite.createSenderContext({
      recipientPublicKey: await suite.kem.deserializePublicKey(unb64(pub.key)),
      info: info(REF),
    });
    const body = '{"messages":[{"role":"user","content":"hi <&>"}]}';
    const ct = await sender.seal(utf8(body), requestAad(REF, MODEL, API));
    const envelope = { v: 1, kem: kem.id, ref: REF, enc: b64(sender.enc), ct: b64(ct) };
    const chunks = ["data: one\n\n", "", "data: two\n\n"];
    const res = await tool({ op: "open", model: MODEL, path: API, envelope, chunks: chunks.map((c) => b64(utf8(c))) });
    assert.equal(res.error, undefined);
    assert.equal(Buffer.from(unb64(res.plaintext)).toString("utf8"), body);
    const opened = await openFrames(await responseKey(sender), unb64(res.frames));
    assert.equal(opened.text, chunks.join(""));
    assert.equal(opened.frames, 3);

    // The model name is bound to the request.
    const wrong = await tool({ op: "open", model: "other", path: API, envelope, chunks: [""] });
    assert.equal(wrong.error, "e2e: cannot decrypt");
  });

  test(`${kem.name}: our SealRequest opens in JS, and JS frames open in our opener`, async (t) => {
    const tool = startTool(t);
    const suite = suiteFor(kem);
    const kp = await suite.kem.generateKeyPair();
    const key = new Uint8Array(await suite.kem.serializePublicKey(kp.publicKey));
    const body = "sealed by the C++ side";
    const { envelope, error } = await tool({
      op: "seal",
      pub: { kem: kem.id, key: b64(key) },
      ref: REF,
      model: MODEL,
      path: API,
      plaintext: b64(utf8(body)),
    });
    assert.equal(error, undefined);
    assert.deepEqual(Object.keys(envelope), ["v", "kem", "ref", "enc", "ct"]);
    const recipient = await suite.createRecipientContext({
      recipientKey: kp.privateKey,
      enc: unb64(envelope.enc),
      info: info(envelope.ref),
    });
    const pt = await recipient.open(unb64(envelope.ct), requestAad(REF, MODEL, API));
    assert.equal(Buffer.from(pt).toString("utf8"), body);
    const frames = await sealFrames(await responseKey(recipient), ["alpha ", "beta"]);
    const res = await tool({ op: "open_response", body: b64(frames) });
    assert.equal(res.error, undefined);
    assert.equal(Buffer.from(unb64(res.plaintext)).toString("utf8"), "alpha beta");
  });
}

test("ML-KEM-768: noble and our code agree both ways", async (t) => {
  const tool = startTool(t);
  for (let i = 0; i < 8; i++) {
    const seed = new Uint8Array(randomBytes(64));
    const m = new Uint8Array(randomBytes(32));
    const noble = ml_kem768.keygen(seed);
    const ours = await tool({ op: "mlkem_keygen", seed: Buffer.from(seed).toString("hex") });
    assert.equal(ours.ek, Buffer.from(noble.publicKey).toString("hex"));
    assert.equal(ours.dk, Buffer.from(noble.secretKey).toString("hex"));

    // noble encapsulates, we decapsulate.
    const enc = ml_kem768.encapsulate(noble.publicKey, m);
    const dec = await tool({ op: "mlkem_decaps", dk: ours.dk, ct: Buffer.from(enc.cipherText).toString("hex") });
    assert.equal(dec.ss, Buffer.from(enc.sharedSecret).toString("hex"));

    // We encapsulate with the same message, noble decapsulates.
    const ourEnc = await tool({ op: "mlkem_encaps", ek: ours.ek, m: Buffer.from(m).toString("hex") });
    assert.equal(ourEnc.ct, Buffer.from(enc.cipherText).toString("hex"));
    const ss = ml_kem768.decapsulate(new Uint8Array(Buffer.from(ourEnc.ct, "hex")), noble.secretKey);
    assert.equal(Buffer.from(ss).toString("hex"), ourEnc.ss);

    // A tampered ciphertext: both sides reject implicitly to the same secret.
    const bad = new Uint8Array(enc.cipherText);
    bad[i * 100] ^= 0x80;
    const ourBad = await tool({ op: "mlkem_decaps", dk: ours.dk, ct: Buffer.from(bad).toString("hex") });
    const nobleBad = ml_kem768.decapsulate(bad, noble.secretKey);
    assert.equal(ourBad.ss, Buffer.from(nobleBad).toString("hex"));
    assert.notEqual(ourBad.ss, dec.ss);
  }
});
