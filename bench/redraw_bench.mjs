// The cost of drawing answers in the chat page's renderer (client/ui/chat/render.js,
// draw.js and stream.js with the page's styles) in headless Chromium, per answer shape
// (paragraphs; one open code block; one list; one table; one line without breaks):
//  - one more streamed piece of about 40 characters at the end of an answer streamed up to
//    20 KB and to 1 MB (timed with the layout it causes, ten pieces at a time as the
//    page's clock is coarse; the median batch, best of the rounds):
//    redraw_<size>_<shape>_ms and `ratio redraw_1m_over_20k_<shape>`;
//  - drawing the whole 1 MB answer as a conversation is opened, its first slice with its
//    layout (what the page does before it can answer the person again):
//    `ratio reopen_ms_1m_<shape>`;
//  - VelRender.parse on the shapes that used to backtrack or rescan, at n and 2n
//    characters: parse_<shape>_ms and `ratio parse_2n_over_n_worst`;
//  - through the real page (the built client, build/tests/velmor-test, in front of the fake
//    platform, build/tests/fake-platform, as the page tests run them): the longest task
//    the page ran (Long Tasks API; 0 when none passed 50 ms) while an answer streamed in and
//    ended and was drawn whole, while the conversation was opened again after a reload and
//    drawn whole, and while its log was scrolled through: `ratio longest_task_ms_<shape>`
//    (the worst of the three) and longest_task_<phase>_ms_<shape>, and the same by the main
//    thread's own time from a Chromium trace of each phase, less the devtools commands
//    run in it (longest_task_cpu_*: a busy machine stretches the wall time of a task, not
//    its CPU time); each finished and each reopened answer must show all its text (the
//    text of its one-go drawing), and the end of the 2 MB answers must be found by
//    window.find, with nothing pressed.
//   node bench/redraw_bench.mjs        (playwright-core from testing/js; DV_CHROMIUM;
//                                      ROUNDS=3 by default; DV_BUILD_DIR for the page;
//                                      PAGE_SHAPES=a,b to time only these on the page;
//                                      DV_UI=dir to serve the page's files from dir)
import { existsSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, "../testing/js/package.json"));
const { chromium } = require("playwright-core");
const ROUNDS = Number(process.env.ROUNDS || 3);

const chatDir = path.join(here, "../client/ui/chat");
const browser = await chromium.launch({
  executablePath: process.env.DV_CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--js-flags=--expose-gc"],
});
const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
await page.setContent('<!doctype html><html lang="zh-CN"><body><div class="log"><div class="msg assistant"><div class="answer" id="box"></div></div></div></body></html>');
await page.addStyleTag({ content: readFileSync(path.join(chatDir, "app.css"), "utf8") });
for (const f of ["../dom.js", "render.js", "draw.js", "stream.js"]) {
  try {
    await page.addScriptTag({ content: readFileSync(path.join(chatDir, f), "utf8") });
  } catch (_) {
    // an older renderer in one file
  }
}

// Answers of one shape each, numbered so no two lines are alike.
const SHAPES = {
  paragraphs: (i) => `这一段讲第 ${i} 件事，有 **粗体**、*斜体* 和 \`代码\`，还有[链接](https://a.example/${i})。\n\n`,
  code: (i) => (i ? "" : "```python\n") + `def step_${i}(x):\n    return x * ${i}  # 第 ${i} 步\n`,
  list: (i) => `${i % 5 ? "  " : ""}- 第 ${i} 项：先做这个，然后 **做那个**\n`,
  table: (i) => (i ? "" : "| 项 | 值 | 说明 |\n|---|---|---|\n") + `| 第 ${i} 行 | ${i * 7} | 一段说明 |\n`,
  line: (i) => `一行没有换行的文字，第 ${i} 段，`,
};
function answerOf(shape, bytes) {
  const f = SHAPES[shape];
  let s = "";
  let n = 0;
  for (let i = 0; n < bytes; i++) {
    const b = f(i);
    s += b;
    n += Buffer.byteLength(b);
  }
  return s;
}
const PIECE = { paragraphs: "接下来的一小段文字，带着 **标记** 和 `代码`。", code: "    y = x + 1  # 又一行\n", list: "- 又一项，带着 **标记**\n", table: "| 又一行 | 1 | 说明 |\n", line: "接下来的一小段文字，没有换行，" };

