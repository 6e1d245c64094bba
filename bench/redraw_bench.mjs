// The cost of drawing one streamed piece at the end of a long answer in the chat page's
// renderer (client/ui/chat/render.js with the page's styles) in headless Chromium: the
// answer is drawn as it streams up to 20 KB or 300 KB, then each further piece of about
// 40 characters (a paragraph ends every 20 pieces) is timed with the layout it causes
// (in batches of ten, as the page's clock is coarse), and the renderer's own part of it.
// The two lengths run alternately, five rounds, keeping each one's best median; a whole
// redraw (how every piece used to be drawn) is printed beside them.
//   node bench/redraw_bench.mjs        (playwright-core from testing/js; DV_CHROMIUM)
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, "../testing/js/package.json"));
const { chromium } = require("playwright-core");

const chatDir = path.join(here, "../client/ui/chat");
const browser = await chromium.launch({
  executablePath: process.env.DV_CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--js-flags=--expose-gc"],
});
const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
await page.setContent('<!doctype html><html lang="zh-CN"><body><div class="log"><div class="msg assistant"><div class="answer" id="box"></div></div></div></body></html>');
await page.addStyleTag({ content: readFileSync(path.join(chatDir, "app.css"), "utf8") });
await page.addScriptTag({ content: readFileSync(path.join(chatDir, "render.js"), "utf8") });

// An answer of the usual kinds of blocks, numbered so no two are alike.
const block = (i) =>
  [
    `### 第 ${i} 节\n\n这一段讲第 ${i} 件事，有 **粗体**、*斜体* 和 \`代码\`，还有[链接](https://a.example/${i})。`,
    `- 第 ${i} 项：先做这个\n- 然后做那个\n  - 再细分一层`,
    "```python\n" + `def step_${i}(x):\n    return x * ${i}  # 第 ${i} 步\n` + "```",
    `| 项 | 值 |\n|---|---|\n| 第 ${i} 行 | ${i * 7} |`,
    `> 引用第 ${i} 条：说得好。`,
  ][i % 5] + "\n\n";
function answerOf(bytes) {
  let s = "";
  for (let i = 0; new TextEncoder().encode(s).length < bytes; i++) s += block(i);
  return s;
}
const PIECE = "接下来的一小段文字，每次流进来大约这么长，带着 **标记** 和 `代码`。";

async function measure(bytes) {
  return page.evaluate(
    ([text, piece]) => {
      const R = window.VelRender;
      const box = document.getElementById("box");
      box.replaceChildren();
      // As the page keeps a streaming answer: the content and its pieces.
      const msg = { role: "assistant", content: "", thinking: "", pieces: [] };
      const add = (p) => {
        msg.content += p;
        msg.pieces.push(p);
      };
      // Streamed up to its length in pieces of about 2 KB (the state a long answer is in).
      for (let at = 0; at < text.length; at += 2000) {
        add(text.slice(at, at + 2000));
        R.render(box, msg, true);
      }
      box.getBoundingClientRect();
      // The set-up's garbage collected first, so the pieces are timed in a steady state.
      window.gc();
      // The page's clock counts in steps of 0.1 ms, about a tenth of one piece: pieces are
      // timed ten at a time (each drawn and laid out), and the median batch divided by ten.
      const times = [];
      const drawing = [];
      for (let b = 0; b < 40; b++) {
        let draw = 0;
        const t0 = performance.now();
        for (let k = 0; k < 10; k++) {
          const i = b * 10 + k;
          add(i % 20 === 19 ? piece + "\n\n" : piece);
          const d0 = performance.now();
          R.render(box, msg, true);
          draw += performance.now() - d0;
          box.getBoundingClientRect();
        }
        times.push((performance.now() - t0) / 10);
        drawing.push(draw / 10);
      }
      const whole = [];
      for (let i = 0; i < 3; i++) {
        const t0 = performance.now();
        R.render(box, { role: "assistant", content: msg.content }, false);
        box.getBoundingClientRect();
        whole.push(performance.now() - t0);
      }
      const median = (a) => a.sort((x, y) => x - y)[a.length >> 1];
      return { piece: median(times), draw: median(drawing), whole: median(whole) };
    },
    [answerOf(bytes), PIECE],
  );
}

const best = { "20k": { piece: Infinity, draw: Infinity, whole: Infinity }, "300k": { piece: Infinity, draw: Infinity, whole: Infinity } };
for (let round = 0; round < 5; round++) {
  for (const [name, bytes] of [["20k", 20 * 1024], ["300k", 300 * 1024]]) {
    const m = await measure(bytes);
    best[name].piece = Math.min(best[name].piece, m.piece);
    best[name].draw = Math.min(best[name].draw, m.draw);
    best[name].whole = Math.min(best[name].whole, m.whole);
  }
}
await browser.close();
for (const name of ["20k", "300k"]) {
  console.log(`redraw_${name}_ms ${best[name].piece.toFixed(3)}`);
  // The renderer's own share of it; the rest is the browser's style and layout.
  console.log(`redraw_${name}_render_only_ms ${best[name].draw.toFixed(3)}`);
  console.log(`whole_redraw_${name}_ms ${best[name].whole.toFixed(3)}`);
}
console.log(`ratio redraw_300k_over_20k ${(best["300k"].piece / best["20k"].piece).toFixed(2)}`);
console.log(`ratio whole_redraw_300k_over_20k ${(best["300k"].whole / best["20k"].whole).toFixed(2)}`);
