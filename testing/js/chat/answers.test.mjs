// Answers in words: streaming, thinking, stopping, versions, errors, drawings and code.
import assert from "node:assert/strict";

import { eventually, localModels, pageTest, recordCalls } from "../browser_harness.mjs";
import { NO_SEARCH, SUITE, lastAnswer, openChat, sendText } from "./kit.mjs";
import { signedIn } from "../client_page/kit.mjs";

pageTest(SUITE, "not signed in, and a platform that is away", async (t) => {
  const { client, platform, page, guard, shot } = t;
  guard.expect(401);
  await page.goto(client.url + "chat/");
  await page.getByText("客户端还没有登录账户，或登录已失效。").waitFor();
  assert.equal(await page.getByRole("link", { name: "到客户端登录" }).getAttribute("href"), "/#/account");
  assert.equal(await page.title(), "汐桥聊天 | Velmor");
  await shot("not-signed-in");

  // Embedded, a key in the address is dropped unread and never stored.
  for (const frag of ["#key=abcdefgh", "#key=abcdefghijkl"]) {
    await page.goto("about:blank");
    await page.goto(client.url + "chat/" + frag);
    await page.getByText("客户端还没有登录账户，或登录已失效。").waitFor();
    assert.equal(await page.evaluate(() => location.hash), "");
    assert.equal(await page.evaluate(() => localStorage.getItem("velmor-chat-key")), null);
  }

  // Signed in, a platform that is away: the away view, and "重试" starts again.
  guard.expect(503);
  await signedIn(client, platform);
  await platform.setup({ faults: { "GET /v1/account": { status: 503, body: "down", times: 1 } } });
  await page.reload();
  await page.getByText("现在连不上平台。你的账户和对话都还在，网络恢复后点“重试”。").waitFor();
  await page.getByRole("button", { name: "重试" }).click();
  await page.locator(".composer textarea").waitFor();
  await page.locator(".foot .who", { hasText: "alice" }).waitFor();
});

pageTest(
  SUITE,
  "a model on this machine runs the page without an account and without a balance",
  async ({ client, page, guard }) => {
    // The client has no key: the account's figures are refused.
    guard.expect(401);
    await page.goto(client.url + "chat/");
    await page.evaluate(() => localStorage.setItem("velmor-chat-tenant", "bob"));
    await page.reload();
    await page.locator(".foot .who", { hasText: "本机模式（未联网）" }).waitFor();
    assert.equal(await page.locator(".foot .balance").count(), 0);
    assert.equal(await page.locator(".picker").isHidden(), true);
    await sendText(page, "你好");
    assert.equal(await lastAnswer(page), "本机的回答");
  },
  { prepare: localModels(["qwen-local"]) },
);

pageTest(SUITE, "a streamed answer with its thinking, label and seconds", async (t) => {
  const { page, platform, shot } = t;
  const pieces = ["## 雪地里的狐狸\n\n", "红狐狸在雪地里**跳跃**捕猎，", "先听声音，再扑进雪里。\n\n", "- 听\n- 跳\n- 扑"];
  await openChat(t, { chat: { thinking: ["先想想狐狸", "怎么捕猎。"], pieces, pace_ms: 250, split: true } });
  await page.locator(".empty h2", { hasText: "想做点什么？" }).waitFor();
  assert.equal(await page.locator(".examples button").count(), 4);
  await shot("empty");
  const calls = recordCalls(page, "/v1/chat/completions");
  await page.evaluate(() => localStorage.setItem("velmor-chat-think", "on"));
  await sendText(page, "狐狸怎么在雪地里捕猎？");
  // The fold is open and says so while only reasoning has arrived.
  await page.locator("details.thinking[open] summary", { hasText: "正在思考…" }).waitFor();
  const text = await lastAnswer(page);
  assert.match(text, /红狐狸在雪地里跳跃捕猎/);
  assert.equal(await page.locator("details.thinking summary").innerText(), "思考过程");
  assert.equal(await page.locator(".answer h2").innerText(), "雪地里的狐狸");
  assert.equal(await page.locator(".answer strong").innerText(), "跳跃");
  assert.equal(await page.locator(".answer li").count(), 3);
  const meta = await page.locator(".msg.assistant .meta").innerText();
  assert.match(meta, /最强（聊天）/);
  assert.match(meta, /\d+(\.\d)? 秒/);
  assert.equal(await page.locator(".bar .title").innerText(), "狐狸怎么在雪地里捕猎？");

  const streamed = calls.map((c) => ({ ...c, json: JSON.parse(c.body) })).filter((c) => c.json.stream);
  assert.equal(streamed.length, 1);
  assert.equal(streamed[0].headers["x-ondrel"], "1");
  assert.equal(streamed[0].json.model, "chat-strong");
  assert.deepEqual(streamed[0].json.chat_template_kwargs, { enable_thinking: true });
  assert.equal(streamed[0].json.messages[0].role, "system");
  assert.deepEqual(streamed[0].json.messages.slice(1), [{ role: "user", content: "狐狸怎么在雪地里捕猎？" }]);
  await page.locator("details.thinking summary").click();
  await shot("answer");
  // The fake saw the side model's web decision first, without streaming.
  const sent = (await platform.log("/v1/chat/completions")).map((r) => JSON.parse(r.body));
  assert.deepEqual(sent.map((b) => b.stream), [false, true]);
});

