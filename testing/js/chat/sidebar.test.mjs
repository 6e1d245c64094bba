// The sidebar, the composer's limits, attachments, export, settings, older conversations
// and the narrow and dark layouts.
import assert from "node:assert/strict";
import { readFileSync, writeFileSync, mkdtempSync } from "node:fs";
import os from "node:os";
import path from "node:path";

import { eventually, pageTest } from "../browser_harness.mjs";
import { SUITE, lastAnswer, openChat, sendText } from "./kit.mjs";

const DAY = 24 * 3600 * 1000;

// Puts conversations of an account straight into the page's IndexedDB.
async function seed(page, account, convs) {
  await page.evaluate(
    ([account, convs]) =>
      new Promise((resolve, reject) => {
        const r = indexedDB.open("velmor-chat", 1);
        r.onupgradeneeded = () => ["chats", "media"].forEach((s) => r.result.createObjectStore(s));
        r.onsuccess = () => {
          const tx = r.result.transaction("chats", "readwrite");
          for (const c of convs) tx.objectStore("chats").put(c, `${account}/${c.id}`);
          tx.oncomplete = () => (r.result.close(), resolve());
          tx.onerror = () => reject(tx.error);
        };
        r.onerror = () => reject(r.error);
      }),
    [account, convs],
  );
}

const conv = (id, title, updated, extra = {}) => ({
  id, title, updated, system: "", model: "", pinned: false,
  messages: [{ role: "user", content: `关于${title}的问题`, t: updated }, { role: "assistant", content: `关于${title}的回答`, t: updated }],
  ...extra,
});

pageTest(SUITE, "sidebar groups, pin, rename, delete and search", async (t) => {
  const { page, shot } = t;
  await openChat(t);
  const now = Date.now();
  await seed(page, "alice", [
    conv("aaaaaaaaaaaaaaaaaaa1", "今天的狐狸", now - 1000),
    conv("aaaaaaaaaaaaaaaaaaa2", "昨天的海浪", new Date(new Date().setHours(0, 0, 0, 0) - 3600 * 1000).getTime()),
    conv("aaaaaaaaaaaaaaaaaaa3", "上周的雪山", now - 4 * DAY),
    conv("aaaaaaaaaaaaaaaaaaa4", "很久以前的竹林", now - 40 * DAY),
    conv("aaaaaaaaaaaaaaaaaaa5", "置顶的灯塔", now - 90 * DAY, { pinned: true }),
  ]);
  await seed(page, "bob", [conv("bbbbbbbbbbbbbbbbbbb1", "别人的对话", now)]);
  await page.reload();
  await page.locator(".entry").first().waitFor();
  assert.deepEqual(await page.locator(".side h3").allInnerTexts(), ["置顶", "今天", "昨天", "过去 7 天", "更早"]);
  assert.deepEqual(await page.locator(".entry .t").allInnerTexts(), ["置顶的灯塔", "今天的狐狸", "昨天的海浪", "上周的雪山", "很久以前的竹林"]);

  // Pin, rename.
  const fox = page.locator(".entry", { hasText: "今天的狐狸" });
  await fox.hover();
  await fox.getByRole("button", { name: "置顶" }).click();
  await page.locator(".side h3").first().waitFor();
  await page.waitForFunction(() => document.querySelectorAll(".entry")[0].textContent.includes("今天的狐狸"));
  await fox.hover();
  await fox.getByRole("button", { name: "改名" }).click();
  await page.locator("dialog input").fill("  狐狸和雪  ");
  await page.locator("dialog").getByRole("button", { name: "保存" }).click();
  await page.locator(".entry .t", { hasText: "狐狸和雪" }).waitFor();
  await page.locator(".entry", { hasText: "狐狸和雪" }).locator(".open-conv").click();
  await page.locator(".bar .title", { hasText: "狐狸和雪" }).waitFor();
  assert.equal(await page.locator(".msg.user .text").innerText(), "关于今天的狐狸的问题");
  await shot("sidebar");

  // Search over titles and messages, with a snippet.
  await page.locator(".side input[type=search]").fill("海浪的回");
  await page.locator(".entry .snip", { hasText: "关于昨天的海浪的回答" }).waitFor();
  assert.deepEqual(await page.locator(".entry .t").allInnerTexts(), ["昨天的海浪"]);
  await page.locator(".side input[type=search]").fill("没有这个词");
  await page.locator(".side .muted", { hasText: "没有匹配的对话" }).waitFor();
  await page.locator(".side input[type=search]").fill("");

  // Delete the open conversation: a new one opens.
  const open = page.locator(".entry", { hasText: "狐狸和雪" });
  await open.hover();
  await open.getByRole("button", { name: "删除" }).click();
  await page.locator("dialog h3", { hasText: "删除“狐狸和雪”？删掉后找不回来。" }).waitFor();
  await page.locator("dialog").getByRole("button", { name: "删除" }).click();
  await page.locator(".empty h2").waitFor();
  assert.equal(await page.locator(".entry", { hasText: "狐狸和雪" }).count(), 0);
  assert.equal(await page.locator(".entry", { hasText: "别人的对话" }).count(), 0);
  await page.reload();
  await page.locator(".entry").first().waitFor();
  assert.deepEqual(await page.locator(".entry .t").allInnerTexts(), ["置顶的灯塔", "昨天的海浪", "上周的雪山", "很久以前的竹林"]);
});

