// A fake token mint: one RSA key per denomination (1 to 32768), blind signatures made by
// @cloudflare/blindrsa-ts (RSABSSA-SHA384-PSS-Randomized), spent tokens remembered. Its
// key-set hash is computed here with node:crypto, with the label the page's tlog.js defines.
import { createHash, webcrypto } from "node:crypto";

import { RSABSSA } from "@cloudflare/blindrsa-ts";

import { load } from "../chat/load.mjs";

const T = load("tlog.js", "VelTLog");
const suite = RSABSSA.SHA384.PSS.Randomized();
const fromUrl = (s) => Buffer.from(s.replace(/-/g, "+").replace(/_/g, "/"), "base64");

export class FakeMint {
  static async create({ epoch = "2026-03", bits = 1024, denoms } = {}) {
    const m = new FakeMint();
    m.epoch = epoch;
    m.pairs = {};
    m.keys = {};
    for (const d of denoms ?? Array.from({ length: 16 }, (_, i) => 2 ** i)) {
      const pair = await suite.generateKey({ modulusLength: bits, publicExponent: new Uint8Array([1, 0, 1]) });
      const jwk = await webcrypto.subtle.exportKey("jwk", pair.publicKey);
      const n = fromUrl(jwk.n);
      const e = fromUrl(jwk.e).reduce((v, b) => v * 256 + b, 0);
      m.pairs[d] = pair;
      m.keys[String(d)] = { n: n.toString("base64"), e };
    }
    m.spent = new Set();
    m.withdrawals = [];
    return m;
  }

  keyset() {
    return { epoch: this.epoch, keys: this.keys };
  }

  // The key-set hash as the mint publishes it in the log.
  hash() {
    const h = createHash("sha256").update(Buffer.from(T.KEYSET_LABEL)).update(Buffer.from(this.epoch)).update(Buffer.from([0]));
    for (const d of Object.keys(this.keys).map(Number).sort((a, b) => a - b)) {
      const k = this.keys[String(d)];
      const b = Buffer.alloc(8);
      b.writeUInt32BE(d, 0);
      b.writeUInt32BE(k.e, 4);
      h.update(b).update(Buffer.from(k.n, "base64"));
    }
    return h.digest("hex");
  }

  async withdraw(body) {
    this.withdrawals.push(body);
    const signatures = [];
    for (const o of body.outputs) {
      const pair = this.pairs[o.amount];
      if (!pair) throw new Error("no key for " + o.amount);
      const c = await suite.blindSign(pair.privateKey, new Uint8Array(Buffer.from(o.b, "base64")));
      signatures.push({ amount: o.amount, c: Buffer.from(c).toString("base64") });
    }
    return { signatures };
  }

  // Checks bearer tokens in their wire form; valid ones are spent. Returns the sum, or
  // null when any is forged or spent (then none is spent).
  async redeem(tokens) {
    let sum = 0;
    for (const t of tokens) {
      const pair = this.pairs[t.amount];
      if (!pair || this.spent.has(t.msg)) return null;
      const prepared = new Uint8Array(Buffer.concat([Buffer.from(t.prefix, "base64"), Buffer.from(t.msg, "base64")]));
      if (!(await suite.verify(pair.publicKey, new Uint8Array(Buffer.from(t.sig, "base64")), prepared))) return null;
      sum += t.amount;
    }
    for (const t of tokens) this.spent.add(t.msg);
    return sum;
  }
}
