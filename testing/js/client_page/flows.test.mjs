// Account flows against the real client and the fake platform: invite links, sign-up
// with the one showing of the recovery code, a refused key, recovery, sign-out and merge.
import assert from "node:assert/strict";

import { eventually, patchState, pageTest, recordCalls } from "../browser_harness.mjs";
import { ALICE, GPUS, SUITE, mainText, pageSession, sees, settle, signedIn } from "./kit.mjs";

const INVITE = "inv-" + "0123456789abcdef".repeat(2);

pageTest(SUITE, "an invite link fills the invite field once and leaves the address", async ({ client, page }) => {
  const cases = [
    { fragment: "#invite=" + INVITE, filled: INVITE, left: "" },
    { fragment: "#from=mail&invite=" + INVITE, filled: INVITE, left: "" },
    { fragment: "#invite=inv-0123", filled: "", left: "#invite=inv-0123" },
    { fragment: "#invite=" + INVITE.toUpperCase().replace("INV-", "inv-"), filled: "", left: null },
  ];
  await page.addInitScript(() => {
    window.__historyAtStart = history.length;
  });
  const invite = page.getByPlaceholder("inv-…或体验密钥");
  for (const c of cases) {
    await page.goto("about:blank");
    await page.goto(client.url + c.fragment);
    await invite.waitFor();
    assert.equal(await invite.inputValue(), c.filled, c.fragment);
    const [hash, grew] = await page.evaluate(() => [location.hash, history.length - window.__historyAtStart]);
    if (c.left !== null) assert.equal(hash, c.left, c.fragment);
    assert.equal(grew, 0, `${c.fragment}: a history entry was added`);
  }
  // Once taken, a new render of the welcome view leaves the field empty.
  await page.goto("about:blank");
  await page.goto(client.url + "#invite=" + INVITE);
  await invite.waitFor();
  assert.equal(await invite.inputValue(), INVITE);
  await page.getByText("用找回码找回账户").click();
  await page.getByRole("button", { name: "返回" }).click();
  await invite.waitFor();
  assert.equal(await invite.inputValue(), "");
  assert.equal(new URL(page.url()).hash, "");
});

pageTest(SUITE, "sign-up shows the recovery code until it is kept, then consent", async ({ platform, client, page, shot }) => {
  await platform.setup({ invites: [INVITE] });
  await patchState(page, { gpus: GPUS });
  await page.goto(client.url + "#invite=" + INVITE);
  await page.getByPlaceholder("给账户起个名字（字母、数字、短横线）").fill("bob");
  await page.getByRole("button", { name: "注册" }).click();
  await page.getByRole("heading", { name: "注册成功" }).waitFor();

  const account = await page.locator("#code-account").innerText();
  const code = await page.locator("#code-value").innerText();
  assert.equal(account, "bob");
  assert.match(code, /^rc-/);
  const signup = (await platform.log("/v1/signup"))[0];
  assert.deepEqual(JSON.parse(signup.body), { invite_code: INVITE, account: "bob" });

  await page.getByRole("button", { name: "复制" }).click();
  await page.getByRole("button", { name: "已复制" }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `账户名：bob\n找回码：${code}`);

  // A fragment change while the code waits draws nothing over it.
  const states = recordCalls(page, "/api/state");
  await page.evaluate(() => (location.hash = "#/account"));
  await settle(page);
  await page.evaluate(() => (location.hash = "#/share"));
  await settle(page);
  assert.equal(states.length, 0);
  assert.equal(await page.locator("#code-value").innerText(), code);
  await shot("recovery-code");

  await page.getByRole("button", { name: "我已经保存好了" }).click();
  await sees(page, "同意文本版本 2");
  assert.equal(await page.getByRole("button", { name: "继续" }).count(), 1);
  assert.equal(await page.locator('input[name="share"]').isChecked(), true);
  await shot("consent");
});

pageTest(SUITE, "a refused key keeps the welcome view with the client's reason", async ({ platform, client, page, guard }) => {
  guard.expect(401);
  await platform.setup({ accounts: [ALICE] });
  await page.goto(client.url);
  await page.getByPlaceholder("dravok-…").fill("dravok-not-a-key");
  await page.getByRole("button", { name: "登录" }).click();
  await page.locator("#main .error", { hasText: "平台不认这个密钥：请检查有没有抄错，或者它已经停用。" }).waitFor();
  assert.equal(await page.locator("#top").isVisible(), false);
  await sees(page, "已有账户：用 API 密钥登录");

  // In a narrow window the reason, below the fold, is scrolled to and takes the focus.
  await page.setViewportSize({ width: 390, height: 700 });
  await page.getByRole("button", { name: "登录" }).click();
  const reason = page.locator("#main .error", { hasText: "平台不认这个密钥" });
  await reason.waitFor();
  await eventually(() => reason.evaluate((e) => e.getBoundingClientRect().bottom <= innerHeight && e.getBoundingClientRect().top >= 0), "the reason in view");
  assert.ok(await reason.evaluate((e) => document.activeElement === e));
  await page.setViewportSize({ width: 1280, height: 800 });

  await page.getByPlaceholder("dravok-…").fill(ALICE.key);
  await page.getByRole("button", { name: "登录" }).click();
  await sees(page, "同意文本版本 2");
});

