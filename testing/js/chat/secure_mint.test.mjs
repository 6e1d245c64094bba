// VelMint (client/ui/chat/mint.js): blinding and finishing against @cloudflare/blindrsa-ts
// as the mint, denominations, the wallet's withdrawals and payments, and two pages
// sharing one stored wallet.
import assert from "node:assert/strict";
import { constants, createPublicKey, generateKeyPairSync, randomBytes, verify } from "node:crypto";
import { test } from "node:test";

import { FakeMint } from "../hosted/mint.mjs";
import { load } from "./load.mjs";

const M = load("mint.js", "VelMint");
const T = load("tlog.js", "VelTLog");

let mintP = null;
const mint = () => (mintP ??= FakeMint.create());

function memoryStorage() {
  const m = new Map();
  return { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, String(v)), removeItem: (k) => m.delete(k), map: m };
}

function fixture({ storage = memoryStorage(), t0 = 1_000_000 } = {}) {
  const clock = { t: t0 };
  const V = M.make({ storage: () => storage, now: () => clock.t });
  return { V, clock, storage };
}

test("blind and finalize: the token verifies at the mint and as plain RSA-PSS", async () => {
  const m = await mint();
  const pk = m.keys["64"];
  const msg = new Uint8Array(randomBytes(32));
  const b = await M.blind(pk, msg);
  assert.equal(b.blinded.length, 128);
  assert.deepEqual([...b.prepared.subarray(32)], [...msg]);
  const { signatures } = await m.withdraw({ outputs: [{ amount: 64, b: Buffer.from(b.blinded).toString("base64") }] });
  const sig = await M.finalize(pk, b, signatures[0].c);
  const wire = [{ amount: 64, msg: Buffer.from(msg).toString("base64"), prefix: Buffer.from(b.prefix).toString("base64"), sig: Buffer.from(sig).toString("base64") }];
  const key = createPublicKey({ key: { kty: "RSA", n: Buffer.from(pk.n, "base64").toString("base64url"), e: "AQAB" }, format: "jwk" });
  assert.ok(verify("sha384", b.prepared, { key, padding: constants.RSA_PKCS1_PSS_PADDING, saltLength: 48 }, sig));
  assert.equal(await m.redeem(wire), 64);
  assert.equal(await m.redeem(wire), null, "spent once");

  // another key's signature does not finish (blinded under that key, so the value is
  // always below its modulus)
  const b32 = await M.blind(m.keys["32"], msg);
  const other = await m.withdraw({ outputs: [{ amount: 32, b: Buffer.from(b32.blinded).toString("base64") }] });
  await assert.rejects(M.finalize(pk, b, other.signatures[0].c), { message: "the mint's answer does not verify against its published key" });
});

test("a modulus too short for the encoding is refused", async () => {
  const { publicKey } = generateKeyPairSync("rsa", { modulusLength: 768 });
  const jwk = publicKey.export({ format: "jwk" });
  await assert.rejects(M.blind({ n: Buffer.from(jwk.n, "base64url").toString("base64"), e: 65537 }, new Uint8Array(32)), { message: "key too small" });
});

test("denominations", () => {
  const cases = [
    ["split", 0, []],
    ["split", 1, [1]],
    ["split", 3618, [2048, 1024, 512, 32, 2]],
    ["split", 70000, [32768, 32768, 4096, 256, 64, 32, 16]],
    ["splitSpread", 1, [1]],
    ["splitSpread", 6, [1, 1, 2, 2]],
    ["splitSpread", 7, [1, 1, 2, 2, 1]],
    ["splitSpread", 20000, [1, 1, 2, 2, 4, 4, 8, 8, 16, 16, 32, 32, 64, 64, 128, 128, 256, 256, 512, 512, 1024, 1024, 2048, 2048, 4096, 4096, 2048, 1024, 512, 32, 2]],
  ];
  for (const [f, amount, want] of cases) {
    const got = M[f](amount);
    assert.deepEqual(got, want, `${f}(${amount})`);
    assert.equal(got.reduce((a, b) => a + b, 0), amount);
  }
  assert.equal(M.splitSpread(20000).length, 31);
});

