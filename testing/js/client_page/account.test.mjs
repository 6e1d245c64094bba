// The account tab: its cards, the key and its examples, presets, the local interface,
// clearing this computer and closing the client.
import assert from "node:assert/strict";

import { answer, patchState, pageTest, recordCalls } from "../browser_harness.mjs";
import { ALICE, SUITE, pageSession, sees, settle, signedIn, offer } from "./kit.mjs";

const MACHINE = {
  note: "两块显卡通过 NVLink 相连。",
  gpus: [
    { index: 0, name: "NVIDIA RTX 4090", total_gib: 23.99, free_gib: 22.4, pcie: "4.0 x16" },
    { index: 1, name: "NVIDIA RTX 4090", total_gib: 23.99, free_gib: 23.6 },
  ],
  islands: [{ gpus: [0, 1], link: "NVLink", mem_gib: 47.98, largest: "70B（4 位量化）" }],
};

pageTest(SUITE, "the cards come in order and look right in both schemes", async ({ platform, client, page, shot }) => {
  const api = await signedIn(client, platform);
  await offer(platform, api, {
    presets: [{ name: "writer", base: "chat-default", system: "你是一位耐心的中文写作老师，帮用户把句子改得更通顺自然，并解释每一处修改的原因，回答尽量简短、具体、友好。" }],
  });
  await answer(page, "GET", "/api/machine", MACHINE);
  await page.goto(client.url + "#/account");
  await page.locator("#main table.rows td", { hasText: "alice" }).waitFor();
  const titles = await page.locator("#main > section.card > h2").allInnerTexts();
  assert.deepEqual(titles, [
    "账户信息",
    "自动更新",
    "API 密钥",
    "在别的程序里用这个密钥",
    "这台电脑能做什么",
    "预设",
    "本机接口",
    "Ollama 端口",
    "Tor",
    "找回码",
    "合并账户",
    "诊断信息",
    "清除这台电脑",
    "这台电脑",
  ]);
  const info = await page.locator("#main section.card").first().locator("tr").allInnerTexts();
  assert.deepEqual(info.map((r) => r.split("\t")), [
    ["账户", "alice"],
    ["可用积分", "1234.50"],
    ["赠送", "50.00"],
    ["购买", "1000.00"],
    ["贡献所得", "184.50"],
  ]);
  const machine = await page.locator("#main ul.machine li").allInnerTexts();
  assert.deepEqual(machine, [
    "显卡 0　NVIDIA RTX 4090　24 GB（空闲 22 GB） · PCIe 4.0 x16",
    "显卡 1　NVIDIA RTX 4090　24 GB（空闲 24 GB）",
    "显卡 0、1　NVLink　48 GB　最大约 70B（4 位量化）",
  ]);
  await sees(page, "共享时每块 NVIDIA 显卡各跑一个节点。");
  await sees(page, `平台：${platform.url}　版本：`);
  const system = "你是一位耐心的中文写作老师，帮用户把句子改得更通顺自然，并解释每一处修改的原因，回答尽量简短、具体、友好。";
  assert.equal(
    await page.locator("#main ul.presets > li").innerText(),
    `writer 基于 chat-default · ${Array.from(system).slice(0, 40).join("")}… 删除`,
  );
  await page.waitForLoadState("networkidle");
  await shot("account");
  await page.emulateMedia({ colorScheme: "dark" });
  await shot("account-dark");
  const dark = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.equal(dark, "rgb(22, 20, 15)");
});

