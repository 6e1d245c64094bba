// The ollama npm client against a real velmor's Ollama-style routes on its page port
// (Authorization with the local API token) and against the client's Ollama port opened
// by a small test program (no token), both with the fake platform behind them.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { after, before, describe, test } from "node:test";

import { Ollama } from "ollama";

import { startClient, startPlatform, testsDir } from "../browser_harness.mjs";
import { answerOnce, cutStreamOnce, delta, streamOnce, toolPiece, usage } from "./sse.mjs";

const TOKEN = "local-token-for-tests-0123456789abcdef";
const KEY = "k-alice";
const tools = [
  {
    type: "function",
    function: {
      name: "get_weather",
      description: "The weather of a city",
      parameters: { type: "object", properties: { city: { type: "string" } }, required: ["city"] },
    },
  },
];

function writeData(data) {
  writeFileSync(path.join(data, "config.json"), JSON.stringify({ local_api: true }), { mode: 0o600 });
  writeFileSync(path.join(data, "local-api.token"), TOKEN + "\n", { mode: 0o600 });
  writeFileSync(path.join(data, "api.key"), KEY + "\n", { mode: 0o600 });
}

// The test program serving the Ollama port; resolves to its address and a stop function.
async function startPort(platform) {
  const root = mkdtempSync(path.join(os.tmpdir(), "velmor-ollama-"));
  writeData(root);
  const child = spawn(path.join(testsDir, "velmor-ollama-port"), ["-data", root, "-gateway", platform.url], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const url = await new Promise((resolve, reject) => {
    child.once("exit", (code) => reject(new Error(`velmor-ollama-port exited with ${code}`)));
    createInterface({ input: child.stdout }).once("line", (line) => resolve(line.trim()));
  });
  return {
    url,
    stop: async () => {
      if (child.exitCode === null) {
        const gone = new Promise((r) => child.once("exit", r));
        child.kill("SIGTERM");
        await gone;
      }
      rmSync(root, { recursive: true, force: true });
    },
  };
}

let platform;
let client;
let port;

before(async () => {
  platform = await startPlatform();
  await platform.setup({
    accounts: [{ name: "alice", key: KEY, recovery_code: "rc-1" }],
    models: [{ id: "gpt-x", object: "model", owned_by: "platform" }],
    chat: { content: "hello from the platform", pieces: ["hello ", "from ", "the platform"] },
  });
  client = await startClient(platform, { prepare: writeData });
  port = await startPort(platform);
});

after(async () => {
  await port?.stop();
  await client?.stop();
  await platform?.stop();
  if (client) rmSync(client.root, { recursive: true, force: true });
});

async function lastUpstream(p = "/v1/chat/completions") {
  const seen = await platform.log(p);
  const last = seen[seen.length - 1];
  assert.equal(last.authorization, "Bearer " + KEY);
  return JSON.parse(last.body);
}

for (const where of ["page port", "Ollama port"]) {
  describe(where, () => {
    let ollama;
    before(() => {
      ollama =
        where === "page port"
          ? new Ollama({ host: client.url.replace(/\/$/, ""), headers: { Authorization: "Bearer " + TOKEN } })
          : new Ollama({ host: port.url });
    });

    test("list, ps and show", async () => {
      const list = await ollama.list();
      assert.deepEqual(
        list.models.map((m) => m.name),
        ["gpt-x"],
      );
      assert.equal(list.models[0].details.format, "gguf");
      assert.deepEqual(await ollama.ps(), { models: [] });
      const shown = await ollama.show({ model: "gpt-x" });
      assert.deepEqual(shown.capabilities, ["completion"]);
      await assert.rejects(ollama.show({ model: "nope" }), (err) => err.status_code === 404 && /not found/.test(err.message));
    });

    test("chat streamed with a tool call, and whole", async () => {
      await streamOnce(platform, [
        delta({ content: "Checking." }),
        toolPiece(0, "call_1", "get_weather", '{"city":'),
        toolPiece(0, "", "", '"Oslo"}'),
        delta({}, "tool_calls"),
        usage(9, 4),
      ]);
      const parts = [];
      const stream = await ollama.chat({
        model: "gpt-x",
        stream: true,
        tools,
        messages: [{ role: "user", content: "Weather in Oslo?" }],
      });
      for await (const part of stream) parts.push(part);
      assert.equal(parts.map((p) => p.message.content).join(""), "Checking.");
      const calls = parts.flatMap((p) => p.message.tool_calls ?? []);
      assert.deepEqual(calls, [{ function: { name: "get_weather", arguments: { city: "Oslo" } } }]);
      const last = parts[parts.length - 1];
      assert.equal(last.done, true);
      assert.equal(last.done_reason, "stop");
      assert.equal(last.prompt_eval_count, 9);
      assert.equal(last.eval_count, 4);
      const up = await lastUpstream();
      assert.equal(up.tools[0].function.name, "get_weather");

      await answerOnce(
        platform,
        {
          role: "assistant",
          content: "",
          tool_calls: [{ id: "x", type: "function", function: { name: "get_weather", arguments: '{"city":"Bergen"}' } }],
        },
        "tool_calls",
      );
      const whole = await ollama.chat({
        model: "gpt-x",
        tools,
        messages: [
          { role: "user", content: "Weather in Oslo?" },
          { role: "assistant", content: "", tool_calls: calls },
          { role: "tool", tool_name: "get_weather", content: "21C" },
        ],
      });
      assert.equal(whole.done, true);
      assert.deepEqual(whole.message.tool_calls, [{ function: { name: "get_weather", arguments: { city: "Bergen" } } }]);
      const back = await lastUpstream();
      assert.equal(back.stream, false);
      assert.equal(back.messages[1].tool_calls[0].id, "call_get_weather");
      assert.equal(back.messages[2].tool_call_id, "call_get_weather");
    });

    test("a chat that breaks off upstream raises an error, never done", async () => {
      await cutStreamOnce(platform, [delta({ content: "Half an ans" })]);
      const parts = [];
      const stream = await ollama.chat({ model: "gpt-x", stream: true, messages: [{ role: "user", content: "All?" }] });
      await assert.rejects(
        (async () => {
          for await (const part of stream) parts.push(part);
        })(),
        /broke off/,
      );
      assert.equal(parts.map((p) => p.message.content).join(""), "Half an ans");
      assert.ok(parts.every((p) => !p.done));
    });

    test("generate and embed", async () => {
      const gen = await ollama.generate({ model: "gpt-x", prompt: "hi", stream: false });
      assert.equal(gen.response, "hello from the platform");
      assert.equal(gen.done, true);
      let text = "";
      for await (const part of await ollama.generate({ model: "gpt-x", prompt: "hi", stream: true })) text += part.response;
      assert.equal(text, "hello from the platform");
      const emb = await ollama.embed({ model: "gpt-x", input: "hi" });
      assert.deepEqual(emb.embeddings, [[0.1, 0.2, 0.3]]);
      assert.deepEqual(await lastUpstream("/v1/embeddings"), { model: "gpt-x", input: "hi" });
    });
  });
}

test("the Ollama port asks for no token and names itself at its root", async () => {
  const res = await fetch(port.url + "/");
  assert.equal(res.status, 200);
  assert.equal(res.headers.get("x-velmor"), "1");
  assert.equal(await res.text(), "Velmor is running (Ollama-compatible API)");
  const page = await fetch(port.url + "/api/tags", { headers: { Origin: "http://evil.test" } });
  assert.equal(page.status, 403);
  // The page port still wants its token.
  const stranger = new Ollama({ host: client.url.replace(/\/$/, "") });
  await assert.rejects(stranger.list(), (err) => err.status_code === 401);
});
