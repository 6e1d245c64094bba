// The history store over an in-memory IndexedDB.
import assert from "node:assert/strict";
import { test } from "node:test";

import { IDBFactory, IDBKeyRange, IDBObjectStore } from "fake-indexeddb";

import { load } from "./load.mjs";

const S = load("store.js", "VelStore");

function fixture() {
  const who = { account: "a" };
  let t = 1000;
  const indexedDB = new IDBFactory();
  const store = S.create({ account: () => who.account, indexedDB, IDBKeyRange, now: () => ++t });
  return { who, store, indexedDB, call: (m, p, b) => store.call(m, p, b) };
}

test("conversations: create, read, replace, list, delete", async () => {
  const { call } = fixture();
  const made = await call("POST", "/api/chats", { title: "一", messages: [{ role: "user", content: "hi", t: 1 }] });
  assert.equal(made.status, 201);
  assert.match(made.data.id, /^[0-9a-f]{20}$/);
  assert.equal(made.data.title, "一");
  const id = made.data.id;
  const got = await call("GET", `/api/chats/${id}`);
  assert.deepEqual(got, { status: 200, data: made.data });

  const put = await call("PUT", `/api/chats/${id}`, { ...made.data, title: "改", pinned: true });
  assert.equal(put.status, 200);
  assert.equal(put.data.title, "改");
  assert.ok(put.data.updated > made.data.updated);
  const second = (await call("POST", "/api/chats", { title: "二", messages: [] })).data;
  const third = (await call("POST", "/api/chats", { title: "三", messages: [] })).data;
  const list = await call("GET", "/api/chats");
  assert.deepEqual(list.data, [
    { id, title: "改", pinned: true, updated: put.data.updated },
    { id: third.id, title: "三", pinned: false, updated: third.updated },
    { id: second.id, title: "二", pinned: false, updated: second.updated },
  ]);
  const exp = await call("GET", "/api/export");
  assert.deepEqual(exp.data.map((c) => c.title), ["三", "二", "改"]);

  assert.deepEqual(await call("DELETE", `/api/chats/${second.id}`), { status: 204, data: null });
  assert.equal((await call("GET", `/api/chats/${second.id}`)).status, 404);
  // A stored record is a copy: changing what was sent changes nothing stored.
  const body = { title: "x", messages: [{ role: "user", content: "a" }] };
  const c = (await call("POST", "/api/chats", body)).data;
  body.messages[0].content = "changed";
  assert.equal((await call("GET", `/api/chats/${c.id}`)).data.messages[0].content, "a");
});

test("statuses for bad paths, missing records and no account", async () => {
  const { call, who } = fixture();
  const cases = [
    ["GET", "/api/chats/0123456789abcdef0123", 404],
    ["PUT", "/api/chats/0123456789abcdef0123", 404],
    ["DELETE", "/api/chats/0123456789abcdef0123", 404],
    ["GET", "/api/chats/ABC", 404],
    ["GET", "/api/chats/a%2Fb", 404],
    ["GET", "/api/chats/a/b", 404],
    ["GET", "/api/media/feedbeef", 404],
    ["PATCH", "/api/chats", 404],
    ["GET", "/api/nothing", 404],
    ["GET", "/elsewhere", 404],
  ];
  for (const [m, p, s] of cases) {
    const r = await call(m, p, {});
    assert.equal(r.status, s, `${m} ${p}`);
    assert.deepEqual(r.data, { error: "not found" });
  }
  who.account = "";
  for (const [m, p] of [["GET", "/api/chats"], ["POST", "/api/media"], ["DELETE", "/api/data"]])
    assert.deepEqual(await call(m, p, {}), { status: 401, data: { error: "not signed in" } });
});

