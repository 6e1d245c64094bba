// How refused calls read: the platform's replies as the client forwards them, the
// balance, the update banner, and checkboxes whose change failed.
import assert from "node:assert/strict";

import { answer, patchState, pageTest } from "../browser_harness.mjs";
import { SUITE, sees, signedIn } from "./kit.mjs";

pageTest(SUITE, "platform refusals read as the person should see them", async ({ platform, client, page, guard }) => {
  guard.expect(401, 429, 500, 502, 503, 504);
  await signedIn(client, platform);
  const json = "application/json";
  const text = "text/plain; charset=utf-8";
  // The platform's own words are English: the page says what happened in Chinese and keeps
  // them for the diagnostics.
  const later = "平台没有完成这一步（500），原因见“账户”页的诊断信息。";
  const cases = [
    { status: 401, body: '{"error":{"message":"invalid api key"}}', type: json, want: "密钥无效或已停用，请重新登录（401）", balance: "" },
    { status: 429, body: "slow down", type: text, want: "请求太频繁，稍等一会儿再试（429）", balance: "连不上平台" },
    { status: 502, body: "", type: text, want: "平台暂时连不上，稍后重试（502）", balance: "连不上平台" },
    { status: 502, body: '{"error":{"message":"upstream gone"}}', type: json, want: "平台暂时连不上，稍后重试（502）", balance: "连不上平台" },
    { status: 503, body: '{"error":{"message":"维护中"}}', type: json, want: "平台暂时连不上，稍后重试（503：维护中）", balance: "连不上平台" },
    { status: 504, body: "", type: text, want: "平台暂时连不上，稍后重试（504）", balance: "连不上平台" },
    { status: 500, body: '{"error":{"message":"boom"}}', type: json, want: later, balance: "连不上平台" },
    { status: 500, body: '{"error":"plain words"}', type: json, want: later, balance: "连不上平台" },
    { status: 500, body: '{"error":{"code":7}}', type: json, want: later, balance: "连不上平台" },
    { status: 500, body: "出了点问题", type: text, want: "出了点问题", balance: "连不上平台" },
    { status: 500, body: "", type: text, want: later, balance: "连不上平台" },
  ];
  for (const c of cases) {
    await platform.clearLog();
    await platform.setup({ faults: { "GET /v1/account": { status: c.status, body: c.body, content_type: c.type } } });
    await page.goto("about:blank");
    await page.goto(client.url + "#/account");
    const info = page.locator("#main section.card").first().locator(".error");
    await info.waitFor();
    const what = `${c.status} ${c.body}`;
    assert.equal(await info.innerText(), c.want, what);
    const balance = page.locator("#balance");
    if (c.balance) await page.locator("#balance.warn").waitFor();
    else await page.waitForFunction(() => document.querySelectorAll("#balance.warn").length === 0);
    assert.equal(await balance.innerText(), c.balance, what);
  }
  // With billing, the balance reads the available credits with one decimal.
  await platform.clearLog();
  await page.goto("about:blank");
  await page.goto(client.url + "#/account");
  await page.locator("#balance", { hasText: "积分 1234.5" }).waitFor();
  await page.locator("#main table.rows td", { hasText: "1234.50" }).waitFor();
  // The English reasons of this page's refusals are in the diagnostics.
  await platform.setup({ faults: { "GET /v1/account": { status: 500, body: '{"error":{"message":"boom at 10.1.2.3:80"}}', content_type: json } } });
  await page.goto("about:blank");
  await page.goto(client.url + "#/account");
  await page.locator("#main section.card").first().locator(".error", { hasText: later }).waitFor();
  await page.getByRole("button", { name: "生成诊断信息" }).click();
  const diag = await page.locator("#diagnostics").innerText();
  assert.match(diag, /这个页面最近收到的出错原因：\nboom at <地址>/);
  assert.ok(!diag.includes("10.1.2.3"), diag);
});

pageTest(SUITE, "the update banner offers, installs and reports a failure", async ({ platform, client, page, guard }) => {
  guard.expect(502);
  await signedIn(client, platform);
  let update = { available: "0.4.0", notes: "更快的图片生成" };
  await patchState(page, () => ({ update }));
  await page.goto(client.url + "#/account");
  const banner = page.locator("#banner");
  await banner.getByText("有新版本 0.4.0：更快的图片生成").waitFor();

  // The client's updater has found no newer release itself, so it refuses the install:
  // the failure shows.
  await banner.getByRole("button", { name: "更新" }).click();
  await banner.getByText(" 失败：已经是最新版本。").waitFor();
  assert.equal(await banner.getByRole("button", { name: "更新" }).isEnabled(), true);

  // An install that goes through: the button waits, then the banner says it is staged.
  let finish;
  const held = new Promise((r) => (finish = r));
  await answer(page, "POST", "/api/update/apply", async () => {
    await held;
    update = { staged: "0.4.0" };
    return { staged: "0.4.0" };
  });
  await banner.getByRole("button", { name: "更新" }).click();
  const waiting = banner.getByRole("button", { name: "下载并校验中…" });
  await waiting.waitFor();
  assert.equal(await waiting.isDisabled(), true);
  finish();
  await banner.getByText("新版本 0.4.0 已安装，关闭并重新打开客户端后生效。").waitFor();
  assert.equal(await banner.getByRole("button").count(), 0);
});

pageTest(SUITE, "a checkbox whose change fails returns to its place", async ({ platform, client, page, guard }) => {
  guard.expect(500);
  await signedIn(client, platform);
  const refuse = { status: 500, json: { error: { message: "测试拒绝了这次修改" } } };
  const cases = [
    { label: "自动更新", path: "/api/autoupdate", was: true },
    { label: "开机时自动启动", path: "/api/autostart", was: false },
    { label: "开放本机接口", path: "/api/localapi", was: false },
    { label: "接管 Ollama 端口（11434）", path: "/api/ollama", was: false },
    { label: "经过 Tor 连接平台", path: "/api/tor", was: false },
  ];
  for (const c of cases) await answer(page, "POST", c.path, refuse);
  await page.goto(client.url + "#/account");
  await sees(page, "这台电脑");
  const err = page.locator("#main > p.error");
  for (const c of cases) {
    const box = page.getByRole("checkbox", { name: c.label });
    await box.waitFor();
    await page.waitForLoadState("networkidle");
    assert.equal(await box.isChecked(), c.was, c.label);
    const posted = page.waitForRequest((r) => r.method() === "POST" && new URL(r.url()).pathname === c.path);
    await box.click();
    await posted;
    await err.getByText("测试拒绝了这次修改").waitFor();
    await page.waitForFunction(
      ([label, was]) => {
        const box = [...document.querySelectorAll("label.check")].find((l) => l.textContent.includes(label)).querySelector("input");
        return box.checked === was;
      },
      [c.label, c.was],
    );
    await page.evaluate(() => document.querySelector("#main > p.error").replaceChildren());
  }
});
