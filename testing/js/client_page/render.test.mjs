// How the page picks its view: the fragment's route, the signed-out and consent views,
// renders overtaken by newer ones, and a client that refuses the page.
import assert from "node:assert/strict";

import { pageTest } from "../browser_harness.mjs";
import { SUITE, mainText, sees, settle, signedIn } from "./kit.mjs";

pageTest(SUITE, "fragments pick the view and mark the tab", async ({ platform, client, page }) => {
  await signedIn(client, platform);
  const cases = [
    { fragment: "", chat: true },
    { fragment: "#/chat", chat: true },
    { fragment: "#/nope", chat: true },
    { fragment: "#/share/anything", heading: "共享状态", tab: "共享 GPU" },
    { fragment: "#/account", heading: "账户信息", tab: "账户" },
    { fragment: "#/image", tab: "图像" },
  ];
  for (const c of cases) {
    await page.goto("about:blank");
    await page.goto(client.url + c.fragment);
    if (c.chat) {
      await page.waitForURL((u) => u.pathname === "/chat/");
      continue;
    }
    if (c.heading) await page.locator("#main h2", { hasText: c.heading }).first().waitFor();
    await page.locator("#tabs a.current").waitFor();
    const current = await page.locator("#tabs a.current").allInnerTexts();
    assert.deepEqual(current, [c.tab], c.fragment);
    assert.equal(await page.locator("#tabs a.current").getAttribute("aria-current"), "page");
    assert.equal(await page.locator("#top").isVisible(), true, c.fragment);
  }
  // The chat tab leaves for the chat page; the others stay on this one.
  const hrefs = await page.locator("#tabs a").evaluateAll((as) => as.map((a) => a.getAttribute("href")));
  assert.deepEqual(hrefs, ["/chat/", "#/image", "#/video", "#/share", "#/account"]);
});

pageTest(SUITE, "signed out shows the welcome view without the header", async ({ client, page, shot }) => {
  await page.goto(client.url + "#/account");
  await sees(page, "新用户：用邀请码注册");
  assert.equal(await page.locator("#main .panels > section").count(), 3);
  assert.equal(await page.locator("#main details").evaluate((d) => d.open), false);
  await shot("welcome");
  assert.equal(await page.locator("#top").isVisible(), false);
  assert.equal(await page.title(), "汐桥 Velmor");
  assert.equal(await page.locator("html").getAttribute("lang"), "zh-CN");
  assert.equal(await page.locator('link[rel="icon"]').getAttribute("href"), "/logo.svg");
});

pageTest(SUITE, "a consent that is not current shows the consent view", async ({ platform, client, page }) => {
  await signedIn(client, platform, { consent: false });
  await page.goto(client.url + "#/account");
  await sees(page, "同意文本版本 2");
  assert.equal(await page.locator("#top").isVisible(), false);
  assert.equal(await page.getByRole("button", { name: "继续" }).count(), 1);
});

pageTest(SUITE, "a slow state read overtaken by a newer render draws nothing", async ({ platform, client, page }) => {
  await signedIn(client, platform);
  let release;
  const gate = new Promise((r) => (release = r));
  let reads = 0;
  // The slow answer is an older state (signed out), which would draw the welcome view.
  await page.route(
    (u) => u.pathname === "/api/state",
    async (route) => {
      reads++;
      if (reads !== 1) return route.continue();
      await gate;
      const res = await route.fetch();
      await route.fulfill({ response: res, json: { ...(await res.json()), signed_in: false } });
    },
  );
  await page.goto(client.url + "#/account");
  await page.evaluate(() => (location.hash = "#/share"));
  await page.locator("#main h2", { hasText: "共享状态" }).waitFor();
  const late = page.waitForEvent("requestfinished", (r) => new URL(r.url()).pathname === "/api/state");
  release();
  await late;
  await settle(page);
  const text = await mainText(page);
  assert.match(text, /共享状态/);
  assert.doesNotMatch(text, /账户信息|新用户/);
  assert.equal(await page.locator("#top").isVisible(), true);
  assert.deepEqual(await page.locator("#tabs a.current").allInnerTexts(), ["共享 GPU"]);
});

pageTest(SUITE, "without the session cookie the page says the client does not answer", async ({ platform, client, context, page, guard }) => {
  guard.expect(401);
  await signedIn(client, platform);
  await page.goto(client.url + "#/account");
  await sees(page, "账户信息");
  await context.clearCookies();
  await page.evaluate(() => (location.hash = "#/share"));
  await sees(page, "客户端没有响应：");
  assert.equal((await mainText(page)).trim(), "客户端没有响应：页面已过期，请重新打开客户端页面。");
});
