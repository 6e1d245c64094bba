// The answer drawing of the chat page (render.js, draw.js, stream.js with the page's styles)
// in headless Chromium, without a client: a streamed answer ends drawn as the whole one
// and is drawn so at every piece; what one more piece redraws does not grow with the
// answer; a heavy answer is drawn a budget at a time.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { after, before, test } from "node:test";

import { chatDir } from "./load.mjs";

const require = createRequire(import.meta.url);
const { chromium } = require("playwright-core");

let browser;
let page;
before(async () => {
  browser = await chromium.launch({ executablePath: process.env.DV_CHROMIUM ?? "/usr/bin/chromium", headless: true, args: ["--no-sandbox", "--disable-gpu"] });
  page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.setContent('<!doctype html><html lang="zh-CN"><body><div class="log"><div class="msg assistant"><div class="answer" id="box"></div></div></div></body></html>');
  await page.addStyleTag({ content: readFileSync(path.join(chatDir, "app.css"), "utf8") });
  for (const f of ["../dom.js", "render.js", "draw.js", "stream.js"]) await page.addScriptTag({ content: readFileSync(path.join(chatDir, f), "utf8") });
  // A drawing as a comparable tree: parts unwrapped, text joined, code as its lines.
  await page.evaluate(() => {
    window.shape = (root) => {
      const out = [];
      for (const n of root.childNodes) {
        if (n.nodeType === 3) {
          if (typeof out.at(-1) === "string") out[out.length - 1] += n.data;
          else if (n.data) out.push(n.data);
        } else if (n.nodeName === "DIV" && n.className === "part") out.push(...window.shape(n));
        // (Empty lines at the end of an open block, the last one not finished yet, are
        // left out: the page shows them once the next line comes.)
        else if (n.nodeName === "PRE") out.push({ code: [...n.firstChild.children].map((l) => l.textContent).join("\n").replace(/\n+$/, "") });
        else out.push({ [n.nodeName.toLowerCase() + (n.className ? "." + n.className : "")]: window.shape(n) });
      }
      return out;
    };
    // The answer drawn in one go from its parse, as the page drew it before drawing in parts.
    window.reference = (text, streaming) => {
      const b = document.createElement("div");
      VelRender.buildNodes(VelRender.parse(text, streaming), b);
      return window.shape(b);
    };
  });
});
after(() => browser?.close());

// Answers of every kind of block, with the places a cut could go wrong: nested and
// ordered lists, a table head without its separator yet, quotes around lists and tables,
// fences of both kinds, drawings in text and in code, paragraphs without blank lines.
const ANSWERS = [
  ["# 标题", "段落一 **粗**", "第二行", "第三行 `码`", "", "> 引用", "> 续 *斜*", ">", "> 再一段", "", "- a", "  - b", "    - c", "  - d", "- e", "1. one", "2. two", "   - sub", "3. three", "", "| a | b |", "|---|---|", "| 1 | 2 |", "| 3 | 4 |", "不是表格的一行", "尾巴"].join("\n"),
  ["前言", "```js", "let a = 1;", "", "let b = `x", "y`;", "```", "紧接着", "~~~", "```", "~~~", "````md", "```", "inner", "```", "````", "完"].join("\n"),
  ["> - 引用里的列表", ">   - 更深", "> - 回来", "> | x | y |", "> |---|---|", "> | 1 | 2 |", "> 段落", "> > 更深的引用", "> > 续", "之后"].join("\n"),
  ["| 像表头 |", "不是分隔", "| a |", "|---|", "- 项", "| b |", "---", "* 星号项", "+ 加号项", "10) 十"].join("\n"),
  Array.from({ length: 12 }, (_, i) => " ".repeat(i * 2) + "- 深" + i).join("\n") + "\n" + Array.from({ length: 12 }, (_, i) => " ".repeat((11 - i) * 2) + "1. 浅" + i).join("\n"),
];
const DRAWINGS = [
  ["看图：<svg viewBox=\"0 0 4 4\">", "", "<rect/>", "</svg> 之后", "", "```svg", "<svg><rect/></svg>", "```", "```html", "<p>x</p>", "```", "<svg>", "未完"].join("\n"),
  ["```", "  ", "<svg><circle r=\"1\"/></svg>", "```", "```xml", "<a/>", "```", "```", "plain", "```"].join("\n"),
];

// Pieces of 1 to 9 characters, the same every run.
function piecesOf(text) {
  const out = [];
  for (let at = 0, k = 7; at < text.length; k = (k * 5 + 3) % 9) {
    out.push(text.slice(at, at + 1 + k));
    at += 1 + k;
  }
  return out;
}