async function measure(shape, bytes) {
  return page.evaluate(
    ([text, piece]) => {
      const R = window.VelRender;
      const box = document.getElementById("box");
      box.replaceChildren();
      const msg = { role: "assistant", content: "", thinking: "", pieces: [] };
      const add = (p) => {
        msg.content += p;
        msg.pieces.push(p);
      };
      for (let at = 0; at < text.length; at += 2000) {
        add(text.slice(at, at + 2000));
        while (R.render(box, msg, true));
      }
      box.getBoundingClientRect();
      window.gc();
      const times = [];
      for (let b = 0; b < 30; b++) {
        const t0 = performance.now();
        for (let k = 0; k < 10; k++) {
          add(piece);
          R.render(box, msg, true);
          box.getBoundingClientRect();
        }
        times.push((performance.now() - t0) / 10);
      }
      const median = (a) => a.sort((x, y) => x - y)[a.length >> 1];
      return median(times);
    },
    [answerOf(shape, bytes), PIECE[shape]],
  );
}

async function reopen(shape) {
  return page.evaluate((text) => {
    const box = document.getElementById("box");
    box.replaceChildren();
    window.gc();
    const t0 = performance.now();
    window.VelRender.render(box, { role: "assistant", content: text }, false);
    box.getBoundingClientRect();
    return performance.now() - t0;
  }, answerOf(shape, 1 << 20));
}

const best = {};
const keep = (k, v) => (best[k] = Math.min(best[k] ?? Infinity, v));
for (let round = 0; round < (process.env.PAGE_ONLY ? 0 : ROUNDS); round++) {
  for (const shape of Object.keys(SHAPES)) {
    keep(`redraw_20k_${shape}_ms`, await measure(shape, 20 * 1024));
    keep(`redraw_1m_${shape}_ms`, await measure(shape, 1 << 20));
    keep(`reopen_ms_1m_${shape}`, await reopen(shape));
  }
}

// The shapes that backtracked (a fence and an item pattern), rescanned (marks, links)
// or nest (quotes, lists), at n and 2n characters.
const N = 200000;
const PARSE = {
  fence_line: (n) => "```" + "a".repeat(n) + "`",
  fence_in_text: (n) => "见 ```" + "QUJD".repeat(n / 4) + "``` 完",
  tilde_fence: (n) => "~".repeat(n) + "`",
  item_spaces: (n) => "-" + " ".repeat(n) + "x\r",
  quotes: (n) => ">".repeat(n) + " x",
  marks: (n) => "x" + "*".repeat(n),
  links: (n) => "[a](http://x" + "[a](http://y".repeat(n / 12),
  nested_list: (n) => Array.from({ length: Math.sqrt(n) | 0 }, (_, i) => " ".repeat(i) + "- x").join("\n"),
  table_columns: (n) => ["|" + " h |".repeat(n / 4), "|" + "---|".repeat(n / 4), "|" + " 1 |".repeat(n / 4)].join("\n"),
  svg_tags: (n) => "```svg\n" + "<svg ".repeat(n / 5) + "\n```",
};
const parseTimes = await page.evaluate(
  ([shapes, N, rounds]) => {
    const R = window.VelRender;
    const out = {};
    for (const [name, src] of Object.entries(shapes)) {
      const make = new Function("n", `return (${src})(n)`);
      const time = (n) => {
        const text = make(n);
        let t = Infinity;
        for (let r = 0; r < rounds; r++) {
          const t0 = performance.now();
          const nodes = R.parse(text, false);
          // A drawing is cleaned when drawn: part of its cost.
          for (const x of nodes) if (x.type === "svg" && R.cleanSvg) R.cleanSvg(x.src);
          t = Math.min(t, performance.now() - t0);
        }
        return t;
      };
      out[name] = [time(N), time(2 * N)];
    }
    return out;
  },
  [Object.fromEntries(Object.entries(PARSE).map(([k, f]) => [k, f.toString()])), N, ROUNDS],
);
await browser.close();

const pageFigures = await throughThePage();

console.log(`load_average ${os.loadavg().map((x) => x.toFixed(2)).join(" ")}`);
for (const shape of Object.keys(SHAPES)) {
  console.log(`redraw_20k_${shape}_ms ${(best[`redraw_20k_${shape}_ms`] ?? NaN).toFixed(3)}`);
  console.log(`redraw_1m_${shape}_ms ${(best[`redraw_1m_${shape}_ms`] ?? NaN).toFixed(3)}`);
}
let worst = 0;
for (const [name, [a, b]] of Object.entries(parseTimes)) {
  console.log(`parse_${name}_ms ${a.toFixed(1)} ${b.toFixed(1)}`);
  // Below a millisecond the clock decides the ratio.
  worst = Math.max(worst, Math.max(b, 1) / Math.max(a, 1));
}
for (const shape of Object.keys(SHAPES)) {
  console.log(`ratio redraw_1m_over_20k_${shape} ${(best[`redraw_1m_${shape}_ms`] / best[`redraw_20k_${shape}_ms`]).toFixed(2)}`);
  console.log(`ratio reopen_ms_1m_${shape} ${(best[`reopen_ms_1m_${shape}`] ?? NaN).toFixed(1)}`);
}
console.log(`ratio parse_2n_over_n_worst ${worst.toFixed(2)}`);
for (const [k, v] of Object.entries(pageFigures)) console.log(`${k} ${v}`);

