// The trial proof of work's SHA-256 (client/ui/chat/pow.js) against node:crypto on the
// same inputs ("challenge:nonce" texts as the worker hashes them). Each side runs
// alternately, three rounds, keeping its best; prints the hash rates and their ratio.
//   node bench/pow_bench.mjs
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

const here = path.dirname(fileURLToPath(import.meta.url));
vm.runInThisContext(readFileSync(path.join(here, "../client/ui/chat/pow.js"), "utf8"), { filename: "pow.js" });
const P = globalThis.VelPow;

const N = 300000;
const enc = new TextEncoder();
const inputs = Array.from({ length: 1000 }, (_, i) => enc.encode(`d41d8cd98f00b204e9800998ecf8427e:${1000000 + i * 7919}`));

function rate(f) {
  const t0 = process.hrtime.bigint();
  let sink = 0;
  for (let i = 0; i < N; i++) sink ^= f(inputs[i % inputs.length]);
  const s = Number(process.hrtime.bigint() - t0) / 1e9;
  if (sink === 0.5) console.log("");
  return N / s;
}
const pow = (b) => P.words(b)[0];
const node = (b) => createHash("sha256").update(b).digest()[0];

let bestPow = 0;
let bestNode = 0;
for (let round = 0; round < 3; round++) {
  bestPow = Math.max(bestPow, rate(pow));
  bestNode = Math.max(bestNode, rate(node));
}
console.log(`pow_sha256 ${Math.round(bestPow)} hashes/s`);
console.log(`node_sha256 ${Math.round(bestNode)} hashes/s`);
console.log(`ratio pow_sha256_vs_node ${(bestPow / bestNode).toFixed(2)}`);
