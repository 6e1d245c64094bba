// What the chat page's browser tests share: a signed-in client in front of the fake
// platform (its model list and scripted answers), and small page readers.
import { signedIn } from "../client_page/kit.mjs";

export const SUITE = "chat-page";
export const MODELS = ["chat-default", "chat-strong", "flux-dev", "wan-2.1"];
// The side model says no web search is needed.
export const NO_SEARCH = { when: "最后一个问题", content: "NO" };

// The platform's model list entries for ids (or full entries).
export const platformModels = (models) => models.map((m) => (typeof m === "string" ? { id: m, object: "model" } : m));

// Signs the client in, gives the fake platform these models and this chat script, and
// opens the chat page; the page reaches both through the client.
export async function openChat({ client, platform, page }, { models = MODELS, chat, account, path = "chat/" } = {}) {
  await signedIn(client, platform, { account });
  await platform.setup({ models: platformModels(models), chat: { replies: [NO_SEARCH], ...chat } });
  await page.goto(client.url + path);
  await page.locator(".composer textarea").waitFor();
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