// --- through the real page -------------------------------------------------------------

// The answer shapes the page is timed with.
function pageShapes() {
  const fill = (f, bytes) => {
    const parts = [];
    for (let i = 0, n = 0; n < bytes; i++) {
      parts.push(f(i));
      n += Buffer.byteLength(parts[i]);
    }
    return parts.join("");
  };
  const MB = 1 << 20;
  return {
    fence_line_1m: "```" + "a".repeat(MB) + "`",
    code_1m: "```python\n" + fill((i) => `def step_${i}(x):\n    return x * ${i}  # 第 ${i} 步\n`, MB) + "```\n",
    list_1m: fill((i) => `- 第 ${i} 项：先做这个，然后 **做那个**\n`, MB),
    nested_list_300k: fill((i) => " ".repeat(2 * (i % 6)) + `- 第 ${i} 层的一项，带 \`代码\`\n`, 300 * 1024),
    table_long_cells_300k: "| 项 | 说明 |\n|---|---|\n" + fill((i) => `| 第 ${i} 行 | ${"很长的一格说明文字，".repeat(30)} |\n`, 300 * 1024),
    paragraphs_2m: fill((i) => `这一段讲第 ${i} 件事，有 **粗体**、*斜体* 和 \`代码\`，还有[链接](https://a.example/${i})。\n\n`, 2 * MB),
    mixed_zh_en_2m: fill((i) => `第 ${i} 段 mixed text with English words and 中文词语 side by side, ${i % 7 ? "continuing" : "a new point"} 还有一些。\n${i % 3 ? "" : "\n"}`, 2 * MB),
    fences_in_lists_300k: fill((i) => `- 第 ${i} 步\n  \`\`\`js\n  const v${i} = ${i};\n  \`\`\`\n`, 300 * 1024),
    realistic_60k: fill(
      (i) =>
        [
          `## 第 ${i} 节`,
          `这一节讲第 ${i} 件事，有 **重点**、*强调* 和 \`代码\`，还有[链接](https://a.example/${i})。`,
          "",
          `- 第 ${i} 节的第一项`,
          "  - 更细的一项",
          "",
          "| 项 | 值 |",
          "|---|---|",
          `| 第 ${i} 行 | ${i * 7} |`,
          "",
          "```js",
          `const step${i} = (x) => x * ${i};`,
          "```",
          "",
        ].join("\n"),
      60 * 1024,
    ),
  };
}

// The longest task of a page's main thread in a Chromium trace (a Buffer, often too big
// for one string), by the thread's own time (ms; the main thread with the most tasks is
// the page's), without the devtools commands run inside it (the bench's own evaluations
// and Playwright's waits, run on the page's thread between its script's steps: over a
// drawing of 2 MB one of them took 200 ms). Only the events needed are read: each is a
// flat object.
function longestCpu(buf) {
  const eventsNamed = (name, close) => {
    const out = [];
    const mark = Buffer.from(`"name":"${name}"`);
    for (let at = buf.indexOf(mark); at >= 0; at = buf.indexOf(mark, at + 1)) {
      const start = buf.lastIndexOf('{"args":', at);
      const end = buf.indexOf(close, at);
      if (start < 0 || end < 0) continue;
      try {
        out.push(JSON.parse(buf.subarray(start, end + close.length).toString("utf8")));
      } catch (_) {
        // not an event of the kind (the name in another event's arguments)
      }
    }
    return out;
  };
  const main = new Set();
  for (const e of eventsNamed("thread_name", "}")) if (e.args && e.args.name === "CrRendererMain") main.add(e.pid + ":" + e.tid);
  const runs = new Map();
  for (const e of eventsNamed("RunTask", "}")) {
    const k = e.pid + ":" + e.tid;
    if (e.ph !== "X" || !main.has(k)) continue;
    if (!runs.has(k)) runs.set(k, []);
    runs.get(k).push({ ts: e.ts, end: e.ts + (e.dur || 0), cpu: e.tdur || 0 });
  }
  const [key, page] = [...runs].sort((a, b) => b[1].length - a[1].length)[0] || [];
  if (!page) return 0;
  page.sort((a, b) => a.ts - b.ts);
  for (const e of eventsNamed("V8.InvokeApiInterruptCallbacks", "}")) {
    if (e.ph !== "X" || e.pid + ":" + e.tid !== key) continue;
    // The task it ran in: the last to start at or before it.
    let lo = 0;
    let hi = page.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (page[mid].ts <= e.ts) lo = mid;
      else hi = mid - 1;
    }
    const t = page[lo];
    if (t && t.ts <= e.ts && e.ts < t.end) t.cpu -= e.tdur || 0;
  }
  return page.reduce((m, t) => Math.max(m, t.cpu), 0) / 1000;
}

