// Browser tests of the chat page in hosted mode: the page served by the hosted host
// (testing/js/hosted/host.mjs) in front of the fake platform, in Debian's Chromium.
import { after, before, test } from "node:test";

import { guardPage, prepareContext, sharedBrowser, shooter, startPlatform } from "../browser_harness.mjs";
import { Host, KEY } from "./host.mjs";

export { KEY };
const SUITE = "chat-hosted";

let hooked = false;
export function hostedTest(name, body, { host: hostOpts = {} } = {}) {
  if (!hooked) {
    hooked = true;
    before(async () => {
      await sharedBrowser();
    });
    after(async () => {
      const b = await sharedBrowser();
      await b.close();
    });
  }
  test(name, async () => {
    const platform = await startPlatform();
    const host = await Host.start({ platform: platform.url, ...hostOpts });
    let context = null;
    let guard = null;
    let failed = true;
    try {
      context = await (await sharedBrowser()).newContext({ viewport: { width: 1280, height: 800 }, locale: "zh-CN", colorScheme: "light", permissions: ["clipboard-read", "clipboard-write"] });
      const page = await context.newPage();
      guard = guardPage(context, page);
      await prepareContext(context, guard);
      const shot = shooter(page, SUITE);
      const open = async (p = page, suffix = "") => {
        await p.goto(host.url + "/chat/" + suffix);
      };
      await body({ host, platform, context, page, guard, shot, open });
      guard.check();
      failed = false;
    } finally {
      if (failed && guard && guard.problems.length) console.error(`page problems:\n  ${guard.problems.join("\n  ")}`);
      if (context) await context.close().catch(() => {});
      await host.close();
      await platform.stop();
    }
  });
}

export async function sendText(page, text) {
  await page.locator(".composer textarea").fill(text);
  await page.locator(".composer textarea").press("Enter");
}

export async function lastAnswer(page) {
  await page.locator(".msg.assistant").last().locator(".meta").waitFor();
  return page.locator(".msg.assistant .answer").last().innerText();
}
