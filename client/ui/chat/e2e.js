// VelE2E: end-to-end encryption of a chat request to one attested confidential node and
// the opening of its answer, the check of the node's attestation token, and requests sent
// through Oblivious-HTTP relays. Only the browser's cryptography interface is used: HPKE
// (RFC 9180, DHKEM X25519 + HKDF-SHA256 + AES-128-GCM, base mode) is built here on X25519,
// HMAC-SHA-256 and AES-GCM. The same file runs unchanged in Node 20 (webcrypto) for tests;
// make() takes a random source, a fixed ephemeral key and a fetch for them.
"use strict";

(() => {
  // Fixed labels; the node uses the same bytes (e2e/labels.json).
  const INFO_LABEL = "dravok-e2e-v1\0";
  const RESPONSE_KEY_LABEL = "dravok-e2e response key v1";
  const RESPONSE_NONCE_LABEL = "dravok-e2e response nonce v1";
  const KEY_HASH_LABEL = "dravok-e2e key\0";
  const KEM_X25519 = 0x0020;
  const MAX_FRAME = 4 * 1024 * 1024 + 16;
  const RELAY_MEDIA = "message/velmor-ohttp-res";

  const enc = new TextEncoder();
  const utf8 = (s) => enc.encode(s);

  const { concat } = globalThis.VelDom;
  const u16 = (v) => new Uint8Array([(v >> 8) & 0xff, v & 0xff]);
  const hex = (b) => Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  function unhex(s) {
    if (typeof s !== "string" || s.length % 2 || /[^0-9a-fA-F]/.test(s)) throw new Error("bad hex text");
    const out = new Uint8Array(s.length / 2);
    for (let i = 0; i < out.length; i++) out[i] = parseInt(s.substr(i * 2, 2), 16);
    return out;
  }
  function b64(bytes) {
    let s = "";
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  }
  function unb64(text) {
    const bin = atob(text);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }

  // RFC 3339 date-time to nanoseconds since 1970 (BigInt), fractions and offsets kept.
  function parseTime(s) {
    const m = /^(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?(?:([Zz])|([+-])(\d{2}):(\d{2}))$/.exec(String(s));
    if (!m) throw new Error("bad time " + JSON.stringify(String(s)));
    const [y, mo, d, h, mi, se] = m.slice(1, 7).map(Number);
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) throw new Error("bad time " + JSON.stringify(s));
    // Days from the civil date (proleptic Gregorian).
    const yy = mo <= 2 ? y - 1 : y;
    const era = Math.floor(yy / 400);
    const yoe = yy - era * 400;
    const doy = Math.floor((153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5) + d - 1;
    const doe = yoe * 365 + Math.floor(yoe / 4) - Math.floor(yoe / 100) + doy;
    const days = era * 146097 + doe - 719468;
    let secs = BigInt(days) * 86400n + BigInt(h * 3600 + mi * 60 + se);
    if (m[9]) {
      const off = Number(m[10]) * 3600 + Number(m[11]) * 60;
      secs -= BigInt(m[9] === "+" ? off : -off);
    }
    const frac = m[7] ? BigInt(m[7].padEnd(9, "0")) : 0n;
    return secs * 1000000000n + frac;
  }

  // A JSON string as the platform's encoder writes it (Go's escapes).
  function jsonString(s) {
    let out = '"';
    for (const ch of String(s)) {
      const c = ch.codePointAt(0);
      if (ch === '"') out += '\\"';
      else if (ch === "\\") out += "\\\\";
      else if (ch === "\b") out += "\\b";
      else if (ch === "\f") out += "\\f";
      else if (ch === "\n") out += "\\n";
      else if (ch === "\r") out += "\\r";
      else if (ch === "\t") out += "\\t";
      else if (c < 0x20 || ch === "<" || ch === ">" || ch === "&") out += "\\u" + c.toString(16).padStart(4, "0");
      else if (c === 0x2028 || c === 0x2029) out += "\\u" + c.toString(16);
      else if (c >= 0xd800 && c <= 0xdfff) out += "\ufffd"; // a lone surrogate is not text
      else out += ch;
    }
    return out + '"';
  }

  function byteOrder(a, b) {
    const x = utf8(a);
    const y = utf8(b);
    for (let i = 0; i < x.length && i < y.length; i++) if (x[i] !== y[i]) return x[i] - y[i];
    return x.length - y.length;
  }

  // The bytes the verifiers sign: compact JSON in member order, devices sorted by their
  // UTF-8 bytes, an absent list as null (the claims' own encoder writes it so).
  function canonical(c) {
    const str = (v) => jsonString(v === undefined || v === null ? "" : v);
    const devices = Array.isArray(c.devices) ? "[" + c.devices.map(String).sort(byteOrder).map(jsonString).join(",") + "]" : "null";
    let out = "{";
    out += '"node_id":' + str(c.node_id) + ',"nonce":' + str(c.nonce) + ',"measurement":' + str(c.measurement);
    out += ',"gpu":' + str(c.gpu) + ',"cpu":' + str(c.cpu) + ',"devices":' + devices + ',"class":' + str(c.class);
    if (c.e2e_key) out += ',"e2e_key":' + str(c.e2e_key);
    out += ',"issued":' + str(c.issued) + ',"expires":' + str(c.expires) + "}";
    return utf8(out);
  }

  function make(opts = {}) {
    const subtle = opts.subtle || globalThis.crypto.subtle;
    const random = opts.random || ((n) => globalThis.crypto.getRandomValues(new Uint8Array(n)));
    const doFetch = opts.fetch || ((...a) => globalThis.fetch(...a));
    // A fixed ephemeral X25519 private key (32 raw bytes), for known-answer tests only.
    const ephemeral = opts.ephemeral || null;

    // --- HKDF on HMAC-SHA-256 ---------------------------------------------------------
    async function hmac(key, data) {
      // An empty HMAC key is the same as 32 zero bytes (keys are padded with zeros).
      const k = await subtle.importKey("raw", key.length ? key : new Uint8Array(32), { name: "HMAC", hash: "SHA-256" }, false, ["sign"]);
      return new Uint8Array(await subtle.sign("HMAC", k, data));
    }
    const extract = (salt, ikm) => hmac(salt, ikm);
    async function expand(prk, info, len) {
      const out = new Uint8Array(len);
      let t = new Uint8Array(0);
      for (let i = 1, at = 0; at < len; i++) {
        t = await hmac(prk, concat(t, info, [i]));
        out.set(t.subarray(0, Math.min(t.length, len - at)), at);
        at += t.length;
      }
      return out;
    }
    const HPKE_V1 = utf8("HPKE-v1");
    const labeledExtract = (suite, salt, label, ikm) => extract(salt, concat(HPKE_V1, suite, utf8(label), ikm));
    const labeledExpand = (suite, prk, label, info, len) => expand(prk, concat(u16(len), HPKE_V1, suite, utf8(label), info), len);

    const KEM_SUITE = concat(utf8("KEM"), u16(KEM_X25519));
    const HPKE_SUITE = concat(utf8("HPKE"), u16(KEM_X25519), u16(1), u16(1));
    const PKCS8_X25519 = unhex("302e020100300506032b656e04220420");

    async function ephemeralPair() {
      let priv;
      if (ephemeral) {
        priv = await subtle.importKey("pkcs8", concat(PKCS8_X25519, ephemeral), { name: "X25519" }, true, ["deriveBits"]);
      } else {
        priv = (await subtle.generateKey({ name: "X25519" }, true, ["deriveBits"])).privateKey;
      }
      const jwk = await subtle.exportKey("jwk", priv);
      const pub = unb64(jwk.x.replace(/-/g, "+").replace(/_/g, "/") + "===".slice((jwk.x.length + 3) % 4));
      return { priv, pub };
    }

    // An HPKE sender context in base mode to the X25519 public key pkR.
    async function setupSender(pkR, info) {
      const { priv, pub } = await ephemeralPair();
      const peer = await subtle.importKey("raw", pkR, { name: "X25519" }, false, []);
      const dh = new Uint8Array(await subtle.deriveBits({ name: "X25519", public: peer }, priv, 256));
      const eae = await labeledExtract(KEM_SUITE, new Uint8Array(0), "eae_prk", dh);
      const shared = await labeledExpand(KEM_SUITE, eae, "shared_secret", concat(pub, pkR), 32);
      const pskHash = await labeledExtract(HPKE_SUITE, new Uint8Array(0), "psk_id_hash", new Uint8Array(0));
      const infoHash = await labeledExtract(HPKE_SUITE, new Uint8Array(0), "info_hash", info);
      const context = concat([0], pskHash, infoHash);
      const secret = await labeledExtract(HPKE_SUITE, shared, "secret", new Uint8Array(0));
      const key = await labeledExpand(HPKE_SUITE, secret, "key", context, 16);
      const baseNonce = await labeledExpand(HPKE_SUITE, secret, "base_nonce", context, 12);
      const exporter = await labeledExpand(HPKE_SUITE, secret, "exp", context, 32);
      const aes = await subtle.importKey("raw", key, "AES-GCM", false, ["encrypt"]);
      let seq = 0;
      return {
        enc: pub,
        async seal(aad, pt) {
          const iv = frameNonce(baseNonce, seq++);
          return new Uint8Array(await subtle.encrypt({ name: "AES-GCM", iv, additionalData: aad }, aes, pt));
        },
        export: (ctx, len) => labeledExpand(HPKE_SUITE, exporter, "sec", ctx, len),
      };
    }

    function frameNonce(base, seq) {
      const n = new Uint8Array(base);
      let s = BigInt(seq);
      for (let i = 11; i >= 4; i--) {
        n[i] ^= Number(s & 0xffn);
        s >>= 8n;
      }
      return n;
    }

    // --- answers: frames of flag, length and AES-128-GCM ciphertext ----------------------
    function opener(rawKey, baseNonce, badFrame) {
      let key = null;
      let seq = 0;
      let final = false;
      let buf = new Uint8Array(0);
      return {
        async push(bytes) {
          if (bytes && bytes.length) buf = concat(buf, bytes);
          const out = [];
          while (buf.length >= 5) {
            if (final) throw new Error("data after the final frame");
            const flag = buf[0];
            const n = ((buf[1] << 24) >>> 0) + (buf[2] << 16) + (buf[3] << 8) + buf[4];
            if (flag > 1 || n > MAX_FRAME) throw new Error(badFrame);
            if (buf.length < 5 + n) break;
            if (!key) key = await subtle.importKey("raw", rawKey, "AES-GCM", false, ["decrypt"]);
            let pt;
            try {
              pt = await subtle.decrypt({ name: "AES-GCM", iv: frameNonce(baseNonce, seq), additionalData: new Uint8Array([flag]) }, key, buf.subarray(5, 5 + n));
            } catch (_) {
              throw new Error("a part of the answer failed authentication");
            }
            buf = buf.slice(5 + n);
            seq++;
            if (flag === 1) final = true;
            out.push({ data: new Uint8Array(pt), final: flag === 1 });
          }
          return out;
        },
        end() {
          if (!final || buf.length) throw new Error("the answer was cut short");
        },
        get done() {
          return final;
        },
      };
    }

    // --- requests ------------------------------------------------------------------------
    function pad(text) {
      const n = utf8(text).length;
      let bucket = 1024;
      while (bucket < n) bucket *= 2;
      return text + " ".repeat(bucket - n);
    }

    function nodeKey(pub) {
      if (!pub || pub.kem !== KEM_X25519) throw new Error("this browser supports X25519 keys only");
      let raw;
      try {
        raw = unb64(String(pub.key));
      } catch (_) {
        throw new Error("bad node key");
      }
      if (raw.length !== 32) throw new Error("bad node key");
      return raw;
    }

    async function sealRequest(pub, ref, model, path, text) {
      const padded = pad(text);
      const pkR = nodeKey(pub);
      const ctx = await setupSender(pkR, concat(utf8(INFO_LABEL), utf8(ref)));
      const aad = concat(utf8(ref), [0], utf8(model), [0], utf8(path));
      const ct = await ctx.seal(aad, utf8(padded));
      const key = await ctx.export(utf8(RESPONSE_KEY_LABEL), 16);
      const nonce = await ctx.export(utf8(RESPONSE_NONCE_LABEL), 12);
      return {
        envelope: { v: 1, kem: pub.kem, ref, enc: b64(ctx.enc), ct: b64(ct) },
        opener: opener(key, nonce, "bad frame"),
      };
    }

    async function keyHash(pub) {
      const raw = unb64(String(pub.key));
      const d = await subtle.digest("SHA-256", concat(utf8(KEY_HASH_LABEL), u16(pub.kem), raw));
      return hex(new Uint8Array(d));
    }

    // --- attestation tokens ---------------------------------------------------------------
    async function verifyToken(token, trusted, quorum, nowMs) {
      if (!(quorum >= 1)) throw new Error("no quorum configured: the browser does not know which verifiers to trust");
      const claims = token && token.claims;
      if (!claims || typeof claims !== "object") throw new Error("the node's token has no claims");
      const msg = canonical(claims);
      const counted = new Set();
      for (const s of Array.isArray(token.sigs) ? token.sigs : []) {
        if (!s || typeof s.verifier !== "string") continue;
        if (!Object.prototype.hasOwnProperty.call(trusted || {}, s.verifier) || counted.has(s.verifier)) continue;
        const key = await subtle.importKey("raw", unhex(trusted[s.verifier]), { name: "Ed25519" }, false, ["verify"]);
        if (await subtle.verify({ name: "Ed25519" }, key, unb64(String(s.signature)), msg)) counted.add(s.verifier);
      }
      if (counted.size < quorum) throw new Error("only " + counted.size + " of " + quorum + " trusted verifiers signed this node's token");
      const now = BigInt(Math.floor(nowMs)) * 1000000n;
      if (parseTime(claims.issued) > now + 60000000000n || !(now < parseTime(claims.expires))) {
        throw new Error("the node's token is not valid now");
      }
      const notE2E = "the node's token is not for end-to-end use";
      if (claims.class !== "secret" || !claims.e2e_key || !token.e2e_pub) throw new Error(notE2E);
      if ((await keyHash(token.e2e_pub)) !== claims.e2e_key) throw new Error(notE2E);
      return claims;
    }

    // --- Oblivious HTTP ---------------------------------------------------------------------
    function parseKeyConfig(list) {
      const bytes = typeof list === "string" ? unb64(list) : list;
      for (let at = 0; at + 2 <= bytes.length; ) {
        const n = (bytes[at] << 8) | bytes[at + 1];
        const entry = bytes.subarray(at + 2, at + 2 + n);
        at += 2 + n;
        if (entry.length < n) break;
        if (entry.length >= 37 && ((entry[1] << 8) | entry[2]) === KEM_X25519) return { keyId: entry[0], publicKey: entry.slice(3, 35) };
      }
      throw new Error("no usable Oblivious HTTP key configuration");
    }

    function varint(v) {
      if (v < 64) return new Uint8Array([v]);
      if (v < 16384) return new Uint8Array([0x40 | (v >> 8), v & 0xff]);
      return new Uint8Array([0x80 | ((v >>> 24) & 0x3f), (v >>> 16) & 0xff, (v >>> 8) & 0xff, v & 0xff]);
    }
    const field = (b) => concat(varint(b.length), b);

    // The known-length binary form of a request, without a trailer section.
    function binaryRequest(req) {
      const heads = [];
      for (const [k, v] of Object.entries(req.headers || {})) heads.push(field(utf8(k.toLowerCase())), field(utf8(String(v))));
      const body = req.body === undefined || req.body === null ? new Uint8Array(0) : typeof req.body === "string" ? utf8(req.body) : new Uint8Array(req.body);
      return concat([0], field(utf8(req.method)), field(utf8("https")), field(utf8(req.authority)), field(utf8(req.path)), field(concat(...heads)), field(body));
    }

    function readVarint(b, at) {
      if (at >= b.length) throw new Error("not a binary HTTP response");
      const top = b[at] >> 6;
      const len = 1 << top;
      if (at + len > b.length) throw new Error("not a binary HTTP response");
      let v = b[at] & 0x3f;
      for (let i = 1; i < len; i++) v = v * 256 + b[at + i];
      return [v, at + len];
    }

    function responseHead(b) {
      if (b[0] !== 1) throw new Error("not a binary HTTP response");
      let [status, at] = readVarint(b, 1);
      // Informational answers come first, each with its own header section; the first
      // status code is the answer's.
      const headers = new Headers();
      let [n, p] = readVarint(b, at);
      const end = p + n;
      if (end > b.length) throw new Error("not a binary HTTP response");
      const dec = new TextDecoder();
      while (p < end) {
        const [kn, p1] = readVarint(b, p);
        const name = dec.decode(b.subarray(p1, p1 + kn));
        const [vn, p2] = readVarint(b, p1 + kn);
        headers.append(name, dec.decode(b.subarray(p2, p2 + vn)));
        p = p2 + vn;
      }
      return { status, headers };
    }

    async function ohttpFetch(relay, gatewayKey, req, signal) {
      const hdr = concat([gatewayKey.keyId], u16(KEM_X25519), u16(1), u16(1));
      const ctx = await setupSender(gatewayKey.publicKey, concat(utf8("message/bhttp request"), [0], hdr));
      const ct = await ctx.seal(new Uint8Array(0), binaryRequest(req));
      const res = await doFetch(relay, {
        method: "POST",
        headers: { "Content-Type": "message/ohttp-req" },
        body: concat(hdr, ctx.enc, ct),
        signal,
      });
      if (!res.ok || (res.headers.get("Content-Type") || "") !== RELAY_MEDIA) {
        if (res.body) res.body.cancel().catch(() => {});
        throw new Error("the relay answered " + res.status);
      }
      const secret = await ctx.export(utf8("message/bhttp response"), 16);
      const reader = res.body.getReader();
      let pre = new Uint8Array(0);
      while (pre.length < 16) {
        const { done, value } = await reader.read();
        if (done) throw new Error("the answer was cut short");
        pre = concat(pre, value);
      }
      const prk = await extract(concat(ctx.enc, pre.subarray(0, 16)), secret);
      const open = opener(await expand(prk, utf8("key"), 16), await expand(prk, utf8("nonce"), 12), "bad chunk from the gateway");
      const queue = await open.push(pre.subarray(16));
      const next = async () => {
        while (!queue.length) {
          if (open.done) return null;
          const { done, value } = await reader.read();
          if (done) {
            open.end();
            return null;
          }
          queue.push(...(await open.push(value)));
        }
        return queue.shift();
      };
      const first = await next();
      if (!first) throw new Error("the answer was cut short");
      const head = responseHead(first.data);
      const bodyless = head.status === 204 || head.status === 304 || first.final;
      const body = bodyless
        ? null
        : new ReadableStream({
            async pull(ctrl) {
              try {
                for (;;) {
                  const f = await next();
                  if (!f) return ctrl.close();
                  if (f.data.length) return ctrl.enqueue(f.data);
                }
              } catch (e) {
                ctrl.error(e);
              }
            },
            cancel() {
              return reader.cancel();
            },
          });
      if (bodyless) reader.cancel().catch(() => {});
      return new Response(body, { status: head.status, headers: head.headers });
    }

    return {
      make,
      pad,
      sealRequest,
      verifyToken,
      canonical,
      keyHash,
      parseKeyConfig,
      ohttpFetch,
      parseTime,
      labels: { info: INFO_LABEL, responseKey: RESPONSE_KEY_LABEL, responseNonce: RESPONSE_NONCE_LABEL, keyHash: KEY_HASH_LABEL },
      // exposed for the known-answer test of the HPKE setup
      setupSender,
    };
  }

  globalThis.VelE2E = make();
})();
