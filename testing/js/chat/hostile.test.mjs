// Answers that would stop a careless page: nesting thousands deep, a very long streamed
// answer, a drawing that fails; and texts that must never read "null".
import assert from "node:assert/strict";

import { eventually, localModels, pageTest } from "../browser_harness.mjs";
import { NO_SEARCH, SUITE, lastAnswer, openChat, sendText } from "./kit.mjs";

// The deepest element nesting inside the last answer.
const answerDepth = (page) =>
  page.locator(".msg.assistant .answer").last().evaluate((root) => {
    let deepest = 0;
    const walk = (n, d) => {
      deepest = Math.max(deepest, d);
      for (const c of n.children) walk(c, d + 1);
    };
    walk(root, 0);
    return deepest;
  });

pageTest(SUITE, "a 5,000-deep quote and a 300 KB streamed answer are drawn and saved", async (t) => {
  const { page, platform, shot } = t;
  await openChat(t, { chat: { pieces: [">".repeat(5000) + " 深处的字"] } });
  await sendText(page, "引用很多层");
  assert.match(await lastAnswer(page), /深处的字/);
  assert.ok((await answerDepth(page)) < 40, "deep quotes are drawn flat");

  // About 300 KB in 600 pieces: paragraphs, lists, code and a table, each numbered.
  const block = (i) =>
    i % 4 === 0
      ? `### 第 ${i} 节\n\n这是第 ${i} 段，有 **粗体** 和 \`代码\`。${"内容".repeat(150)}\n\n`
      : i % 4 === 1
        ? `- 第 ${i} 项 ${"甲".repeat(100)}\n- 又一项\n\n`
        : i % 4 === 2
          ? "```js\n" + `const value${i} = compute(${i}, "一段说明文字");\n`.repeat(14) + "```\n\n"
          : `| 列 | 第 ${i} 表 |\n|---|---|\n| ${"乙".repeat(100)} | 2 |\n\n`;
  const pieces = Array.from({ length: 600 }, (_, i) => block(i));
  const total = pieces.join("");
  assert.ok(new TextEncoder().encode(total).length > 300000);
  await platform.setup({ chat: { pieces: [...pieces, "全文完。"], pace_ms: 1, replies: [NO_SEARCH] } });
  await sendText(page, "写一篇很长的");
  await page.locator(".msg.assistant .meta").nth(1).waitFor();
  // Drawn whole by itself, with nothing to press.
  await drawnTo(page.locator(".msg.assistant .answer").last(), "全文完。");
  assert.equal(await page.locator(".answer .more").count(), 0);
  assert.match(await lastAnswer(page), /全文完。$/);
  assert.equal(await page.locator(".msg.assistant .answer").last().locator("h3").count(), 150);
  assert.equal(await page.locator(".msg.assistant .answer").last().locator(".codeblock").count(), 150);

  // Saved: after a reload both answers come back from the browser's store.
  await page.locator(".entry .t", { hasText: "引用很多层" }).waitFor();
  await page.reload();
  await page.locator(".entry .open-conv").first().click();
  await page.locator(".msg.assistant .answer").nth(1).waitFor();
  await drawnTo(page.locator(".msg.assistant .answer").nth(1), "全文完。");
  assert.match(await page.locator(".msg.assistant .answer").first().innerText(), /深处的字/);
  await shot("long-answer");
});

// Waits until an answer's drawing ends with text (what follows a slice is drawn by itself).
async function drawnTo(answer, text) {
  await eventually(() => answer.evaluate((a, text) => a.querySelector(".body").textContent.endsWith(text), text), `the answer drawn to ${text}`);
}

pageTest(SUITE, "a 1 MB line of three backticks and a word, and a streamed 1 MB code block, are drawn and saved", async (t) => {
  const { page, platform } = t;
  // The line a fence pattern took seconds over: drawn as text, in runs.
  const line = "```" + "a".repeat(1 << 20) + "`";
  await openChat(t, { chat: { pieces: [line.slice(0, 300000), line.slice(300000)] } });
  await sendText(page, "一行很长的");
  await page.locator(".msg.assistant .meta").last().waitFor();
  const answer = page.locator(".msg.assistant .answer").last();
  await drawnTo(answer, "a`");
  assert.equal(await answer.evaluate((a) => a.querySelector(".body").textContent.length), line.length);
  assert.ok((await answer.locator(".run").count()) > 1, "the long line is drawn in runs");

  // A code block of 1 MB in pieces of about 2 KB, its last line unfinished in most.
  const code = Array.from({ length: 30000 }, (_, i) => `let value_${i} = compute(${i}); // 第 ${i} 行\n`).join("");
  const body = "```js\n" + code + "```\n代码完。";
  assert.ok(new TextEncoder().encode(body).length > 1 << 20);
  const pieces = [];
  for (let i = 0; i < body.length; i += 2047) pieces.push(body.slice(i, i + 2047));
  await platform.setup({ chat: { pieces, pace_ms: 1, replies: [NO_SEARCH] } });
  await sendText(page, "很长的代码");
  await page.locator(".msg.assistant .meta").nth(1).waitFor({ timeout: 120000 });
  await drawnTo(page.locator(".msg.assistant .answer").last(), "代码完。");
  const last = page.locator(".msg.assistant .answer").last();
  assert.match(await last.locator("pre.code").evaluate((p) => p.textContent.slice(-40)), /第 29999 行$/);
  assert.match(await last.innerText(), /代码完。$/);

  // Saved: after a reload both come back from the browser's store and are drawn.
  await page.locator(".entry .t", { hasText: "一行很长的" }).waitFor();
  await page.reload();
  await page.locator(".entry .open-conv").first().click();
  await page.locator(".msg.assistant .answer").nth(1).waitFor();
  await drawnTo(page.locator(".msg.assistant .answer").nth(0), "a`");
  await drawnTo(page.locator(".msg.assistant .answer").nth(1), "代码完。");
  const again = await page.locator(".msg.assistant .answer").evaluateAll((as) => as.map((a) => a.querySelector(".body").textContent.length));
  assert.equal(again[0], line.length);
  assert.ok(again[1] > code.length - 30000, `drawn again: ${again[1]} of ${code.length}`);
});

