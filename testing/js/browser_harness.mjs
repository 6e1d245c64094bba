// Browser tests of the client's pages: the real client (build/tests/velmor-test) in front
// of the fake platform (build/tests/fake-platform), driven by Debian's Chromium through
// playwright-core.
//
//   import { pageTest } from "../browser_harness.mjs";
//   pageTest("client-page", "signs up", async ({ platform, client, page, guard, shot }) => {
//     await platform.setup({ invites: ["inv-..."] });
//     await page.goto(client.url);
//     ...
//     await shot("welcome");   // build/screenshots/client-page/welcome-{light,dark}-{1280,390}.png,
//                              // each checked by axe-core
//   });
//
// Every test gets its own fake platform and client (own data folder, free port); the tests
// of a file share one browser page, reset between them (1280×800, clipboard granted,
// downloads accepted). The page guard fails
// the test on a page error, a console error, a security-policy violation or a request
// that leaves loopback; load errors for statuses the test expects (guard.expect(401))
// are allowed. On failure the client's log is kept under build/test-logs/<suite>/.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { after, before, test } from "node:test";
import { createInterface } from "node:readline";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { createRequire } from "node:module";

import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
export const sourceDir = process.env.DV_SOURCE_DIR ?? path.resolve(here, "../..");
export const buildDir = process.env.DV_BUILD_DIR ?? path.join(sourceDir, "build");
export const testsDir = process.env.DV_TESTS_DIR ?? path.join(buildDir, "tests");
const chromiumPath = process.env.DV_CHROMIUM ?? "/usr/bin/chromium";

// Polls cond every 20 ms for up to about 20 s; the bound only keeps a broken test from hanging.
export async function eventually(cond, what = "condition") {
  for (let i = 0; i < 1000; i++) {
    const v = await cond();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// A loopback port nothing listens on at the moment.
export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function waitExit(child, ms) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(true);
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), ms);
    child.once("exit", () => {
      clearTimeout(timer);
      resolve(true);
    });
  });
}

// Ends the child's whole process group: TERM, then KILL if it lingers.
async function stopGroup(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  try {
    process.kill(-child.pid, "SIGTERM");
  } catch (_) {
    return;
  }
  if (!(await waitExit(child, 8000))) {
    try {
      process.kill(-child.pid, "SIGKILL");
    } catch (_) {
      // already gone
    }
    await waitExit(child, 2000);
  }
}

