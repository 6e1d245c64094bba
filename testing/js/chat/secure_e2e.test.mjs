// VelE2E (client/ui/chat/e2e.js) in Node's webcrypto: the fixed labels, HPKE against the
// RFC 9180 vectors, padding, requests opened by this system's C++ code and by @hpke/core,
// answer frames, token checks on tokens the C++ claims encoder made, relayed requests.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { webcrypto } from "node:crypto";

import { Aes128Gcm, CipherSuite, HkdfSha256 } from "@hpke/core";
import { DhkemX25519HkdfSha256 } from "@hpke/dhkem-x25519";

import { b64, concat, frameNonce, labels, sourceDir, unb64, utf8 } from "../e2e_frames.mjs";
import { load } from "./load.mjs";
import { seed, startTool } from "./tools.mjs";

const E = load("e2e.js", "VelE2E");
const REF = "00112233445566778899aabbccddeeff";
const MODEL = "chat-default";
const API = "/v1/chat/completions";
const hex = (b) => Buffer.from(b).toString("hex");

test("the labels are the node's", () => {
  const l = E.labels;
  assert.equal(hex(utf8(l.info)), hex(labels.info));
  assert.equal(hex(utf8(l.responseKey)), hex(labels.response_key));
  assert.equal(hex(utf8(l.responseNonce)), hex(labels.response_nonce));
  assert.equal(hex(utf8(l.keyHash)), hex(labels.key_hash));
});

test("HPKE sender matches RFC 9180 A.1 with the vector's ephemeral key", async () => {
  const text = readFileSync(path.join(sourceDir, "e2e/testdata/a1-x25519-sha256-aes128gcm.txt"), "utf8").split("### PSK Setup")[0];
  const kv = [];
  let last = null;
  for (const line of text.split("\n")) {
    if (!line || line.startsWith("#") || line.startsWith("~~~")) continue;
    const m = /^([A-Za-z_ ]+):\s*(.*)$/.exec(line);
    if (m) kv.push((last = [m[1], m[2]]));
    else if (last) last[1] += line.trim();
  }
  const get = (k) => kv.find((x) => x[0] === k)[1];
  const fixed = E.make({ ephemeral: Buffer.from(get("skEm"), "hex") });
  const ctx = await fixed.setupSender(Buffer.from(get("pkRm"), "hex"), Buffer.from(get("info"), "hex"));
  assert.equal(hex(ctx.enc), get("enc"));
  const seqs = kv.filter((x) => x[0] === "sequence number").map((x) => Number(x[1]));
  let at = kv.findIndex((x) => x[0] === "sequence number");
  for (const s of seqs.slice(0, 3)) {
    assert.equal(Number(kv[at][1]), s);
    const [pt, aad, , ct] = kv.slice(at + 1, at + 5).map((x) => x[1]);
    assert.equal(hex(await ctx.seal(Buffer.from(aad, "hex"), Buffer.from(pt, "hex"))), ct, `sequence ${s}`);
    at += 5;
  }
  const exports = kv.filter((x) => x[0] === "exporter_context").map((x, i) => [x[1], kv.filter((y) => y[0] === "exported_value")[i][1]]);
  assert.equal(exports.length, 3);
  for (const [c, v] of exports) assert.equal(hex(await ctx.export(Buffer.from(c, "hex"), 32)), v);
});

test("pad fills to the power-of-two bucket in UTF-8 bytes", () => {
  for (const [text, n] of [["a", 1024], ["x".repeat(1024), 1024], ["x".repeat(1025), 2048], ["汉".repeat(342), 2048], ["汉".repeat(341), 1024]]) {
    const p = E.pad(text);
    assert.equal(utf8(p).length, n, `${text.length} characters`);
    assert.ok(p.startsWith(text) && /^ *$/.test(p.slice(text.length)));
  }
  assert.deepEqual(JSON.parse(E.pad('{"a":1}')), { a: 1 });
});

// Frames as the node writes them, one of them empty.
const CHUNKS = ["data: {\"choices\":[{\"delta\":{\"content\":\"你好\"}}]}\n\n", "", "data: [DONE]\n\n"];

async function feedBytewise(opener, body) {
  const out = [];
  for (let i = 0; i < body.length; i++) out.push(...(await opener.push(body.subarray(i, i + 1))));
  opener.end();
  return out;
}