pageTest(SUITE, "the 20000-character limit, attachments and export", async (t) => {
  const { page } = t;
  await openChat(t, { chat: { pieces: ["收到"] } });
  const input = page.locator(".composer textarea");
  await input.fill("长".repeat(20001));
  await page.locator(".count.over", { hasText: "20,001 / 20,000" }).waitFor();
  await input.press("Enter");
  await page.locator(".errline", { hasText: "这段内容有 20,001 字，超过了 20,000 字。可以分成几段发。" }).waitFor();
  assert.equal(await page.locator(".msg.user").count(), 0);
  await input.fill("长".repeat(20000));
  await input.press("Enter");
  assert.equal(await lastAnswer(page), "收到");
  assert.equal(await page.locator(".bar .title").innerText(), "长".repeat(28));

  // Attachments go into the input in a fence one longer than the file's longest run.
  const dir = mkdtempSync(path.join(os.tmpdir(), "velmor-chat-"));
  const file = path.join(dir, "Demo.PY");
  writeFileSync(file, "print('```')\n");
  await page.locator('.composer input[type="file"]').setInputFiles(file);
  // The page reads the file asynchronously; wait until something lands in the input.
  await eventually(async () => (await input.inputValue()) !== "", "the attachment in the input");
  assert.equal(await input.inputValue(), "文件：Demo.PY\n````py\nprint('```')\n````\n");
  const big = path.join(dir, "big.txt");
  writeFileSync(big, "x".repeat(210 * 1024));
  await page.locator('.composer input[type="file"]').setInputFiles(big);
  await page.locator(".errline", { hasText: "文件太大（210 KB），最多 200 KB。" }).waitFor();
  const bin = path.join(dir, "bin.txt");
  writeFileSync(bin, "a\u0000b");
  await page.locator('.composer input[type="file"]').setInputFiles(bin);
  await page.locator(".errline", { hasText: "这不像是文本文件，没有放进来。" }).waitFor();

  const dl = page.waitForEvent("download");
  await page.getByRole("button", { name: "导出" }).click();
  const d = await dl;
  assert.equal(d.suggestedFilename(), "长".repeat(28) + ".md");
  const md = readFileSync(await d.path(), "utf8");
  assert.ok(md.startsWith(`# ${"长".repeat(28)}\n\n## 我\n\n${"长".repeat(20000)}\n\n## 最强（聊天）\n\n收到\n\n`));
});