// The fake platform gateway, scripted through its control routes.
export async function startPlatform() {
  const child = spawn(path.join(testsDir, "fake-platform"), ["-listen", "127.0.0.1:0"], {
    stdio: ["ignore", "pipe", "inherit"],
    detached: true,
  });
  const url = await new Promise((resolve, reject) => {
    child.once("exit", (code) => reject(new Error(`fake-platform exited with ${code}`)));
    createInterface({ input: child.stdout }).once("line", (line) => resolve(line.trim()));
  });
  const control = async (route, body) => {
    const res = await fetch(url + route, {
      method: body === undefined ? "GET" : "POST",
      headers: { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    assert.equal(res.status, 200, `fake-platform ${route}: ${text}`);
    return JSON.parse(text);
  };
  return {
    url,
    setup: (s) => control("/_fake/setup", s),
    // The requests the fake saw (control routes excepted), optionally only one path's.
    log: async (p) => (await control("/_fake/log")).filter((r) => p === undefined || r.path === p),
    clearLog: () => control("/_fake/clear-log", {}),
    stop: () => stopGroup(child),
  };
}

// The real client with its built-in addresses pointed at the fake platform, in a data
// folder of its own, on a free loopback port; ready once its page answers X-Velmor: 1.
// prepare(data), when given, fills the data folder before the client starts.
export async function startClient(platform, { prepare } = {}) {
  const root = mkdtempSync(path.join(os.tmpdir(), "velmor-ui-"));
  const data = path.join(root, "data");
  const home = path.join(root, "home");
  mkdirSync(home, { recursive: true });
  if (prepare) {
    mkdirSync(data, { recursive: true, mode: 0o700 });
    await prepare(data);
  }
  const port = await freePort();
  const defaults = {
    gateway: platform.url,
    chat_service: platform.url,
    manifest_mirror: platform.url + "/client/manifest.json",
    gateway_onion: "127.0.0.1",
    chat_onion: "127.0.0.1",
    llama_release_host: platform.url,
    download_proxy: platform.url + "/",
    model_hub: platform.url,
    model_hub_mirror: platform.url,
    port,
  };
  const defaultsFile = path.join(root, "defaults.json");
  writeFileSync(defaultsFile, JSON.stringify(defaults));
  const env = {
    ...process.env,
    VELMOR_TEST_DEFAULTS: defaultsFile,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, ".config"),
    XDG_DATA_HOME: path.join(home, ".local", "share"),
  };
  const child = spawn(
    path.join(testsDir, "velmor-test"),
    ["-no-browser", "-data", data, "-listen", `127.0.0.1:${port}`, "-gateway", platform.url],
    { env, stdio: ["ignore", "ignore", "pipe"], detached: true },
  );
  let stderr = "";
  child.stderr.on("data", (b) => (stderr += b.toString()));
  const url = `http://127.0.0.1:${port}/`;
  await eventually(async () => {
    if (child.exitCode !== null) throw new Error(`velmor-test exited with ${child.exitCode}: ${stderr}`);
    try {
      const res = await fetch(url);
      await res.arrayBuffer();
      return res.headers.get("x-velmor") === "1";
    } catch (_) {
      return false;
    }
  }, "the client's page");
  return {
    url,
    port,
    data,
    root,
    stderr: () => stderr,
    running: () => child.exitCode === null && child.signalCode === null,
    exited: (ms = 10000) => waitExit(child, ms),
    stop: () => stopGroup(child),
  };
}

let browser = null;

async function sharedBrowser() {
  if (!browser) {
    browser = await chromium.launch({
      executablePath: chromiumPath,
      headless: true,
      args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--disable-background-networking"],
    });
  }
  return browser;
}

const loopback = (u) => {
  if (u.startsWith("data:") || u.startsWith("blob:") || u.startsWith("about:")) return true;
  try {
    const h = new URL(u).hostname;
    return h === "127.0.0.1" || h === "localhost";
  } catch (_) {
    return false;
  }
};

// Watches one page: problems are collected and checked when the test ends.
function guardPage(context, page) {
  const problems = [];
  const expected = new Set();
  let iconLoads = false;
  const onError = (e) => problems.push(`page error: ${e.message}`);
  const onConsole = (msg) => {
    if (msg.type() !== "error") return;
    if (iconLoads && /\/logo\.svg$/.test(msg.location().url || "")) return;
    const m = /status of (\d{3})/.exec(msg.text());
    if (m && expected.has(Number(m[1]))) return;
    problems.push(`console error: ${msg.text()}`);
  };
  const onRequest = (req) => {
    if (!loopback(req.url())) problems.push(`request leaves loopback: ${req.url()}`);
  };
  page.on("pageerror", onError);
  page.on("console", onConsole);
  context.on("request", onRequest);
  return {
    // Stops watching (the page goes on to another test).
    detach: () => {
      page.off("pageerror", onError);
      page.off("console", onConsole);
      context.off("request", onRequest);
    },
    // Load errors with these statuses are part of the test.
    expect: (...statuses) => statuses.forEach((s) => expected.add(s)),
    // The browser's own icon fetch may fail (after the client has gone).
    allowIconLoad: () => (iconLoads = true),
    problems,
    report: (text) => problems.push(text),
    check: () => assert.deepEqual(problems, [], "the page misbehaved"),
  };
}

// Leaves requests leaving loopback unanswered and records policy violations (in guard, or
// in the guard a function of no arguments returns at the time).
async function prepareContext(context, guardOrGet) {
  const current = typeof guardOrGet === "function" ? guardOrGet : () => guardOrGet;
  await context.route(
    (u) => !loopback(u.toString()),
    (route) => route.abort("blockedbyclient"),
  );
  await context.exposeBinding("__dvViolation", (_src, text) => current()?.report(`policy violation: ${text}`));
  await context.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) =>
      window.__dvViolation(`${e.violatedDirective} ${e.blockedURI}`),
    );
  });
}

// A test with its own fake platform and client. The tests of one file share one browser
// page (a new page starts a renderer, which costs more than the rest of a short test):
// each test finds it blank, 1280×800 in the light scheme, with no cookies, no routes and
// none of the last test's listeners; a new client has a new port, so its origin's storage
// is empty too. A test that changes the context itself (init scripts, the page's clock)
// asks for one of its own with { ownPage: true }; a failed test's page is not reused.
let hooked = false;
let shared = null; // { context, page }
let currentGuard = null;

const contextOptions = {
  viewport: { width: 1280, height: 800 },
  locale: "zh-CN",
  acceptDownloads: true,
  permissions: ["clipboard-read", "clipboard-write"],
  colorScheme: "light",
};