pageTest(SUITE, "revealing the key fills both examples and hiding empties them", async ({ platform, client, page }) => {
  await signedIn(client, platform);
  await page.goto(client.url + "#/account");
  const examples = page.locator("#main pre.example");
  await examples.first().waitFor();
  const base = platform.url + "/v1";
  assert.equal(await page.locator("#api-base").innerText(), base);
  const before = await examples.allInnerTexts();
  for (const e of before) {
    assert.ok(e.includes("你的密钥"), e);
    assert.ok(!e.includes(ALICE.key), e);
  }
  assert.ok(before[0].startsWith(`curl ${base}/chat/completions`));
  assert.ok(before[0].includes('"model": "auto"') && before[0].includes("你好"));
  assert.ok(before[1].includes(`base_url="${base}"`));
  const docs = page.getByRole("link", { name: "开发者文档" });
  assert.equal(await docs.getAttribute("href"), platform.url + "/docs/");
  assert.equal(await docs.getAttribute("target"), "_blank");

  await page.getByRole("button", { name: "显示密钥" }).click();
  await page.locator("#api-key").waitFor();
  assert.equal(await page.locator("#api-key").innerText(), ALICE.key);
  for (const e of await examples.allInnerTexts()) {
    assert.ok(e.includes(ALICE.key), e);
    assert.ok(!e.includes("你的密钥"), e);
  }
  await page.locator("#main .key").getByRole("button", { name: "复制" }).click();
  await page.locator("#main .key").getByRole("button", { name: "已复制" }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), ALICE.key);

  await page.getByRole("button", { name: "隐藏密钥" }).click();
  await page.getByRole("button", { name: "显示密钥" }).waitFor();
  assert.equal(await page.locator("#api-key").count(), 0);
  assert.deepEqual(await examples.allInnerTexts(), before);
});

pageTest(SUITE, "presets list, delete after asking and save", async ({ platform, client, page }) => {
  const api = await signedIn(client, platform);
  const long = "一".repeat(41);
  await offer(platform, api, {
    presets: [
      { name: "writer", base: "chat-default", system: long },
      { name: "plain", base: "chat-strong", system: "" },
    ],
  });
  const calls = recordCalls(page, "/api/presets");
  const deletes = recordCalls(page, "/api/presets/writer");
  const dialogs = [];
  let accept = false;
  page.on("dialog", (d) => {
    dialogs.push(d.message());
    accept ? d.accept() : d.dismiss();
  });
  await page.goto(client.url + "#/account");
  const items = page.locator("#main ul.presets > li");
  await items.first().waitFor();
  // The client keeps them by name.
  assert.deepEqual(await items.allInnerTexts(), ["plain 基于 chat-strong 删除", `writer 基于 chat-default · ${"一".repeat(40)}… 删除`]);
  const writer = items.filter({ hasText: "writer" });

  await writer.getByRole("button", { name: "删除" }).click();
  await settle(page);
  assert.deepEqual(dialogs, ["删除预设“writer”？"]);
  assert.equal(deletes.length, 0);
  accept = true;
  await writer.getByRole("button", { name: "删除" }).click();
  await page.waitForFunction(() => document.querySelectorAll("#main ul.presets > li").length === 1);
  assert.equal(deletes.length, 1);
  assert.equal(deletes[0].method, "DELETE");

  const cases = [
    { name: " coder ", base: " chat-default ", temperature: "", system: "写代码", sent: { name: "coder", base: "chat-default", system: "写代码" } },
    { name: "warm", base: "chat-strong", temperature: "0.7", system: "", sent: { name: "warm", base: "chat-strong", system: "", temperature: 0.7 } },
  ];
  for (const c of cases) {
    await page.locator('#main input[name="preset-name"]').fill(c.name);
    await page.locator('#main input[name="preset-base"]').fill(c.base);
    await page.locator('#main input[name="preset-temperature"]').fill(c.temperature);
    await page.locator('#main textarea[name="preset-system"]').fill(c.system);
    const n = calls.length;
    await page.getByRole("button", { name: "保存预设" }).click();
    await page.waitForFunction(() => document.querySelector('#main input[name="preset-name"]').value === "");
    assert.deepEqual(JSON.parse(calls[n].body), c.sent);
    assert.equal(await page.locator('#main input[name="preset-temperature"]').inputValue(), "");
    assert.equal(await page.locator('#main textarea[name="preset-system"]').inputValue(), "");
    assert.equal(await page.locator('#main input[name="preset-base"]').inputValue(), c.base);
  }
  assert.equal(await items.count(), 3);
  // With none left the list says so.
  for (const name of ["plain", "coder", "warm"]) {
    await page.locator("#main ul.presets > li", { hasText: name }).getByRole("button", { name: "删除" }).click();
    await page.locator("#main ul.presets > li", { hasText: name }).waitFor({ state: "detached" });
  }
  await sees(page, "还没有预设。");
});