const tok = (amount, i, ready = 0) => ({ amount, msg: `m${i}`, prefix: "p", sig: "s", ready });
function walletWith(V, storage, tokens, epoch = "2026-03", keys = {}) {
  storage.setItem("velmor-wallet", JSON.stringify({ epoch, tokens }));
  return V.Wallet.load({ epoch, keys });
}

test("take: which tokens pay a price", () => {
  const cases = [
    ["8, 2, 1 pay 3 exactly", [8, 2, 1], 3, false, [2, 1]],
    ["a single 8 pays 3 with overpay", [8], 3, true, [8]],
    ["a single 8 does not pay 3 without", [8], 3, false, null],
    ["two 4s do not pay 5", [4, 4], 5, true, null],
    ["price 0 takes an empty list", [4], 0, false, []],
    ["the smallest token that covers it", [16, 8, 2], 7, true, [8]],
    ["largest first, equal ones in wallet order", [1, 4, 2, 4], 9, false, [4, 4, 1]],
  ];
  for (const [name, amounts, price, overpay, want] of cases) {
    const { V, storage } = fixture();
    const w = walletWith(V, storage, amounts.map((a, i) => tok(a, i)));
    const got = w.take(price, overpay);
    assert.deepEqual(got && got.map((t) => t.amount), want, name);
    const left = JSON.parse(storage.getItem("velmor-wallet")).tokens.map((t) => t.amount);
    assert.equal(left.reduce((a, b) => a + b, 0), amounts.reduce((a, b) => a + b, 0) - (want ?? []).reduce((a, b) => a + b, 0), name);
  }
  // tokens not yet ready are not taken
  const { V, storage, clock } = fixture();
  const w = walletWith(V, storage, [tok(8, 0, clock.t + 1), tok(2, 1)]);
  assert.equal(w.take(8, false), null);
  assert.equal(w.balance(), 2);
  assert.deepEqual(w.pending(), { amount: 8, earliest: clock.t + 1 });
  clock.t += 1;
  assert.deepEqual(w.take(8, false).map((t) => t.amount), [8]);
});

test("withdraw: 31 tokens for 20000 units, spendable later unless immediate", async () => {
  const m = await mint();
  const { V, storage, clock } = fixture();
  const w = V.Wallet.load(m.keyset());
  assert.equal(await w.withdraw(20000, (body) => m.withdraw(body), false), 20000);
  const body = m.withdrawals.at(-1);
  assert.equal(body.outputs.length, 31);
  assert.deepEqual(Object.keys(body.outputs[0]), ["amount", "b"]);
  assert.equal(w.balance(), 0);
  const p = w.pending();
  assert.equal(p.amount, 20000);
  assert.ok(p.earliest >= clock.t + 10 * 60000 && p.earliest < clock.t + 60 * 60000);
  clock.t = p.earliest;
  assert.equal(w.balance(), 20000);
  const stored = JSON.parse(storage.getItem("velmor-wallet"));
  assert.equal(stored.epoch, m.epoch);
  assert.equal(stored.tokens.length, 31);
  assert.deepEqual(Object.keys(w.wire(stored.tokens)[0]), ["amount", "msg", "prefix", "sig"]);
  assert.equal(await m.redeem(w.take(3, false).map((t) => ({ ...t }))), 3);

  assert.equal(await w.withdraw(5, (b) => m.withdraw(b), true), 5);
  assert.equal(w.balance(), 20002);
});