// Pairs of account names where one is a prefix of the other, or would be with the key's
// separator: each sees only its own records.
test("accounts whose names share a start see only their own records", async () => {
  for (const [first, second] of [["a", "ab"], ["a", "a-b"], ["a-b", "a"], ["a", "a/b"], ["a/b", "a"], ["a", "a0"]]) {
    const { call, who } = fixture();
    const what = `${first} and ${second}`;
    who.account = first;
    const a = (await call("POST", "/api/chats", { title: "of " + first })).data;
    const am = (await call("POST", "/api/media", new Blob(["A"], { type: "image/png" }))).data.id;
    who.account = second;
    const ab = (await call("POST", "/api/chats", { title: "of " + second })).data;
    assert.deepEqual((await call("GET", "/api/chats")).data.map((c) => c.title), ["of " + second], what);
    assert.equal((await call("GET", `/api/chats/${a.id}`)).status, 404, what);
    assert.equal((await call("GET", `/api/media/${am}`)).status, 404, what);
    assert.equal((await call("DELETE", "/api/data")).status, 204, what);
    assert.deepEqual((await call("GET", "/api/export")).data, [], what);
    who.account = first;
    assert.deepEqual((await call("GET", "/api/export")).data.map((c) => c.title), ["of " + first], what);
    assert.equal((await call("GET", `/api/media/${am}`)).status, 200, what);
    assert.equal((await call("GET", `/api/chats/${ab.id}`)).status, 404, what);
  }
});

test("media: stored with its type; deleting a conversation takes only media no other uses", async () => {
  const { call } = fixture();
  const put = async (text, type) => (await call("POST", "/api/media", new Blob([text], { type }))).data.id;
  const shared = await put("S", "image/png");
  const own = await put("O", "video/mp4");
  const res = await call("POST", "/api/media", new Blob(["x"], { type: "image/png" }));
  assert.equal(res.status, 201);
  const blob = (await call("GET", `/api/media/${own}`)).data;
  assert.equal(blob.type, "video/mp4");
  assert.equal(await blob.text(), "O");

  const msg = (media) => ({ role: "assistant", kind: "image", content: "p", media });
  const one = (await call("POST", "/api/chats", { title: "1", messages: [msg(shared), msg(own), msg("tmpabcdefghij")] })).data;
  await call("POST", "/api/chats", { title: "2", messages: [msg(shared)] });
  assert.equal((await call("DELETE", `/api/chats/${one.id}`)).status, 204);
  assert.equal((await call("GET", `/api/media/${own}`)).status, 404);
  assert.equal((await call("GET", `/api/media/${shared}`)).status, 200);
  assert.equal((await call("GET", `/api/media/${res.data.id}`)).status, 200);
  assert.equal((await call("DELETE", "/api/data")).status, 204);
  assert.equal((await call("GET", `/api/media/${shared}`)).status, 404);
});

test("a browser that will not keep records answers 500", async (t) => {
  // Storage that cannot open at all.
  const broken = {
    open() {
      const r = {};
      setTimeout(() => ((r.error = new Error("denied")), r.onerror && r.onerror()), 0);
      return r;
    },
  };
  const s = S.create({ account: () => "a", indexedDB: broken, IDBKeyRange });
  for (const [m, p] of [["GET", "/api/chats"], ["POST", "/api/chats"], ["GET", "/api/export"]])
    assert.deepEqual(await s.call(m, p, {}), { status: 500, data: { error: "this browser would not keep it" } });
  // Storage that refuses writes (full): nothing is saved.
  const { call } = fixture();
  const ok = (await call("POST", "/api/chats", { title: "kept" })).data;
  t.mock.method(IDBObjectStore.prototype, "put", () => {
    throw new DOMException("full", "QuotaExceededError");
  });
  assert.equal((await call("POST", "/api/chats", { title: "lost" })).status, 500);
  assert.equal((await call("PUT", `/api/chats/${ok.id}`, { title: "lost" })).status, 500);
  assert.equal((await call("POST", "/api/media", new Blob(["x"]))).status, 500);
  t.mock.restoreAll();
  assert.deepEqual((await call("GET", "/api/export")).data.map((c) => c.title), ["kept"]);
});
