// The @anthropic-ai/sdk client against a real velmor's Anthropic-style route on the page
// port, with the local API token as its x-api-key and the fake platform behind it.
import assert from "node:assert/strict";
import { rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import Anthropic from "@anthropic-ai/sdk";

import { startClient, startPlatform } from "../browser_harness.mjs";
import { answerOnce, cutStreamOnce, delta, streamOnce, toolPiece, usage } from "./sse.mjs";

const TOKEN = "local-token-for-tests-0123456789abcdef";
const KEY = "k-alice";
const tools = [
  {
    name: "get_weather",
    description: "The weather of a city",
    input_schema: { type: "object", properties: { city: { type: "string" } }, required: ["city"] },
  },
];

let platform;
let client;
let sdk;

before(async () => {
  platform = await startPlatform();
  await platform.setup({
    accounts: [{ name: "alice", key: KEY, recovery_code: "rc-1" }],
    models: [{ id: "claude-x", object: "model", owned_by: "platform" }],
  });
  client = await startClient(platform, {
    prepare: (data) => {
      writeFileSync(path.join(data, "config.json"), JSON.stringify({ local_api: true }), { mode: 0o600 });
      writeFileSync(path.join(data, "local-api.token"), TOKEN + "\n", { mode: 0o600 });
      writeFileSync(path.join(data, "api.key"), KEY + "\n", { mode: 0o600 });
    },
  });
  sdk = new Anthropic({ baseURL: client.url.replace(/\/$/, ""), apiKey: TOKEN, maxRetries: 0 });
});

after(async () => {
  await client?.stop();
  await platform?.stop();
  if (client) rmSync(client.root, { recursive: true, force: true });
});

async function lastUpstream() {
  const seen = await platform.log("/v1/chat/completions");
  const last = seen[seen.length - 1];
  assert.equal(last.authorization, "Bearer " + KEY);
  return JSON.parse(last.body);
}

test("messages.create with a tool call", async () => {
  await answerOnce(
    platform,
    {
      role: "assistant",
      content: "Let me look.",
      tool_calls: [{ id: "call_1", type: "function", function: { name: "get_weather", arguments: '{"city":"Oslo"}' } }],
    },
    "tool_calls",
  );
  const msg = await sdk.messages.create({
    model: "claude-x",
    max_tokens: 100,
    system: "Be brief.",
    tools,
    tool_choice: { type: "any" },
    messages: [{ role: "user", content: "Weather in Oslo?" }],
  });
  assert.equal(msg.type, "message");
  assert.equal(msg.model, "claude-x");
  assert.equal(msg.stop_reason, "tool_use");
  assert.deepEqual(msg.usage, { input_tokens: 3, output_tokens: 2 });
  assert.deepEqual(msg.content, [
    { type: "text", text: "Let me look." },
    { type: "tool_use", id: "call_1", name: "get_weather", input: { city: "Oslo" } },
  ]);
  const up = await lastUpstream();
  assert.equal(up.stream, false);
  assert.equal(up.tool_choice, "required");
  assert.deepEqual(up.messages[0], { role: "system", content: "Be brief." });
  assert.equal(up.tools[0].function.name, "get_weather");

  // The tool's result goes back as a tool message.
  await answerOnce(platform, { role: "assistant", content: "It is 21C." }, "stop");
  const next = await sdk.messages.create({
    model: "claude-x",
    max_tokens: 100,
    tools,
    messages: [
      { role: "user", content: "Weather in Oslo?" },
      { role: "assistant", content: msg.content },
      { role: "user", content: [{ type: "tool_result", tool_use_id: "call_1", content: "21C" }] },
    ],
  });
  assert.equal(next.content[0].text, "It is 21C.");
  assert.equal(next.stop_reason, "end_turn");
  const back = await lastUpstream();
  assert.deepEqual(back.messages.slice(1), [
    {
      role: "assistant",
      content: "Let me look.",
      tool_calls: [{ id: "call_1", type: "function", function: { name: "get_weather", arguments: '{"city":"Oslo"}' } }],
    },
    { role: "tool", tool_call_id: "call_1", content: "21C" },
  ]);
});

test("messages.stream with text and a tool call", async () => {
  await streamOnce(platform, [
    delta({ role: "assistant", content: "Checking " }),
    delta({ content: "now." }),
    toolPiece(0, "call_7", "get_weather", '{"ci'),
    toolPiece(0, "", "", 'ty":"Bergen"}'),
    delta({}, "tool_calls"),
    usage(12, 5),
  ]);
  const stream = sdk.messages.stream({
    model: "claude-x",
    max_tokens: 100,
    tools,
    messages: [{ role: "user", content: "Weather in Bergen?" }],
  });
  let text = "";
  stream.on("text", (t) => (text += t));
  const msg = await stream.finalMessage();
  assert.equal(text, "Checking now.");
  assert.equal(msg.stop_reason, "tool_use");
  assert.deepEqual(msg.usage.output_tokens, 5);
  assert.equal(msg.content.length, 2);
  assert.equal(msg.content[0].type, "text");
  assert.equal(msg.content[0].text, "Checking now.");
  assert.deepEqual(msg.content[1], { type: "tool_use", id: "call_7", name: "get_weather", input: { city: "Bergen" } });
  const up = await lastUpstream();
  assert.equal(up.stream, true);
  assert.deepEqual(up.stream_options, { include_usage: true });
});

test("a stream that breaks off upstream raises an error, never a finished message", async () => {
  await cutStreamOnce(platform, [delta({ role: "assistant", content: "Half an ans" })]);
  const stream = sdk.messages.stream({
    model: "claude-x",
    max_tokens: 100,
    messages: [{ role: "user", content: "Tell me everything." }],
  });
  let text = "";
  stream.on("text", (t) => (text += t));
  await assert.rejects(stream.finalMessage(), (err) => err instanceof Anthropic.APIError && /broke off/.test(err.message));
  assert.equal(text, "Half an ans");
});

test("refusals raise the SDK's errors", async () => {
  await assert.rejects(
    sdk.messages.create({ model: "claude-x", max_tokens: null, messages: [] }),
    (err) => err instanceof Anthropic.BadRequestError && /model and max_tokens are required/.test(err.message),
  );
  await platform.setup({
    faults: {
      "POST /v1/chat/completions": { status: 429, body: JSON.stringify({ error: { message: "slow down" } }), times: 1 },
    },
  });
  await assert.rejects(
    sdk.messages.create({ model: "claude-x", max_tokens: 5, messages: [{ role: "user", content: "hi" }] }),
    (err) => err instanceof Anthropic.RateLimitError && /slow down/.test(err.message),
  );
  const stranger = new Anthropic({ baseURL: client.url.replace(/\/$/, ""), apiKey: "wrong", maxRetries: 0 });
  await assert.rejects(
    stranger.messages.create({ model: "claude-x", max_tokens: 5, messages: [{ role: "user", content: "hi" }] }),
    (err) => err instanceof Anthropic.APIError && (err.status === 401 || err.status === 403),
  );
});