pageTest(SUITE, "Esc stops; versions; a failed regeneration keeps the old one", async (t) => {
  const { page, platform, guard } = t;
  guard.expect(402);
  const many = Array.from({ length: 80 }, (_, i) => `第 ${i + 1} 行\n\n`);
  await openChat(t, { chat: { pieces: many, pace_ms: 120 } });
  await sendText(page, "写很多行");
  await page.locator(".answer p", { hasText: "第 25 行" }).waitFor();
  // Scrolled away from the end while it streams: the way back is offered.
  await page.locator(".log").evaluate((l) => (l.scrollTop = 0));
  await page.locator(".to-bottom", { hasText: "回到底部 ↓" }).waitFor();
  await page.keyboard.press("Escape");
  await page.locator(".msg.assistant .meta", { hasText: "已停止" }).waitFor();
  assert.equal(await page.locator(".send").innerText(), "发送");

  await platform.setup({ chat: { pieces: ["第二版"], pace_ms: 0, replies: [NO_SEARCH] } });
  await page.getByRole("button", { name: "重新生成" }).click();
  await page.locator(".ver", { hasText: "2 / 2" }).waitFor();
  assert.equal(await lastAnswer(page), "第二版");
  await page.getByRole("button", { name: "上一个版本" }).click();
  await page.locator(".ver", { hasText: "1 / 2" }).waitFor();
  assert.match(await lastAnswer(page), /第 1 行/);
  await page.getByRole("button", { name: "下一个版本" }).click();

  // A regeneration that fails leaves the shown version and offers a retry.
  await platform.setup({ faults: { "POST /v1/chat/completions": { status: 402, body: '{"error":{"message":"balance is 0"}}', times: 2 } } });
  await page.getByRole("button", { name: "重新生成" }).click();
  await page.locator(".notice", { hasText: "点数用完了（402）" }).waitFor();
  assert.equal(await page.locator(".ver").innerText(), "2 / 2");
  assert.equal(await lastAnswer(page), "第二版");
  await page.locator(".notice").getByRole("button", { name: "重试" }).click();
  await page.locator(".ver", { hasText: "3 / 3" }).waitFor();
});