pageTest(SUITE, "older conversations are copied once", async (t) => {
  const { page, client } = t;
  await page.goto(client.url + "chat/config.json");
  await page.evaluate(() => {
    localStorage.setItem(
      "ondrel.convs.chat",
      JSON.stringify([
        { id: 1700000000000, title: "旧的聊天", messages: [{ role: "user", content: "你好" }, { role: "assistant", content: "你好呀" }] },
        { id: 1600000000000, title: "", messages: [{ role: "user", content: "更早" }] },
        { id: 1500000000000, title: "空的", messages: [{ role: "system", content: "x" }] },
      ]),
    );
    localStorage.setItem("ondrel.convs.code", JSON.stringify([{ id: 1650000000000, title: "排序", messages: [{ role: "user", content: "写个排序" }] }]));
  });
  await openChat(t);
  await page.locator(".entry").first().waitFor();
  const titles = await page.locator(".entry .t").allInnerTexts();
  assert.deepEqual(titles.slice().sort(), ["[代码] 排序", "旧对话", "旧的聊天"].sort());
  assert.equal(await page.evaluate(() => localStorage.getItem("velmor-chat-migrated")), "1");
  await page.reload();
  await page.locator(".entry").first().waitFor();
  assert.equal(await page.locator(".entry").count(), 3);
  await page.locator(".entry", { hasText: "旧的聊天" }).locator(".open-conv").click();
  await page.locator(".msg.assistant .answer", { hasText: "你好呀" }).waitFor();
  assert.ok(await page.evaluate(() => localStorage.getItem("ondrel.convs.chat")));
});

pageTest(SUITE, "settings, the dark look and the narrow drawer", async (t) => {
  const { page, shot } = t;
  await openChat(t, { chat: { pieces: ["```js\nconst x = 1; // 注释\n```"] } });
  await sendText(page, "给我一行 js 代码");
  await lastAnswer(page);
  await page.getByRole("button", { name: "设置", exact: true }).click();
  await page.locator("dialog.settings").waitFor();
  await page.locator("dialog.settings").getByRole("button", { name: "深色" }).click();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
  assert.equal(await page.evaluate(() => localStorage.getItem("velmor-chat-theme")), "dark");
  const links = page.locator("dialog.settings a");
  assert.deepEqual(await links.evaluateAll((as) => as.map((a) => [a.textContent, a.getAttribute("href")])), [["共享 GPU 赚点数", "/#/share"], ["账户", "/#/account"]]);
  await page.locator("dialog.settings").getByRole("button", { name: "关闭" }).click();
  await shot("dark");

  // Saving off: the list says so; turning it on again keeps what was saved.
  await page.getByRole("button", { name: "设置", exact: true }).click();
  await page.locator("#save-switch").uncheck();
  assert.equal(await page.evaluate(() => localStorage.getItem("velmor-chat-save")), "off");
  await page.locator("dialog.settings").getByRole("button", { name: "浅色" }).click();
  await page.locator("dialog.settings").getByRole("button", { name: "关闭" }).click();
  await page.getByRole("button", { name: "新对话" }).click();
  await sendText(page, "不保存的问题");
  await lastAnswer(page);
  await page.reload();
  await page.locator(".entry").first().waitFor();
  assert.deepEqual(await page.locator(".entry .t").allInnerTexts(), ["给我一行 js 代码"]);

  // Below 800 px the sidebar is a drawer.
  await page.setViewportSize({ width: 390, height: 780 });
  await page.waitForFunction(() => document.querySelector(".side").getBoundingClientRect().right <= 0);
  await page.getByRole("button", { name: "对话", exact: true }).click();
  await page.waitForFunction(() => document.querySelector(".side").getBoundingClientRect().left >= 0);
  await shot("narrow");
  // Open, the drawer is as a dialog: Tab stays in it, Escape closes it and gives the focus
  // back to its button; closed, nothing in it is reached.
  await page.getByRole("button", { name: "新对话" }).focus();
  for (let i = 0; i < 12; i++) {
    await page.keyboard.press("Tab");
    assert.ok(await page.evaluate(() => document.querySelector(".side").contains(document.activeElement)), `Tab ${i + 1} left the drawer`);
  }
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => document.querySelector(".side").getBoundingClientRect().right <= 0);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "对话");
  await page.keyboard.press("Shift+Tab");
  assert.equal(await page.evaluate(() => document.querySelector(".side").contains(document.activeElement)), false);
  await page.getByRole("button", { name: "对话", exact: true }).click();
  await page.waitForFunction(() => document.querySelector(".side").getBoundingClientRect().left >= 0);
  await page.locator(".entry .open-conv").first().click();
  await page.waitForFunction(() => document.querySelector(".side").getBoundingClientRect().right <= 0);
  await page.locator(".msg.user .text", { hasText: "给我一行 js 代码" }).waitFor();
});
