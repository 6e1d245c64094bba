// The openai client (major 4) streams a chat completion through the metering proxy to
// the fake engine; the receipt the node signs counts what the stream's usage says.
import { test } from "node:test";
import assert from "node:assert/strict";

import OpenAI from "openai";

import { ledgerRecord, startNode } from "./node_meter_harness.mjs";

test("openai streams a chat completion through the metering proxy, and the receipt counts its usage", async (t) => {
  const content = "streamed through the metering proxy";
  const node = await startNode(t, content);
  const client = new OpenAI({
    apiKey: "not-checked-by-the-node",
    baseURL: `${node.api}/v1`,
    maxRetries: 0,
    defaultHeaders: {
      "X-Request-ID": "js-stream-1",
      "X-Request-Time": new Date().toISOString(),
      "X-Gateway-ID": "gw-js",
      "X-Tenant": "tenant-js",
      "X-Data-Class": "public",
    },
  });
  const stream = await client.chat.completions.create({
    model: "tiny",
    messages: [{ role: "user", content: "count the words of this prompt" }],
    stream: true,
    stream_options: { include_usage: true },
  });
  let text = "";
  let usage;
  for await (const chunk of stream) {
    text += chunk.choices[0]?.delta?.content ?? "";
    if (chunk.usage) usage = chunk.usage;
  }
  assert.equal(text, content);
  assert.ok(usage, "the stream carried usage");
  assert.equal(usage.prompt_tokens, 6);

  const rec = await ledgerRecord(node, "js-stream-1");
  assert.equal(rec.node_id, node.node_id);
  assert.equal(rec.input_tokens, usage.prompt_tokens);
  assert.equal(rec.output_tokens, usage.completion_tokens);
});