test("a sealed request opens in this system's C++ code, and its frames open here byte by byte", async (t) => {
  const tool = startTool(t, "e2e_tool");
  const { pub } = await tool({ op: "generate", kem: 0x20 });
  const request = JSON.stringify({ model: MODEL, messages: [{ role: "user", content: "你好 <&>" }] });
  const { envelope, opener } = await E.sealRequest(pub, REF, MODEL, API, request);
  assert.deepEqual(Object.keys(envelope), ["v", "kem", "ref", "enc", "ct"]);
  assert.equal(envelope.v, 1);
  const opened = await tool({ op: "open", model: MODEL, path: API, envelope, chunks: CHUNKS.map((c) => b64(utf8(c))) });
  const plainBytes = Buffer.from(opened.plaintext, "base64");
  assert.equal(plainBytes.length, 1024);
  const plain = plainBytes.toString("utf8");
  assert.deepEqual(JSON.parse(plain), JSON.parse(request));
  const frames = await feedBytewise(opener, unb64(opened.frames));
  assert.deepEqual(frames.map((f) => [Buffer.from(f.data).toString("utf8"), f.final]), CHUNKS.map((c, i) => [c, i === 2]));

  // the wrong model in the associated data does not open
  const again = await E.sealRequest(pub, REF, MODEL, API, request);
  await assert.rejects(tool({ op: "open", model: "other", path: API, envelope: again.envelope, chunks: [] }), /cannot decrypt/);
});

const suite = new CipherSuite({ kem: new DhkemX25519HkdfSha256(), kdf: new HkdfSha256(), aead: new Aes128Gcm() });

async function hpkeNode() {
  const pair = await suite.kem.generateKeyPair();
  const raw = new Uint8Array(await suite.kem.serializePublicKey(pair.publicKey));
  return { pair, pub: { kem: 0x20, key: b64(raw) } };
}

async function sealFrames(key, nonce, chunks, flags) {
  const aes = await webcrypto.subtle.importKey("raw", key, "AES-GCM", false, ["encrypt"]);
  const parts = [];
  for (let k = 0; k < chunks.length; k++) {
    const flag = flags ? flags[k] : k === chunks.length - 1 ? 1 : 0;
    const ct = new Uint8Array(await webcrypto.subtle.encrypt({ name: "AES-GCM", iv: frameNonce(nonce, k), additionalData: new Uint8Array([flag]) }, aes, chunks[k]));
    const head = new Uint8Array(5);
    head[0] = flag;
    new DataView(head.buffer).setUint32(1, ct.length);
    parts.push(head, ct);
  }
  return concat(...parts);
}

// A sealed request opened by @hpke/core, with the answer keys it exports.
async function openWithHpkeCore(node, envelope) {
  const ctx = await suite.createRecipientContext({
    recipientKey: node.pair.privateKey,
    enc: unb64(envelope.enc),
    info: concat(labels.info, utf8(envelope.ref)),
  });
  const pt = await ctx.open(unb64(envelope.ct), concat(utf8(envelope.ref), [0], utf8(MODEL), [0], utf8(API)));
  return {
    text: Buffer.from(pt).toString("utf8"),
    key: new Uint8Array(await ctx.export(labels.response_key, 16)),
    nonce: new Uint8Array(await ctx.export(labels.response_nonce, 12)),
  };
}

test("a sealed request opens in @hpke/core, whose answer frames open here", async () => {
  const node = await hpkeNode();
  const { envelope, opener } = await E.sealRequest(node.pub, REF, MODEL, API, "x".repeat(1025));
  const got = await openWithHpkeCore(node, envelope);
  assert.equal(got.text, "x".repeat(1025) + " ".repeat(1023));
  const body = await sealFrames(got.key, got.nonce, CHUNKS.map(utf8));
  const frames = await feedBytewise(opener, body);
  assert.equal(frames.map((f) => Buffer.from(f.data).toString()).join(""), CHUNKS.join(""));
});

