// What a person with low vision or without a mouse meets on both pages: text and focus
// rings in the light scheme against WCAG AA, every control reached and worked by the
// keyboard with a visible ring, and narrow windows that neither scroll sideways nor open a
// tab half-way down.
import assert from "node:assert/strict";

import { pageTest } from "../browser_harness.mjs";
import { openChat } from "../chat/kit.mjs";
import { SUITE, sees, signedIn } from "./kit.mjs";

// Installs helpers in the page: the WCAG contrast of two computed colours and the colour
// an element's text or ring is seen against (the first ancestor with a background).
async function installContrast(page) {
  await page.evaluate(() => {
    const rgb = (c) => c.match(/[\d.]+/g).map(Number);
    const lum = (c) => {
      const [r, g, b] = rgb(c).slice(0, 3).map((v) => {
        v /= 255;
        return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const behind = (el) => {
      for (let e = el; e; e = e.parentElement) {
        const bg = getComputedStyle(e).backgroundColor;
        if (bg && rgb(bg)[3] !== 0 && bg !== "transparent") return bg;
      }
      return "rgb(255, 255, 255)";
    };
    const ratio = (a, b) => {
      const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
      return (x + 0.05) / (y + 0.05);
    };
    window.__contrast = { behind, ratio };
  });
}

// Visible texts (elements with text of their own) below the given contrast, as
// "tag.class 'text' ratio". The ratio is compared as computed: a text at 4.48:1 is below
// 4.5, though it reads 4.5 rounded.
function lowContrastTexts(page, root, min) {
  return page.evaluate(
    ([root, min]) => {
      const { behind, ratio } = window.__contrast;
      const out = [];
      for (const el of document.querySelectorAll(`${root}, ${root} *`)) {
        const own = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
        if (!own || !el.checkVisibility() || el.closest("[disabled], pre, code, .codeblock")) continue;
        const st = getComputedStyle(el);
        const r = ratio(st.color, behind(el));
        if (r < min) out.push(`${el.tagName.toLowerCase()}.${el.className} '${el.textContent.trim().slice(0, 20)}' ${r.toFixed(3)}`);
      }
      return out;
    },
    [root, min],
  );
}

// Tabs through the page until focus comes back round; returns the controls it met (with a
// short description, by which they are compared, as a redraw replaces elements) and those
// whose focus ring is missing or below 3:1.
async function tabRound(page) {
  await page.evaluate(() => document.activeElement?.blur());
  const seen = [];
  const faint = [];
  for (let i = 0; i < 300; i++) {
    await page.keyboard.press("Tab");
    const f = await page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body) return null;
      if (!el.__dvId) el.__dvId = Math.random().toString(36).slice(2);
      const st = getComputedStyle(el);
      const ring = st.outlineStyle !== "none" && parseFloat(st.outlineWidth) >= 2 ? st.outlineColor : "";
      const { behind, ratio } = window.__contrast;
      return {
        id: el.__dvId,
        what: `${el.tagName.toLowerCase()} ${(el.getAttribute("aria-label") || el.textContent || el.name || "").trim().slice(0, 24)}`,
        ring: ring ? ratio(ring, behind(el.parentElement || el)) : 0,
      };
    });
    if (!f) continue;
    if (seen.some((s) => s.id === f.id)) break;
    seen.push(f);
    if (f.ring < 3) faint.push(`${f.what} ${f.ring.toFixed(2)}`);
  }
  return { seen, faint };
}

// The visible controls a keyboard must reach.
const controls = (page, root) =>
  page.evaluate((root) => {
    const sel = "a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), summary, [tabindex]:not([tabindex='-1'])";
    return [...document.querySelectorAll(`${root} :is(${sel})`)]
      .filter((el) => el.checkVisibility() && !el.closest("[inert]"))
      .map((el) => {
        if (!el.__dvId) el.__dvId = Math.random().toString(36).slice(2);
        return { id: el.__dvId, what: `${el.tagName.toLowerCase()} ${(el.getAttribute("aria-label") || el.textContent || el.name || "").trim().slice(0, 24)}` };
      });
  }, root);

// Samples of the states a screen shows only sometimes (a low balance, the GPU chip in each
// of its tones, a link in a note, an error and a notice), added to the page with its own
// classes.
async function addSamples(page, where) {
  await page.evaluate((where) => {
    const box = document.createElement("div");
    box.id = "dv-samples";
    box.innerHTML =
      '<p class="warn">余额不多了</p><span class="chip wait">GPU：等待空闲</span><span class="chip bad">GPU：没有可用 GPU</span>' +
      '<span class="chip ok">GPU：共享中</span><span class="chip">GPU：未共享</span><span class="balance warn">1.00</span>' +
      '<p>说明里的<a href="#/account">链接</a></p><p class="error">出错了</p><div class="notice">回答没有收到</div>';
    document.querySelector(where).append(box);
  }, where);
}