test("a streamed answer ends drawn as the whole, for every place it may end", async () => {
  for (const a of [...ANSWERS, ...DRAWINGS]) {
    const bad = await page.evaluate(
      ([a, pieces]) => {
        for (let i = 0; i <= a.length; i++) {
          const text = a.slice(0, i);
          const body = document.createElement("div");
          const d = new VelRender.Drawer(body);
          let seen = 0;
          for (const p of pieces) {
            if (seen >= i) break;
            d.add(p.slice(0, i - seen));
            seen += p.length;
            d.step(Infinity);
            d.drawTail();
          }
          d.step(Infinity);
          d.finish();
          const got = JSON.stringify(window.shape(body));
          const want = JSON.stringify(window.reference(text, false));
          if (got !== want) return { i, text, got, want };
        }
        return null;
      },
      [a, piecesOf(a)],
    );
    assert.equal(bad, null, JSON.stringify(bad, null, 1));
  }
});

test("a streaming answer is drawn at each piece as its text parses", async () => {
  for (const a of ANSWERS) {
    const bad = await page.evaluate(
      ([a, pieces]) => {
        const box = document.getElementById("box");
        box.replaceChildren();
        const msg = { role: "assistant", content: "", pieces: [] };
        for (const p of pieces) {
          msg.content += p;
          msg.pieces.push(p);
          while (VelRender.render(box, msg, true));
          const got = JSON.stringify(window.shape(box.querySelector(".body")));
          const want = JSON.stringify(window.reference(msg.content, true));
          if (got !== want) return { text: msg.content, got, want };
        }
        return null;
      },
      [a, piecesOf(a)],
    );
    assert.equal(bad, null, JSON.stringify(bad, null, 1));
  }
});

// Short answers whose blocks a cut between them could join: paragraphs and quotes apart
// by a blank line, a quote's paragraphs apart by an empty quote line.
const JOINABLE = [
  ["第一段", "续行", "", "第二段", "", "", "第三段"].join("\n"),
  ["> 引用一", "> 续", "", "> 引用二", ">", "> 引用二的第二段", "", "之后"].join("\n"),
  ["> > 深一", "", "> > 深二", "> 浅", "", "- 项", "", "- 另一列表"].join("\n"),
];

// Draws text with the Drawer in pieces (each followed by a step and the tail) and then
// finishes it; returns the first difference from the one-go drawing, or null.
const drawnInPieces = ([text, cuts, streaming, wanted]) => {
  const body = document.createElement("div");
  const d = new VelRender.Drawer(body);
  let at = 0;
  for (const c of cuts) {
    d.add(text.slice(at, c));
    at = c;
    while (!d.step(Infinity));
    d.drawTail();
    if (streaming) {
      const got = JSON.stringify(window.shape(body));
      const want = JSON.stringify(window.reference(text.slice(0, c), true));
      if (got !== want) return { streamedTo: c, got, want };
    }
  }
  d.add(text.slice(at));
  while (!d.step(Infinity));
  d.finish();
  const got = JSON.stringify(window.shape(body));
  const want = wanted ?? JSON.stringify(window.reference(text, false));
  return got === want ? null : { cuts, got, want };
};

test("a drawing cut anywhere equals the one-go drawing", async () => {
  for (const a of [...ANSWERS, ...DRAWINGS, ...JOINABLE]) {
    const bad = await page.evaluate(
      ([a, f]) => {
        const drawn = new Function(`return (${f})`)();
        for (let i = 1; i < a.length; i++) {
          const r = drawn([a, [i], true]);
          if (r) return { i, ...r };
        }
        return null;
      },
      [a, drawnInPieces.toString()],
    );
    assert.equal(bad, null, JSON.stringify(bad, null, 1));
  }
});

// Answers of one kind of block each, past the text read for cuts at a time (a window):
// with a first line of 0 to 60 characters before them, a window's edge falls on every
// place of their repeating lines. Each is drawn whole (the way a conversation opens) and
// streamed in two pieces (the first past a window).
const UNITS = {
  paragraphs: (i) => `第 ${i} 段\n它的第二行 **粗**\n\n`,
  quotes: (i) => `> 引用 ${i}\n> 续\n\n`,
  "quote paragraphs": (i) => `> 段 ${i}\n>\n> 又一段 ${i}\n`,
  "nested quotes": (i) => `> > 深 ${i}\n>\n> > 又深\n\n`,
  lists: (i) => `- 项 ${i}\n  - 子项\n\n1. 数 ${i}\n`,
  tables: (i) => `| ${i} | x |\n|---|---|\n| 1 | 2 |\n\n`,
  code: (i) => "```js\nlet a = " + i + ";\n```\n段落 " + i + "\n",
  // One list and one table going on past a window (in blocks of their own, in parts of
  // their own).
  "a long list": (i) => `- 第 ${i} 项 **粗**\n`,
  "a long table": (i) => (i ? "" : "| a | b |\n|---|---|\n") + `| ${i} | x |\n`,
};