pageTest(SUITE, "recovery shows the new code, and a wrong code is refused", async ({ platform, client, page, guard }) => {
  guard.expect(401);
  await platform.setup({ accounts: [ALICE] });
  await page.goto(client.url);
  await page.getByText("用找回码找回账户").click();
  const [name, code] = await page.locator("#main input").all();
  assert.equal(await code.getAttribute("placeholder"), "rc-…");
  await name.fill("alice");
  await code.fill("rc-wrong");
  await page.getByRole("button", { name: "找回" }).click();
  await page.locator("#main .error", { hasText: "账户名或找回码不对" }).waitFor();

  await code.fill(ALICE.recovery_code);
  await page.getByRole("button", { name: "找回" }).click();
  await page.getByRole("heading", { name: "账户已找回" }).waitFor();
  const fresh = await page.locator("#code-value").innerText();
  assert.match(fresh, /^rc-/);
  assert.notEqual(fresh, ALICE.recovery_code);
  await page.getByRole("button", { name: "我已经保存好了" }).click();
  await sees(page, "同意文本版本 2");
});

pageTest(SUITE, "sign-out clears the fragment and returns to the welcome view", async ({ platform, client, page }) => {
  await signedIn(client, platform);
  await page.goto(client.url + "#/account");
  await sees(page, "账户信息");
  const dialogs = [];
  page.on("dialog", (d) => {
    dialogs.push(d.message());
    d.accept();
  });
  await page.getByRole("button", { name: "退出登录" }).click();
  await sees(page, "新用户：用邀请码注册");
  assert.match(dialogs[0], /^退出登录会停止共享，并删除本机保存的密钥。/);
  assert.equal(new URL(page.url()).hash, "");
  const api = await pageSession(client);
  assert.equal((await api("/api/state")).signed_in, false);
});

pageTest(SUITE, "merge needs the other key and then moves this computer over", async ({ platform, client, page }) => {
  await signedIn(client, platform);
  await platform.setup({ accounts: [{ name: "carol", key: "dravok-carol000000000000000" }] });
  const merges = recordCalls(page, "/api/account/merge");
  const dialogs = [];
  page.on("dialog", (d) => {
    dialogs.push(d.message());
    d.accept();
  });
  await page.goto(client.url + "#/account");
  const button = page.getByRole("button", { name: "合并到这个账户" });
  await button.click();
  await page.locator("#main .error", { hasText: "请先填入要保留的那个账户的 API 密钥。" }).waitFor();
  await page.locator('input[name="merge-key"]').fill("   ");
  await button.click();
  await settle(page);
  assert.equal(merges.length, 0);
  assert.equal(dialogs.length, 0);

  await page.locator('input[name="merge-key"]').fill("  dravok-carol000000000000000 ");
  const rendered = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/state");
  await button.click();
  await rendered;
  assert.equal(merges.length, 1);
  assert.deepEqual(JSON.parse(merges[0].body), { target_key: "dravok-carol000000000000000" });
  assert.match(dialogs[0], /无法撤销/);
  await page.locator("#main table.rows td", { hasText: "carol" }).waitFor();
  assert.equal(await page.locator('input[name="merge-key"]').inputValue(), "");
  assert.equal((await platform.log("/v1/account/merge")).length, 1);
  assert.match(await mainText(page), /carol/);
});

pageTest(SUITE, "the platform address is saved from the folded section and the links follow it", async ({ platform, client, page, guard }) => {
  guard.expect(400);
  await page.goto(client.url);
  const trial = page.getByRole("link", { name: "领取免费体验密钥" });
  assert.equal(await trial.getAttribute("href"), platform.url + "/console/try");
  assert.equal(await trial.getAttribute("target"), "_blank");
  await page.locator("#main details summary").click();
  const address = page.locator('#main details input[type="url"]');
  assert.equal(await address.inputValue(), platform.url);
  const cases = [
    { typed: "http://gateway.example.org", error: "平台地址要写成 https://主机名 这样。", saved: platform.url },
    { typed: "https://gw.example.org/", saved: "https://gw.example.org" },
  ];
  const api = await pageSession(client);
  for (const c of cases) {
    await page.locator("#main details summary").waitFor();
    if (!(await page.locator("#main details").evaluate((d) => d.open))) await page.locator("#main details summary").click();
    await page.locator('#main details input[type="url"]').fill(c.typed);
    await page.locator("#main details").getByRole("button", { name: "保存" }).click();
    if (c.error) await page.locator("#main > p.error", { hasText: c.error }).waitFor();
    else await page.waitForFunction((want) => document.querySelector('a[target="_blank"]')?.getAttribute("href") === want + "/console/try", c.saved);
    assert.equal((await api("/api/state")).gateway, c.saved, c.typed);
  }
});
