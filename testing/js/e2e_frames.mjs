// End-to-end framing helpers shared by the Node.js tests: the fixed labels (from the
// same file the C++ tests check against e2e/labels.h), byte helpers, the request's info
// and AAD, and the response frames as the chat page reads them.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { webcrypto } from "node:crypto";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = process.env.DV_SOURCE_DIR ?? path.resolve(here, "../..");
export const testsDir = process.env.DV_TESTS_DIR ?? path.join(sourceDir, "build", "tests");

const labelsJson = JSON.parse(readFileSync(path.join(sourceDir, "e2e", "labels.json"), "utf8"));
export const labels = Object.fromEntries(
  ["info", "response_key", "response_nonce", "key_hash"].map((k) => [k, Buffer.from(labelsJson[k], "hex")]),
);

export const b64 = (bytes) => Buffer.from(bytes).toString("base64");
export const unb64 = (text) => new Uint8Array(Buffer.from(text, "base64"));
export const utf8 = (text) => new TextEncoder().encode(text);
export const concat = (...parts) => new Uint8Array(Buffer.concat(parts.map((p) => Buffer.from(p))));

export const info = (ref) => concat(labels.info, utf8(ref));
export const requestAad = (ref, model, api) => concat(utf8(ref), [0], utf8(model), [0], utf8(api));

export function frameNonce(base, k) {
  const n = new Uint8Array(base);
  const view = new DataView(n.buffer);
  view.setBigUint64(4, view.getBigUint64(4) ^ BigInt(k));
  return n;
}

export async function responseKey(ctx) {
  const key = new Uint8Array(await ctx.export(labels.response_key, 16));
  const nonce = new Uint8Array(await ctx.export(labels.response_nonce, 12));
  return { key: await webcrypto.subtle.importKey("raw", key, "AES-GCM", false, ["encrypt", "decrypt"]), nonce };
}

// Reads a response body the way the chat page does.
export async function openFrames(keys, body) {
  const out = [];
  let pos = 0;
  let k = 0;
  let final = false;
  while (pos < body.length) {
    assert.ok(!final, "data after the final frame");
    assert.ok(body.length - pos >= 5, "truncated head");
    const flag = body[pos];
    const len = new DataView(body.buffer, body.byteOffset + pos + 1, 4).getUint32(0);
    assert.ok(flag <= 1 && len <= 4194304 + 16 && len >= 16);
    const ct = body.subarray(pos + 5, pos + 5 + len);
    assert.equal(ct.length, len, "truncated frame");
    const pt = await webcrypto.subtle.decrypt(
      { name: "AES-GCM", iv: frameNonce(keys.nonce, k), additionalData: new Uint8Array([flag]) },
      keys.key,
      ct,
    );
    out.push(Buffer.from(pt));
    final = flag === 1;
    pos += 5 + len;
    k++;
  }
  assert.ok(final, "response cut short");
  return { text: Buffer.concat(out).toString("utf8"), frames: k };
}
