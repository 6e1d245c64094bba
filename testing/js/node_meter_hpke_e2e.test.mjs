// An independent HPKE client (@hpke/core with @hpke/dhkem-x25519) seals a request to
// the node's end-to-end key, posts it to /v1/e2e and opens the framed reply; the
// node's receipt counts the usage inside the sealed answer.
import { test } from "node:test";
import assert from "node:assert/strict";

import { Aes128Gcm, CipherSuite, HkdfSha256 } from "@hpke/core";
import { DhkemX25519HkdfSha256 } from "@hpke/dhkem-x25519";

import { b64, info, openFrames, requestAad, responseKey, unb64, utf8 } from "./e2e_frames.mjs";
import { ledgerRecord, startNode } from "./node_meter_harness.mjs";

const MODEL = "tiny";
const API = "/v1/chat/completions";

async function seal(node, body) {
  const suite = new CipherSuite({ kem: new DhkemX25519HkdfSha256(), kdf: new HkdfSha256(), aead: new Aes128Gcm() });
  const sender = await suite.createSenderContext({
    recipientPublicKey: await suite.kem.deserializePublicKey(unb64(node.e2e.key)),
    info: info(node.e2e.ref),
  });
  const ct = await sender.seal(utf8(body), requestAad(node.e2e.ref, MODEL, API));
  const envelope = { v: 1, kem: node.e2e.kem, ref: node.e2e.ref, enc: b64(sender.enc), ct: b64(ct) };
  return { sender, envelope: JSON.stringify(envelope) };
}

function post(node, envelope, requestId) {
  return fetch(`${node.api}/v1/e2e`, {
    method: "POST",
    body: envelope,
    headers: {
      "Content-Type": "application/json",
      "X-Velmor-Model": MODEL,
      "X-Velmor-Path": API,
      "X-Velmor-Max-Tokens": "64",
      "X-Request-ID": requestId,
      "X-Request-Time": new Date().toISOString(),
      "X-Data-Class": "secret",
    },
  });
}

test("@hpke/core seals a request to /v1/e2e and opens the framed reply", async (t) => {
  const content = "sealed answer from the engine";
  const node = await startNode(t, content);
  const { sender, envelope } = await seal(
    node,
    JSON.stringify({ model: MODEL, messages: [{ role: "user", content: "three word prompt" }] }),
  );
  const res = await post(node, envelope, "js-e2e-1");
  assert.equal(res.status, 200);
  assert.equal(res.headers.get("content-type"), "application/velmor-e2e");
  const body = new Uint8Array(await res.arrayBuffer());
  const opened = await openFrames(await responseKey(sender), body);
  const reply = JSON.parse(opened.text);
  assert.equal(reply.choices[0].message.content, content);
  assert.equal(reply.usage.prompt_tokens, 3);

  const rec = await ledgerRecord(node, "js-e2e-1");
  assert.equal(rec.input_tokens, reply.usage.prompt_tokens);
  assert.equal(rec.output_tokens, reply.usage.completion_tokens);

  // The same envelope again is a replay.
  const again = await post(node, envelope, "js-e2e-2");
  assert.equal(again.status, 409);
  assert.equal(await again.text(), "replayed request\n");
});
