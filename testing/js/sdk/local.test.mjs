// The client libraries people point at a local model server, against a real velmor whose
// local models run on the real llama-server of DV_LLAMA_DIR (its tiny model), or on the
// fake llama-server when that is not set: tool calls in the three dialects, Ollama's final
// records read by a strict client (ollama-ai-provider), two models used at once, and
// embeddings through /v1/embeddings.
import assert from "node:assert/strict";
import { copyFileSync, existsSync, mkdirSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import Anthropic from "@anthropic-ai/sdk";
import { Ollama } from "ollama";
import { createOllama } from "ollama-ai-provider";
import OpenAI from "openai";

import { startClient, startPlatform, testsDir } from "../browser_harness.mjs";

const TOKEN = "local-token-for-tests-0123456789abcdef";
const KEY = "k-alice";
const real = process.env.DV_LLAMA_DIR;
const tool = {
  name: "get_weather",
  // No description: OpenAI and Anthropic leave it optional, llama-server insists on one.
  parameters: { type: "object", properties: { city: { type: "string" } }, required: ["city"] },
};

function prepare(data) {
  writeFileSync(path.join(data, "config.json"), JSON.stringify({ local_api: true }), { mode: 0o600 });
  writeFileSync(path.join(data, "local-api.token"), TOKEN + "\n", { mode: 0o600 });
  writeFileSync(path.join(data, "api.key"), KEY + "\n", { mode: 0o600 });
  const bin = path.join(data, "llama", "cpu");
  mkdirSync(bin, { recursive: true });
  mkdirSync(path.join(data, "models"));
  const engine = path.join(bin, "llama-server");
  if (real) {
    symlinkSync(path.join(real, "bin", "llama-server"), engine);
    for (const name of ["tiny", "tiny2"])
      copyFileSync(path.join(real, "models", "tiny-random-llama.gguf"), path.join(data, "models", name + ".gguf"));
  } else {
    symlinkSync(path.join(testsDir, "fake_llama_server"), engine);
    // Slow enough that the two models' streams overlap.
    writeFileSync(engine + ".fake.json", JSON.stringify({ content: "hello", repeat: 6, stream_delay_ms: 30 }));
    for (const name of ["tiny", "tiny2"]) writeFileSync(path.join(data, "models", name + ".gguf"), "GGUF " + name);
  }
}

let platform;
let client;
let openai;

before(async () => {
  if (real) assert.ok(existsSync(path.join(real, "bin", "llama-server")), "DV_LLAMA_DIR holds bin/llama-server");
  platform = await startPlatform();
  await platform.setup({
    accounts: [{ name: "alice", key: KEY, recovery_code: "rc-1" }],
    models: [{ id: "gpt-x", object: "model", owned_by: "platform" }],
    chat: { content: "hello from the platform", pieces: ["hello ", "from ", "the platform"] },
  });
  client = await startClient(platform, { prepare });
  openai = new OpenAI({ baseURL: client.url + "v1", apiKey: TOKEN, maxRetries: 0, timeout: 240000 });
});

after(async () => {
  await client?.stop();
  await platform?.stop();
  if (client) rmSync(client.root, { recursive: true, force: true });
});

test("the local models are listed and one can be asked for by name", async () => {
  const ids = [];
  for await (const m of openai.models.list()) ids.push(m.id);
  assert.ok(ids.includes("tiny") && ids.includes("tiny2") && ids.includes("gpt-x"), ids.join(","));
  const one = await openai.models.retrieve("tiny");
  assert.equal(one.id, "tiny");
  assert.equal(one.owned_by, "local");
});

test("tool calls, OpenAI dialect: whole and streamed, token limit by its current name", async () => {
  const whole = await openai.chat.completions.create({
    model: "tiny",
    messages: [{ role: "user", content: "Weather in Oslo?" }],
    tools: [{ type: "function", function: tool }],
    max_completion_tokens: 3,
  });
  const choice = whole.choices[0];
  assert.ok(["stop", "length", "tool_calls"].includes(choice.finish_reason), choice.finish_reason);
  if (!real) assert.equal(choice.message.tool_calls[0].function.name, "get_weather");
  else assert.ok(whole.usage.completion_tokens <= 3, JSON.stringify(whole.usage));

  const stream = await openai.chat.completions.create({
    model: "tiny",
    messages: [{ role: "user", content: "Weather in Oslo?" }],
    tools: [{ type: "function", function: tool }],
    max_tokens: 4,
    stream: true,
  });
  let finish = null;
  for await (const chunk of stream) finish = chunk.choices[0]?.finish_reason ?? finish;
  assert.ok(finish, "the stream finished");
});

test("tool calls, Anthropic dialect", async () => {
  const anthropic = new Anthropic({ baseURL: client.url.replace(/\/$/, ""), apiKey: TOKEN, maxRetries: 0 });
  const msg = await anthropic.messages.create({
    model: "tiny",
    max_tokens: 4,
    messages: [{ role: "user", content: "Weather in Oslo?" }],
    tools: [{ name: tool.name, input_schema: tool.parameters }],
  });
  assert.equal(msg.type, "message");
  assert.ok(["end_turn", "max_tokens", "tool_use"].includes(msg.stop_reason), msg.stop_reason);
  if (!real) assert.equal(msg.content.find((b) => b.type === "tool_use").name, "get_weather");
  const events = [];
  const stream = anthropic.messages.stream({
    model: "tiny",
    max_tokens: 4,
    messages: [{ role: "user", content: "Weather in Oslo?" }],
    tools: [{ name: tool.name, input_schema: tool.parameters }],
  });
  for await (const e of stream) events.push(e.type);
  assert.equal(events.at(-1), "message_stop");

  // Stop sequences: the answer names the one that ended it.
  const stops = ["e", "a", "o"];
  for (const streamed of [false, true]) {
    const req = { model: "tiny", max_tokens: 40, messages: [{ role: "user", content: "Say hello" }], stop_sequences: stops };
    const got = streamed ? await anthropic.messages.stream(req).finalMessage() : await anthropic.messages.create(req);
    const text = got.content.map((b) => b.text ?? "").join("");
    if (!real) assert.equal(got.stop_reason, "stop_sequence");
    if (got.stop_reason === "stop_sequence") {
      assert.ok(stops.includes(got.stop_sequence), String(got.stop_sequence));
      for (const s of stops) assert.ok(!text.includes(s), text);
    } else {
      assert.equal(got.stop_sequence, null);
    }
  }
});

test("tool calls, Ollama dialect, and final records a strict client accepts", async () => {
  const ollama = new Ollama({ host: client.url.replace(/\/$/, ""), headers: { Authorization: "Bearer " + TOKEN } });
  const whole = await ollama.chat({
    model: "tiny",
    messages: [{ role: "user", content: "Weather in Oslo?" }],
    tools: [{ type: "function", function: { ...tool, description: "The weather" } }],
    options: { num_predict: 4 },
  });
  assert.equal(whole.done, true);
  if (!real) assert.equal(whole.message.tool_calls[0].function.name, "get_weather");
  for (const k of ["total_duration", "load_duration", "prompt_eval_count", "prompt_eval_duration", "eval_count", "eval_duration"])
    assert.equal(typeof whole[k], "number", k);
  if (real) assert.ok(whole.eval_duration > 0 && whole.prompt_eval_duration > 0, JSON.stringify(whole));

  // ollama-ai-provider validates every answer against Ollama's schema.
  const provider = createOllama({ baseURL: client.url + "api", headers: { Authorization: "Bearer " + TOKEN } });
  const model = provider("tiny");
  const prompt = [{ role: "user", content: [{ type: "text", text: "Say hi" }] }];
  const generated = await model.doGenerate({ inputFormat: "prompt", mode: { type: "regular" }, prompt, maxTokens: 4 });
  assert.equal(typeof generated.text, "string");
  assert.ok(generated.usage.completionTokens >= 1, JSON.stringify(generated.usage));
  const streamed = await model.doStream({ inputFormat: "prompt", mode: { type: "regular" }, prompt, maxTokens: 4 });
  const parts = [];
  for await (const p of streamed.stream) parts.push(p);
  assert.ok(!parts.some((p) => p.type === "error"), JSON.stringify(parts.filter((p) => p.type === "error")));
  assert.equal(parts.at(-1).type, "finish");
  const tools = await model.doGenerate({
    inputFormat: "prompt",
    mode: { type: "regular", tools: [{ type: "function", ...tool, description: "The weather" }] },
    prompt,
    maxTokens: 4,
  });
  if (!real) assert.equal(tools.toolCalls[0].toolName, "get_weather");
});

test("two models, and chat beside embeddings, at once: every answer whole", async () => {
  const chats = [];
  for (let i = 0; i < 6; i++)
    chats.push(
      (async () => {
        const s = await openai.chat.completions.create({
          model: i % 2 ? "tiny2" : "tiny",
          messages: [{ role: "user", content: "hi " + i }],
          max_tokens: 6,
          stream: true,
        });
        let finish = null;
        for await (const c of s) finish = c.choices[0]?.finish_reason ?? finish;
        return finish;
      })(),
    );
  const embedded = openai.embeddings.create({ model: "tiny", input: ["a b", "c"] });
  const finishes = await Promise.all(chats);
  for (const f of finishes) assert.ok(["stop", "length"].includes(f), String(f));
  const e = await embedded;
  assert.equal(e.data.length, 2);
  assert.ok(e.data[0].embedding.length > 0);
});

test("embeddings through /v1/embeddings", async () => {
  const e = await openai.embeddings.create({ model: "tiny2", input: "one text" });
  assert.equal(e.data.length, 1);
  assert.ok(e.data[0].embedding.every((x) => typeof x === "number"));
  if (real) assert.ok(e.data[0].embedding.length >= 8);
});
