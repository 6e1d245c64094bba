// The hosted chat service and the outside parties of the page's hosted mode, in one
// loopback HTTP server:
//   /chat/...          the chat page's files (client/ui/chat) with a hosted config.json,
//                      under a policy as strict as the client's; /chat/api/search
//   /v1/...            the platform gateway's hosted calls: account and models, the trial
//                      (checking the work), e2e nodes (X25519 keys held by @hpke/core,
//                      tokens signed by attest_tool), attestation tokens, /v1/e2e, the mint
//                      (FakeMint); other /v1/ calls go on to the fake platform when given
//   /relay/{name}      Oblivious-HTTP relays in front of the gateway's OHTTP gateway
//                      (@hpke/core + bhttp-js), answering message/velmor-ohttp-res
//   /log/...           the transparency log (FakeLog)
// host.fetch(Request) answers without the network, for tests in Node.
import { createHash, hkdfSync, randomBytes, webcrypto } from "node:crypto";
import { readFileSync } from "node:fs";
import http from "node:http";
import path from "node:path";

import { Aes128Gcm, CipherSuite, HkdfSha256 } from "@hpke/core";
import { DhkemX25519HkdfSha256 } from "@hpke/dhkem-x25519";
import { BHttpDecoder, BHttpEncoder } from "bhttp-js";

import { labels } from "../e2e_frames.mjs";
import { chatDir } from "../chat/load.mjs";
import { seed, startTool } from "../chat/tools.mjs";
import { ed25519 } from "./keys.mjs";
import { FakeLog } from "./log.mjs";
import { FakeMint } from "./mint.mjs";

export const CSP =
  "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data: blob:; " +
  "media-src 'self' blob:; base-uri 'none'; frame-ancestors 'none'; form-action 'none'";

const suite = new CipherSuite({ kem: new DhkemX25519HkdfSha256(), kdf: new HkdfSha256(), aead: new Aes128Gcm() });
const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8", ".svg": "image/svg+xml", ".json": "application/json" };
const json = (status, body, headers = {}) => new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json", ...headers } });
const text = (status, body) => new Response(body, { status, headers: { "Content-Type": "text/plain; charset=utf-8" } });
const b64 = (b) => Buffer.from(b).toString("base64");
const utf8 = (s) => new TextEncoder().encode(s);
const cat = (...p) => new Uint8Array(Buffer.concat(p.map((x) => Buffer.from(x))));

export const VERIFIERS = { "verifier-a": 1, "verifier-b": 2 };
export const MEASUREMENT = "ab".repeat(48);
export const KEY = "vk-hosted-0123456789";

function frameNonce(base, k) {
  const n = new Uint8Array(base);
  const v = new DataView(n.buffer);
  v.setBigUint64(4, v.getBigUint64(4) ^ BigInt(k));
  return n;
}

async function sealFrames(key, nonce, chunks) {
  const aes = await webcrypto.subtle.importKey("raw", key, "AES-GCM", false, ["encrypt"]);
  const parts = [];
  for (let k = 0; k < chunks.length; k++) {
    const flag = k === chunks.length - 1 ? 1 : 0;
    const ct = new Uint8Array(await webcrypto.subtle.encrypt({ name: "AES-GCM", iv: frameNonce(nonce, k), additionalData: new Uint8Array([flag]) }, aes, chunks[k]));
    const head = Buffer.alloc(5);
    head[0] = flag;
    head.writeUInt32BE(ct.length, 1);
    parts.push(head, ct);
  }
  return cat(...parts);
}

export const sse = (parts) => parts.map((c) => `data: ${JSON.stringify({ choices: [{ delta: { content: c } }] })}\n\n`).join("") + "data: [DONE]\n\n";

