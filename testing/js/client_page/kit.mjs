// What the client-page tests share: an account on the fake platform, signing the client
// in through its own page API (as the page would), and small page readers.
import assert from "node:assert/strict";

export const SUITE = "client-page";

// The page API of the client as the page calls it: the session cookie from GET / and
// the page header on every call.
export async function pageSession(client) {
  const res = await fetch(client.url);
  await res.arrayBuffer();
  const cookie = (res.headers.get("set-cookie") || "").split(";")[0];
  assert.match(cookie, /^ondrel_session=[0-9a-f]{48}$/);
  return async (path, body) => {
    const r = await fetch(new URL(path, client.url), {
      method: body === undefined ? "GET" : "POST",
      headers: { Cookie: cookie, "X-Ondrel": "1", "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await r.text();
    assert.ok(r.ok, `${path}: ${r.status} ${text}`);
    return text ? JSON.parse(text) : {};
  };
}

export const ALICE = { name: "alice", key: "dravok-alice0000000000000000", recovery_code: "rc-alice" };

// Signs the client in as alice (billing on, figures set) and, unless consent is false,
// answers the consent with these values.
export async function signedIn(client, platform, { consent = {}, account = {} } = {}) {
  await platform.setup({
    accounts: [{ ...ALICE, billing: true, available: 1234.5, gift: 50, purchased: 1000, earned: 184.5, ...account }],
  });
  const api = await pageSession(client);
  await api("/api/signin", { api_key: ALICE.key });
  if (consent !== false) {
    await api("/api/consent", {
      share: false,
      idle_only: true,
      idle_minutes: 5,
      share_vram_gib: 0,
      max_disk_gib: 20,
      ...consent,
    });
  }
  return api;
}

export const mainText = (page) => page.locator("#main").innerText();

// Waits for the main area to show text.
export async function sees(page, text) {
  await page.locator("#main").getByText(text, { exact: false }).first().waitFor();
}

// Lets the page finish what it runs after the last answer (two turns of its event loop).
export async function settle(page) {
  for (let i = 0; i < 2; i++) await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
}

// GPUs of the shapes the sharing manager reports, with role verdicts.
export const GPUS = [
  {
    name: "NVIDIA GeForce RTX 4070",
    vendor: "nvidia",
    vram_gib: 11.99,
    class: "consumer",
    roles: [
      { role: "chat", state: "ok", allowed: true },
      { role: "embedding", state: "ok", allowed: true },
      { role: "image", state: "derived", allowed: true },
      { role: "video", state: "derived", allowed: false },
    ],
  },
  {
    name: "Intel UHD Graphics 770",
    vendor: "intel",
    class: "integrated",
    roles: [{ role: "chat", state: "unverified", allowed: false }],
  },
];

// The platform's model list (ids) and the client's own presets, made through the routes
// the page uses (api from signedIn or pageSession).
export async function offer(platform, api, { models, presets = [] } = {}) {
  if (models) await platform.setup({ models: models.map((id) => ({ id, object: "model" })) });
  for (const p of presets) await api("/api/presets", p);
}