pageTest(SUITE, "the local interface shows its token and renews it only when confirmed", async ({ platform, client, page }) => {
  await signedIn(client, platform);
  const posts = recordCalls(page, "/api/localapi");
  const dialogs = [];
  let accept = false;
  page.on("dialog", (d) => {
    dialogs.push(d.message());
    accept ? d.accept() : d.dismiss();
  });
  await page.goto(client.url + "#/account");
  await sees(page, "现在是关闭的，本机上的其他程序用不了这个客户端。");
  const renew = page.getByRole("button", { name: "换一个新令牌" });
  assert.equal(await renew.isVisible(), false);
  await page.getByRole("checkbox", { name: "开放本机接口" }).check();
  await page.locator("#local-token").waitFor();
  const token = await page.locator("#local-token").innerText();
  assert.match(token, /^vlmlocal_/);
  assert.equal(await page.locator("#local-base").innerText(), `http://127.0.0.1:${client.port}/v1`);

  await renew.click();
  await settle(page);
  assert.deepEqual(dialogs, ["换一个新令牌？旧令牌立刻失效，用它的程序要改成新的。"]);
  assert.equal(posts.filter((p) => p.method === "POST").length, 1);
  accept = true;
  await renew.click();
  await page.waitForFunction((old) => document.querySelector("#local-token").textContent !== old, token);
  const bodies = posts.filter((p) => p.method === "POST").map((p) => JSON.parse(p.body));
  assert.deepEqual(bodies, [{ on: true }, { on: true, renew: true }]);
});

pageTest(SUITE, "clearing this computer needs the word", async ({ platform, client, page }) => {
  await signedIn(client, platform);
  const calls = recordCalls(page, "/api/uninstall");
  let word = "清楚";
  const dialogs = [];
  page.on("dialog", (d) => {
    dialogs.push(d.message());
    d.type() === "prompt" ? d.accept(word) : d.accept();
  });
  await page.goto(client.url + "#/account");
  const button = page.getByRole("button", { name: "清除这台电脑上的数据" });
  for (const w of ["清楚", "", " 清除"]) {
    word = w;
    await button.click();
    await page.locator("#main > p.error", { hasText: "没有输入“清除”，什么也没有删除。" }).waitFor();
    await page.evaluate(() => document.querySelector("#main > p.error").replaceChildren());
  }
  assert.equal(calls.length, 0);
  assert.equal(dialogs.filter((d) => d === "请输入“清除”两个字来确认：").length, 3);

  // Names the client could not remove are listed (as a client reports them).
  await answer(page, "POST", "/api/uninstall", { ok: true, failed: ["engines", "node.log"] });
  word = "清除";
  await button.click();
  await page.getByText("已清除这台电脑上的数据（包括这个浏览器里的对话和页面设置），客户端已关闭。").waitFor();
  assert.deepEqual(await page.locator("body p").allInnerTexts(), [
    "已清除这台电脑上的数据（包括这个浏览器里的对话和页面设置），客户端已关闭。",
    "有 2 项正在使用，没删掉：engines、node.log。",
    "程序本身的文件请像删除其他程序一样删除。",
  ]);
  assert.deepEqual(JSON.parse(calls[0].body), { confirm: "清除", delete_data: true });
});

