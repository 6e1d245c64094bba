// The trial's proof of work, run as a background worker: given a challenge and a number
// of leading zero bits, finds the first nonce whose SHA-256 of "challenge:nonce" has at
// least that many, posting progress every 20000 tries. SHA-256 (FIPS 180-4) is computed
// here synchronously: the browser's own digest is asynchronous and far too slow for
// hundreds of thousands of calls. Loaded outside a worker (tests) it only defines VelPow.
"use strict";

(() => {
  const K = new Uint32Array([
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
  ]);
  const W = new Int32Array(64);
  const H = new Int32Array(8);

  // One 64-byte block at offset p of bytes into the state H.
  function block(bytes, p) {
    for (let i = 0; i < 16; i++, p += 4) W[i] = (bytes[p] << 24) | (bytes[p + 1] << 16) | (bytes[p + 2] << 8) | bytes[p + 3];
    for (let i = 16; i < 64; i++) {
      const x = W[i - 15];
      const y = W[i - 2];
      const s0 = ((x >>> 7) | (x << 25)) ^ ((x >>> 18) | (x << 14)) ^ (x >>> 3);
      const s1 = ((y >>> 17) | (y << 15)) ^ ((y >>> 19) | (y << 13)) ^ (y >>> 10);
      W[i] = (W[i - 16] + s0 + W[i - 7] + s1) | 0;
    }
    let a = H[0], b = H[1], c = H[2], d = H[3], e = H[4], f = H[5], g = H[6], h = H[7];
    for (let i = 0; i < 64; i++) {
      const S1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
      const t1 = (h + S1 + ((e & f) ^ (~e & g)) + K[i] + W[i]) | 0;
      const S0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
      const t2 = (S0 + ((a & b) ^ (a & c) ^ (b & c))) | 0;
      h = g;
      g = f;
      f = e;
      e = (d + t1) | 0;
      d = c;
      c = b;
      b = a;
      a = (t1 + t2) | 0;
    }
    H[0] = (H[0] + a) | 0;
    H[1] = (H[1] + b) | 0;
    H[2] = (H[2] + c) | 0;
    H[3] = (H[3] + d) | 0;
    H[4] = (H[4] + e) | 0;
    H[5] = (H[5] + f) | 0;
    H[6] = (H[6] + g) | 0;
    H[7] = (H[7] + h) | 0;
  }

  let pad = new Uint8Array(128);
  // SHA-256 of bytes; the digest as eight 32-bit words (valid until the next call).
  function words(bytes) {
    H[0] = 0x6a09e667; H[1] = 0xbb67ae85; H[2] = 0x3c6ef372; H[3] = 0xa54ff53a;
    H[4] = 0x510e527f; H[5] = 0x9b05688c; H[6] = 0x1f83d9ab; H[7] = 0x5be0cd19;
    const n = bytes.length;
    let p = 0;
    for (; p + 64 <= n; p += 64) block(bytes, p);
    const rest = n - p;
    const total = rest + 9 <= 64 ? 64 : 128;
    if (pad.length < total) pad = new Uint8Array(total);
    pad.fill(0, 0, total);
    for (let i = 0; i < rest; i++) pad[i] = bytes[p + i];
    pad[rest] = 0x80;
    const bits = n * 8;
    const hi = Math.floor(bits / 4294967296);
    pad[total - 8] = hi >>> 24;
    pad[total - 7] = hi >>> 16;
    pad[total - 6] = hi >>> 8;
    pad[total - 5] = hi;
    pad[total - 4] = bits >>> 24;
    pad[total - 3] = bits >>> 16;
    pad[total - 2] = bits >>> 8;
    pad[total - 1] = bits;
    block(pad, 0);
    if (total === 128) block(pad, 64);
    return H;
  }

  function sha256(bytes) {
    const h = words(bytes);
    const out = new Uint8Array(32);
    for (let i = 0; i < 8; i++) {
      out[i * 4] = h[i] >>> 24;
      out[i * 4 + 1] = h[i] >>> 16;
      out[i * 4 + 2] = h[i] >>> 8;
      out[i * 4 + 3] = h[i];
    }
    return out;
  }

  function leadingZeros(h) {
    let n = 0;
    for (let i = 0; i < 8; i++) {
      if (h[i] === 0) {
        n += 32;
        continue;
      }
      return n + Math.clz32(h[i]);
    }
    return n;
  }

  // Tries nonces from 0 on; progress(nonce) after each failed try at a multiple of 20000.
  function solve(challenge, bits, progress) {
    const prefix = new TextEncoder().encode(challenge + ":");
    const buf = new Uint8Array(prefix.length + 20);
    buf.set(prefix);
    for (let nonce = 0; ; nonce++) {
      const digits = String(nonce);
      let len = prefix.length;
      for (let i = 0; i < digits.length; i++) buf[len++] = digits.charCodeAt(i);
      if (leadingZeros(words(buf.subarray(0, len))) >= bits) return digits;
      if (nonce % 20000 === 0 && progress) progress(nonce);
    }
  }

  globalThis.VelPow = { sha256, words, leadingZeros, solve };

  if (typeof WorkerGlobalScope !== "undefined" && self instanceof WorkerGlobalScope) {
    self.onmessage = (e) => {
      const { challenge, bits } = e.data || {};
      const nonce = solve(String(challenge), Number(bits) || 0, (tried) => self.postMessage({ tried }));
      self.postMessage({ nonce });
    };
  }
})();
