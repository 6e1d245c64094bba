// VelSecret (client/ui/chat/secret.js) in Node against the hosted host of testing/js/hosted
// over loopback: relays, the log check, choosing and checking nodes, secret requests and
// anonymous payment, one table of the cases that matter.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { Host, KEY, MEASUREMENT } from "../hosted/host.mjs";
import { startNode } from "../node_meter_harness.mjs";
import { load } from "./load.mjs";

globalThis.VelE2E = load("e2e.js", "VelE2E");
globalThis.VelTLog = load("tlog.js", "VelTLog");
globalThis.VelMint = load("mint.js", "VelMint");
const S = load("secret.js", "VelSecret");

let host;
before(async () => {
  host = await Host.start({ nodes: 2 });
});
after(() => host.close());

function memoryStorage(init = {}) {
  const m = new Map(Object.entries(init));
  return { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, String(v)), removeItem: (k) => m.delete(k), map: m };
}

// A page's VelSecret on the host's configuration (changed by cfg), with its own clock,
// storage and fetch log.
function page({ cfg = (c) => c, storage = memoryStorage(), key = KEY } = {}) {
  const clock = { t: Date.now() };
  const fetched = [];
  const s = S.create({
    config: cfg(JSON.parse(JSON.stringify(host.config()))),
    fetch: (url, init) => {
      fetched.push(String(url));
      return fetch(url, init);
    },
    now: () => clock.t,
    storage: () => storage,
    gateway: () => host.url,
    key: () => key,
    errorText: async (res) => `status ${res.status}: ${await res.text()}`,
  });
  return { s, clock, storage, fetched };
}

const BODY = { model: "chat-default", stream: true, messages: [{ role: "user", content: "机密问题" }] };
async function readAll(stream) {
  const r = stream.getReader();
  let out = "";
  const dec = new TextDecoder();
  for (;;) {
    const { done, value } = await r.read();
    if (done) return out;
    out += dec.decode(value, { stream: true });
  }
}
const logReads = () => host.calls.filter((c) => c.path === "/log/checkpoint").length;

async function anonPage(tokens) {
  const p = page();
  await p.s.loadMint();
  if (tokens) await p.s.wallet.withdraw(tokens, (b) => host.mint.withdraw(b), true);
  return p;
}