pageTest(SUITE, "clearing with the real client closes it and empties the page's own stores", async ({ platform, client, page }) => {
  await signedIn(client, platform);
  const dialogs = [];
  page.on("dialog", (d) => {
    dialogs.push(d.message());
    d.type() === "prompt" ? d.accept("清除") : d.accept();
  });
  // What the chat page keeps in this browser: its conversation store (as it opens it),
  // a setting and a session value.
  await page.goto(client.url + "chat/");
  await page.locator(".composer textarea").waitFor();
  await page.evaluate(async () => {
    localStorage.setItem("velmor-chat-think", "on");
    sessionStorage.setItem("x", "1");
    await new Promise((resolve) => {
      const r = indexedDB.open("velmor-extra", 1);
      r.onupgradeneeded = () => r.result.createObjectStore("s");
      r.onsuccess = () => {
        r.result.close();
        resolve();
      };
    });
  });
  const stores = () => page.evaluate(async () => ({ dbs: (await indexedDB.databases()).map((d) => d.name).sort(), local: localStorage.length, session: sessionStorage.length }));
  const before = await stores();
  assert.ok(before.dbs.length >= 2 && before.local > 0 && before.session > 0, JSON.stringify(before));
  // The chat page stays open in another tab while the client page clears.
  const chat = await page.context().newPage();
  await chat.goto(client.url + "chat/");
  await chat.locator(".composer textarea").waitFor();
  await page.goto(client.url + "#/account");
  await page.getByRole("button", { name: "清除这台电脑上的数据" }).click();
  await page.getByText("已清除这台电脑上的数据（包括这个浏览器里的对话和页面设置），客户端已关闭。").waitFor();
  assert.deepEqual(await page.locator("body p").allInnerTexts(), [
    "已清除这台电脑上的数据（包括这个浏览器里的对话和页面设置），客户端已关闭。",
    "程序本身的文件请像删除其他程序一样删除。",
  ]);
  assert.equal(await client.exited(), true);
  assert.match(dialogs[0], /浏览器为客户端页面和聊天页面保存的数据（对话、图片、视频和页面设置，本机模型的对话也在内）/);
  assert.deepEqual(await stores(), { dbs: [], local: 0, session: 0 });
  await chat.close();
});

pageTest(SUITE, "closing the client replaces the page for good", async ({ platform, client, page, guard }) => {
  await signedIn(client, platform);
  const dialogs = [];
  page.on("dialog", (d) => {
    dialogs.push(d.message());
    d.accept();
  });
  await page.goto(client.url + "#/account");
  await page.getByRole("button", { name: "关闭客户端" }).click();
  await page.getByText("客户端已关闭，可以关掉这个页面。").waitFor();
  assert.deepEqual(dialogs, ["关闭客户端会同时停止共享。继续？"]);
  assert.equal(await client.exited(), true);
  // Nothing more is asked of the client: not on a fragment change, not by the timer.
  // (The browser itself asks for the icon again on a fragment change; that is not the page.)
  guard.allowIconLoad();
  const later = [];
  page.on("request", (r) => {
    if (new URL(r.url()).pathname !== "/logo.svg") later.push(r.url());
  });
  await page.evaluate(() => (location.hash = "#/share"));
  await settle(page);
  assert.deepEqual(later, []);
  assert.equal(await page.locator("#top").count(), 0);
  // (Under the page's name, a heading for screen readers.)
  assert.deepEqual(await page.locator("body > main.closed > *").evaluateAll((es) => es.map((e) => [e.nodeName, e.textContent])), [["H1", "汐桥 Velmor"], ["P", "客户端已关闭，可以关掉这个页面。"]]);
});

pageTest(SUITE, "a new recovery code is made only when confirmed", async ({ platform, client, page }) => {
  await signedIn(client, platform);
  const calls = recordCalls(page, "/api/recovery-code");
  let accept = false;
  page.on("dialog", (d) => (accept ? d.accept() : d.dismiss()));
  await page.goto(client.url + "#/account");
  const button = page.getByRole("button", { name: "生成新的找回码" });
  await button.click();
  await settle(page);
  assert.equal(calls.length, 0);
  accept = true;
  await button.click();
  await page.locator("#new-recovery-code").waitFor();
  assert.match(await page.locator("#new-recovery-code").innerText(), /^rc-/);
  await sees(page, "只显示这一次，请和账户名一起存好。");
  const api = await pageSession(client);
  assert.equal((await api("/api/state")).account, "alice");
});