async function newPage() {
  const context = await (await sharedBrowser()).newContext(contextOptions);
  await prepareContext(context, () => currentGuard);
  const page = await context.newPage();
  return { context, page };
}

// The events a test may listen to on the page; dropped before the next test.
const TEST_EVENTS = ["dialog", "request", "requestfinished", "requestfailed", "response", "download", "popup", "console", "pageerror", "framenavigated", "load"];

async function releasePage(slot, reusable) {
  if (reusable) {
    try {
      await slot.page.unrouteAll({ behavior: "ignoreErrors" });
      await slot.page.goto("about:blank");
      for (const e of TEST_EVENTS) slot.page.removeAllListeners(e);
      await slot.context.clearCookies();
      await slot.page.setViewportSize(contextOptions.viewport);
      await slot.page.emulateMedia({ colorScheme: "light" });
      if (slot.context.pages().length === 1) return true;
    } catch (_) {
      // not reusable after all
    }
  }
  await slot.context.close().catch(() => {});
  return false;
}

// shot(name) for a page: the screen in the light and the dark scheme, 1280 and 390 px wide,
// as build/screenshots/<suite>/<name>-<scheme>-<width>.png, each checked by axe-core (a
// violation of any of its rules fails the test); the page is left in the scheme and size
// it had.
const axeSource = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");
export async function axeViolations(p) {
  if (!(await p.evaluate(() => !!window.axe))) await p.evaluate(axeSource);
  // axe-core waits on the page's timers: on a page whose clock the test holds still, the
  // clock is moved on until it has answered.
  const t0 = await p.evaluate(() => Date.now());
  await new Promise((r) => setTimeout(r, 30));
  const held = (await p.evaluate(() => Date.now())) === t0;
  const run = runAxe(p);
  if (!held) return run;
  let done = false;
  run.finally(() => (done = true)).catch(() => {});
  while (!done) {
    await p.clock.runFor(16).catch(() => {});
    await new Promise((r) => setTimeout(r, 5));
  }
  return run;
}