export class Host {
  static async start({ platform = null, nodes = 2, log = true, relays = ["a", "b"], independent = true } = {}) {
    const h = new Host();
    h.platform = platform;
    h.tool = startTool(null, "attest_tool");
    h.verifierKeys = {};
    for (const [id, n] of Object.entries(VERIFIERS)) h.verifierKeys[id] = ed25519(seed(n)).hex;
    h.mint = await FakeMint.create();
    h.log = log ? new FakeLog() : null;
    h.keys = new Map([[KEY, { tenant: "alice", available: 120.5 }]]);
    h.trials = new Map();
    h.calls = [];
    h.faults = {};
    h.relayNames = relays;
    h.independent = independent;
    // The OHTTP gateway's key configuration (key id 7).
    h.ohttpPair = await suite.kem.generateKeyPair();
    const pub = new Uint8Array(await suite.kem.serializePublicKey(h.ohttpPair.publicKey));
    const entry = cat([7, 0, 0x20], pub, [0, 4, 0, 1, 0, 1]);
    h.ohttpConfig = cat([0, entry.length], entry);
    h.nodes = [];
    for (let i = 0; i < nodes; i++) await h.addNode();
    h.server = http.createServer((req, res) => h.serve(req, res));
    await new Promise((r) => h.server.listen(0, "127.0.0.1", r));
    h.url = `http://127.0.0.1:${h.server.address().port}`;
    if (h.log) {
      for (const [id, k] of Object.entries(h.verifierKeys)) h.log.append({ type: "verifier-key", name: id, data: k });
      h.log.append({ type: "measurement-allow", name: "image v1", data: MEASUREMENT });
      h.log.append({ type: "mint-keyset", name: h.mint.epoch, data: h.mint.hash() });
      h.log.append({ type: "ohttp-key", data: Buffer.from(h.ohttpConfig).toString("hex") });
      h.log.append({ type: "gateway-operator", name: "platform-op" });
    }
    return h;
  }

  // A confidential node: key pair held here, token made by the C++ claims encoder.
  async addNode({ measurement = MEASUREMENT, expiresIn = 3600e3, cls = "secret", revoked = "" } = {}) {
    const pair = await suite.kem.generateKeyPair();
    const raw = new Uint8Array(await suite.kem.serializePublicKey(pair.publicKey));
    const pub = { kem: 0x20, key: b64(raw) };
    const { hash } = await this.tool({ op: "key_hash", pub });
    const n = this.nodes.length;
    const claims = {
      node_id: `node${n}-${"0123456789abcdef".slice(n)}`,
      nonce: "nonce" + n,
      measurement,
      gpu: "nvidia-cc",
      cpu: "sev-snp",
      devices: ["gpu-1", "cpu-0"],
      class: cls,
      e2e_key: hash,
      issued: new Date(Date.now() - 60e3).toISOString(),
      expires: new Date(Date.now() + expiresIn).toISOString(),
    };
    const seeds = Object.fromEntries(Object.entries(VERIFIERS).map(([id, s]) => [id, seed(s)]));
    const { token, ref } = await this.tool({ op: "sign", claims, seeds, e2e_pub: pub });
    const node = { pair, pub, token, ref, revoked, served: 0 };
    this.nodes.push(node);
    return node;
  }

  // A live node's /v1/e2e (the node runtime's metering proxy with its end-to-end key,
  // started by node_meter_harness) behind a token for its key and reference.
  async addLiveNode(live) {
    const pub = { kem: live.e2e.kem, key: live.e2e.key };
    const { hash } = await this.tool({ op: "key_hash", pub });
    const claims = {
      node_id: "livenode-0123456789",
      nonce: "live",
      measurement: MEASUREMENT,
      gpu: "nvidia-cc",
      cpu: "tdx",
      class: "secret",
      e2e_key: hash,
      issued: new Date(Date.now() - 60e3).toISOString(),
      expires: new Date(Date.now() + 3600e3).toISOString(),
    };
    const seeds = Object.fromEntries(Object.entries(VERIFIERS).map(([id, s]) => [id, seed(s)]));
    const { token } = await this.tool({ op: "sign", claims, seeds, e2e_pub: pub });
    const node = { live: live.api, pub, token, ref: live.e2e.ref, revoked: "", served: 0 };
    this.nodes.push(node);
    return node;
  }

  // The page configuration this host serves.
  config() {
    const c = {
      gateway: "",
      embedded: false,
      verifiers: this.verifierKeys,
      quorum: 2,
      ohttp: { keys: b64(this.ohttpConfig), relays: this.relayNames.map((r) => `${this.url}/relay/${r}`), independent: this.independent },
    };
    if (this.log) c.tlog = this.log.trust(this.url + "/log/", 1);
    return { ...c, ...(this.faults.config || {}) };
  }