test("answer frames that must be refused", async () => {
  const node = await hpkeNode();
  const big = 4 * 1024 * 1024 + 17;
  const head = (flag, n) => {
    const h = new Uint8Array(5);
    h[0] = flag;
    new DataView(h.buffer).setUint32(1, n);
    return h;
  };
  const cases = [
    ["flag 2", async (k, n) => sealFrames(k, n, [utf8("a")], [2]), "bad frame", "push"],
    ["a length of 4 MiB + 17", async () => head(0, big), "bad frame", "push"],
    ["cut short after a frame", async (k, n) => sealFrames(k, n, [utf8("a"), utf8("b")], [0, 0]), "the answer was cut short", "end"],
    ["cut short inside a frame", async (k, n) => (await sealFrames(k, n, [utf8("abc")])).subarray(0, 10), "the answer was cut short", "end"],
    ["5 bytes after the final frame", async (k, n) => concat(await sealFrames(k, n, [utf8("a")]), new Uint8Array(5)), "data after the final frame", "push"],
    ["4 bytes after the final frame", async (k, n) => concat(await sealFrames(k, n, [utf8("a")]), new Uint8Array(4)), "the answer was cut short", "end"],
    ["a flipped tag", async (k, n) => {
      const b = await sealFrames(k, n, [utf8("abc")]);
      b[b.length - 1] ^= 1;
      return b;
    }, "a part of the answer failed authentication", "push"],
    ["frames out of order", async (k, n) => {
      const a = await sealFrames(k, n, [utf8("a"), utf8("b")]);
      return concat(a.subarray(22), a.subarray(0, 22));
    }, "a part of the answer failed authentication", "push"],
  ];
  for (const [name, make, message, where] of cases) {
    const { envelope, opener } = await E.sealRequest(node.pub, REF, MODEL, API, "{}");
    const { key, nonce } = await openWithHpkeCore(node, envelope);
    const body = await make(key, nonce);
    if (where === "push") await assert.rejects(opener.push(body), { message }, name);
    else {
      await opener.push(body);
      assert.throws(() => opener.end(), { message }, name);
    }
  }
});

test("node keys other than 32-byte X25519 are refused", async () => {
  const cases = [
    [{ kem: 0x647a, key: b64(new Uint8Array(1216)) }, "this browser supports X25519 keys only"],
    [{ kem: 0x20, key: b64(new Uint8Array(31)) }, "bad node key"],
    [{ kem: 0x20, key: b64(new Uint8Array(33)) }, "bad node key"],
    [{ kem: 0x21, key: b64(new Uint8Array(32)) }, "this browser supports X25519 keys only"],
  ];
  for (const [pub, message] of cases) await assert.rejects(E.sealRequest(pub, REF, MODEL, API, "{}"), { message }, JSON.stringify(pub).slice(0, 30));
});

// --- tokens ---------------------------------------------------------------------------

const NOW = Date.parse("2026-03-01T12:00:00Z");