// The texts below 4.5:1 with the samples, in the light and the dark scheme.
async function lowInBothSchemes(page, where, schemes = ["light", "dark"]) {
  const out = [];
  await addSamples(page, where);
  for (const colorScheme of schemes) {
    await page.emulateMedia({ colorScheme });
    for (const t of await lowContrastTexts(page, "body", 4.5)) out.push(`${colorScheme}: ${t}`);
  }
  await page.emulateMedia({ colorScheme: "light" });
  await page.evaluate(() => document.getElementById("dv-samples").remove());
  return out;
}

pageTest(SUITE, "the client page: contrast, keyboard and a narrow window", async ({ platform, client, page }) => {
  await signedIn(client, platform);
  await page.goto(client.url + "#/account");
  await sees(page, "账户信息");
  await page.waitForLoadState("networkidle");
  await installContrast(page);
  assert.deepEqual(await lowInBothSchemes(page, "#main"), [], "texts below 4.5:1");

  // Every control of the header and the tab is reached by Tab, each with its ring.
  const want = await controls(page, "body");
  const { seen, faint } = await tabRound(page);
  const missed = want.filter((w) => !seen.some((s) => s.what === w.what)).map((w) => w.what);
  assert.deepEqual(missed, [], "controls Tab never reaches");
  assert.deepEqual(faint, [], "focus rings missing or below 3:1");

  // Worked by the keyboard: Enter on a tab opens it, Enter on a fold opens it.
  await page.locator("#tabs a", { hasText: "共享 GPU" }).focus();
  await page.keyboard.press("Enter");
  await page.locator("#main h2", { hasText: "共享状态" }).first().waitFor();
  await page.locator("#tabs a", { hasText: "账户" }).focus();
  await page.keyboard.press("Enter");
  await sees(page, "账户信息");
  const fold = page.locator("#main details summary").first();
  if (await fold.count()) {
    await fold.focus();
    await page.keyboard.press("Enter");
    assert.equal(await fold.evaluate((s) => s.parentElement.open), true);
  }

  // 600 px and narrower: the header fits, nothing scrolls sideways.
  for (const width of [600, 420, 360]) {
    await page.setViewportSize({ width, height: 800 });
    const fit = await page.evaluate(() => ({
      page: document.documentElement.scrollWidth,
      top: Math.ceil(document.getElementById("top").getBoundingClientRect().right),
      inner: document.documentElement.clientWidth,
    }));
    assert.ok(fit.page <= fit.inner && fit.top <= fit.inner, `${width} px: ${JSON.stringify(fit)}`);
  }
  // A tab opens at its top, wherever the last one was scrolled to.
  await page.setViewportSize({ width: 600, height: 500 });
  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
  assert.ok((await page.evaluate(() => window.scrollY)) > 0);
  await page.locator("#tabs a", { hasText: "共享 GPU" }).click();
  await page.locator("#main h2", { hasText: "共享状态" }).first().waitFor();
  assert.equal(await page.evaluate(() => window.scrollY), 0);
});

pageTest(SUITE, "the chat page: contrast, keyboard and a narrow window", async (t) => {
  const { page } = t;
  await openChat(t, { chat: { pieces: ["看[这里](https://a.example/)的说明。"] } });
  await page.locator(".composer textarea").fill("你好");
  await page.keyboard.press("Enter");
  await page.locator(".msg.assistant .meta").waitFor();
  // The balance is read again after an answer and the foot redrawn: Tab goes round after.
  await page.waitForLoadState("networkidle");
  await installContrast(page);
  // (The chat page reads the scheme as it starts: a change while it is open is not this
  // check's business.)
  assert.deepEqual(await lowInBothSchemes(page, ".log", ["light"]), [], "texts below 4.5:1");
  const want = await controls(page, "body");
  const { seen, faint } = await tabRound(page);
  const missed = want.filter((w) => !seen.some((s) => s.what === w.what)).map((w) => w.what);
  assert.deepEqual(missed, [], "controls Tab never reaches");
  assert.deepEqual(faint, [], "focus rings missing or below 3:1");

  for (const width of [600, 360]) {
    await page.setViewportSize({ width, height: 800 });
    await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {}))));
    const fit = await page.evaluate(() => ({ page: document.documentElement.scrollWidth, inner: document.documentElement.clientWidth }));
    assert.ok(fit.page <= fit.inner, `${width} px: ${JSON.stringify(fit)}`);
  }
});
