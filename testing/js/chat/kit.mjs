// What the chat page's browser tests share: a signed-in client, the model list (stood in
// until the client serves its own), scripted answers, and small page readers.
import { answer } from "../browser_harness.mjs";
import { ALICE, signedIn } from "../client_page/kit.mjs";

export const SUITE = "chat-page";
export const MODELS = ["chat-default", "chat-strong", "flux-dev", "wan-2.1"];
// The side model says no web search is needed.
export const NO_SEARCH = { when: "最后一个问题", content: "NO" };

// Signs the client in, answers /v1/models with these ids (or full entries), scripts the
// chat answer and opens the chat page.
export async function openChat({ client, platform, page }, { models = MODELS, chat, account, path = "chat/" } = {}) {
  await signedIn(client, platform, { account });
  await stubModels(page, models);
  await forwardChat(page, platform);
  await platform.setup({ chat: { replies: [NO_SEARCH], ...chat } });
  await page.goto(client.url + path);
  await page.locator(".composer textarea").waitFor();
}

// The client's /v1/chat/completions belongs to its local-or-platform routing, not in this
// build yet: the request goes on to the fake platform with the account's key, as the
// client would send it, streaming as it arrives.
export async function forwardChat(page, platform, key = ALICE.key) {
  await page.route(
    (u) => u.pathname === "/v1/chat/completions",
    (route) =>
      route.continue({
        url: platform.url + "/v1/chat/completions",
        headers: { ...route.request().headers(), authorization: "Bearer " + key },
      }),
  );
}

export async function stubModels(page, models) {
  const data = models.map((m) => (typeof m === "string" ? { id: m, object: "model" } : m));
  return answer(page, "GET", "/v1/models", { object: "list", data });
}

export async function sendText(page, text) {
  await page.locator(".composer textarea").fill(text);
  await page.locator(".composer textarea").press("Enter");
}

// The text of the last answer once it has finished.
export async function lastAnswer(page) {
  const meta = page.locator(".msg.assistant").last().locator(".meta");
  await meta.waitFor();
  return page.locator(".msg.assistant .answer").last().innerText();
}