test("a drawing equals the one-go drawing wherever a window's edge falls", async () => {
  const window_ = await page.evaluate(() => VelRender.WINDOW ?? 32768);
  const wrong = {};
  for (const [name, unit] of Object.entries(UNITS)) {
    let body = "";
    for (let i = 0; body.length < window_ + 2000; i++) body += unit(i);
    const bad = await page.evaluate(
      ([body, f]) => {
        const drawn = new Function(`return (${f})`)();
        const out = [];
        // The first line is a paragraph of its own: the rest is drawn as body alone.
        const rest = JSON.stringify(window.reference(body, false)).slice(1);
        for (let k = 0; k <= 60; k++) {
          const first = "起" + "x".repeat(k);
          const text = first + "\n\n" + body;
          const want = JSON.stringify([{ p: [first] }]).slice(0, -1) + "," + rest;
          const whole = drawn([text, [], false, want]);
          const streamed = drawn([text, [text.length - 1000 - k], false, want]);
          if (whole || streamed) out.push(k);
        }
        return out;
      },
      [body, drawnInPieces.toString()],
    );
    if (bad.length) wrong[name] = bad.join(" ");
  }
  // By shape, the lengths of the first line with which the drawing was wrong.
  assert.deepEqual(wrong, {});
});

// Long answers of one shape each, streamed in pieces of about 40 characters: the
// characters one more piece draws again, near the start and after 300 KB. Drawing the
// whole tail again on each piece (a code block, list, table or paragraph without blank
// lines, or a line without breaks) makes it grow with the answer.
const SHAPES = {
  paragraph: (i) => `第 ${i} 行文字，有 **粗体** 和 \`代码\`，没有空行。\n`,
  code: (i) => (i ? "" : "```python\n") + `def step_${i}(x):  # 第 ${i} 步\n`,
  list: (i) => `${i % 7 ? "  " : ""}- 第 ${i} 项：先做这个\n`,
  ordered: (i) => `${i + 1}. 第 ${i} 步\n`,
  table: (i) => (i ? "" : "| 项 | 值 |\n|---|---|\n") + `| 第 ${i} 行 | ${i * 7} |\n`,
  quote: (i) => `> 引用第 ${i} 条：说得好。\n`,
  line: (i) => `没有换行的很长的一行 ${i} `,
  codeline: (i) => (i ? "" : "```\n") + `x${i} `,
};

test("one more piece redraws what it adds, however long the answer", async () => {
  for (const [name, f] of Object.entries(SHAPES)) {
    let text = "";
    for (let i = 0; text.length < 300000; i++) text += f(i);
    const redrawn = await page.evaluate((text) => {
      const box = document.getElementById("box");
      box.replaceChildren();
      const msg = { role: "assistant", content: "", pieces: [] };
      let drawn = 0;
      const watch = new MutationObserver((records) => {
        for (const r of records) for (const n of r.addedNodes) drawn += n.textContent.length;
      });
      watch.observe(box, { childList: true, subtree: true, characterData: true });
      const at = [];
      for (let i = 0; i < text.length; i += 40) {
        const p = text.slice(i, i + 40);
        msg.content += p;
        msg.pieces.push(p);
        while (VelRender.render(box, msg, true));
        watch.takeRecords().forEach((r) => r.addedNodes.forEach((n) => (drawn += n.textContent.length)));
        at.push(drawn);
      }
      watch.disconnect();
      // Characters drawn per piece over the first and the last 100 pieces.
      return { early: (at[150] - at[50]) / 100, late: (at.at(-1) - at.at(-101)) / 100 };
    }, text);
    assert.ok(redrawn.late <= Math.max(2 * redrawn.early, 400), `${name}: ${JSON.stringify(redrawn)}`);
  }
});

test("a heavy answer is drawn whole by itself, a slice at a time", async () => {
  const heavy = {
    "a 500-column table": ["|" + " h |".repeat(500), "|" + "---|".repeat(500), ...Array.from({ length: 40 }, (_, r) => "|" + ` ${r} |`.repeat(500))].join("\n"),
    "a 10,000-line list": Array.from({ length: 10000 }, (_, i) => `- 第 ${i} 项`).join("\n"),
    "a 2,000-deep list": Array.from({ length: 2000 }, (_, i) => " ".repeat(i) + "- x" + i).join("\n"),
    "a 1 MB code block": "```\n" + "let x = 1; // 一行代码\n".repeat(40000) + "```",
    "a 1 MB line": "```" + "a".repeat(1 << 20) + "`",
  };
  for (const [name, text] of Object.entries(heavy)) {
    const r = await page.evaluate(async (text) => {
      const box = document.getElementById("box");
      VelRender.render(box, { role: "assistant", content: text }, false);
      const want = JSON.stringify(window.reference(text, false));
      // Drawn in idle time, with nothing to press.
      for (let i = 0; i < 2000; i++) {
        if (JSON.stringify(window.shape(box.querySelector(".body"))) === want) return { same: true, buttons: box.querySelectorAll("button.more, p.more").length };
        await new Promise((r) => setTimeout(r, 20));
      }
      return { same: false };
    }, text);
    assert.deepEqual(r, { same: true, buttons: 0 }, name);
  }
});
