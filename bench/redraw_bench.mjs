// The cost of drawing answers in the chat page's renderer (client/ui/chat/render.js,
// draw.js and stream.js with the page's styles) in headless Chromium, per answer shape
// (paragraphs; one open code block; one list; one table; one line without breaks):
//  - one more streamed piece of about 40 characters at the end of an answer streamed up to
//    20 KB and to 1 MB (timed with the layout it causes, ten pieces at a time as the
//    page's clock is coarse; the median batch, best of the rounds):
//    redraw_<size>_<shape>_ms and `ratio redraw_1m_over_20k_<shape>`;
//  - drawing the whole 1 MB answer as a conversation is opened, with its layout (what
//    the page does before it can answer the person again): `ratio reopen_ms_1m_<shape>`;
//  - VelRender.parse on the shapes that used to backtrack or rescan, at n and 2n
//    characters: parse_<shape>_ms and `ratio parse_2n_over_n_worst`.
//   node bench/redraw_bench.mjs        (playwright-core from testing/js; DV_CHROMIUM;
//                                      ROUNDS=3 by default)
import { readFileSync } from "node:fs";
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
for (const f of ["render.js", "draw.js", "stream.js"]) {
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
        R.render(box, msg, true);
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
for (let round = 0; round < ROUNDS; round++) {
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

console.log(`load_average ${os.loadavg().map((x) => x.toFixed(2)).join(" ")}`);
for (const shape of Object.keys(SHAPES)) {
  console.log(`redraw_20k_${shape}_ms ${best[`redraw_20k_${shape}_ms`].toFixed(3)}`);
  console.log(`redraw_1m_${shape}_ms ${best[`redraw_1m_${shape}_ms`].toFixed(3)}`);
}
let worst = 0;
for (const [name, [a, b]] of Object.entries(parseTimes)) {
  console.log(`parse_${name}_ms ${a.toFixed(1)} ${b.toFixed(1)}`);
  // Below a millisecond the clock decides the ratio.
  worst = Math.max(worst, Math.max(b, 1) / Math.max(a, 1));
}
for (const shape of Object.keys(SHAPES)) {
  console.log(`ratio redraw_1m_over_20k_${shape} ${(best[`redraw_1m_${shape}_ms`] / best[`redraw_20k_${shape}_ms`]).toFixed(2)}`);
  console.log(`ratio reopen_ms_1m_${shape} ${best[`reopen_ms_1m_${shape}`].toFixed(1)}`);
}
console.log(`ratio parse_2n_over_n_worst ${worst.toFixed(2)}`);
