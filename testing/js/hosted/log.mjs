// A fake transparency log as the chat page reads it: GET /checkpoint (signed by the log,
// cosigned by witnesses) and GET /entries?start=&end= (base64 entries). Statements are
// appended by the test; the tree hash is computed here with node:crypto. The checkpoint's
// first line is the one the page's tlog.js defines.
import { createHash } from "node:crypto";

import { load } from "../chat/load.mjs";
import { ed25519 } from "./keys.mjs";

const T = load("tlog.js", "VelTLog");
const sha = (...parts) => createHash("sha256").update(Buffer.concat(parts.map((p) => Buffer.from(p)))).digest();

export function treeHash(leaves) {
  if (leaves.length === 0) return sha(Buffer.alloc(0));
  if (leaves.length === 1) return sha([0], leaves[0]);
  let k = 1;
  while (k * 2 < leaves.length) k *= 2;
  return sha([1], treeHash(leaves.slice(0, k)), treeHash(leaves.slice(k)));
}

export class FakeLog {
  constructor({ origin = "log.test/velmor", logName = "log.test", logSeed = "11".repeat(32), witnesses = { w1: "21".repeat(32), w2: "22".repeat(32) } } = {}) {
    this.origin = origin;
    this.logName = logName;
    this.logKey = ed25519(logSeed);
    this.witnessKeys = Object.fromEntries(Object.entries(witnesses).map(([n, s]) => [n, ed25519(s)]));
    this.entries = [];
    this.requests = [];
    // Faults a test can set: extra sigs, a wrong count, a shrunk or rewritten tree.
    this.fault = {};
  }

  // The trust configuration the page is given for this log.
  trust(url, witnessMin = 1) {
    return {
      url,
      origin: this.origin,
      logName: this.logName,
      logKey: this.logKey.hex,
      witnesses: Object.fromEntries(Object.entries(this.witnessKeys).map(([n, k]) => [n, k.hex])),
      witnessMin,
    };
  }

  append(statement) {
    this.entries.push(Buffer.from(typeof statement === "string" ? statement : JSON.stringify({ time: "", ...statement })));
  }

  view() {
    let entries = this.entries;
    if (this.fault.shrink) entries = entries.slice(0, entries.length - this.fault.shrink);
    if (this.fault.rewrite !== undefined) {
      entries = entries.slice();
      entries[this.fault.rewrite] = Buffer.from(JSON.stringify({ type: "measurement-allow", name: "evil", data: "ee".repeat(48) }));
    }
    return entries;
  }

  signed() {
    const entries = this.view();
    const checkpoint = { origin: this.origin, size: entries.length, root: treeHash(entries).toString("hex"), time: "2026-03-01T12:00:00Z" };
    const text = T.checkpointText(checkpoint);
    const sigs = [];
    for (const s of this.fault.before || []) sigs.push(s);
    sigs.push({ name: this.logName, sig: this.logKey.sign(text) });
    const cosigners = this.fault.witnesses ?? Object.keys(this.witnessKeys);
    for (const n of cosigners) sigs.push({ name: n, sig: this.witnessKeys[n].sign(text) });
    return { checkpoint, sigs };
  }

  // Answers a path on the log as a fetch Response.
  async fetch(pathAndQuery) {
    const u = new URL(pathAndQuery, "http://log.invalid");
    this.requests.push(u.pathname + u.search);
    const json = (status, body) => new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });
    if (this.fault.down) return new Response("down", { status: 503 });
    if (u.pathname.endsWith("/checkpoint")) return json(200, this.signed());
    if (u.pathname.endsWith("/entries")) {
      const entries = this.view();
      const start = Number(u.searchParams.get("start"));
      const end = Math.min(Number(u.searchParams.get("end")), entries.length);
      if (!(start >= 0 && end >= start)) return new Response("bad range", { status: 400 });
      let list = entries.slice(start, end).map((e) => e.toString("base64"));
      if (this.fault.short) list = list.slice(1);
      return json(200, { entries: list });
    }
    return new Response("not found", { status: 404 });
  }
}