pageTest(SUITE, "code, drawings and a hostile SVG", async (t) => {
  const { page, context, platform, shot } = t;
  const code = "这是代码：\n\n```python\ndef hello(name):\n    # 打招呼\n    return f\"你好 {name}\" * 2\n```\n\n" + "```html\n<p id=x>hi</p><script>document.title='ran'</script>\n```";
  await openChat(t, { chat: { pieces: [code] } });
  await sendText(page, "给我一段 python 代码");
  await page.locator(".codeblock").first().waitFor();
  await lastAnswer(page);
  const block = page.locator(".codeblock").first();
  assert.equal(await block.locator(".lang").innerText(), "python");
  assert.deepEqual(await block.locator(".tok-k").allInnerTexts(), ["def", "return"]);
  assert.equal(await block.locator(".tok-c").innerText(), "# 打招呼");
  const dl = page.waitForEvent("download");
  await block.getByRole("button", { name: "下载" }).click();
  assert.equal((await dl).suggestedFilename(), "code.py");
  await block.getByRole("button", { name: "复制" }).click();
  await block.getByRole("button", { name: "已复制" }).waitFor();
  assert.match(await page.evaluate(() => navigator.clipboard.readText()), /^def hello\(name\):/);
  await block.getByRole("button", { name: "换行" }).click();
  await block.getByRole("button", { name: "不换行" }).waitFor();
  // The preview runs no script.
  const html = page.locator(".codeblock").nth(1);
  await html.getByRole("button", { name: "预览" }).click();
  const frame = page.frameLocator("iframe.preview");
  await frame.locator("#x").waitFor();
  assert.equal(await page.locator("iframe.preview").getAttribute("sandbox"), "");
  assert.equal(await page.title(), "汐桥聊天 | Velmor");
  // The browser says it refused the preview's script; that report is the point here.
  const blocked = t.guard.problems.findIndex((p) => /Blocked script execution in 'about:srcdoc'.*sandboxed/.test(p));
  assert.ok(blocked >= 0, "the preview's script was refused");
  t.guard.problems.splice(blocked, 1);
  await html.getByRole("button", { name: "收起预览" }).click();
  await shot("code");

  const hostile =
    '画好了：\n\n```svg\n<svg width="120" height="80" onload="alert(1)"><script>alert(2)</script>' +
    '<style>@import url(http://evil.example/x.css); rect{fill:url(http://evil.example/p)}</style>' +
    '<a href="javascript:alert(3)"><rect width="120" height="80" fill="#f2b01e" onclick="x()"/></a>' +
    '<image href="http://evil.example/i.png"/><foreignObject><p>x</p></foreignObject>' +
    '<circle cx="60" cy="40" r="24" fill="#1c1a16" style="fill:url(http://evil.example/q)"/></svg>\n```';
  await platform.setup({ chat: { pieces: [hostile], replies: [NO_SEARCH] } });
  await sendText(page, "画一个简单的图标，用 svg 代码");
  const img = page.locator("img.drawing").last();
  await img.waitFor();
  const src = decodeURIComponent((await img.getAttribute("src")).replace(/^data:image\/svg\+xml;charset=utf-8,/, ""));
  for (const bad of ["script", "onload", "onclick", "javascript:", "evil.example", "foreignObject", "@import"])
    assert.ok(!src.includes(bad), `${bad} left in ${src}`);
  assert.match(src, /viewBox="0 0 120 80"/);
  assert.ok(await img.evaluate((i) => i.complete && i.naturalWidth > 0));
  assert.equal(await img.getAttribute("alt"), "图形");
  await page.getByRole("button", { name: "查看代码" }).click();
  await page.getByRole("button", { name: "收起代码" }).waitFor();
  await shot("drawing");
  assert.equal(context.pages().length, 1);
});

