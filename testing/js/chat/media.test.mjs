// Pictures and videos made beside the conversation.
import assert from "node:assert/strict";

import { pageTest } from "../browser_harness.mjs";
import { SUITE, openChat, sendText } from "./kit.mjs";

const mediaCount = (page) =>
  page.evaluate(
    () =>
      new Promise((resolve) => {
        const r = indexedDB.open("velmor-chat", 1);
        r.onsuccess = () => {
          const q = r.result.transaction("media").objectStore("media").count();
          q.onsuccess = () => (r.result.close(), resolve(q.result));
        };
      }),
  );

// Records the widths a job's bar is given while it is on the page.
const watchBars = (page) =>
  page.evaluate(() => {
    window.__bars = [];
    new MutationObserver((list) => {
      for (const m of list) if (m.target.classList.contains("fill")) window.__bars.push(m.target.style.width);
    }).observe(document.body, { attributes: true, attributeFilter: ["style"], subtree: true });
  });

pageTest(SUITE, "a picture is kept across a reload; with saving off it is gone", async (t) => {
  const { page, platform, shot } = t;
  await openChat(t);
  await watchBars(page);
  await sendText(page, "画一只在雪地里的红狐狸");
  const img = page.locator(".media img");
  await img.waitFor();
  // The bar ends full once the picture has come.
  assert.equal((await page.evaluate(() => window.__bars)).at(-1), "100%");
  assert.equal(await img.evaluate((i) => i.complete && i.naturalWidth), 64);
  assert.equal(await img.getAttribute("alt"), "画一只在雪地里的红狐狸");
  const [sent] = (await platform.log("/v1/images/generations")).map((r) => JSON.parse(r.body));
  assert.deepEqual(sent, { model: "flux-dev", prompt: "画一只在雪地里的红狐狸", size: "1024x1024", n: 1 });
  assert.ok(Number(await page.evaluate(() => localStorage.getItem("velmor-chat-usual-image"))) > 0);
  assert.equal(await page.locator(".media a", { hasText: "保存" }).getAttribute("download"), "velmor-image.png");
  await shot("picture");
  await page.reload();
  await page.locator(".entry .open-conv").first().click();
  await page.locator(".media img").waitFor();
  assert.equal(await mediaCount(page), 1);

  // Saving off: a temporary id, shown now, gone with the page.
  await page.evaluate(() => localStorage.setItem("velmor-chat-save", "off"));
  await page.reload();
  await page.locator(".composer textarea").waitFor();
  await sendText(page, "/图 海边的灯塔");
  await page.locator(".media img").waitFor();
  assert.equal(await mediaCount(page), 1);
  const [, second] = (await platform.log("/v1/images/generations")).map((r) => JSON.parse(r.body));
  assert.equal(second.prompt, "海边的灯塔");
  assert.match(await page.locator(".media img").getAttribute("src"), /^blob:/);
  await page.reload();
  await page.locator(".entry").first().waitFor();
  assert.deepEqual(await page.locator(".entry .t").allInnerTexts(), ["画一只在雪地里的红狐狸"]);
});

pageTest(SUITE, "a video that is made, and one that fails", async (t) => {
  const { page, platform, shot } = t;
  await openChat(t);
  await platform.setup({ video: { steps: ["queued", "in_progress"], progress: [0, 50], outcome: "completed" } });
  await watchBars(page);
  await sendText(page, "做一段红狐狸在雪地里奔跑的视频");
  await page.locator(".job .stage", { hasText: "排队中" }).first().waitFor();
  await page.locator(".job .note", { hasText: /已用 \d+ 秒，通常约 240 秒/ }).waitFor();
  const video = page.locator(".media video");
  await video.waitFor();
  const bars = await page.evaluate(() => window.__bars);
  assert.equal(bars.at(-1), "100%");
  assert.ok(bars.every((w) => parseFloat(w) >= 0 && parseFloat(w) <= 100), bars.join(" "));
  assert.equal(await video.getAttribute("loop"), "");
  assert.equal(await page.locator(".media a", { hasText: "保存" }).getAttribute("download"), "velmor-video.mp4");
  const [sent] = (await platform.log("/v1/videos")).map((r) => JSON.parse(r.body));
  assert.deepEqual(sent, { model: "wan-2.1", prompt: "做一段红狐狸在雪地里奔跑的视频" });
  await shot("video");

  await platform.setup({ video: { steps: [], progress: [], outcome: "failed", error_message: "" } });
  await page.getByRole("button", { name: "新对话" }).click();
  await sendText(page, "/视频 海浪");
  await page.locator(".errline", { hasText: "视频没有生成成功，没有扣点数" }).waitFor();
  assert.equal(await page.locator(".job").count(), 0);
});

pageTest(SUITE, "deleting a conversation while its picture is made cancels the job", async (t) => {
  const { page } = t;
  await openChat(t, { chat: { pieces: ["好的"] } });
  await sendText(page, "你好，今天想聊点什么");
  await page.locator(".msg.assistant .meta").waitFor();
  await page.locator(".entry").first().waitFor();
  // The picture waits until the test lets it through.
  let release;
  let handled;
  const held = new Promise((r) => (release = r));
  const finished = new Promise((r) => (handled = r));
  await page.route((u) => u.pathname === "/v1/images/generations", async (route) => {
    await held;
    await route.continue().catch(() => {});
    handled();
  });
  await sendText(page, "画一只在雪地里的红狐狸");
  await page.locator(".job").waitFor();
  const e = page.locator(".entry").first();
  await e.hover();
  await e.getByRole("button", { name: "删除" }).click();
  await page.locator("dialog").getByRole("button", { name: "删除" }).click();
  await page.locator(".empty h2").waitFor();
  release();
  await finished;
  for (let i = 0; i < 3; i++) await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  await page.locator(".side .muted", { hasText: "还没有对话" }).waitFor();
  assert.equal(await mediaCount(page), 0);
  await page.reload();
  await page.locator(".side .muted", { hasText: "还没有对话" }).waitFor();
});