async function throughThePage() {
  const { startPlatform, startClient } = await import("../testing/js/browser_harness.mjs");
  const { signedIn } = await import("../testing/js/client_page/kit.mjs");
  const out = {};
  const platform = await startPlatform();
  const client = await startClient(platform);
  const b = await chromium.launch({ executablePath: process.env.DV_CHROMIUM ?? "/usr/bin/chromium", headless: true, args: ["--no-sandbox", "--disable-gpu"] });
  try {
    await signedIn(client, platform);
    const context = await b.newContext({ viewport: { width: 1280, height: 800 }, locale: "zh-CN" });
    await context.route((u) => !/^(http:\/\/127\.0\.0\.1|data:|blob:|about:)/.test(u.toString()), (r) => r.abort());
    // DV_UI=dir: the page's files come from dir (a copy of client/ui) with the built client's
    // headers, to compare two versions of the page without building the client again.
    if (process.env.DV_UI) {
      const ui = path.resolve(process.env.DV_UI);
      await context.route((u) => u.toString().startsWith(client.url), async (r) => {
        const rel = new URL(r.request().url()).pathname.replace(/^\//, "") || "index.html";
        const file = path.join(ui, rel.endsWith("/") ? rel + "index.html" : rel);
        if (!file.startsWith(ui + path.sep) || !existsSync(file) || statSync(file).isDirectory()) return r.continue();
        const res = await r.fetch();
        await r.fulfill({ response: res, body: readFileSync(file) });
      });
    }
    // The longest task since the last read.
    await context.addInitScript(() => {
      window.longest = 0;
      new PerformanceObserver((l) => {
        for (const e of l.getEntries()) window.longest = Math.max(window.longest, e.duration);
      }).observe({ type: "longtask", buffered: true });
    });
    const page = await context.newPage();
    const readLongest = () => page.evaluate(() => {
      const v = window.longest;
      window.longest = 0;
      return v;
    });
    // The length of the text the one-go drawing of text shows (itself a long task of the
    // bench's, so measured before the page's tasks are).
    const shownLength = (text) => page.evaluate((text) => {
      const d = document.createElement("div");
      window.VelRender.buildNodes(window.VelRender.parse(text, false), d);
      return d.textContent.length;
    }, text);
    // The length of the text the last answer's drawing shows.
    const shownNow = () => page.evaluate(() => {
      const b = [...document.querySelectorAll(".msg.assistant .answer .body")].at(-1);
      return b ? b.textContent.length : -1;
    });
    // Waits until the last answer is drawn whole, which must show want characters; returns
    // the longest task of the page until then, then checks there is nothing to press and
    // the end is found. (The wait asks only whether the page is still drawing: reading the
    // text of a long drawing is itself a long task, which would be counted as the page's.)
    // Each phase is traced too: the longest task by the page's main thread's own time
    // (its CPU time, which a busy machine does not stretch as it does the wall time).
    // DV_TRACE=dir keeps a full trace of each phase there, for a profile.
    const FULL = ["devtools.timeline", "v8.execute", "disabled-by-default-devtools.timeline", "disabled-by-default-v8.cpu_profiler"];
    const startTrace = () => b.startTracing(page, { categories: process.env.DV_TRACE ? FULL : ["disabled-by-default-devtools.timeline", "v8.execute"] });
    const stopTrace = async (name) => {
      const buf = await b.stopTracing();
      if (process.env.DV_TRACE) writeFileSync(path.join(process.env.DV_TRACE, name + ".json"), buf);
      return longestCpu(buf);
    };
    const drawnWhole = async (want, what, trace) => {
      for (let i = 0; ; i++) {
        const busy = await page.evaluate(() => window.VelRender.drawing());
        if (!busy) break;
        if (i % 250 === 249) console.error(`${what}: still drawing`);
        if (i > 6000) throw new Error(`${what}: ${await shownNow()} of ${want} characters shown`);
        await new Promise((r) => setTimeout(r, 20));
      }
      const longest = await readLongest();
      const cpu = await stopTrace(trace);
      const got = await shownNow();
      if (got !== want) throw new Error(`${what}: ${got} of ${want} characters shown once drawn`);
      // Drawn whole: nothing left to press, and the end is found as find-in-page finds it.
      if (await page.locator(".answer .more").count()) throw new Error(`${what}: a button to show more`);
      // (The last characters shown, as the text's last word may be a link's address, and
      // of the last text node: find matches nothing across two runs of a long line.)
      const tail = await page.evaluate(() => {
        const body = [...document.querySelectorAll(".msg.assistant .answer .body")].at(-1);
        const walk = document.createTreeWalker(body, NodeFilter.SHOW_TEXT);
        let last = "";
        for (let n; (n = walk.nextNode()); ) if (n.data.trim()) last = n.data;
        return last.trim().slice(-10).trim();
      });
      if (tail && !(await page.evaluate((t) => (getSelection().removeAllRanges(), window.find(t)), tail))) throw new Error(`${what}: "${tail}" not found`);
      return [longest, cpu];
    };
    const only = process.env.PAGE_SHAPES ? new Set(process.env.PAGE_SHAPES.split(",")) : null;
    for (const [name, text] of Object.entries(pageShapes())) {
      if (only && !only.has(name)) continue;
      const pieces = [];
      for (let at = 0; at < text.length; at += 4096) pieces.push(text.slice(at, at + 4096));
      await platform.setup({ models: [{ id: "chat-default", object: "model" }], chat: { pieces, pace_ms: 1, replies: [{ when: "最后一个问题", content: "NO" }] } });
      await page.goto(client.url + "chat/");
      await page.locator(".composer textarea").waitFor();
      await page.evaluate(() => localStorage.clear());
      await page.reload();
      await page.locator(".composer textarea").waitFor();
      const want = await shownLength(text);
      await readLongest();
      await startTrace();
      await page.locator(".composer textarea").fill("写 " + name);
      await page.locator(".composer textarea").press("Enter");
      console.error(`${name}: asked`);
      await page.locator(".msg.assistant .meta").waitFor({ timeout: 600000 });
      const [stream, streamCpu] = await drawnWhole(want, name + " streamed", name + "-stream");
      console.error(`${name}: streamed, longest task ${stream.toFixed(0)} ms (${streamCpu.toFixed(0)} ms of CPU)`);
      await page.reload();
      await page.locator(".entry .open-conv").first().waitFor();
      await readLongest();
      await startTrace();
      await page.locator(".entry .open-conv").first().click();
      await page.locator(".msg.assistant .meta").waitFor();
      const [reopen, reopenCpu] = await drawnWhole(want, name + " reopened", name + "-reopen");
      console.error(`${name}: reopened, longest task ${reopen.toFixed(0)} ms (${reopenCpu.toFixed(0)} ms of CPU)`);
      await readLongest();
      await startTrace();
      // Scrolled through: jumps across the whole log, then steps of a screen.
      await page.evaluate(async () => {
        const log = document.querySelector(".log");
        const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        for (let k = 0; k <= 30; k++) {
          log.scrollTop = ((log.scrollHeight - log.clientHeight) * k) / 30;
          await frame();
        }
        for (let k = 0; k < 40; k++) {
          log.scrollTop -= log.clientHeight;
          await frame();
        }
      });
      const scroll = await readLongest();
      const scrollCpu = await stopTrace(name + "-scroll");
      out[`longest_task_stream_ms_${name}`] = stream.toFixed(0);
      out[`longest_task_reopen_ms_${name}`] = reopen.toFixed(0);
      out[`longest_task_scroll_ms_${name}`] = scroll.toFixed(0);
      out[`ratio longest_task_ms_${name}`] = Math.max(stream, reopen, scroll).toFixed(0);
      out[`longest_task_cpu_stream_ms_${name}`] = streamCpu.toFixed(0);
      out[`longest_task_cpu_reopen_ms_${name}`] = reopenCpu.toFixed(0);
      out[`longest_task_cpu_scroll_ms_${name}`] = scrollCpu.toFixed(0);
      out[`ratio longest_task_cpu_ms_${name}`] = Math.max(streamCpu, reopenCpu, scrollCpu).toFixed(0);
    }
  } finally {
    await b.close();
    await client.stop();
    await platform.stop();
    const { rmSync } = await import("node:fs");
    rmSync(client.root, { recursive: true, force: true });
  }
  return out;
}