test("failed withdrawals add nothing", async () => {
  const m = await mint();
  const cases = [
    ["the post fails", async () => {
      throw new Error("status 503");
    }, "status 503"],
    ["wrong number of signatures", async (b) => ({ signatures: (await m.withdraw(b)).signatures.slice(1) }), "wrong number of signatures"],
    ["signature for another amount", async (b) => {
      const r = await m.withdraw(b);
      r.signatures[1].amount = 2;
      return r;
    }, "signature for another amount"],
    ["a signature that does not verify", async (b) => {
      const r = await m.withdraw(b);
      [r.signatures[0].c, r.signatures[1].c] = [r.signatures[1].c, r.signatures[0].c];
      return r;
    }, "the mint's answer does not verify against its published key"],
  ];
  for (const [name, post, message] of cases) {
    const { V, storage } = fixture();
    const w = walletWith(V, storage, [tok(1, 0)], m.epoch, m.keys);
    await assert.rejects(w.withdraw(6, post, true), { message }, name);
    assert.equal(w.balance(), 1, name);
  }
  const { V } = fixture();
  const w = V.Wallet.load({ epoch: "e", keys: { 1: m.keys["1"] } });
  await assert.rejects(w.withdraw(6, (b) => m.withdraw(b), true), { message: "the mint has no token of 2" });
});

test("wallets of other epochs, export and import", () => {
  const { V, storage } = fixture();
  storage.setItem("velmor-wallet", JSON.stringify({ epoch: "old", tokens: [tok(8, 0)] }));
  const w = V.Wallet.load({ epoch: "new", keys: {} });
  assert.equal(w.balance(), 0);
  assert.equal(JSON.parse(storage.getItem("velmor-wallet")).epoch, "old", "loading writes nothing");
  w.giveBack([tok(2, 1)]);
  assert.deepEqual(JSON.parse(storage.getItem("velmor-wallet")), { epoch: "new", tokens: [tok(2, 1)] });

  const backup = w.exportText();
  assert.deepEqual(JSON.parse(Buffer.from(backup, "base64").toString()), { epoch: "new", tokens: [tok(2, 1)] });
  const other = fixture();
  const w2 = walletWith(other.V, other.storage, [tok(2, 1), tok(4, 9)], "new");
  assert.equal(w2.importText(backup), 0, "the token it holds is skipped");
  assert.equal(w2.importText(Buffer.from(JSON.stringify({ epoch: "new", tokens: [tok(16, 5), tok(16, 5)] })).toString("base64")), 1);
  assert.equal(w2.balance(), 22);
  assert.throws(() => w2.importText(Buffer.from(JSON.stringify({ epoch: "old", tokens: [] })).toString("base64")), { message: "these tokens are from another mint key set" });
  // unreadable storage loads empty; a refused save keeps the tokens in the page
  const broken = M.make({ storage: () => ({ getItem: () => "{not json", setItem: () => { throw new Error("quota"); } }) });
  const w3 = broken.Wallet.load({ epoch: "new", keys: {} });
  assert.equal(w3.balance(), 0);
  w3.giveBack([tok(4, 1)]);
  assert.equal(w3.balance(), 4);
});

test("two pages on one stored wallet lose nothing", async () => {
  const m = await mint();
  const storage = memoryStorage();
  const a = fixture({ storage }).V.Wallet.load(m.keyset());
  const b = fixture({ storage }).V.Wallet.load(m.keyset());
  await a.withdraw(7, (x) => m.withdraw(x), true); // 1,1,2,2,1
  const paid = b.take(4, false); // b sees a's tokens
  assert.deepEqual(paid.map((t) => t.amount), [2, 2]);
  await a.withdraw(8, (x) => m.withdraw(x), true); // 1,1,2,2,2; a must not revive b's spent tokens
  assert.equal(a.balance(), 3 + 8);
  b.giveBack(paid);
  assert.equal(a.balance(), 15);
  const spent = a.take(15, false);
  assert.equal(spent.length, 10);
  assert.equal(b.balance(), 0);
  assert.equal(await m.redeem(a.wire(spent)), 15);
});

test("the key-set hash equals the mint's", async () => {
  const m = await mint();
  assert.equal(await T.keySetHash(m.keyset()), m.hash());
  const other = { ...m.keyset(), epoch: "2026-04" };
  assert.notEqual(await T.keySetHash(other), m.hash());
});
