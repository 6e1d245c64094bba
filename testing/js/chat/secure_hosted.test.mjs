// The chat page in hosted mode, in Chromium: signing in, the trial with the real
// proof-of-work worker, keys handed over in the address, an away platform, secret
// answers through the relays, anonymous payment, a failing log, two tabs on one wallet.
// Screenshots in build/screenshots/chat-hosted/.
import assert from "node:assert/strict";

import { eventually } from "../browser_harness.mjs";
import { KEY, hostedTest, lastAnswer, sendText } from "../hosted/kit.mjs";
import { startNode } from "../node_meter_harness.mjs";

const shell = (page) => page.locator(".composer textarea").waitFor();
const wallet = () => JSON.parse(localStorage.getItem("velmor-wallet") || "null");

async function signedIn(page, open) {
  await open(page, "#key=" + KEY);
  await shell(page);
}

hostedTest("the start view refuses an unknown key and signs in with a good one", async ({ page, open, shot, guard, host }) => {
  guard.expect(401);
  await open();
  await page.getByText("用汐桥账户登录").waitFor();
  await page.getByText("先试试").waitFor();
  await shot("start");
  const field = page.getByLabel("API 密钥");
  assert.equal(await field.getAttribute("placeholder"), "dravok-…");
  await field.fill("dravok-wrong-key");
  await field.press("Enter");
  await page.getByText("平台不认这个密钥").waitFor();
  await field.fill(KEY);
  await page.getByRole("button", { name: "登录", exact: true }).click();
  await shell(page);
  await page.locator(".foot .who").getByText("alice").waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem("velmor-chat-key")), KEY);
  await page.getByRole("button", { name: "退出" }).click();
  await page.getByText("用汐桥账户登录").waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem("velmor-chat-key")), null);
  assert.ok(host.calls.some((c) => c.path === "/v1/account" && c.auth === "Bearer " + KEY));
});

hostedTest("a trial claim runs the proof of work in the worker and signs in", async ({ page, open, shot, host }) => {
  host.faults.trialBits = 14;
  await open(page, "?go");
  await shell(page);
  await page.locator(".foot .who").getByText("体验账户").waitFor();
  await shot("trial");
  const claim = host.calls.find((c) => c.method === "POST" && c.path === "/v1/trial");
  assert.ok(claim && claim.auth === "", "the claim carries no key");
  assert.match(await page.evaluate(() => localStorage.getItem("velmor-chat-key")), /^vk-try-/);
  // the trial account's models come from the trial
  assert.ok(host.calls.filter((c) => c.path === "/v1/trial" && c.method === "GET").length >= 2);
});

hostedTest("keys in the address: 7 characters are dropped, 8 sign in", async ({ page, open, host }) => {
  await open(page, "#key=abcdefg");
  await page.getByText("用汐桥账户登录").waitFor();
  assert.equal(new URL(page.url()).hash, "");
  assert.equal(await page.evaluate(() => localStorage.getItem("velmor-chat-key")), null);
  host.keys.set("abcdefgh", { tenant: "bob", available: 1 });
  await page.goto("about:blank");
  await open(page, "#key=abcdefgh");
  await shell(page);
  assert.equal(new URL(page.url()).hash, "");
  await page.locator(".foot .who").getByText("bob").waitFor();
});

hostedTest("a stored key the platform refuses is forgotten", async ({ page, open, guard }) => {
  guard.expect(401);
  await open(page, "#key=dravok-revoked-key");
  await page.getByText("登录已失效，请重新登录。").waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem("velmor-chat-key")), null);
});

hostedTest("a platform that answers 503 shows the away view and keeps the key", async ({ page, open, host, guard }) => {
  guard.expect(503);
  host.faults.accountStatus = 503;
  await open(page, "#key=" + KEY);
  await page.getByText("现在连不上平台。你的账户和对话都还在，网络恢复后点“重试”。").waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem("velmor-chat-key")), KEY);
  host.faults = {};
  await page.getByRole("button", { name: "重试" }).click();
  await shell(page);
});

hostedTest("a secret answer through the relays, with the settings links and web search", async ({ page, open, host, shot }) => {
  await signedIn(page, open);
  // an ordinary answer searches beside the page with the key
  await sendText(page, "今天的新闻");
  await lastAnswer(page);
  const search = host.calls.find((c) => c.path.startsWith("/chat/api/search?q="));
  assert.ok(search && search.auth === "Bearer " + KEY, "searched beside the page with the key");
  await page.getByText("来源：").waitFor();
  await page.getByRole("button", { name: "机密" }).click();
  await sendText(page, "我的机密问题");
  const text = await lastAnswer(page);
  assert.match(text, /机密回答：我的机密问题/);
  const note = page.locator(".secretnote").last();
  await note.waitFor();
  assert.match(await note.innerText(), /^端到端加密 · 已验证的机密节点 node\d-\S{2} · 经独立中继，网关看不到你的地址 · 公开日志已核对$/);
  await shot("secret-answer");
  const e2e = host.calls.filter((c) => c.path === "/v1/e2e");
  assert.equal(e2e.length, 1);
  assert.ok(e2e[0].via, "through a relay");
  assert.equal(host.lastSecret.chat.messages.at(-1).content, "我的机密问题");
  assert.ok(!host.calls.some((c) => c.path.startsWith("/chat/api/search") && c.path.includes(encodeURIComponent("我的机密问题"))), "nothing searched in secret mode");
  // the settings name the gateway's pages
  await page.getByRole("button", { name: "设置", exact: true }).click();
  for (const [name, href] of [["下载客户端", "/client/"], ["账户控制台", "/console/"], ["开发者测试", "/console/try?classic=1"]]) {
    assert.equal(await page.getByRole("link", { name }).getAttribute("href"), href);
  }
});