pageTest(SUITE, "SVG cleaning and the answer builder in the browser", async (t) => {
  const { page } = t;
  await openChat(t);
  const cases = [
    ['<svg width="10" height="20"><rect/></svg>', { viewBox: "0 0 10 20", has: ["<rect"] }],
    ['<svg width="0" height="20" viewBox="1 2 3 4"><rect/></svg>', { viewBox: "1 2 3 4" }],
    ["<svg><g/></svg>", { viewBox: "0 0 512 512" }],
    ['<svg xmlns="http://www.w3.org/2000/svg"><use xlink:href="#a"/><use href="http://x.example/s#a"/><circle id="a"/></svg>', { has: ['xlink:href="#a"'], not: ["x.example"] }],
    ['<svg><style>@import "x.css"; g{fill:url(#grad)} r{fill:url( \'http://x.example/p\' )}</style><g style="fill:url(#grad)"/><g style="fill:url(data:x)" onmouseover="x"/></svg>', { has: ["url(#grad)", 'style="fill:url(#grad)"', "fill:none"], not: ["@import", "x.example", "data:x", "onmouseover"] }],
    ["<svg><iframe/><object/><embed/><audio/><video/><script>1</script><foreignObject/><g/></svg>", { not: ["iframe", "object", "embed", "audio", "video", "script", "foreignObject"], has: ["<g"] }],
    [
      '<svg><a><animate attributeName="href" to="javascript:alert(1)"/><set attributeName=" xlink:href " to="http://x.example/"/>' +
        '<set attributeName="onclick" to="alert(2)"/><animate attributeName="opacity" to="0.5"/><rect/></a></svg>',
      { has: ['attributeName="opacity"', "<rect"], not: ["javascript", "x.example", "onclick", "alert"] },
    ],
    [
      '<svg xmlns:h="http://www.w3.org/1999/xhtml"><h:img src="http://x.example/p.png"/><h:iframe src="data:text/html,x"/>' +
        '<image src="http://x.example/q.png"/><g/></svg>',
      { has: ["<g"], not: ["x.example", "data:text", "h:img", "h:iframe"] },
    ],
    ["<svg><rect></svg>", null],
    ['<svg a="1" a="2"/>', null],
    ["<svg>&nbsp;</svg>", null],
    ['<svg><use inkscape:x="1"/></svg>', null],
    ["<html><svg/></html>", null],
    ["not svg at all", null],
  ];
  const got = await page.evaluate((cases) => cases.map(([src]) => window.VelRender.cleanSvg(src)), cases);
  cases.forEach(([src, want], i) => {
    const out = got[i];
    if (want === null) return assert.equal(out, null, src);
    assert.ok(out && out.startsWith('<svg xmlns="http://www.w3.org/2000/svg"'), `${src} → ${out}`);
    assert.ok(!/\s(width|height)=/.test(out.slice(0, out.indexOf(">"))), out);
    if (want.viewBox) assert.ok(out.includes(`viewBox="${want.viewBox}"`), out);
    for (const h of want.has || []) assert.ok(out.includes(h), `${h} missing in ${out}`);
    for (const n of want.not || []) assert.ok(!out.includes(n), `${n} left in ${out}`);
  });

  // The builder: text stays text, links open apart, the notes and sources as stated.
  // The box is in the page and the check waits for the drawing to finish: what one time
  // slice does not reach is drawn in idle time, and only for a box that is shown.
  await page.evaluate(() => {
    const box = document.createElement("div");
    box.id = "builder-box";
    document.body.append(box);
    window.VelRender.render(
      box,
      {
        content: "<b>not bold</b> [a](https://a.example/x) [b](javascript:alert(1))\n\n```svg\n<svg><rect/></svg>\n```",
        thinking: "想",
        secret: { node: "ab12cd34", anon: true, hidden: true, logged: true },
        sources: [{ title: "来源一", url: "https://s.example/1" }],
      },
      false,
    );
  });
  await eventually(() => page.evaluate(() => !window.VelRender.drawing()), "the builder's answer drawn");
  const built = await page.evaluate(() => {
    const box = document.getElementById("builder-box");
    box.remove();
    const links = [...box.querySelectorAll("a")].map((a) => [a.textContent, a.getAttribute("href"), a.target, a.rel, a.title]);
    return { b: box.querySelectorAll("b").length, text: box.querySelector(".body p").textContent, links, secret: box.querySelector(".secretnote").textContent, img: box.querySelectorAll("img.drawing").length, summary: box.querySelector("summary").textContent };
  });
  assert.equal(built.b, 0);
  assert.equal(built.text, "<b>not bold</b> a [b](javascript:alert(1))");
  assert.deepEqual(built.links, [
    ["a", "https://a.example/x", "_blank", "noopener noreferrer", ""],
    ["[1] 来源一", "https://s.example/1", "_blank", "noopener noreferrer", "https://s.example/1"],
  ]);
  assert.equal(built.secret, "端到端加密 · 已验证的机密节点 ab12cd34 · 匿名付费 · 经独立中继，网关看不到你的地址 · 公开日志已核对");
  assert.equal(built.img, 1);
  assert.equal(built.summary, "思考过程");
});

