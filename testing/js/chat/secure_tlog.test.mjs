// VelTLog (client/ui/chat/tlog.js): the RFC 6962 tree hash, checkpoints and the whole-log
// check against the fake log of testing/js/hosted, and the replay of statements.
import assert from "node:assert/strict";
import { test } from "node:test";

import { FakeLog } from "../hosted/log.mjs";
import { load } from "./load.mjs";

const T = load("tlog.js", "VelTLog");
const hexes = ["", "00", "10", "2021", "3031", "40414243", "5051525354555657", "606162636465666768696a6b6c6d6e6f"];
const LEAVES = hexes.map((h) => new Uint8Array(Buffer.from(h, "hex")));

test("fixed texts have their lengths", () => {
  assert.equal(T.CHECKPOINT_LINE.length, 25);
  assert.equal(new TextEncoder().encode(T.KEYSET_LABEL).length, 22);
  assert.ok(T.KEYSET_LABEL.endsWith("\0"));
});

test("rootOf on the RFC 6962 reference leaves", async () => {
  const cases = [
    [0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"],
    [1, "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"],
    [2, "fac54203e7cc696cf0dfcb42c92a1d9dbaf70ad9e621f4bd8d98662f00e3c125"],
    [3, "aeb6bcfe274b70a14fb067a5e5578264db0fa9b51af5e0ba159158f329e06e77"],
    [5, "4e3bbb1f7b478dcfe71fb631631519a3bca12c9aefca1612bfce4c13a86264d4"],
    [8, "5dc9da79a70659a9ad559cb701ded9a2ab9d823aad2f4960cfe370eff4604328"],
  ];
  for (const [n, root] of cases) assert.equal(await T.rootOf(LEAVES, n), root, `size ${n}`);
});

const allow = (h, name = "img") => ({ type: "measurement-allow", name, data: h });

function fixture(n = 3, witnessMin = 1) {
  const log = new FakeLog();
  for (let i = 0; i < n; i++) log.append(allow(i.toString(16).padStart(96, "0")));
  const cfg = log.trust("http://log.invalid", witnessMin);
  return { log, cfg, get: (p) => log.fetch(p) };
}

test("check reads the whole log and gives its state", async () => {
  {
    const { log, cfg, get } = fixture(0);
    const r = await T.check(get, cfg, null);
    assert.equal(r.checkpoint.size, 0);
    assert.deepEqual(log.requests, ["/checkpoint"]);
  }
  {
    const { log, cfg, get } = fixture(2001);
    const r = await T.check(get, cfg, null);
    assert.equal(Object.keys(r.state.allowed).length, 2001);
    assert.deepEqual(log.requests, ["/checkpoint", "/entries?start=0&end=2000", "/entries?start=2000&end=2001"]);
    const prev = { size: 1500, root: await T.rootOf(log.entries.map((e) => new Uint8Array(e)), 1500) };
    assert.equal((await T.check(get, cfg, prev)).checkpoint.size, 2001);
  }
});

test("logs the check refuses", async () => {
  const bad = { name: "log.test", sig: Buffer.alloc(64, 7).toString("base64") };
  const cases = [
    ["down", (f) => (f.log.fault.down = true), null, "the log did not answer (503)"],
    ["another origin", (f) => (f.cfg.origin = "other"), null, "the checkpoint is for another log"],
    ["wrong count", (f) => (f.log.fault.short = true), null, "the log gave the wrong number of entries"],
    ["no log signature", (f) => (f.cfg.logName = "someone"), null, "the log's signature on the checkpoint is not valid"],
    ["log key undecodable", (f) => (f.cfg.logKey = "zz"), null, "the log's signature on the checkpoint is not valid"],
    ["few witnesses", (f) => ((f.log.fault.witnesses = ["w1"]), (f.cfg.witnessMin = 2)), null, "only 1 of 2 witnesses cosigned the checkpoint"],
    ["a witness twice", (f) => ((f.log.fault.witnesses = ["w1", "w1"]), (f.cfg.witnessMin = 2)), null, "only 1 of 2 witnesses cosigned the checkpoint"],
    ["entries not matching root", (f) => (f.log.fault.rewrite = 1), null, null],
    ["shrunk", (f) => (f.log.fault.shrink = 1), "prev", "the log is smaller than when this browser last saw it"],
    ["rewritten", (f) => f.log.append(allow("ab".repeat(48))), "prevOther", "the log no longer contains what this browser saw before: history was rewritten"],
  ];
  for (const [name, spoil, prevKind, message] of cases) {
    const f = fixture(3);
    let prev = null;
    if (prevKind === "prev") prev = (await T.check(f.get, f.cfg, null)).checkpoint;
    if (prevKind === "prevOther") prev = { size: 2, root: "00".repeat(32) };
    spoil(f);
    if (name === "entries not matching root") {
      // the rewritten tree is signed as it is served: it passes on its own, and is
      // refused once this browser has seen the original
      const seen = { size: 3, root: await T.rootOf(f.log.entries.map((e) => new Uint8Array(e)), 3) };
      await T.check(f.get, f.cfg, null);
      await assert.rejects(T.check(f.get, f.cfg, seen), { message: "the log no longer contains what this browser saw before: history was rewritten" }, name);
      continue;
    }
    await assert.rejects(T.check(f.get, f.cfg, prev), { message }, name);
  }
});

test("entries that do not hash to the checkpoint's root", async () => {
  const f = fixture(3);
  const get = async (p) => {
    const r = await f.log.fetch(p);
    if (!p.startsWith("/entries")) return r;
    const j = await r.json();
    j.entries[0] = Buffer.from("{}").toString("base64");
    return new Response(JSON.stringify(j), { status: 200 });
  };
  await assert.rejects(T.check(get, f.cfg, null), { message: "the entries do not hash to the checkpoint's root" });
});

test("a bad log signature beside a good one still counts the log", async () => {
  const f = fixture(1, 2);
  f.log.fault.before = [{ name: "log.test", sig: Buffer.alloc(64).toString("base64") }, { name: "w1", sig: "!!" }];
  assert.equal((await T.check(f.get, f.cfg, null)).checkpoint.size, 1);
});

test("replay: statements in order", () => {
  const h = "ab".repeat(48);
  const s = (o) => new TextEncoder().encode(JSON.stringify(o));
  const state = T.replay([
    s(allow(h, "v1")),
    s({ type: "measurement-revoke", data: h }),
    s(allow(h, "v2")),
    s({ type: "measurement-revoke", data: "cd".repeat(48) }),
    s({ type: "verifier-key", name: "va", data: "01".repeat(32) }),
    s({ type: "verifier-key", name: "vb", data: "02".repeat(32) }),
    s({ type: "verifier-revoke", name: "vb" }),
    s({ type: "mint-keyset", name: "e1", data: "aa" }),
    s({ type: "ohttp-key", data: "0102" }),
    s({ type: "ohttp-key", data: "0304" }),
    s({ type: "relay", name: "op-a", data: "https://r1/" }),
    s({ type: "relay", name: "op-b", data: "https://r2/" }),
    s({ type: "relay-revoke", data: "https://r2/" }),
    s({ type: "gateway-operator", name: "op-g" }),
    s({ type: "something-new", name: "x", data: "y" }),
    new TextEncoder().encode("not json"),
  ]);
  assert.deepEqual(state, {
    allowed: { [h]: "v2" },
    revoked: { ["cd".repeat(48)]: true },
    verifiers: { va: "01".repeat(32) },
    mintKeysets: { e1: "aa" },
    ohttpKeys: ["0102", "0304"],
    relays: { "https://r1/": "op-a" },
    gatewayOperator: "op-g",
  });
});
