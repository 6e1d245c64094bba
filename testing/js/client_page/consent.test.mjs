// The consent form: what it sends for empty and zero fields, where the page goes after
// saving, and how it lists the GPUs.
import assert from "node:assert/strict";

import { patchState, pageTest, recordCalls } from "../browser_harness.mjs";
import { GPUS, SUITE, pageSession, sees, signedIn } from "./kit.mjs";

const field = (page, name) => page.locator(`#main input[name="${name}"]`);

pageTest(SUITE, "saving sends all eight fields with start values for empty and zero numbers", async ({ platform, client, page }) => {
  await signedIn(client, platform, { consent: false });
  const cases = [
    {
      typed: { idle_minutes: "", share_vram_gib: "", max_disk_gib: "", cpu_threads: "" },
      sent: { idle_minutes: 5, share_vram_gib: 0, max_disk_gib: 20, cpu_threads: 0 },
    },
    {
      typed: { idle_minutes: "0", share_vram_gib: "0", max_disk_gib: "0", cpu_threads: "0" },
      sent: { idle_minutes: 5, share_vram_gib: 0, max_disk_gib: 20, cpu_threads: 0 },
    },
    {
      typed: { idle_minutes: "30", share_vram_gib: "6.5", max_disk_gib: "80", cpu_threads: "4" },
      sent: { idle_minutes: 30, share_vram_gib: 6.5, max_disk_gib: 80, cpu_threads: 4 },
    },
  ];
  const api = await pageSession(client);
  for (const c of cases) {
    // Back to a first visit each time (no saved consent is not reachable again, an old
    // version is).
    await api("/api/consent", { share: false });
    await patchState(page, (st) => ({ consent_current: false }));
    await page.goto("about:blank");
    const posts = recordCalls(page, "/api/consent");
    await page.goto(client.url);
    await sees(page, "同意文本版本");
    await page.unrouteAll({ behavior: "wait" });
    for (const [k, v] of Object.entries(c.typed)) await field(page, k).fill(v);
    await page.locator('#main input[name="share"]').uncheck();
    await page.getByRole("button", { name: "继续" }).click();
    await page.waitForURL((u) => u.pathname === "/chat/");
    assert.equal(posts.length, 1);
    assert.deepEqual(JSON.parse(posts[0].body), {
      share: false,
      idle_only: true,
      share_search: false,
      share_cpu: false,
      ...c.sent,
    });
    const saved = (await api("/api/state")).consent;
    assert.equal(saved.idle_minutes, c.sent.idle_minutes);
    assert.equal(saved.max_disk_gib, c.sent.max_disk_gib);
  }
});

pageTest(SUITE, "numbers out of their limits are named next to their fields and not sent", async ({ platform, client, page, shot }) => {
  await signedIn(client, platform, { consent: false });
  const posts = recordCalls(page, "/api/consent");
  await page.goto(client.url);
  await sees(page, "同意文本版本");
  const problem = (name) => page.locator(`#main label.field:has(input[name="${name}"]) .fielderror`);
  const cases = [
    { name: "idle_minutes", bad: ["-3", "1441", "2.5"], want: "请填 1 到 1440 之间的整数", good: "30" },
    { name: "share_vram_gib", bad: ["-1", "1025", "0.3"], want: "请填 0 到 1024 之间的数（可以带 .5）", good: "6.5" },
    { name: "max_disk_gib", bad: ["0.25", "-5", "100001"], want: "请填 1 到 100000 之间的整数", good: "80" },
    { name: "cpu_threads", bad: ["-2", "1.5", "2000"], want: "请填 0 到 1024 之间的整数", good: "4" },
  ];
  for (const c of cases) {
    for (const v of c.bad) {
      await field(page, c.name).fill(v);
      await page.getByRole("button", { name: "继续" }).click();
      await problem(c.name).getByText(c.want).waitFor();
      assert.equal(await field(page, c.name).getAttribute("aria-invalid"), "true", `${c.name}=${v}`);
      assert.equal(posts.length, 0, `${c.name}=${v} was sent`);
    }
    if (c.name === "cpu_threads") await shot("consent-limits");
    await field(page, c.name).fill(c.good);
  }
  await page.locator('#main input[name="share"]').uncheck();
  await page.getByRole("button", { name: "继续" }).click();
  await page.waitForURL((u) => u.pathname === "/chat/");
  assert.equal(posts.length, 1);
  assert.deepEqual(JSON.parse(posts[0].body), {
    share: false, idle_only: true, share_search: false, share_cpu: false,
    idle_minutes: 30, share_vram_gib: 6.5, max_disk_gib: 80, cpu_threads: 4,
  });
});