pageTest(SUITE, "a picture nobody can make now, and editing a message", async (t) => {
  const { page, platform } = t;
  await openChat(t, { models: ["chat-default", "chat-strong"], chat: { pieces: ["文字的回答"] } });
  await sendText(page, "画一只在雪地里的红狐狸");
  const notice = page.locator(".notice", { hasText: "现在不能画图：提供画图的电脑暂时不在线。过一会儿再试，或者让我用文字回答。" });
  await notice.waitFor();
  assert.equal((await platform.log("/v1/images/generations")).length, 0);
  await notice.getByRole("button", { name: "用文字回答" }).click();
  assert.equal(await lastAnswer(page), "文字的回答");
  assert.equal(await page.locator(".notice").count(), 0);

  // Editing drops the message and all after it, and answers the new text.
  await platform.setup({ chat: { pieces: ["改过的回答"], replies: [{ when: "最后一个问题", content: "NO" }] } });
  await page.locator(".msg.user").getByRole("button", { name: "编辑" }).click();
  await page.locator(".msg.user textarea").fill("  雪地里的狐狸吃什么  ");
  await page.getByRole("button", { name: "保存并重新回答" }).click();
  await page.locator(".msg.assistant .answer", { hasText: "改过的回答" }).waitFor();
  assert.deepEqual(await page.locator(".msg.user .text").allInnerTexts(), ["雪地里的狐狸吃什么"]);
  assert.equal(await page.locator(".msg.assistant").count(), 1);
  // ↑ in the empty input edits the last message; an empty edit changes nothing.
  await page.locator(".composer textarea").press("ArrowUp");
  await page.locator(".msg.user textarea").fill("   ");
  await page.getByRole("button", { name: "保存并重新回答" }).click();
  await page.locator(".msg.user .text", { hasText: "雪地里的狐狸吃什么" }).waitFor();
  assert.equal(await page.locator(".msg.assistant").count(), 1);
});

// An answer of about 60 KB of headings, paragraphs, lists, tables and code: many times
// what one slice of drawing shows.
function longAnswer() {
  const parts = [];
  for (let i = 0; i < 120; i++)
    parts.push(
      `## 第 ${i} 节`,
      `这一节讲第 ${i} 件事，有 **重点**、*强调* 和 \`代码\`，还有[链接](https://a.example/${i})。`,
      "第二行接着说。",
      "",
      `- 第 ${i} 节的第一项`,
      "  - 更细的一项",
      `- 第 ${i} 节的第二项`,
      "",
      "| 项 | 值 |",
      "|---|---|",
      `| 第 ${i} 行 | ${i * 7} |`,
      "",
      "```js",
      `const step${i} = (x) => x * ${i};`,
      "```",
      "",
    );
  parts.push("最后一句：全文到此为止。");
  return parts.join("\n");
}

pageTest(SUITE, "a long answer stays drawn whole when it ends and when it is opened again", async (t) => {
  const { page } = t;
  const text = longAnswer();
  const pieces = [];
  for (let at = 0; at < text.length; at += 900) pieces.push(text.slice(at, at + 900));
  await openChat(t, { chat: { pieces, pace_ms: 5 } });
  // What is taken out of the page (with a heading in it) while the answer streams and ends.
  await page.evaluate(() => {
    window.takenOut = [];
    new MutationObserver((records) => {
      for (const r of records) for (const n of r.removedNodes) if (n.nodeType === 1 && (n.matches("h2") || n.querySelector("h2"))) window.takenOut.push(n);
    }).observe(document.body, { childList: true, subtree: true });
  });
  await sendText(page, "写一篇很长的文章");
  // What the stream drew stays: its first heading is the one shown at the end.
  const first = page.locator(".answer h2").first();
  await first.waitFor();
  await first.evaluate((e) => (window.firstDrawn = e));
  await lastAnswer(page);
  const whole = async () => {
    const body = page.locator(".msg.assistant .answer .body").last();
    await eventually(async () => (await body.evaluate((b) => b.textContent)).includes("最后一句：全文到此为止。"), "the answer's end drawn");
    assert.equal(await page.getByRole("button", { name: "显示后面的内容" }).count(), 0);
    assert.equal(await body.locator("h2").count(), 120);
    assert.equal(await body.locator("table").count(), 120);
    assert.equal(await body.locator(".codeblock").count(), 120);
    // Found as find-in-page finds it, from the top.
    assert.ok(await page.evaluate(() => (getSelection().removeAllRanges(), window.find("全文到此为止"))), "the end is found");
  };
  await whole();
  assert.ok(await page.evaluate(() => window.firstDrawn.isConnected && window.firstDrawn.textContent === "第 0 节"));
  // Nor was it taken out of the page and put back (it is then laid out again from nothing:
  // a long task for a long answer).
  assert.equal(await page.evaluate(() => window.takenOut.filter((n) => n.contains(window.firstDrawn)).length), 0, "the drawing was taken out of the page and put back");
  await page.reload();
  await page.locator(".open-conv").first().click();
  await whole();
});
