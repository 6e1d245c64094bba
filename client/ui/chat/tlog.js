// VelTLog: checks the public transparency log that names the allowed software images and
// the real verifier, mint and relay keys. The log is read whole, hashed into its RFC 6962
// Merkle root here, compared with a checkpoint signed by the log and cosigned by
// witnesses, and replayed into the state its statements describe. Runs unchanged in
// Node 20 (webcrypto) for tests.
"use strict";

(() => {
  // The first line of a signed checkpoint text and the key-set hash label; the log and
  // the mint use the same bytes.
  const CHECKPOINT_LINE = "velmor-tlog checkpoint v1";
  const KEYSET_LABEL = "velmor-mint keyset v1\0";
  const PAGE = 2000;

  const enc = new TextEncoder();
  const hex = (b) => Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  function unhex(s) {
    if (typeof s !== "string" || s.length % 2 || /[^0-9a-fA-F]/.test(s)) throw new Error("bad hex text");
    const out = new Uint8Array(s.length / 2);
    for (let i = 0; i < out.length; i++) out[i] = parseInt(s.substr(i * 2, 2), 16);
    return out;
  }
  function unb64(text) {
    const bin = atob(String(text));
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }
  const { concat } = globalThis.VelDom;
  const u32 = (v) => new Uint8Array([(v >>> 24) & 0xff, (v >>> 16) & 0xff, (v >>> 8) & 0xff, v & 0xff]);

  function make(opts = {}) {
    const subtle = opts.subtle || globalThis.crypto.subtle;
    const sha256 = async (b) => new Uint8Array(await subtle.digest("SHA-256", b));

    // The RFC 6962 tree hash of the first size entries (bytes each).
    async function rootOf(entries, size) {
      const n = size === undefined ? entries.length : size;
      const leaves = [];
      for (let i = 0; i < n; i++) leaves.push(await sha256(concat([0], entries[i])));
      const tree = async (lo, hi) => {
        if (hi - lo === 1) return leaves[lo];
        let k = 1;
        while (k * 2 < hi - lo) k *= 2;
        return sha256(concat([1], await tree(lo, lo + k), await tree(lo + k, hi)));
      };
      return hex(n === 0 ? await sha256(new Uint8Array(0)) : await tree(0, n));
    }

    const checkpointText = (c) => `${CHECKPOINT_LINE}\n${c.origin}\n${c.size}\n${c.root}\n${c.time}\n`;

    async function verifies(keyHex, sigB64, msg) {
      try {
        const key = await subtle.importKey("raw", unhex(keyHex), { name: "Ed25519" }, false, ["verify"]);
        return await subtle.verify({ name: "Ed25519" }, key, unb64(sigB64), msg);
      } catch (_) {
        return false; // a key or signature that cannot be decoded does not verify
      }
    }

    async function verifyCheckpoint(signed, cfg) {
      const c = (signed && signed.checkpoint) || {};
      if (c.origin !== cfg.origin) throw new Error("the checkpoint is for another log");
      const text = enc.encode(checkpointText(c));
      let logSigned = false;
      const witnesses = new Set();
      const known = cfg.witnesses || {};
      for (const s of Array.isArray(signed.sigs) ? signed.sigs : []) {
        if (!s || typeof s.name !== "string") continue;
        if (s.name === cfg.logName) {
          if (!logSigned && (await verifies(cfg.logKey, s.sig, text))) logSigned = true;
        } else if (Object.prototype.hasOwnProperty.call(known, s.name) && !witnesses.has(s.name)) {
          if (await verifies(known[s.name], s.sig, text)) witnesses.add(s.name);
        }
      }
      if (!logSigned) throw new Error("the log's signature on the checkpoint is not valid");
      const min = Number(cfg.witnessMin) || 0;
      if (witnesses.size < min) throw new Error("only " + witnesses.size + " of " + min + " witnesses cosigned the checkpoint");
      return c;
    }

    function replay(entries) {
      const state = { allowed: {}, revoked: {}, verifiers: {}, mintKeysets: {}, ohttpKeys: [], relays: {}, gatewayOperator: "" };
      const dec = new TextDecoder();
      for (const e of entries) {
        let st;
        try {
          st = JSON.parse(typeof e === "string" ? e : dec.decode(e));
        } catch (_) {
          continue;
        }
        if (!st || typeof st !== "object") continue;
        const name = typeof st.name === "string" ? st.name : "";
        const data = typeof st.data === "string" ? st.data : "";
        switch (st.type) {
          case "measurement-allow":
            state.allowed[data] = name;
            delete state.revoked[data];
            break;
          case "measurement-revoke":
            delete state.allowed[data];
            state.revoked[data] = true;
            break;
          case "verifier-key":
            state.verifiers[name] = data;
            break;
          case "verifier-revoke":
            delete state.verifiers[name];
            break;
          case "mint-keyset":
            state.mintKeysets[name] = data;
            break;
          case "ohttp-key":
            state.ohttpKeys.push(data);
            break;
          case "relay":
            state.relays[data] = name;
            break;
          case "relay-revoke":
            delete state.relays[data];
            break;
          case "gateway-operator":
            state.gatewayOperator = name;
            break;
          default:
            break;
        }
      }
      return state;
    }

    // Reads the log whole through get(path) (a fetch for paths on the log).
    async function check(get, cfg, prev) {
      const res = await get("/checkpoint");
      if (!res.ok) throw new Error("the log did not answer (" + res.status + ")");
      const cp = await verifyCheckpoint(await res.json(), cfg);
      const size = Number(cp.size);
      if (!Number.isSafeInteger(size) || size < 0) throw new Error("the log would not give its entries");
      const entries = [];
      for (let start = 0; start < size; start += PAGE) {
        const end = Math.min(start + PAGE, size);
        const page = await get(`/entries?start=${start}&end=${end}`);
        if (!page.ok) throw new Error("the log would not give its entries");
        const j = await page.json().catch(() => null);
        const list = j && Array.isArray(j.entries) ? j.entries : null;
        if (!list || list.length !== end - start) throw new Error("the log gave the wrong number of entries");
        for (const e of list) entries.push(unb64(e));
      }
      if ((await rootOf(entries, size)) !== cp.root) throw new Error("the entries do not hash to the checkpoint's root");
      if (prev && prev.size > 0) {
        if (size < prev.size) throw new Error("the log is smaller than when this browser last saw it");
        if ((await rootOf(entries, prev.size)) !== prev.root) {
          throw new Error("the log no longer contains what this browser saw before: history was rewritten");
        }
      }
      return { checkpoint: cp, state: replay(entries) };
    }

    async function keySetHash(set) {
      const denoms = Object.keys(set.keys || {}).map(Number).sort((a, b) => a - b);
      const parts = [enc.encode(KEYSET_LABEL), enc.encode(String(set.epoch)), [0]];
      for (const d of denoms) {
        const k = set.keys[String(d)];
        parts.push(u32(d), u32(Number(k.e)), unb64(k.n));
      }
      return hex(await sha256(concat(...parts)));
    }

    return { make, check, verifyCheckpoint, rootOf, replay, keySetHash, checkpointText, CHECKPOINT_LINE, KEYSET_LABEL };
  }

  globalThis.VelTLog = make();
})();
