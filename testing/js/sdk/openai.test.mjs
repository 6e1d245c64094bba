// The openai npm client (major 4) against a real velmor: its OpenAI-style routes on the
// page port with the local API token, a local model on the fake llama-server and the
// fake platform behind it.
import assert from "node:assert/strict";
import { mkdirSync, rmSync, symlinkSync, unlinkSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import OpenAI from "openai";

import { startClient, startPlatform, testsDir } from "../browser_harness.mjs";
import { cutStreamOnce, delta } from "./sse.mjs";

const TOKEN = "local-token-for-tests-0123456789abcdef";
const KEY = "k-alice";
// Another digest than the local file's: the plain name "tiny" is the platform's.
const OTHER = "ab".repeat(32);

let platform;
let client;
let sdk;

function prepare(data) {
  writeFileSync(path.join(data, "config.json"), JSON.stringify({ local_api: true }), { mode: 0o600 });
  writeFileSync(path.join(data, "local-api.token"), TOKEN + "\n", { mode: 0o600 });
  writeFileSync(path.join(data, "api.key"), KEY + "\n", { mode: 0o600 });
  mkdirSync(path.join(data, "models"));
  writeFileSync(path.join(data, "models", "tiny.gguf"), "GGUF fake weights");
  const engine = path.join(data, "llama", "cpu", "llama-server");
  mkdirSync(path.dirname(engine), { recursive: true });
  symlinkSync(path.join(testsDir, "fake_llama_server"), engine);
  writeFileSync(engine + ".fake.json", JSON.stringify({ content: "from the engine", repeat: 2, tps: [12.5] }));
}

before(async () => {
  platform = await startPlatform();
  await platform.setup({
    accounts: [{ name: "alice", key: KEY, recovery_code: "rc-1" }],
    models: [
      { id: "gpt-x", object: "model", owned_by: "platform" },
      { id: "tiny", object: "model", owned_by: "platform", sha256: OTHER },
    ],
    chat: { content: "hello from the platform", pieces: ["hello ", "from ", "the platform"] },
  });
  client = await startClient(platform, { prepare });
  sdk = new OpenAI({ baseURL: client.url + "v1", apiKey: TOKEN, maxRetries: 0 });
});

after(async () => {
  await client?.stop();
  await platform?.stop();
  if (client) rmSync(client.root, { recursive: true, force: true });
});

async function streamed(model) {
  const stream = await sdk.chat.completions.create({
    model,
    stream: true,
    messages: [{ role: "user", content: "hi" }],
  });
  let text = "";
  for await (const chunk of stream) text += chunk.choices[0]?.delta?.content ?? "";
  return text;
}

async function whole(model) {
  const reply = await sdk.chat.completions.create({ model, messages: [{ role: "user", content: "hi" }] });
  return reply.choices[0].message.content;
}

test("models.list shows the local entry beside the platform's and the speed after a chat", async () => {
  let ids = [];
  for await (const m of sdk.models.list()) ids.push(m.id);
  assert.deepEqual(ids, ["local/tiny", "gpt-x", "tiny"]);

  assert.equal(await whole("local/tiny"), "from the enginefrom the engine");
  const page = await sdk.models.list();
  const local = page.data.find((m) => m.id === "local/tiny");
  assert.equal(local.owned_by, "local");
  assert.equal(local.local, true);
  assert.equal(local.source, "velmor");
  assert.equal(local.tps, 12.5);
  assert.equal(local.slow, false);
});

test("chat completions, streamed and whole, local and platform", async () => {
  assert.equal(await streamed("local/tiny"), "from the enginefrom the engine");
  assert.equal(await whole("local/tiny"), "from the enginefrom the engine");
  assert.equal(await streamed("gpt-x"), "hello from the platform");
  assert.equal(await whole("gpt-x"), "hello from the platform");
  // The plain name is the platform's model, whose digest differs from the local file's.
  assert.equal(await whole("tiny"), "hello from the platform");
  const seen = await platform.log("/v1/chat/completions");
  assert.ok(seen.length >= 3);
  assert.ok(seen.every((r) => r.authorization === "Bearer " + KEY));
  assert.ok(!seen.some((r) => JSON.parse(r.body).model === "local/tiny"));
});

test("a stream that breaks off upstream fails in the client, never ends as finished", async () => {
  await cutStreamOnce(platform, [delta({ role: "assistant", content: "Half an ans" })]);
  let text = "";
  await assert.rejects(async () => {
    const stream = await sdk.chat.completions.create({
      model: "gpt-x",
      stream: true,
      messages: [{ role: "user", content: "Tell me everything." }],
    });
    for await (const chunk of stream) text += chunk.choices[0]?.delta?.content ?? "";
  });
  assert.equal(text, "Half an ans");
});

test("a platform refusal with 429 keeps its Retry-After", async () => {
  await platform.setup({
    faults: {
      "POST /v1/chat/completions": {
        status: 429,
        body: JSON.stringify({ error: { message: "slow down" } }),
        headers: { "Retry-After": "7" },
        times: 1,
      },
    },
  });
  await assert.rejects(whole("gpt-x"), (err) => {
    assert.ok(err instanceof OpenAI.RateLimitError, String(err));
    assert.equal(err.status, 429);
    assert.equal(err.headers["retry-after"], "7");
    assert.match(err.message, /slow down/);
    return true;
  });
});

test("401 raises the client's authentication error", async () => {
  // A key the platform refuses: its 401 passes through.
  await platform.setup({
    faults: {
      "POST /v1/chat/completions": {
        status: 401,
        body: JSON.stringify({ error: { message: "invalid api key" } }),
        times: 1,
      },
    },
  });
  await assert.rejects(whole("gpt-x"), (err) => err instanceof OpenAI.AuthenticationError && /invalid api key/.test(err.message));
  // Signed out: a platform model is refused by velmor itself; the local one still answers.
  unlinkSync(path.join(client.data, "api.key"));
  await assert.rejects(whole("gpt-x"), (err) => err instanceof OpenAI.AuthenticationError && /sign in first/.test(err.message));
  assert.equal(await streamed("local/tiny"), "from the enginefrom the engine");
  // A wrong local token is refused by the guard.
  const stranger = new OpenAI({ baseURL: client.url + "v1", apiKey: "wrong", maxRetries: 0 });
  await assert.rejects(stranger.models.list(), (err) => err instanceof OpenAI.AuthenticationError);
});
