// The picture and video tabs against the fake platform through the client's proxy.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";

import { pageTest } from "../browser_harness.mjs";
import { SUITE, sees, signedIn, offer } from "./kit.mjs";

const MODELS = ["chat-default", "flux-dev", "SDXL-Turbo", "stable-3", "z-image-turbo", "wan-2.1", "t2v-small", "LTX-Video", "i2v-x"];

pageTest(SUITE, "each tab offers only its models, or says there are none", async ({ platform, client, page, guard }) => {
  guard.expect(502);
  const api = await signedIn(client, platform);
  const cases = [
    { models: MODELS, tab: "#/image", want: ["flux-dev", "SDXL-Turbo", "stable-3", "z-image-turbo"] },
    { models: MODELS, tab: "#/video", want: ["wan-2.1", "t2v-small", "LTX-Video", "i2v-x"] },
    { models: ["chat-default"], tab: "#/image", none: "现在没有可用的图像模型。" },
    { models: ["chat-default", "flux-dev"], tab: "#/video", none: "现在没有可用的视频模型。" },
  ];
  for (const c of cases) {
    await offer(platform, api, { models: c.models });
    await page.goto("about:blank");
    await page.goto(client.url + c.tab);
    if (c.none) {
      await sees(page, c.none);
      continue;
    }
    const select = page.locator('#main select[name="model"]');
    await select.waitFor();
    assert.deepEqual(await select.locator("option").allInnerTexts(), c.want, c.tab);
  }
  // A model list that cannot be read leaves only the error.
  await platform.setup({ faults: { "GET /v1/models": { status: 502, body: "", content_type: "text/plain" } } });
  await page.goto("about:blank");
  await page.goto(client.url + "#/image");
  await page.locator("#main > p.error", { hasText: "平台暂时连不上，稍后重试（502）" }).waitFor();
  assert.equal(await page.locator("#main section").count(), 0);
});

pageTest(SUITE, "a picture goes first in the gallery and saves as a PNG", async ({ platform, client, page, shot }) => {
  await offer(platform, await signedIn(client, platform), { models: MODELS });
  await page.goto(client.url + "#/image");
  const prompt = page.locator("#main textarea");
  await prompt.waitFor();
  await page.locator('#main select[name="size"]').selectOption("768");
  await prompt.fill("  雨后的竹林  ");
  await page.getByRole("button", { name: "生成" }).click();
  await page.locator("#main figure").first().waitFor();
  await prompt.fill("海边的灯塔");
  await prompt.press("Control+Enter");
  await page.locator("#main figure").nth(1).waitFor();

  const sent = (await platform.log("/v1/images/generations")).map((r) => JSON.parse(r.body));
  assert.deepEqual(sent[0], { model: "flux-dev", prompt: "雨后的竹林", n: 1, size: "768x768" });
  assert.equal(sent[1].prompt, "海边的灯塔");
  assert.deepEqual(await page.locator("#main figcaption span").allInnerTexts(), ["海边的灯塔", "雨后的竹林"]);
  const first = page.locator("#main figure img").first();
  assert.equal(await first.evaluate((img) => img.complete && img.naturalWidth), 64);
  assert.match(await first.getAttribute("src"), /^data:image\/png;base64,iVBORw0KGgo/);

  const download = page.waitForEvent("download");
  await page.locator("#main figure").first().getByRole("link", { name: "保存" }).click();
  assert.match((await download).suggestedFilename(), /^image-\d+\.png$/);
  // An empty prompt sends nothing.
  await prompt.fill("   ");
  await page.getByRole("button", { name: "生成" }).click();
  assert.equal((await platform.log("/v1/images/generations")).length, 2);
  await prompt.fill("雨后的竹林");
  await shot("image");
});

pageTest(SUITE, "a reply without a picture says so", async ({ platform, client, page }) => {
  await offer(platform, await signedIn(client, platform), { models: MODELS });
  await platform.setup({ faults: { "POST /v1/images/generations": { status: 200, body: '{"data":[]}' } } });
  await page.goto(client.url + "#/image");
  await page.locator("#main textarea").fill("猫");
  await page.getByRole("button", { name: "生成" }).click();
  await page.locator("#main .error", { hasText: "平台没有返回图片" }).waitFor();
  assert.equal(await page.locator("#main figure").count(), 0);
  assert.equal(await page.getByRole("button", { name: "生成" }).isEnabled(), true);
});

pageTest(SUITE, "a video job is followed to its end", async ({ platform, client, page, guard, shot }) => {
  guard.expect(404);
  await offer(platform, await signedIn(client, platform), { models: MODELS });
  await page.clock.install();
  const cases = [
    { video: { steps: ["in_progress"], progress: [40], outcome: "completed" }, done: true },
    { video: { steps: [], outcome: "failed", error_message: "显存不够" }, error: "显存不够" },
    { video: { steps: [], outcome: "failed" }, error: "生成失败" },
    { video: { steps: [], outcome: "cancelled" }, error: "生成失败" },
    { video: { steps: [], outcome: "completed", content_status: 404 }, error: "取回视频失败（404）" },
  ];
  await page.goto(client.url + "#/video");
  const prompt = page.locator("#main textarea");
  await prompt.waitFor();
  // From here on the page's time moves only when the test moves it, so the elapsed
  // seconds it shows are exact however slow the machine is.
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  for (const c of cases) {
    await platform.setup({ video: { steps: [], progress: [], content_status: 200, error_message: "", ...c.video } });
    await page.locator('#main select[name="seconds"]').selectOption("3");
    await prompt.fill("一只猫在弹钢琴");
    await page.getByRole("button", { name: "生成" }).click();
    // Queued first, then each poll three seconds apart.
    await page.locator("#main .progress", { hasText: /^排队中… 已 0 秒（视频通常需要几分钟，可以先去做别的）$/ }).waitFor();
    assert.equal(await page.locator("#main progress").evaluate((p) => p.value), 0);
    for (let i = 0; i < c.video.steps.length; i++) {
      // The page sets its next poll in the same step that draws the last reply, so the
      // drawn line means the poll is waiting.
      await page.clock.runFor(3000);
      await page.locator("#main .progress", { hasText: "生成中… 已 3 秒" }).waitFor();
      assert.equal(await page.locator("#main progress").evaluate((p) => p.value), c.video.progress[i]);
    }
    await page.clock.runFor(3000);
    if (c.done) {
      await page.locator("#main video[controls]").waitFor();
      const download = page.waitForEvent("download");
      await page.locator("#main .video-result").getByRole("link", { name: "保存" }).click();
      const saved = await download;
      assert.match(saved.suggestedFilename(), /^video-\d+\.mp4$/);
      assert.equal(readFileSync(await saved.path()).subarray(4, 8).toString(), "ftyp");
      // The bytes arrive whole: the browser decodes the first frame.
      const width = await page.locator("#main video").evaluate((v) =>
        v.readyState >= 2 ? v.videoWidth : new Promise((r) => v.addEventListener("loadeddata", () => r(v.videoWidth), { once: true })),
      );
      assert.equal(width, 160);
      await shot("video");
    } else {
      await page.locator("#main .error", { hasText: c.error }).waitFor();
      assert.equal(await page.locator("#main .error").innerText(), c.error);
      assert.equal(await page.locator("#main video").count(), 0);
    }
    assert.equal(await page.getByRole("button", { name: "生成" }).isEnabled(), true);
  }
  const posts = (await platform.log("/v1/videos")).map((r) => JSON.parse(r.body));
  assert.deepEqual(posts[0], { model: "wan-2.1", prompt: "一只猫在弹钢琴", seconds: "3" });
}, { ownPage: true });