pageTest(SUITE, "after saving the page goes to sharing when sharing is on", async ({ platform, client, page }) => {
  await signedIn(client, platform, { consent: false });
  await page.goto(client.url + "#/account");
  await sees(page, "同意文本版本 2");
  // A first visit starts from the client's default: sharing and idle-only ticked.
  assert.equal(await page.locator('#main input[name="share"]').isChecked(), true);
  assert.equal(await page.locator('#main input[name="idle_only"]').isChecked(), true);
  assert.equal(await field(page, "idle_minutes").inputValue(), "5");
  assert.equal(await field(page, "max_disk_gib").inputValue(), "20");
  await page.getByRole("button", { name: "继续" }).click();
  await page.waitForURL((u) => u.hash === "#/share");
  await page.locator("#main h2", { hasText: "共享状态" }).waitFor();
  assert.equal(await page.getByRole("button", { name: "停止共享" }).count(), 1);

  // From the account view the same form starts from the saved answer and says "保存".
  await page.evaluate(() => (location.hash = "#/account"));
  page.on("dialog", (d) => d.accept());
  await page.getByRole("button", { name: "查看同意文本并修改" }).click();
  await page.getByRole("button", { name: "保存" }).waitFor();
  assert.equal(await page.locator('#main input[name="share"]').isChecked(), true);
  await page.locator('#main input[name="share"]').uncheck();
  await page.getByRole("button", { name: "保存" }).click();
  await page.waitForURL((u) => u.pathname === "/chat/");
});

pageTest(SUITE, "GPUs are listed with their memory, class and role lines", async ({ platform, client, page }) => {
  await signedIn(client, platform, { consent: false });
  const cases = [
    {
      gpus: GPUS,
      lines: [
        "NVIDIA GeForce RTX 4070（12 GB）　类型：consumer\n已验证：聊天、向量嵌入；预计可做（以测速为准）：图片",
        "Intel UHD Graphics 770　类型：integrated\n这类显卡暂时不分配任务，等测速后再定。",
      ],
    },
    {
      gpus: [
        { name: "NVIDIA A100", vendor: "nvidia", vram_gib: 80, class: "datacenter", roles: [{ role: "asr", state: "derived", allowed: true }, { role: "rerank", state: "ok", allowed: true }] },
        { name: "AMD Radeon", vendor: "amd", vram_gib: 16 },
      ],
      lines: ["NVIDIA A100（80 GB）　类型：datacenter\n已验证：rerank；预计可做（以测速为准）：语音转文字", "AMD Radeon"],
    },
    { gpus: [], text: "没有检测到可用的 GPU。你仍然可以使用应用；也可以勾选上面的“共享处理器”来共享。" },
  ];
  for (const c of cases) {
    await page.unrouteAll({ behavior: "wait" });
    await patchState(page, { gpus: c.gpus });
    await page.goto("about:blank");
    await page.goto(client.url);
    await sees(page, "同意文本版本");
    if (c.text) {
      await sees(page, c.text);
      continue;
    }
    assert.deepEqual(await page.locator("#main ul.gpus > li").allInnerTexts(), c.lines);
  }
});