test("keyHash and canonical equal the C++ code's; tokens it signed are checked", async (t) => {
  const tool = startTool(t, "attest_tool");
  const node = await hpkeNode();
  const { hash } = await tool({ op: "key_hash", pub: node.pub });
  assert.equal(await E.keyHash(node.pub), hash);
  const keys = {};
  for (const [id, n] of [["va", 1], ["vb", 2], ["vc", 3]]) keys[id] = (await tool({ op: "pubkey", seed: seed(n) })).key;
  const base = {
    node_id: "node-12345678abcdef",
    nonce: "n0",
    measurement: "ab".repeat(48),
    gpu: "nvidia-cc",
    cpu: "sev-snp",
    class: "secret",
    e2e_key: hash,
    issued: "2026-03-01T11:59:00.123456789+08:00",
    expires: "2026-03-01T13:00:00Z",
  };
  const make = async (claims, seeds = { va: seed(1), vb: seed(2) }, extra = {}) => {
    const r = await tool({ op: "sign", claims, seeds, e2e_pub: node.pub, ...extra });
    assert.equal(Buffer.from(E.canonical(r.token.claims)).toString("base64"), r.canonical, JSON.stringify(claims.devices));
    return r.token;
  };
  // Device lists as the verifiers write them: absent (null), empty, unsorted, with
  // characters the encoder escapes and that sort differently in UTF-16 and UTF-8.
  for (const devices of [undefined, [], ["gpu-b", "gpu-a", "cpu"], ["<&>", "a\u2028b", "\u{1F600}", "\uFF61", "q\"\\\n\u0001"]]) {
    const claims = devices === undefined ? base : { ...base, devices };
    const token = await make(claims);
    const got = await E.verifyToken(token, keys, 2, NOW);
    assert.equal(got.node_id, base.node_id);
  }

  const seconds = (s) => new Date(NOW + s * 1000).toISOString();
  const cases = [
    ["quorum 0 fails before signatures", base, {}, 0, "no quorum configured: the browser does not know which verifiers to trust"],
    ["one trusted verifier twice counts once", base, { sigs: ["va", "va"] }, 2, "only 1 of 2 trusted verifiers signed this node's token"],
    ["an untrusted verifier counts nothing", base, { sigs: ["va", "vx"] }, 2, "only 1 of 2 trusted verifiers signed this node's token"],
    ["a signature over other claims", base, { forge: true }, 1, "only 0 of 1 trusted verifiers signed this node's token"],
    ["issued 60 s ahead", { ...base, issued: seconds(60) }, {}, 2, null],
    ["issued 61 s ahead", { ...base, issued: seconds(61) }, {}, 2, "the node's token is not valid now"],
    ["expires now", { ...base, expires: seconds(0) }, {}, 2, "the node's token is not valid now"],
    ["expires a nanosecond later", { ...base, expires: "2026-03-01T12:00:00.000000001Z" }, {}, 2, null],
    ["expired by offset", { ...base, expires: "2026-03-01T13:00:00+01:00" }, {}, 2, "the node's token is not valid now"],
    ["class confidential", { ...base, class: "confidential" }, {}, 2, "the node's token is not for end-to-end use"],
    ["e2e_key of another key", { ...base, e2e_key: "00".repeat(32) }, {}, 2, "the node's token is not for end-to-end use"],
    ["no e2e_key", { ...base, e2e_key: "" }, {}, 2, "the node's token is not for end-to-end use"],
    ["no e2e_pub", base, { noPub: true }, 2, "the node's token is not for end-to-end use"],
  ];
  const seedOf = { va: seed(1), vb: seed(2), vx: seed(9) };
  for (const [name, claims, how, quorum, message] of cases) {
    let token;
    if (how.sigs) {
      token = await make(claims, { [how.sigs[0]]: seedOf[how.sigs[0]] });
      const other = await make(claims, { [how.sigs[1]]: seedOf[how.sigs[1]] });
      token.sigs.push({ ...other.sigs[0] });
    } else token = await make(claims);
    if (how.forge) token.claims = { ...token.claims, gpu: "other" };
    if (how.noPub) delete token.e2e_pub;
    const trusted = how.sigs && how.sigs.includes("vx") ? { va: keys.va, vb: keys.vb } : keys;
    const p = E.verifyToken(token, trusted, quorum, NOW);
    if (message) await assert.rejects(p, { message }, name);
    else await p;
  }
});

test("RFC 3339 times: fractions and offsets", () => {
  const cases = [
    ["1970-01-01T00:00:00Z", 0n],
    ["1970-01-01T00:00:00.000000001Z", 1n],
    ["1970-01-01T01:00:00+01:00", 0n],
    ["1969-12-31T23:59:59.5-00:00", -500000000n],
    ["2000-02-29T12:00:00.25Z", BigInt(Date.parse("2000-02-29T12:00:00.25Z")) * 1000000n],
    ["2026-03-01t05:30:00.123456789-06:30", BigInt(Date.parse("2026-03-01T12:00:00.123Z")) * 1000000n + 456789n],
  ];
  for (const [s, ns] of cases) assert.equal(E.parseTime(s), ns, s);
  for (const bad of ["2026-03-01 12:00:00Z", "2026-03-01T12:00:00", "2026-13-01T00:00:00Z", "x"]) assert.throws(() => E.parseTime(bad), /bad time/);
});

test("key configurations: the first usable X25519 entry", () => {
  const entry = (id, kem, keyLen, extra = 4) => {
    const e = concat([id], [kem >> 8, kem & 0xff], new Uint8Array(keyLen).fill(id), new Uint8Array(extra));
    return concat([e.length >> 8, e.length & 0xff], e);
  };
  const list = concat(entry(1, 0x10, 65), entry(2, 0x20, 32, 1), entry(3, 0x20, 32), entry(4, 0x20, 32));
  const got = E.parseKeyConfig(b64(list));
  assert.equal(got.keyId, 3);
  assert.deepEqual([...got.publicKey], new Array(32).fill(3));
  assert.throws(() => E.parseKeyConfig(b64(entry(1, 0x10, 65))), /no usable Oblivious HTTP key configuration/);
  assert.throws(() => E.parseKeyConfig(""), /no usable Oblivious HTTP key configuration/);
});
