// The trial's proof of work (client/ui/chat/pow.js): its own SHA-256 against node:crypto
// across the padding boundaries, leading-zero counting, and the worker's messages.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { Worker } from "node:worker_threads";

import { chatDir, load } from "./load.mjs";

const P = load("pow.js", "VelPow");
const node = (b) => createHash("sha256").update(b).digest("hex");
const hex = (b) => Buffer.from(b).toString("hex");

test("SHA-256 equals node:crypto", () => {
  const inputs = [0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 1000].map((n) => Buffer.alloc(n, n & 0xff));
  inputs.push(Buffer.from("汐桥聊天：证明你是真人 🦊"), Buffer.from("abc"));
  for (const b of inputs) assert.equal(hex(P.sha256(new Uint8Array(b))), node(b), `${b.length} bytes`);
});

test("leading zero bits of the digest words", () => {
  const cases = [
    [[0x80000000, 0, 0, 0, 0, 0, 0, 0], 0],
    [[0x00010000, 0, 0, 0, 0, 0, 0, 0], 15],
    [[0, 1, 0, 0, 0, 0, 0, 0], 63],
    [[0, 0, 0, 0, 0, 0, 0, 0], 256],
  ];
  for (const [w, n] of cases) assert.equal(P.leadingZeros(new Int32Array(w)), n, w.join(","));
});

// The first nonce whose digest has the bits, found the slow way.
function expected(challenge, bits) {
  for (let n = 0; ; n++) {
    const d = createHash("sha256").update(`${challenge}:${n}`).digest();
    let z = 0;
    for (const byte of d) {
      if (byte === 0) z += 8;
      else {
        z += Math.clz32(byte) - 24;
        break;
      }
    }
    if (z >= bits) return String(n);
  }
}

test("solve finds the first good nonce and reports progress at multiples of 20000", () => {
  for (const [challenge, bits] of [["c1", 0], ["体验", 4], ["c3", 12]]) {
    const tried = [];
    const got = P.solve(challenge, bits, (n) => tried.push(n));
    assert.equal(got, expected(challenge, bits), `${challenge}/${bits}`);
    assert.deepEqual(tried, Array.from({ length: Math.ceil(Number(got) / 20000) }, (_, i) => i * 20000).filter((n) => n < Number(got)));
  }
});

// Runs pow.js as a worker the way the page does; the worker global scope is provided.
function runWorker(msg) {
  const src = `
    const { parentPort } = require("node:worker_threads");
    globalThis.WorkerGlobalScope = class {};
    globalThis.self = Object.setPrototypeOf({ postMessage: (m) => parentPort.postMessage(m) }, WorkerGlobalScope.prototype);
    ${readFileSync(path.join(chatDir, "pow.js"), "utf8")}
    parentPort.on("message", (data) => self.onmessage({ data }));`;
  const w = new Worker(src, { eval: true });
  const out = [];
  return new Promise((resolve, reject) => {
    w.on("message", (m) => {
      out.push(m);
      if ("nonce" in m) {
        w.terminate();
        resolve(out);
      }
    });
    w.on("error", reject);
    w.postMessage(msg);
  });
}

test("the worker answers bits 0 with nonce 0 at once, without progress", async () => {
  assert.deepEqual(await runWorker({ challenge: "x", bits: 0 }), [{ nonce: "0" }]);
  const out = await runWorker({ challenge: "y", bits: 15 });
  const nonce = out.at(-1).nonce;
  assert.equal(nonce, expected("y", 15));
  assert.ok(out.slice(0, -1).every((m) => m.tried % 20000 === 0 && m.tried < Number(nonce)));
});