pageTest(SUITE, "a streaming answer drawn piece by piece equals one drawn whole", async (t) => {
  const { page } = t;
  await openChat(t);
  const answer = [
    "## 标题", "", "段落 **粗** *斜* [链接](https://a.example/x)", "第二行", "", "> 引用", "> > 再引用", "",
    "- 一", "  - 二", "    1. 三", "", "| a | b |", "|---|---|", "| 1 | 2 |", "", "```python", "def f():", "", "    return 1",
    "```", "紧接着代码", "", "看：<svg viewBox=\"0 0 4 4\">", "", "<rect width=\"4\" height=\"4\"/>", "</svg>", "", "~~~", "x", "~~~", "完",
  ].join("\n");
  const mismatches = await page.evaluate((answer) => {
    const R = window.VelRender;
    const out = [];
    // The drawing but for the plain wrappers grouping blocks.
    const flat = (box) => {
      const c = box.cloneNode(true);
      for (const p of c.querySelectorAll(".part")) p.replaceWith(...p.childNodes);
      return c.innerHTML;
    };
    // Both ways of streaming: the content alone, and the content with its pieces (as the
    // page keeps it), in pieces of 1 to 3 characters.
    for (const withPieces of [false, true]) {
    const live = document.createElement("div");
    const msg = { role: "assistant", content: "", thinking: "" };
    if (withPieces) msg.pieces = [];
    for (let i = 0; i <= answer.length; i += 1 + (i % 3)) {
      if (withPieces) msg.pieces.push(answer.slice(msg.content.length, i));
      msg.content = answer.slice(0, i);
      msg.thinking = i < 10 ? "想".repeat(i) : "想".repeat(10);
      // (A call draws a slice of time; it says when there is more, and is called again.)
      while (R.render(live, msg, true));
      const whole = document.createElement("div");
      const once = { role: "assistant", content: msg.content, thinking: msg.thinking };
      while (R.render(whole, once, true));
      if (flat(live) !== flat(whole)) out.push([withPieces, i]);
    }
    }
    return out;
  }, answer);
  assert.deepEqual(mismatches, []);

  // A drawing failure shows the answer as its text.
  const shown = await page.evaluate(() => {
    const box = document.createElement("div");
    const bad = { toString: () => { throw new Error("cannot draw"); } };
    window.VelRender.render(box, { content: "原文 **在**", sources: [{ title: bad, url: "https://a.example/" }] }, false);
    return box.innerText;
  });
  assert.equal(shown, "原文 **在**");
});

pageTest(SUITE, "the foot and the settings never show null", async (t) => {
  const { page } = t;
  // No balance in the account's figures, one picture model and one video model.
  await openChat(t, { account: { billing: null }, models: ["chat-default", "flux-dev", "wan-2.1"] });
  const foot = await page.locator(".foot").innerText();
  assert.ok(!/null|undefined/.test(foot), foot);
  assert.deepEqual(foot.split(/\s+/).filter(Boolean), ["alice", "设置", "客户端"]);
  await page.locator(".foot").getByRole("button", { name: "设置" }).click();
  const dialog = await page.locator("dialog.settings").innerText();
  assert.ok(!/null|undefined/.test(dialog), dialog);
  assert.equal(await page.locator("dialog.settings select").count(), 0);
  await t.shot("settings");
});

pageTest(
  SUITE,
  "a conversation with a model on this machine asks the platform nothing about search",
  async (t) => {
    const { page, platform } = t;
    await openChat(t, { models: ["chat-default"] });
    await platform.clearLog();
    await sendText(page, "今天北京的天气怎么样？最新新闻是什么？");
    assert.equal(await lastAnswer(page), "本机的回答");
    assert.deepEqual(await platform.log("/v1/chat/completions"), []);
    assert.deepEqual(await platform.log("/api/search"), []);
    // The same question with a platform model goes through the search decision.
    await page.locator(".side").getByRole("button", { name: "新对话" }).click();
    await page.locator(".picker").selectOption("chat-default");
    await platform.clearLog();
    await sendText(page, "今天北京的天气怎么样？最新新闻是什么？");
    await lastAnswer(page);
    const again = (await platform.log("/v1/chat/completions")).map((r) => JSON.parse(r.body));
    assert.deepEqual(again.map((b) => [b.model, b.stream]), [["chat-default", false], ["chat-default", true]]);
  },
  { prepare: localModels(["qwen-local"]) },
);