const CASES = [
  ["a secret answer through a relay, checked against the log", async () => {
    const { s } = page();
    const record = {};
    const r = await s.e2eChat("chat-default", BODY, undefined, record, false);
    assert.ok(r.ok);
    const text = await readAll(r.stream);
    assert.match(text, /机密回答/);
    assert.match(text, /\[DONE\]/);
    assert.equal(host.lastSecret.chat.messages[0].content, "机密问题");
    assert.equal(host.lastSecret.size, 1024);
    assert.deepEqual(Object.keys(record.secret), ["node", "anon", "hidden", "logged"]);
    assert.equal(record.secret.node.length, 8);
    assert.deepEqual([record.secret.anon, record.secret.hidden, record.secret.logged], [false, true, true]);
    const e2e = host.calls.filter((c) => c.path === "/v1/e2e").at(-1);
    assert.ok(e2e.via && e2e.auth === "Bearer " + KEY, "through a relay, with the key");
  }],
  ["every relay marked down: all are tried again", async () => {
    const { s, clock } = page();
    host.faults.relayDown = ["a", "b"];
    await assert.rejects(s.relayed("GET", "/v1/mint/keys"), { message: "所有中继都连不上：the relay answered 502" });
    assert.ok([...s.pool.down.values()].every((t) => t > clock.t));
    host.faults.relayDown = ["a"];
    const res = await s.relayed("GET", "/v1/mint/keys");
    assert.equal(res.status, 200);
    assert.equal(s.pool.last, host.relayURL("b"));
  }],
  ["the standard OHTTP response media type is refused", async () => {
    const { s } = page({ cfg: (c) => ({ ...c, ohttp: { ...c.ohttp, relays: [c.ohttp.relays[0]] } }) });
    host.faults.relayMedia = "message/ohttp-res";
    await assert.rejects(s.relayed("GET", "/v1/mint/keys"), { message: "所有中继都连不上：the relay answered 200" });
  }],
  ["which relays hide the person", async () => {
    for (const [independent, want] of [[true, true], [false, false]]) {
      const { s } = page({ cfg: (c) => ({ ...c, ohttp: { ...c.ohttp, independent } }) });
      assert.equal(s.relayHides(), false, "nothing used yet");
      await s.relayed("GET", "/v1/mint/keys");
      assert.equal(s.relayHides(), want, `independent ${independent}`);
    }
    // relays the log lists: only with both operators named, and differing
    for (const [op, gatewayOp, want] of [["relay-op", "platform-op", true], ["platform-op", "platform-op", false], ["", "platform-op", false], ["relay-op", "", false]]) {
      host.log.entries = host.log.entries.filter((e) => !/"type":"(relay|gateway-operator)"/.test(e.toString()));
      host.log.append({ type: "relay", name: op, data: host.relayURL("a") });
      host.log.append({ type: "gateway-operator", name: gatewayOp });
      const { s } = page({ cfg: (c) => ({ ...c, ohttp: { ...c.ohttp, relays: [] } }) });
      await s.checkLog();
      await s.relayed("GET", "/v1/mint/keys");
      assert.equal(s.relayHides(), want, `${op}/${gatewayOp}`);
    }
  }],
  ["a log state is reused for 299 s, read again at 300 s", async () => {
    const { s, clock, storage } = page();
    await s.checkLog();
    const n = logReads();
    clock.t += 299e3;
    await s.checkLog();
    assert.equal(logReads(), n);
    clock.t += 1e3;
    await s.checkLog();
    assert.equal(logReads(), n + 1);
    assert.equal(JSON.parse(storage.getItem("velmor-chat-tlog")).size, host.log.entries.length);
  }],
  ["a verifier key differing in case stops secret mode, and is checked again", async () => {
    const { s } = page({ cfg: (c) => ({ ...c, verifiers: { ...c.verifiers, "verifier-a": c.verifiers["verifier-a"].toUpperCase() } }) });
    const msg = "公开日志核对失败：验证器 verifier-a 的公钥和日志里的不一致，不使用机密模式。";
    await assert.rejects(s.e2eChat("chat-default", BODY, undefined, {}, false), { message: msg });
    const n = logReads();
    await assert.rejects(s.checkLog(), { message: msg });
    assert.equal(logReads(), n + 1);
  }],
  ["a gateway key the log does not list", async () => {
    const { s } = page({ cfg: (c) => ({ ...c, tlog: { ...c.tlog, ohttpKeysB64: Buffer.from("other").toString("base64") } }) });
    await assert.rejects(s.checkLog(), { message: "公开日志核对失败：中继用的网关公钥和日志里的不一致，不使用机密模式。" });
  }],
  ["a log that fails its check stops secret mode", async () => {
    const { s } = page();
    host.faults.logDown = true;
    await assert.rejects(s.e2eChat("chat-default", BODY, undefined, {}, false), { message: "公开日志核对失败，不使用机密模式：the log did not answer (503)" });
  }],
  ["a log that shrank below the remembered checkpoint", async () => {
    const storage = memoryStorage({ "velmor-chat-tlog": JSON.stringify({ size: host.log.entries.length + 5, root: "00" }) });
    const { s } = page({ storage });
    await assert.rejects(s.checkLog(), { message: "公开日志核对失败，不使用机密模式：the log is smaller than when this browser last saw it" });
  }],
  ["a measurement the log does not allow", async () => {
    const { s } = page();
    host.log.append({ type: "measurement-revoke", data: MEASUREMENT });
    await assert.rejects(s.e2eToken("chat-default", undefined, false), { message: "没有通过验证的机密节点：这个节点运行的软件镜像不在公开日志的允许名单里" });
    host.log.append({ type: "measurement-allow", name: "again", data: MEASUREMENT });
  }],
  ["nodes holding only the reference to avoid", async () => {
    const only = page();
    const saved = host.nodes;
    host.nodes = [saved[0]];
    try {
      await assert.rejects(only.s.e2eToken("chat-default", saved[0].ref, false), { message: "现在没有可用的机密节点（chat-default）。可以关掉“机密”用普通模式，或稍后再试。" });
    } finally {
      host.nodes = saved;
    }
  }],
  ["a remembered token is reused unless it expires within 60 s", async () => {
    const { s, clock } = page({ cfg: (c) => ({ ...c, tlog: undefined }) });
    const saved = host.nodes;
    host.nodes = [saved[0]];
    try {
      await s.e2eToken("chat-default", undefined, false);
      const fetches = () => host.calls.filter((c) => c.path.startsWith("/v1/attest/token/")).length;
      const n = fetches();
      await s.e2eToken("chat-default", undefined, false);
      assert.equal(fetches(), n, "reused");
      clock.t = Date.parse(saved[0].token.claims.expires) - 60e3;
      await s.e2eToken("chat-default", undefined, false);
      assert.equal(fetches(), n + 1, "fetched and verified again");
      clock.t = Date.parse(saved[0].token.claims.expires);
      await assert.rejects(s.e2eToken("chat-default", undefined, false), { message: "没有通过验证的机密节点：the node's token is not valid now" });
    } finally {
      host.nodes = saved;
    }
  }],
  ["a 409 on the first post tries another node; on the second it is the failure", async () => {
    const { s } = page();
    host.faults.renewed = new Set([host.nodes[0].ref, host.nodes[1].ref]);
    const r = await s.e2eChat("chat-default", BODY, undefined, {}, false);
    assert.equal(r.ok, false);
    assert.equal(r.response.status, 409);
    assert.equal(host.faults.renewed.size, 0, "both nodes were tried");
    host.faults.renewed = new Set([host.nodes[0].ref]);
    for (let i = 0; i < 4 && host.faults.renewed.size; i++) {
      const again = await s.e2eChat("chat-default", BODY, undefined, {}, false);
      assert.ok(again.ok);
      await readAll(again.stream);
    }
  }],
  ["anonymous payment: a paid answer without the key", async () => {
    const { s } = await anonPage(20);
    const before = s.wallet.balance();
    const record = {};
    const r = await s.e2eChat("chat-default", BODY, undefined, record, true);
    assert.ok(r.ok);
    await readAll(r.stream);
    assert.equal(host.lastSecret.paid, 5);
    assert.equal(host.lastSecret.chat.max_tokens, undefined, "the body is the page's to build");
    assert.equal(s.wallet.balance(), before - 5);
    assert.equal(record.secret.anon, true);
    const paidCalls = host.calls.filter((c) => ["/v1/e2e", "/v1/e2e/nodes?model=chat-default"].includes(c.path)).slice(-2);
    assert.ok(paidCalls.every((c) => c.auth === ""), "no key");
    assert.equal(host.lastSecret.maxTokens, "2048");
  }],
  ["anonymous payment: refusals give tokens back, invalid_tokens drops them", async () => {
    for (const [status, body, kept] of [[402, "invalid_tokens", false], [402, "payment required", true], [409, "renewed", true], [503, "busy", true]]) {
      const { s } = await anonPage(20);
      host.faults.e2eStatus = { status, body };
      const r = await s.e2eChat("chat-default", BODY, undefined, {}, true);
      assert.equal(r.ok, false);
      assert.equal(r.response.status, status);
      assert.equal(s.wallet.balance(), kept ? 20 : 15, `${status} ${body}`);
    }
  }],
  ["anonymous payment: tokens not ready, denominations, not enough", async () => {
    {
      const { s, clock } = await anonPage(0);
      await s.wallet.withdraw(20, (b) => host.mint.withdraw(b), false);
      const when = s.wallet.pending().earliest;
      clock.t = when - 30e3;
      await assert.rejects(s.e2eChat("chat-default", BODY, undefined, {}, true), { message: "匿名额度还没生效（约 1 分钟后）。可以先关掉“匿名付费”用账户付，或等一等。" });
    }
    {
      const { s } = await anonPage(0);
      s.wallet.giveBack([4, 4].map((amount, i) => ({ amount, msg: "x" + i, prefix: "p", sig: "s", ready: 0 })));
      await assert.rejects(s.e2eChat("chat-default", BODY, undefined, {}, true), { message: "匿名额度的面额不够凑出这次的价格，请再取一些。" });
    }
    {
      const { s } = await anonPage(3);
      await assert.rejects(s.e2eChat("chat-default", BODY, undefined, {}, true), { message: "匿名额度不够（这次要 5），点“匿名付费”再取一些。" });
    }
  }],
  ["the answer cap follows the mint's caps", async () => {
    for (const [stored, caps, want] of [["4096", [1024, 2048, 8192], 8192], ["4096", [1024, 2048], 2048], ["2048", [1024, 2048], 2048], [null, [], 2048], ["0", [512, 1024], 1024], ["x", [1024, 2048, 8192], 2048]]) {
      host.faults.mintKeys = () => new Response(JSON.stringify({ keys: host.mint.keyset(), answer_caps: caps, unit_credits: 0.001 }), { status: 200 });
      const storage = memoryStorage(stored === null ? {} : { "velmor-chat-cap": stored });
      const { s } = page({ storage });
      await s.loadMint();
      assert.equal(s.cap, want, `${stored} with ${caps}`);
    }
  }],
  ["the mint's key set must be the one the log records", async () => {
    const { s } = page();
    await s.loadMint();
    await s.checkMintLog();
    const other = page();
    host.faults.mintKeys = () => new Response(JSON.stringify({ keys: { ...host.mint.keyset(), epoch: "2099-01" }, answer_caps: [] }), { status: 200 });
    await other.s.loadMint();
    await assert.rejects(other.s.checkMintLog(), { message: "公开日志里没有这一期的铸币公钥，不使用匿名付费。" });
    const forged = page();
    const keys = JSON.parse(JSON.stringify(host.mint.keyset()));
    keys.keys["1"] = keys.keys["2"];
    host.faults.mintKeys = () => new Response(JSON.stringify({ keys, answer_caps: [] }), { status: 200 });
    await forged.s.loadMint();
    await assert.rejects(forged.s.checkMintLog(), { message: "铸币公钥和公开日志里记的不一致，不使用匿名付费。" });
  }],
  ["top-up: confirmed, refused by the person, refused by the mint", async () => {
    const { s } = page();
    await s.loadMint();
    const asked = [];
    assert.equal(await s.topUp(async (q) => (asked.push(q), true), async () => true), null);
    assert.equal(asked[0], "从账户取出 20 个额度，换成匿名额度（只存在这个浏览器里，请备份）？");
    assert.equal(s.wallet.balance(), 20000);
    assert.equal(s.walletNote(true), "匿名额度 20000");
    assert.equal(s.walletNote(false), "");
    const later = page();
    await later.s.loadMint();
    assert.equal(await later.s.topUp(async () => true, async () => false), null);
    assert.match(later.s.walletNote(true), /^匿名额度 0（另有 20000 将在 \d+ 分钟后生效）$/);
    assert.equal(await later.s.topUp(async () => false, async () => true), "");
    host.faults.withdraw = () => new Response(JSON.stringify({ error: { message: "余额不足" } }), { status: 402 });
    assert.match(await later.s.topUp(async () => true, async () => true), /^取匿名额度失败：status 402/);
  }],
];

for (const [name, run] of CASES) {
  test(name, async () => {
    host.faults = {};
    await run();
    host.faults = {};
  });
}

test("a secret answer from a live node's /v1/e2e", async (t) => {
  host.faults = {};
  const live = await startNode(t, "live sealed answer");
  const saved = host.nodes;
  host.nodes = [];
  const node = await host.addLiveNode(live);
  try {
    const { s } = page();
    const record = {};
    const r = await s.e2eChat("chat-default", BODY, undefined, record, false);
    assert.ok(r.ok, r.response && (await r.response.text()));
    assert.match(await readAll(r.stream), /live sealed answer/);
    assert.equal(node.served, 1);
    assert.equal(record.secret.node, "livenode");
  } finally {
    host.nodes = saved;
  }
});
