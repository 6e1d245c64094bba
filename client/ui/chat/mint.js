// VelMint: a wallet of blind-signed bearer tokens (RSABSSA-SHA384-PSS-Randomized, RFC 9474)
// with which a request is paid without an account. Blinding uses the browser's
// arbitrary-precision integers; the finished signature is checked with the browser's own
// RSA-PSS verification. The wallet lives in local storage under "velmor-wallet"; every
// change re-reads the stored wallet and writes it back in one synchronous step, so pages
// of the same origin never undo each other's spending or withdrawals. make() takes the
// random source, clock and storage for tests.
"use strict";

(() => {
  const KEY = "velmor-wallet";
  const MAX_DENOM = 32768;
  const SALT = 48;
  const HLEN = 48;

  const { concat } = globalThis.VelDom;
  function b64(bytes) {
    let s = "";
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  }
  function unb64(text) {
    const bin = atob(String(text));
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }
  const b64url = (bytes) => b64(bytes).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");

  function toInt(bytes) {
    let v = 0n;
    for (const b of bytes) v = (v << 8n) | BigInt(b);
    return v;
  }
  function toBytes(v, len) {
    const out = new Uint8Array(len);
    for (let i = len - 1; i >= 0; i--) {
      out[i] = Number(v & 0xffn);
      v >>= 8n;
    }
    return out;
  }
  function modPow(b, e, m) {
    let r = 1n;
    b %= m;
    while (e > 0n) {
      if (e & 1n) r = (r * b) % m;
      b = (b * b) % m;
      e >>= 1n;
    }
    return r;
  }
  // The inverse of a modulo m, or 0n when there is none.
  function modInverse(a, m) {
    let [r0, r1] = [a % m, m];
    let [s0, s1] = [1n, 0n];
    while (r1 !== 0n) {
      const q = r0 / r1;
      [r0, r1] = [r1, r0 - q * r1];
      [s0, s1] = [s1, s0 - q * s1];
    }
    if (r0 !== 1n) return 0n;
    return ((s0 % m) + m) % m;
  }
  const bitLength = (v) => v.toString(2).length;

  function split(amount) {
    const out = [];
    let left = Math.floor(amount);
    while (left > 0) {
      let d = 1;
      while (d * 2 <= left && d < MAX_DENOM) d *= 2;
      out.push(d);
      left -= d;
    }
    return out;
  }

  function splitSpread(amount) {
    const out = [];
    let left = Math.floor(amount);
    for (let d = 1; d < MAX_DENOM && left >= d; d *= 2) {
      if (left >= 2 * d) {
        out.push(d, d);
        left -= 2 * d;
      } else {
        out.push(d);
        left -= d;
      }
    }
    return out.concat(split(left));
  }

  function make(opts = {}) {
    const subtle = opts.subtle || globalThis.crypto.subtle;
    const random = opts.random || ((n) => globalThis.crypto.getRandomValues(new Uint8Array(n)));
    const now = opts.now || (() => Date.now());
    const storage = opts.storage || (() => globalThis.localStorage);

    const sha384 = async (b) => new Uint8Array(await subtle.digest("SHA-384", b));

    async function mgf1(seed, len) {
      const out = new Uint8Array(len);
      for (let c = 0, at = 0; at < len; c++) {
        const h = await sha384(concat(seed, [(c >>> 24) & 0xff, (c >>> 16) & 0xff, (c >>> 8) & 0xff, c & 0xff]));
        out.set(h.subarray(0, Math.min(h.length, len - at)), at);
        at += h.length;
      }
      return out;
    }

    function publicKey(pk) {
      const nBytes = unb64(pk.n);
      let start = 0;
      while (start < nBytes.length - 1 && nBytes[start] === 0) start++;
      const n = toInt(nBytes);
      const e = BigInt(pk.e);
      const eBytes = [];
      for (let v = Number(pk.e); v > 0; v = Math.floor(v / 256)) eBytes.unshift(v & 0xff);
      return { n, e, len: Math.ceil(bitLength(n) / 8), bits: bitLength(n), jwk: { kty: "RSA", n: b64url(nBytes.subarray(start)), e: b64url(new Uint8Array(eBytes)), alg: "PS384", ext: true } };
    }

    async function blind(pk, msg) {
      const key = publicKey(pk);
      const prefix = random(32);
      const prepared = concat(prefix, msg);
      // EMSA-PSS with SHA-384, MGF1-SHA-384 and a 48-byte salt.
      const emBits = key.bits - 1;
      const emLen = Math.ceil(emBits / 8);
      if (emLen < HLEN + SALT + 2) throw new Error("key too small");
      const salt = random(SALT);
      const mHash = await sha384(prepared);
      const h = await sha384(concat(new Uint8Array(8), mHash, salt));
      const db = concat(new Uint8Array(emLen - SALT - HLEN - 2), [1], salt);
      const mask = await mgf1(h, emLen - HLEN - 1);
      for (let i = 0; i < db.length; i++) db[i] ^= mask[i];
      db[0] &= 0xff >> (8 * emLen - emBits);
      const m = toInt(concat(db, h, [0xbc]));
      if (m >= key.n) throw new Error("encoded message too large");
      let r = 0n;
      let inv = 0n;
      while (r === 0n || inv === 0n) {
        r = toInt(random(key.len)) % key.n;
        inv = r === 0n ? 0n : modInverse(r, key.n);
      }
      const blinded = (m * modPow(r, key.e, key.n)) % key.n;
      return { blinded: toBytes(blinded, key.len), prefix, prepared, inv };
    }

    async function finalize(pk, b, blindSig) {
      const key = publicKey(pk);
      const z = toInt(unb64(blindSig));
      const sig = toBytes((z * b.inv) % key.n, key.len);
      let ok = false;
      try {
        const k = await subtle.importKey("jwk", key.jwk, { name: "RSA-PSS", hash: "SHA-384" }, false, ["verify"]);
        ok = await subtle.verify({ name: "RSA-PSS", saltLength: SALT }, k, sig, b.prepared);
      } catch (_) {
        ok = false;
      }
      if (!ok) throw new Error("the mint's answer does not verify against its published key");
      return sig;
    }

    // --- the wallet --------------------------------------------------------------------
    function readStored() {
      try {
        const s = storage();
        const text = s && s.getItem(KEY);
        if (!text) return null;
        const w = JSON.parse(text);
        return w && typeof w === "object" && Array.isArray(w.tokens) ? w : null;
      } catch (_) {
        return null;
      }
    }

    const validToken = (t) => t && typeof t === "object" && Number.isSafeInteger(t.amount) && t.amount > 0 && typeof t.msg === "string" && typeof t.sig === "string" && typeof t.prefix === "string";

    const wire = (tokens) => tokens.map((t) => ({ amount: t.amount, msg: t.msg, prefix: t.prefix, sig: t.sig }));

    function load(keyset) {
      const epoch = String(keyset.epoch);
      let tokens = [];
      const stored = readStored();
      if (stored && stored.epoch === epoch) tokens = stored.tokens.filter(validToken);

      // One synchronous read-modify-write: the stored wallet of this epoch is the current
      // one (another page may have changed it); f gives the new list and a result.
      function change(f) {
        const s = readStored();
        if (s && s.epoch === epoch) tokens = s.tokens.filter(validToken);
        const [next, result] = f(tokens.slice());
        tokens = next;
        try {
          storage().setItem(KEY, JSON.stringify({ epoch, tokens }));
        } catch (_) {
          // not saved: the tokens live as long as this page
        }
        return result;
      }
      function current() {
        const s = readStored();
        if (s && s.epoch === epoch) tokens = s.tokens.filter(validToken);
        return tokens;
      }
      const spendable = (t, at) => !(t.ready > at);

      return {
        epoch,
        get tokens() {
          return current().slice();
        },
        wire,
        balance() {
          const at = now();
          return current().reduce((s, t) => (spendable(t, at) ? s + t.amount : s), 0);
        },
        pending() {
          const at = now();
          let sum = 0;
          let earliest = 0;
          for (const t of current()) {
            if (spendable(t, at)) continue;
            sum += t.amount;
            if (!earliest || t.ready < earliest) earliest = t.ready;
          }
          return { amount: sum, earliest };
        },
        async withdraw(amount, post, immediate) {
          let ready = 0;
          if (!immediate) {
            const r = random(4);
            const r32 = ((r[0] << 24) >>> 0) + (r[1] << 16) + (r[2] << 8) + r[3];
            ready = now() + 10 * 60000 + Math.floor((r32 / 4294967296) * 50 * 60000);
          }
          const parts = [];
          for (const d of splitSpread(amount)) {
            const pk = keyset.keys && keyset.keys[String(d)];
            if (!pk) throw new Error("the mint has no token of " + d);
            const msg = random(32);
            parts.push({ amount: d, pk, msg, b: await blind(pk, msg) });
          }
          const answer = await post({ outputs: parts.map((p) => ({ amount: p.amount, b: b64(p.b.blinded) })) });
          const sigs = answer && Array.isArray(answer.signatures) ? answer.signatures : null;
          if (!sigs || sigs.length !== parts.length) throw new Error("wrong number of signatures");
          const fresh = [];
          for (let i = 0; i < parts.length; i++) {
            if (!sigs[i] || sigs[i].amount !== parts[i].amount) throw new Error("signature for another amount");
            const sig = await finalize(parts[i].pk, parts[i].b, sigs[i].c);
            fresh.push({ amount: parts[i].amount, msg: b64(parts[i].msg), prefix: b64(parts[i].b.prefix), sig: b64(sig), ready });
          }
          return change((list) => [list.concat(fresh), fresh.reduce((s, t) => s + t.amount, 0)]);
        },
        take(price, overpay) {
          const at = now();
          return change((list) => {
            const order = list
              .map((t, i) => [t, i])
              .filter(([t]) => spendable(t, at))
              .sort((a, b) => b[0].amount - a[0].amount || a[1] - b[1]);
            let owed = price;
            let picked = [];
            for (const [t, i] of order) {
              if (t.amount <= owed) {
                picked.push(i);
                owed -= t.amount;
              }
            }
            if (owed !== 0) {
              picked = [];
              if (overpay) {
                let best = null;
                for (const [t, i] of order) if (t.amount >= price && (!best || t.amount < best[0].amount)) best = [t, i];
                if (best) picked = [best[1]];
              }
              if (!picked.length) return [list, null];
            }
            const set = new Set(picked);
            return [list.filter((_, i) => !set.has(i)), picked.map((i) => list[i])];
          });
        },
        giveBack(back) {
          change((list) => {
            const have = new Set(list.map((t) => t.msg));
            return [list.concat(back.filter((t) => validToken(t) && !have.has(t.msg))), null];
          });
        },
        exportText() {
          return btoa(JSON.stringify({ epoch, tokens: current() }));
        },
        importText(text) {
          const w = JSON.parse(atob(String(text).trim()));
          if (!w || w.epoch !== epoch) throw new Error("these tokens are from another mint key set");
          return change((list) => {
            const have = new Set(list.map((t) => t.msg));
            const added = (Array.isArray(w.tokens) ? w.tokens : []).filter((t) => validToken(t) && !have.has(t.msg) && have.add(t.msg));
            return [list.concat(added), added.length];
          });
        },
      };
    }

    return { make, blind, finalize, split, splitSpread, Wallet: { load, wire }, KEY };
  }

  globalThis.VelMint = make();
})();