  relayURL(name) {
    return `${this.url}/relay/${name}`;
  }

  async serve(req, res) {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const body = Buffer.concat(chunks);
    const headers = new Headers();
    for (const [k, v] of Object.entries(req.headers)) headers.set(k, Array.isArray(v) ? v.join(", ") : v);
    const request = new Request(this.url + req.url, { method: req.method, headers, body: ["GET", "HEAD"].includes(req.method) ? undefined : body });
    let answer;
    try {
      answer = await this.fetch(request);
    } catch (e) {
      answer = text(500, String(e && e.stack));
    }
    const out = {};
    answer.headers.forEach((v, k) => (out[k] = v));
    res.writeHead(answer.status, out);
    if (!answer.body) return res.end();
    const reader = answer.body.getReader();
    req.on("close", () => reader.cancel().catch(() => {}));
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        res.write(value);
      }
    } catch (_) {
      // the reader went away
    }
    res.end();
  }

  async fetch(request) {
    const u = new URL(request.url);
    const p = u.pathname;
    this.calls.push({ method: request.method, path: p + u.search, auth: request.headers.get("authorization") || "", via: request.via || "" });
    if (p.startsWith("/chat/")) return this.page(request, u);
    if (p.startsWith("/log/") && this.log) {
      if (this.faults.logDown) return text(503, "log down");
      return this.log.fetch(p.slice(4) + u.search);
    }
    if (p.startsWith("/relay/")) return this.relay(request, p.slice(7));
    return this.gateway(request, u);
  }

  page(request, u) {
    const p = u.pathname;
    const sec = { "Content-Security-Policy": CSP, "X-Frame-Options": "DENY", "Referrer-Policy": "no-referrer", "Cache-Control": "no-store" };
    if (p === "/chat/config.json") return json(200, this.config(), sec);
    if (p === "/chat/api/search") {
      if (!this.keyOf(request)) return json(401, { error: "not signed in" }, sec);
      const q = u.searchParams.get("q") || "";
      return json(200, { results: [{ title: "关于 " + q, url: "https://example.org/a", snippet: "……" }, { title: "坏地址", url: "ftp://x" }] }, sec);
    }
    let name = p.slice("/chat/".length) || "index.html";
    // (Both pages' logo and shared helpers sit beside the chat page's folder.)
    if (name === "logo.svg" || name === "dom.js") return new Response(readFileSync(path.join(chatDir, "..", name)), { headers: { "Content-Type": TYPES[path.extname(name)], ...sec } });
    if (!/^[a-z0-9]+\.(js|css|html)$/.test(name)) return text(404, "not found");
    try {
      return new Response(readFileSync(path.join(chatDir, name)), { headers: { "Content-Type": TYPES[path.extname(name)], ...sec } });
    } catch (_) {
      return text(404, "not found");
    }
  }

  keyOf(request) {
    const a = request.headers.get("authorization") || "";
    return a.startsWith("Bearer ") && this.keys.has(a.slice(7)) ? a.slice(7) : null;
  }

  async gateway(request, u) {
    const p = u.pathname;
    const m = request.method;
    const key = this.keyOf(request);
    const f = this.faults;
    if (m === "GET" && p === "/v1/account") {
      if (f.accountStatus) return text(f.accountStatus, "unavailable");
      if (!key) return json(401, { error: { message: "invalid api key" } });
      return json(200, this.keys.get(key));
    }
    if (m === "GET" && p === "/v1/trial") {
      const challenge = randomBytes(8).toString("hex");
      this.trials.set(challenge, true);
      return json(200, { challenge, bits: f.trialBits ?? 10, models: [{ id: "chat-default", kind: "chat" }, { id: "flux-dev", kind: "image" }] });
    }
    if (m === "POST" && p === "/v1/trial") {
      const b = await request.json();
      const d = createHash("sha256").update(`${b.challenge}:${b.nonce}`).digest();
      let zeros = 0;
      for (const byte of d) {
        if (byte === 0) zeros += 8;
        else {
          zeros += Math.clz32(byte) - 24;
          break;
        }
      }
      if (!this.trials.delete(b.challenge) || zeros < (f.trialBits ?? 10)) return json(403, { error: "bad proof of work" });
      const k = "vk-try-" + randomBytes(8).toString("hex");
      this.keys.set(k, { tenant: "try-" + randomBytes(3).toString("hex"), available: 5 });
      return json(200, { api_key: k });
    }
    if (m === "GET" && p === "/v1/models") {
      if (!key) return json(401, { error: "invalid api key" });
      return json(200, { object: "list", data: ["chat-default", "chat-strong", "flux-dev"].map((id) => ({ id, object: "model" })) });
    }
    if (m === "POST" && p === "/v1/chat/completions") {
      if (!key) return json(401, { error: "invalid api key" });
      const b = await request.json();
      const last = b.messages[b.messages.length - 1].content;
      // The side model: a web query for news, else no search.
      if (!b.stream) return json(200, { choices: [{ message: { content: /最后一个问题：.*新闻/.test(last) ? "今日 新闻" : "NO" } }] });
      return new Response(sse(["普通回答：", String(last).slice(0, 40)]), { headers: { "Content-Type": "text/event-stream" } });
    }
    if (m === "GET" && p === "/v1/mint/keys") {
      if (f.mintKeys) return f.mintKeys();
      return json(200, { keys: this.mint.keyset(), answer_caps: [1024, 2048, 8192], unit_credits: 0.001 });
    }
    if (m === "POST" && p === "/v1/mint/withdraw") {
      if (!key) return json(401, { error: { message: "invalid api key" } });
      if (f.withdraw) return f.withdraw();
      return json(200, await this.mint.withdraw(await request.json()));
    }
    if (m === "GET" && p === "/v1/mint/price") return json(200, { units: f.price ?? 5 });
    if (m === "GET" && p === "/v1/e2e/nodes") {
      if (!key && request.headers.get("authorization")) return json(401, { error: "invalid api key" });
      return json(200, { refs: this.nodes.map((n) => n.ref) });
    }
    if (m === "GET" && p.startsWith("/v1/attest/token/")) {
      const ref = decodeURIComponent(p.slice("/v1/attest/token/".length));
      const n = this.nodes.find((x) => x.ref === ref);
      if (!n) return text(404, "unknown token");
      return json(200, { token: n.token, until: n.token.claims.expires, revoked: n.revoked });
    }
    if (m === "POST" && p === "/v1/e2e") return this.e2e(request, key);
    if (this.platform && p.startsWith("/v1/")) {
      const init = { method: m, headers: request.headers, body: ["GET", "HEAD"].includes(m) ? undefined : await request.arrayBuffer() };
      return fetch(this.platform + p + u.search, init);
    }
    return text(404, "not found");
  }

  async e2e(request, key) {
    const f = this.faults;
    const tokens = request.headers.get("x-velmor-tokens");
    let paid = 0;
    if (tokens) {
      if (request.headers.get("authorization")) return text(400, "anonymous payment with a key");
      if (f.e2eStatus) return text(f.e2eStatus.status, f.e2eStatus.body);
      const sum = await this.mint.redeem(JSON.parse(Buffer.from(tokens, "base64").toString()));
      if (sum === null) return json(402, { error: { message: "invalid_tokens" } });
      paid = sum;
    } else if (!key) return json(401, { error: { message: "invalid api key" } });
    const ref = request.headers.get("x-attestation-ref");
    const node = this.nodes.find((n) => n.ref === ref);
    if (!node) return text(404, "no such node");
    if (f.renewed && f.renewed.has(ref)) {
      f.renewed.delete(ref);
      return text(409, "token renewed");
    }
    if (f.e2eStatus && !tokens) return text(f.e2eStatus.status, f.e2eStatus.body);
    const raw = await request.text();
    const env = JSON.parse(raw);
    const model = request.headers.get("x-velmor-model");
    const api = request.headers.get("x-velmor-path");
    if (node.live) {
      // The gateway's forward to the node, with the headers the node's proxy reads.
      const res = await fetch(node.live + "/v1/e2e", {
        method: "POST",
        body: raw,
        headers: {
          "Content-Type": "application/json",
          "X-Velmor-Model": model,
          "X-Velmor-Path": api,
          "X-Velmor-Max-Tokens": request.headers.get("x-velmor-max-tokens") || "256",
          "X-Request-ID": "hosted-" + randomBytes(4).toString("hex"),
          "X-Request-Time": new Date().toISOString(),
          "X-Data-Class": "secret",
        },
      });
      node.served++;
      return new Response(res.body, { status: res.status, headers: { "Content-Type": res.headers.get("content-type") || "application/octet-stream" } });
    }
    const ctx = await suite.createRecipientContext({ recipientKey: node.pair.privateKey, enc: Buffer.from(env.enc, "base64"), info: cat(labels.info, utf8(env.ref)) });
    const pt = await ctx.open(Buffer.from(env.ct, "base64"), cat(utf8(env.ref), [0], utf8(model), [0], utf8(api)));
    const chat = JSON.parse(Buffer.from(pt).toString("utf8"));
    node.served++;
    this.lastSecret = { chat, paid, node: node.ref, size: pt.byteLength, maxTokens: request.headers.get("x-velmor-max-tokens") };
    const last = chat.messages[chat.messages.length - 1].content;
    const key16 = new Uint8Array(await ctx.export(labels.response_key, 16));
    const nonce = new Uint8Array(await ctx.export(labels.response_nonce, 12));
    const answer = sse(["机密回答：", String(last).slice(0, 40)]);
    const cut = Math.floor(answer.length / 2);
    const frames = await sealFrames(key16, nonce, [utf8(answer.slice(0, cut)), new Uint8Array(0), utf8(answer.slice(cut))]);
    return new Response(frames, { headers: { "Content-Type": "application/octet-stream" } });
  }

  // A relay in front of the OHTTP gateway: the request is opened with @hpke/core, read
  // with bhttp-js, answered by this gateway and sent back in frames.
  async relay(request, name) {
    if (!this.relayNames.includes(name)) return text(404, "no relay");
    if ((this.faults.relayDown || []).includes(name)) return text(502, "relay down");
    const body = new Uint8Array(await request.arrayBuffer());
    const hdr = body.subarray(0, 7);
    const enc = body.subarray(7, 39);
    const ctx = await suite.createRecipientContext({ recipientKey: this.ohttpPair.privateKey, enc, info: cat(utf8("message/bhttp request"), [0], hdr) });
    const inner = new BHttpDecoder().decodeRequest(new Uint8Array(await ctx.open(body.subarray(39), new Uint8Array(0))));
    inner.via = name;
    const answer = await this.fetch(inner);
    const secret = new Uint8Array(await ctx.export(utf8("message/bhttp response"), 16));
    const rnonce = randomBytes(16);
    const prk = { salt: cat(enc, rnonce), ikm: secret };
    const key = new Uint8Array(hkdfSync("sha256", prk.ikm, prk.salt, "key", 16));
    const nonce = new Uint8Array(hkdfSync("sha256", prk.ikm, prk.salt, "nonce", 12));
    const head = await new BHttpEncoder().encodeResponse(new Response(null, { status: answer.status, headers: answer.headers }));
    const aes = await webcrypto.subtle.importKey("raw", key, "AES-GCM", false, ["encrypt"]);
    let k = 0;
    const frame = async (flag, pt) => {
      const ct = new Uint8Array(await webcrypto.subtle.encrypt({ name: "AES-GCM", iv: frameNonce(nonce, k++), additionalData: new Uint8Array([flag]) }, aes, pt));
      const h = Buffer.alloc(5);
      h[0] = flag;
      h.writeUInt32BE(ct.length, 1);
      return cat(h, ct);
    };
    const reader = answer.body ? answer.body.getReader() : null;
    const mediaType = this.faults.relayMedia || "message/velmor-ohttp-res";
    const stream = new ReadableStream({
      async start(ctrl) {
        ctrl.enqueue(cat(rnonce, await frame(0, head)));
      },
      async pull(ctrl) {
        const r = reader ? await reader.read() : { done: true };
        if (r.done) {
          ctrl.enqueue(await frame(1, new Uint8Array(0)));
          return ctrl.close();
        }
        ctrl.enqueue(await frame(0, r.value));
      },
      cancel() {
        if (reader) return reader.cancel();
      },
    });
    return new Response(stream, { headers: { "Content-Type": mediaType } });
  }

  close() {
    this.tool.kill();
    this.server.closeAllConnections?.();
    return new Promise((r) => this.server.close(r));
  }
}