hostedTest("anonymous payment: top-up, a paid answer without the key, refused tokens dropped", async ({ page, open, host, shot, guard }) => {
  guard.expect(402);
  await signedIn(page, open);
  await page.getByRole("button", { name: "机密" }).click();
  await page.getByRole("button", { name: "匿名付费" }).click();
  await page.getByText("从账户取出 20 个额度，换成匿名额度（只存在这个浏览器里，请备份）？").waitFor();
  await page.getByRole("button", { name: "确定" }).click();
  await page.getByText("要立刻能用吗？").waitFor();
  await page.getByRole("button", { name: "立刻用" }).click();
  await page.locator(".wallet").getByText("匿名额度 20000").waitFor();
  assert.equal((await page.evaluate(wallet)).tokens.length, 31);
  await sendText(page, "匿名的问题");
  assert.match(await lastAnswer(page), /机密回答：匿名的问题/);
  await page.locator(".wallet").getByText("匿名额度 19995").waitFor();
  assert.equal(host.lastSecret.paid, 5);
  assert.equal(host.lastSecret.chat.max_tokens, 2048);
  const paidCall = host.calls.filter((c) => c.path === "/v1/e2e").at(-1);
  assert.equal(paidCall.auth, "", "no key with tokens");
  await page.locator(".secretnote").last().getByText(/匿名付费/).waitFor();
  await shot("anon-wallet");

  host.faults.e2eStatus = { status: 402, body: "invalid_tokens" };
  await sendText(page, "再问一次");
  await page.locator(".notice, .errline").getByText(/点数用完了/).first().waitFor();
  await page.locator(".wallet").getByText("匿名额度 19990").waitFor();
});

hostedTest("a log that fails its check stops secret mode", async ({ page, open, host, shot, guard }) => {
  guard.expect(503);
  host.faults.logDown = true;
  await signedIn(page, open);
  await page.getByRole("button", { name: "机密" }).click();
  await sendText(page, "机密问题");
  await page.getByText("公开日志核对失败，不使用机密模式：the log did not answer (503)").first().waitFor();
  await shot("log-failure");
  assert.ok(!host.calls.some((c) => c.path === "/v1/e2e"), "nothing was sent");
});

hostedTest("two tabs share one wallet and lose nothing", async ({ page, context, open, host }) => {
  await signedIn(page, open);
  await page.evaluate(() => localStorage.setItem("velmor-chat-secret", "on"));
  await page.getByRole("button", { name: "匿名付费" }).click();
  await page.getByRole("button", { name: "确定" }).click();
  await page.getByRole("button", { name: "立刻用" }).click();
  await page.locator(".wallet").getByText("匿名额度 20000").waitFor();
  const other = await context.newPage();
  await open(other);
  await shell(other);
  await other.locator(".wallet").getByText("匿名额度 20000").waitFor();
  await sendText(other, "第二个标签页的问题");
  await lastAnswer(other);
  // the first tab's note follows the other's spending; its own payment leaves both right
  await page.locator(".wallet").getByText("匿名额度 19995").waitFor();
  await page.reload();
  await shell(page);
  await sendText(page, "第一个标签页的问题");
  await lastAnswer(page);
  await eventually(async () => (await page.evaluate(wallet)).tokens.reduce((s, t) => s + t.amount, 0) === 19990, "the stored wallet");
  await other.locator(".wallet").getByText("匿名额度 19990").waitFor();
  assert.equal(host.mint.spent.size > 0, true);
});

hostedTest("a secret answer from a live node's /v1/e2e", async ({ page, open, host }) => {
  const stops = [];
  const live = await startNode({ after: (f) => stops.push(f) }, "来自真实节点的机密回答");
  try {
    host.nodes = [];
    const node = await host.addLiveNode(live);
    await signedIn(page, open);
    await page.getByRole("button", { name: "机密" }).click();
    await sendText(page, "问真实节点");
    assert.match(await lastAnswer(page), /来自真实节点的机密回答/);
    await page.locator(".secretnote").last().getByText(/已验证的机密节点 livenode/).waitFor();
    assert.equal(node.served, 1);
  } finally {
    stops.forEach((f) => f());
  }
});

hostedTest("a withdrawal the mint refuses turns anonymous payment off, also after a reload", async ({ page, open, host, guard }) => {
  guard.expect(402);
  host.faults.withdraw = () => new Response(JSON.stringify({ error: { message: "余额不足" } }), { status: 402, headers: { "Content-Type": "application/json" } });
  await signedIn(page, open);
  const anon = page.getByRole("button", { name: "匿名付费" });
  await anon.click();
  await page.getByRole("button", { name: "确定" }).click();
  await page.getByRole("button", { name: "立刻用" }).click();
  await page.locator(".errline").getByText("取匿名额度失败：点数用完了（402：余额不足）").waitFor();
  assert.equal(await anon.getAttribute("aria-pressed"), "false");
  assert.equal(await page.locator(".wallet").innerText(), "");
  await page.reload();
  await shell(page);
  assert.equal(await page.getByRole("button", { name: "匿名付费" }).getAttribute("aria-pressed"), "false");
});
