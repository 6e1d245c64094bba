// Secret mode inside the client: the client's configuration names no verifiers, so the
// switch shows only with the person's own stored set, and its requests find no node.
import assert from "node:assert/strict";

import { pageTest } from "../browser_harness.mjs";
import { SUITE, openChat, sendText } from "./kit.mjs";

const OWN_SET = JSON.stringify({ verifiers: { "verifier-a": "11".repeat(32) }, quorum: 1 });

pageTest(SUITE, "a stored verifier set shows secret mode, which finds no node through the client", async (ctx) => {
  const { page, guard } = ctx;
  guard.expect(404, 502);
  await ctx.context.addInitScript((set) => localStorage.setItem("velmor-chat-verifiers", set), OWN_SET);
  await openChat(ctx);
  const secret = page.getByRole("button", { name: "机密" });
  await secret.waitFor();
  assert.equal(await page.getByRole("button", { name: "匿名付费" }).isHidden(), true, "no mint in the client");
  await secret.click();
  assert.equal(await secret.getAttribute("aria-pressed"), "true");
  await sendText(page, "一个机密问题");
  await page.getByText(/^现在没有可用的机密节点（chat-[a-z]+）。可以关掉“机密”用普通模式，或稍后再试。$/).first().waitFor();
}, { ownPage: true });

pageTest(SUITE, "without a stored set the client's page shows no secret mode", async (ctx) => {
  await openChat(ctx);
  assert.equal(await ctx.page.getByRole("button", { name: "机密" }).isHidden(), true);
});