function runAxe(p) {
  return p.evaluate(async () => {
    const r = await window.axe.run(document, { iframes: false, resultTypes: ["violations"] });
    // A node with the colours axe-core saw, when it says (contrast).
    const node = (n) => {
      const d = (n.any[0] || {}).data;
      return n.target.join(" ") + (d && d.fgColor ? ` ${d.fgColor} on ${d.bgColor} ${d.contrastRatio}:1` : "");
    };
    return r.violations.map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 5).map(node).join(", ")}${v.nodes.length > 5 ? ` and ${v.nodes.length - 5} more` : ""}`);
  });
}

export function shooter(page, suite) {
  const dir = path.join(buildDir, "screenshots", suite);
  return async (n, p = page) => {
    mkdirSync(dir, { recursive: true });
    const size = p.viewportSize();
    const dark = await p.evaluate(() => matchMedia("(prefers-color-scheme: dark)").matches);
    const found = [];
    for (const scheme of ["light", "dark"])
      for (const width of [1280, 390]) {
        await p.emulateMedia({ colorScheme: scheme });
        await p.setViewportSize({ width, height: size.height });
        // A width change starts transitions (the chat page's drawer): shown once ended.
        // (The chat page drawing an answer in idle time is done first.)
        await eventually(() => p.evaluate(() => !(window.VelRender && window.VelRender.drawing && window.VelRender.drawing())), "the answers drawn");
        await p.evaluate(() => (document.body.getBoundingClientRect(), Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {})))));
        await p.screenshot({ path: path.join(dir, `${n}-${scheme}-${width}.png`) });
        // (What a transition shows for a moment is left out: a violation counts when it is
        // still there a moment later.)
        let seen = await axeViolations(p);
        if (seen.length) {
          await new Promise((r) => setTimeout(r, 400));
          const again = new Set(await axeViolations(p));
          seen = seen.filter((v) => again.has(v));
        }
        for (const v of seen) found.push(`${n} ${scheme} ${width}: ${v}`);
      }
    await p.emulateMedia({ colorScheme: dark ? "dark" : "light" });
    await p.setViewportSize(size);
    assert.deepEqual(found, [], "axe-core found violations");
  };
}

// options: node:test's, prepare(data) to fill the client's data folder before it starts,
// and ownPage.
export function pageTest(suite, name, body, options = {}) {
  const { prepare, ownPage, ...testOptions } = options;
  if (!hooked) {
    hooked = true;
    before(async () => {
      await sharedBrowser();
    });
    after(async () => {
      if (shared) await shared.context.close().catch(() => {});
      shared = null;
      if (browser) {
        const b = browser;
        browser = null;
        await b.close();
      }
    });
  }
  test(name, testOptions, async () => {
    const platform = await startPlatform();
    let client = null;
    let slot = null;
    let failed = true;
    let guard = null;
    try {
      client = await startClient(platform, { prepare });
      if (ownPage) slot = await newPage();
      else {
        slot = shared ?? (await newPage());
        shared = null;
      }
      const { context, page } = slot;
      guard = guardPage(context, page);
      currentGuard = guard;
      const shot = shooter(page, suite);
      await body({ platform, client, context, page, guard, shot });
      guard.check();
      failed = false;
    } finally {
      if (failed && guard && guard.problems.length) console.error(`page problems:\n  ${guard.problems.join("\n  ")}`);
      if (guard) guard.detach();
      currentGuard = null;
      if (slot) {
        // The page leaves the client before the client goes, so nothing of it fails late.
        const keep = await releasePage(slot, !failed && !ownPage);
        if (keep && !shared) shared = slot;
        else if (keep) await slot.context.close().catch(() => {});
      }
      if (client) await client.stop();
      await platform.stop();
      if (client) {
        const log = path.join(client.data, "client.log");
        if (failed && existsSync(log)) {
          const keep = path.join(buildDir, "test-logs", suite);
          mkdirSync(keep, { recursive: true });
          const to = path.join(keep, `${name.replace(/[^A-Za-z0-9_-]+/g, "_")}.client.log`);
          copyFileSync(log, to);
          console.error(`client log kept at ${to}`);
        }
        rmSync(client.root, { recursive: true, force: true });
      }
    }
  });
}

// A prepare(data) for startClient and pageTest: local models (models/<name>.gguf) on the
// fake llama-server, which answers with engine (its .fake.json script).
export function localModels(names, engine = { content: "本机的回答" }) {
  return (data) => {
    mkdirSync(path.join(data, "models"), { recursive: true });
    for (const n of names) writeFileSync(path.join(data, "models", `${n}.gguf`), "GGUF fake weights");
    const server = path.join(data, "llama", "cpu", "llama-server");
    mkdirSync(path.dirname(server), { recursive: true });
    symlinkSync(path.join(testsDir, "fake_llama_server"), server);
    writeFileSync(server + ".fake.json", JSON.stringify(engine));
  };
}

// --- helpers for the page's calls -------------------------------------------

// Answers method+path (a string or RegExp for the path) from the test instead of the
// client. reply: an object (JSON, 200), or {status, json|body, contentType}, or a
// function of the request returning one of those. Returns the requests it answered.
export async function answer(page, method, pathname, reply) {
  const seen = [];
  await page.route(
    (u) => (typeof pathname === "string" ? u.pathname === pathname : pathname.test(u.pathname)),
    async (route) => {
      const req = route.request();
      if (method !== "*" && req.method() !== method) return route.fallback();
      seen.push({ method: req.method(), url: req.url(), body: req.postData(), headers: req.headers() });
      let r = typeof reply === "function" ? await reply(req) : reply;
      if (r === undefined) return route.fallback();
      if (r.status === undefined && r.json === undefined && r.body === undefined) r = { json: r };
      const status = r.status ?? 200;
      if (r.json !== undefined) return route.fulfill({ status, contentType: "application/json", body: JSON.stringify(r.json) });
      return route.fulfill({ status, contentType: r.contentType ?? "text/plain; charset=utf-8", body: r.body ?? "" });
    },
  );
  return seen;
}

// Passes /api/state through to the client and changes members of its reply (the states
// only hardware or other parts of the client make).
export async function patchState(page, patch) {
  await page.route(
    (u) => u.pathname === "/api/state",
    async (route) => {
      const res = await route.fetch();
      const st = await res.json();
      const p = typeof patch === "function" ? patch(st) : patch;
      await route.fulfill({ response: res, json: { ...st, ...p } });
    },
  );
}

// The requests the page sent to the client for a path (as seen by the browser).
export function recordCalls(page, pathname) {
  const calls = [];
  page.on("request", (req) => {
    const u = new URL(req.url());
    if (u.pathname === pathname) calls.push({ method: req.method(), body: req.postData(), headers: req.headers() });
  });
  return calls;
}

// For suites that serve their page from a host of their own (the hosted chat page).
export { sharedBrowser, guardPage, prepareContext };
