// The sharing tab: the chip, the switch, earnings, the GPU card and the node log.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import path from "node:path";

import { patchState, pageTest, recordCalls } from "../browser_harness.mjs";
import { GPUS, SUITE, sees, signedIn } from "./kit.mjs";

pageTest(SUITE, "the chip names the sharing state in its colour", async ({ platform, client, page }) => {
  await signedIn(client, platform);
  const green = "rgb(24, 117, 63)";
  const amber = "rgb(138, 90, 0)";
  const red = "rgb(184, 53, 42)";
  const cases = [
    { state: "off", word: "未共享", colour: null },
    { state: "no-gpu", word: "没有可用 GPU", colour: red },
    { state: "preparing", word: "准备中", colour: amber },
    { state: "waiting", word: "等待空闲", colour: amber },
    { state: "running", word: "共享中", colour: green },
    { state: "error", word: "出错", colour: red, detail: "engine exited", retry: true },
    { state: "paused-by-test", word: "paused-by-test", colour: null },
  ];
  let share = {};
  await patchState(page, () => ({ share }));
  for (const c of cases) {
    share = { state: c.state, detail: c.detail ?? "" };
    await page.goto("about:blank");
    await page.goto(client.url + "#/share");
    await page.locator("#main h2", { hasText: "共享状态" }).waitFor();
    const chip = page.locator("#chip");
    assert.equal(await chip.innerText(), "GPU：" + c.word, c.state);
    assert.equal(await chip.getAttribute("href"), "#/share");
    assert.equal(await chip.getAttribute("title"), "共享 GPU 的状态");
    const colour = await chip.evaluate((e) => getComputedStyle(e).color);
    if (c.colour) assert.equal(colour, c.colour, c.state);
    else assert.ok(![green, amber, red].includes(colour), c.state);
    const status = await page.locator("#main section.card").first().innerText();
    assert.match(status, new RegExp("状态：" + c.word));
    assert.equal(status.includes("出错后会自动重试。"), !!c.retry, c.state);
    if (c.detail) assert.match(status, /engine exited/);
  }
});

pageTest(SUITE, "the switch posts the opposite of the saved choice", async ({ platform, client, page }) => {
  await signedIn(client, platform, { consent: { share: false } });
  const posts = recordCalls(page, "/api/share");
  await page.goto(client.url + "#/share");
  await page.getByRole("button", { name: "开始共享" }).click();
  const stop = page.getByRole("button", { name: "停止共享" });
  await stop.waitFor();
  assert.match(await stop.getAttribute("class"), /danger/);
  await stop.click();
  await page.getByRole("button", { name: "开始共享" }).waitFor();
  assert.deepEqual(posts.map((p) => JSON.parse(p.body)), [{ share: true }, { share: false }]);

  // The settings card keeps the current choice and sends the rest of the form.
  const consents = recordCalls(page, "/api/consent");
  await page.locator('#main input[name="idle_minutes"]').fill("12");
  await page.getByRole("button", { name: "保存设置" }).click();
  await page.waitForResponse((r) => new URL(r.url()).pathname === "/api/state");
  assert.equal(await page.locator('#main input[name="share"]').count(), 0);
  const body = JSON.parse(consents[0].body);
  assert.equal(body.share, false);
  assert.equal(body.idle_minutes, 12);
});

pageTest(SUITE, "earnings, GPUs and the node log", async ({ platform, client, page, guard, shot }) => {
  guard.expect(503);
  await signedIn(client, platform, { consent: { share: true } });
  await platform.setup({
    contributions: {
      earned: 12.5,
      pending: 3.25,
      hold_days: 7,
      nodes: [
        { name: "desk-4070", online: true, serving: "qwen3-8b" },
        { name: "old-laptop", online: false, serving: "" },
      ],
    },
  });
  let st = { share: { state: "running", detail: "正在服务 qwen3-8b" }, gpus: GPUS };
  await patchState(page, () => st);
  await page.goto(client.url + "#/share");
  await sees(page, "可用 12.50 积分；确认期中 3.25 积分（平台抽查通过后释放，约 7 天）");
  const rows = await page.locator("#main table.nodes tr").allInnerTexts();
  assert.deepEqual(rows.map((r) => r.split("\t")), [
    ["节点", "在线", "正在服务"],
    ["desk-4070", "是", "qwen3-8b"],
    ["old-laptop", "否", "—"],
  ]);
  assert.equal(await page.locator("#main ul.gpus > li").count(), 2);
  // The header stays on top while the earnings are scrolled into view.
  await page.locator("#main section.card", { hasText: "收益" }).evaluate((e) => e.scrollIntoView({ block: "center" }));
  assert.equal(await page.locator("#chip").isVisible(), true);
  await shot("share");

  // The log is read each time the fold opens.
  const fold = page.locator("#main details", { hasText: "节点日志" });
  await fold.locator("summary").click();
  await fold.locator("pre", { hasText: "（还没有日志）" }).waitFor();
  await fold.locator("summary").click();
  writeFileSync(path.join(client.data, "node.log"), "node started\nassignment qwen3-8b\n");
  await fold.locator("summary").click();
  await fold.locator("pre", { hasText: "assignment qwen3-8b" }).waitFor();

  const cases = [
    { contributions: { earned: 0, pending: 0, hold_days: 3, nodes: [] }, text: "还没有节点加入。" },
    { fault: { status: 503, body: "", content_type: "text/plain" }, text: "暂时取不到收益，稍后刷新页面再看。（平台暂时连不上，稍后重试（503））" },
  ];
  for (const c of cases) {
    await platform.setup(c.fault ? { faults: { "GET /v1/contributions": c.fault } } : { contributions: c.contributions });
    await page.goto("about:blank");
    await page.goto(client.url + "#/share");
    await sees(page, c.text);
  }

  // Without GPUs the card says whether the processor is shared instead.
  await platform.clearLog();
  for (const [cpu, text] of [
    [true, "没有检测到可用的 GPU。已选择共享处理器。"],
    [false, "没有检测到可用的 GPU。可以在上面的设置里勾选“共享处理器”来共享。"],
  ]) {
    st = { share: { state: "no-gpu" }, gpus: [], consent: { share: true, share_cpu: cpu, idle_only: true, idle_minutes: 5, max_disk_gib: 20 } };
    await page.goto("about:blank");
    await page.goto(client.url + "#/share");
    await sees(page, text);
  }
});
