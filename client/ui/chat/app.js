// The chat page: one conversation list for answers in words, pictures and video. Inside
// the client (embedded mode) it holds no key: it calls its own client on this origin,
// marking every call with X-Ondrel: 1. Served by the hosted chat service (hosted mode) it
// calls the platform gateway with the person's key or a trial's, and offers secret mode
// and anonymous payment (VelSecret). Conversations, pictures and videos stay in this
// browser's IndexedDB (VelStore); routing is VelRoute, drawing answers VelRender.
// The page's script is app.js (its texts, state, calls and start-up), shell.js and
// send.js, loaded in that order: classic scripts that share the page's one global scope,
// so each uses the names of the others; send.js, the last, starts the page.
"use strict";

const R = window.VelRoute;
const Render = window.VelRender;
const LIMIT = R.LIMIT;
const PLACEHOLDER = "想问点什么，想画什么，想做什么视频？";
const HINT =
  "直接说想要什么：提问、写代码、画图、做视频，会自动判断。Enter 发送，Shift+Enter 换行。内容可能由志愿者的电脑运行，请不要输入隐私或机密。";
const BUSY_OPEN = "回答还没结束。点“停止”或按 Esc 可以先停下来。";
const NO_EDIT_JOBS = "这个对话里还有图片或视频在做，等它做完再改。";
const EXAMPLES = [
  "用三句话解释一下黑洞是什么",
  "写一个 Python 小程序，统计一段文字里每个词出现的次数",
  "画一只在雪地里的红狐狸",
  "做一段红狐狸在雪地里奔跑的视频",
];
const THINK_TITLE = "打开后，模型会先想一想再回答：答案更稳，但要等得更久";
const SECRET_TITLE = "打开后，这段对话端到端加密：只有通过验证的机密节点能读到内容，平台和节点的主人都看不到。机密模式下不联网搜索，也不能画图和做视频。";
const ANON_TITLE = "打开后，用匿名额度付费：请求里没有账号和密钥，平台不知道是谁在用。先从账户里取出一些匿名额度；额度只存在这个浏览器里，请备份。";
const SECRET_NO_MEDIA = "机密模式下只能文字对话：图片和视频还不能端到端加密。关掉“机密”再试。";
const VOLUNTEERS = "内容可能由志愿者的电脑运行，请不要输入隐私或机密。";
const API_KEY_PREFIX = "dravok-";

// --- storage that may be unavailable -----------------------------------------------

const ls = {
  get(k) {
    try {
      return window.localStorage.getItem(k);
    } catch (_) {
      return null;
    }
  },
  set(k, v) {
    try {
      window.localStorage.setItem(k, v);
    } catch (_) {
      // storage refused: the setting lives for this page only
    }
  },
  del(k) {
    try {
      window.localStorage.removeItem(k);
    } catch (_) {
      // nothing to remove
    }
  },
};

// --- page state ---------------------------------------------------------------

let gateway = "";
let embedded = false;
let key = ""; // hosted mode: the person's API key
let config = {};
let sec = null; // VelSecret for this start
let walletTimer = 0;
let account = "";
let localOnly = false;
let balance = null;
let models = [];
let summaries = [];
let conv = null; // the open conversation
const live = new Map(); // conversations with a picture or video in the making, by id
const jobs = new Set();
let busy = null; // the running answer in words: {ctrl, conv}
let notice = null; // {text, actions: [[label, f]]} under the conversation
let searchNo = 0;
let searchWords = "";
let searchHits = null;
let saveChain = Promise.resolve();
const mediaURLs = new Map(); // media id → object address
const tmpMedia = new Map(); // "tmp…" id → blob kept in the page only
let ui = null; // the shell's elements
let frame = 0;
let streamBox = null;

const store = window.VelStore.create({ account: () => account });
const saving = () => ls.get("velmor-chat-save") !== "off";
const thinkOn = () => ls.get("velmor-chat-think") === "on";
// Secret mode is in force with its switch on and a trusted quorum; anonymous payment
// with its switch on and a wallet.
const secretOn = () => !!sec && sec.quorum >= 1 && ls.get("velmor-chat-secret") === "on";
const anonOn = () => !!sec && sec.quorum >= 1 && !!sec.wallet && ls.get("velmor-chat-anon") === "on";

// --- elements -------------------------------------------------------------------

const { el } = window.VelDom;
// The nodes among parts (append and replaceChildren would show a null as "null").
const present = (...parts) => parts.filter((p) => p !== null && p !== undefined && p !== false);
const btn = (text, onclick, attrs = {}) => el("button", { type: "button", onclick, ...attrs }, text);
const app = () => document.getElementById("app");

function applyTheme() {
  const t = ls.get("velmor-chat-theme");
  if (t === "light" || t === "dark") document.documentElement.dataset.theme = t;
  else delete document.documentElement.dataset.theme;
}

// A small dialog: resolves to the input's text (or true) on confirm, null on cancel.
function dialog(title, { text, input, area, max, confirm = "确定", value = "" } = {}) {
  return new Promise((resolve) => {
    const field = input || area ? el(area ? "textarea" : "input", { type: area ? undefined : "text", maxlength: max }) : null;
    if (field) field.value = value;
    const d = el(
      "dialog",
      { class: "ask" },
      el("h3", null, title),
      text ? el("p", null, text) : null,
      field,
      el("div", { class: "row" }, btn("取消", () => close(null)), btn(confirm, () => close(field ? field.value : true), { class: "primary" })),
    );
    const close = (v) => {
      d.close();
      d.remove();
      resolve(v);
    };
    d.addEventListener("cancel", (e) => {
      e.preventDefault();
      close(null);
    });
    document.body.append(d);
    d.showModal();
    if (field) field.focus();
  });
}

function download(name, blob) {
  const url = URL.createObjectURL(blob);
  const a = el("a", { href: url, download: name });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 5000);
}

// --- calls ------------------------------------------------------------------------

function direct(method, path, body, { signal } = {}) {
  const headers = { "Content-Type": "application/json" };
  if (embedded) headers["X-Ondrel"] = "1";
  if (key) headers.Authorization = "Bearer " + key;
  return fetch(gateway + path, {
    method,
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
    signal,
  });
}

// A failure as the person reads it.
async function failure(res) {
  return R.errorText(res.status, await res.text().catch(() => ""));
}
const isAbort = (e) => e && e.name === "AbortError";

async function sideCall(body, signal) {
  const res = await direct("POST", "/v1/chat/completions", body, { signal });
  if (!res.ok) throw new Error(await failure(res));
  const j = await res.json();
  return j && j.choices && j.choices[0] && j.choices[0].message ? j.choices[0].message.content : null;
}

const router = () => R.router({ models, call: sideCall });

async function loadAccount() {
  try {
    const res = await direct("GET", "/v1/account");
    if (res.status === 401) return "denied";
    if (!res.ok) return "away";
    const j = await res.json();
    account = typeof j.tenant === "string" ? j.tenant : "";
    balance = typeof j.available === "number" ? j.available : null;
    return "ok";
  } catch (_) {
    return "away";
  }
}

async function loadModels() {
  if (account.startsWith("try-")) {
    try {
      const res = await fetch(gateway + "/v1/trial");
      if (!res.ok) return [];
      const j = await res.json();
      return R.readModels(j.models, true);
    } catch (_) {
      return [];
    }
  }
  try {
    const res = await direct("GET", "/v1/models");
    if (!res.ok) return [];
    const j = await res.json();
    return R.readModels(j.data, false);
  } catch (_) {
    return [];
  }
}

async function refreshBalance() {
  // Paying anonymously, no call with the account key follows an answer.
  if (localOnly || anonOn()) return;
  try {
    const res = await direct("GET", "/v1/account");
    if (!res.ok) return;
    const j = await res.json();
    if (typeof j.available === "number") balance = j.available;
    drawFoot();
  } catch (_) {
    // the balance stays as it was
  }
}

// --- start --------------------------------------------------------------------------

async function start() {
  applyTheme();
  // A key handed over in the address: always removed; kept only by a hosted page.
  let handed = null;
  const frag = location.hash;
  if (frag.startsWith("#key=") && !frag.slice(5).includes("&")) {
    try {
      handed = decodeURIComponent(frag.slice(5));
    } catch (_) {
      handed = null;
    }
    history.replaceState(null, "", location.pathname + location.search);
  }
  try {
    const res = await fetch("config.json", { headers: { "X-Ondrel": "1" } });
    if (res.ok) {
      const c = await res.json();
      if (c && typeof c === "object") config = c;
      if (typeof c.gateway === "string") gateway = c.gateway.replace(/\/+$/, "");
      embedded = c.embedded === true;
    }
  } catch (_) {
    // unreadable: hosted mode on this origin
  }
  if (!embedded && handed && handed.length >= 8 && handed.length <= 200) ls.set("velmor-chat-key", handed);
  handed = null;
  key = embedded ? "" : ls.get("velmor-chat-key") || "";
  account = "";
  localOnly = false;
  balance = null;
  sec = window.VelSecret.create({
    config: embedded ? { verifiers: config.verifiers, quorum: config.quorum } : config,
    gateway: () => gateway,
    key: () => key,
    embedded: () => embedded,
    errorText: failure,
  });
  if (!embedded && !key) return startView();
  if (sec.hasLog) {
    // A failure is set aside: the next use of secret mode checks again and shows it.
    await sec.checkLog().catch(() => {});
  }
  if (!embedded) await sec.loadMint();
  const state = await loadAccount();
  models = await loadModels();
  if (state === "ok" && account && embedded) ls.set("velmor-chat-tenant", account);
  else if (state !== "ok" && embedded && models.some((m) => m.local)) {
    account = ls.get("velmor-chat-tenant") || "local";
    localOnly = true;
  }
  if (!account || (state !== "ok" && !localOnly)) {
    account = "";
    if (state === "away") return awayView();
    if (embedded) return notSignedInView();
    key = "";
    ls.del("velmor-chat-key");
    return startView("登录已失效，请重新登录。");
  }
  if (embedded) await migrate();
  const list = await store.call("GET", "/api/chats");
  summaries = list.status === 200 ? list.data : [];
  shell();
  newConversation();
}

// Hosted mode without a key: sign in with a key, or claim trial credits.
function startView(message) {
  const field = el("input", { type: "password", id: "key-field", autocomplete: "off", placeholder: API_KEY_PREFIX + "…" });
  const keyMsg = el("p", { class: "error", role: "alert" }, message || "");
  const signIn = async () => {
    const typed = field.value.trim();
    if (!typed) return;
    keyMsg.textContent = "";
    try {
      const res = await fetch(gateway + "/v1/account", { headers: { Authorization: "Bearer " + typed } });
      if (res.status === 401) return (keyMsg.textContent = "平台不认这个密钥");
      if (!res.ok) return (keyMsg.textContent = "服务暂时不可用");
    } catch (_) {
      return (keyMsg.textContent = "服务暂时不可用");
    }
    ls.set("velmor-chat-key", typed);
    start();
  };
  field.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && !e.isComposing) {
      e.preventDefault();
      signIn();
    }
  });
  const trialMsg = el("p", { class: "muted", role: "status" });
  const trialBtn = btn("领取体验点数", () => claimTrial(trialBtn, trialMsg), { class: "primary" });
  app().replaceChildren(
    el(
      "main",
      { class: "view start" },
      el("h1", { class: "brand" }, el("img", { src: "logo.svg", alt: "" }), "汐桥聊天"),
      el(
        "section",
        { class: "panel" },
        el("h2", null, "用汐桥账户登录"),
        el("p", { class: "muted" }, "用 API 密钥登录。对话、图片和视频只存在这个浏览器里，可以在设置里导出。"),
        el("p", { class: "muted" }, "还没有密钥？先领取体验点数试试；注册过的账户，在客户端的账户页能看到密钥。"),
        el("label", { for: "key-field" }, "API 密钥"),
        field,
        btn("登录", signIn, { class: "primary" }),
        keyMsg,
      ),
      el("section", { class: "panel" }, el("h2", null, "先试试"), trialBtn, trialMsg, el("p", { class: "muted" }, VOLUNTEERS)),
    ),
  );
  if (new URLSearchParams(location.search).has("go") && !message) claimTrial(trialBtn, trialMsg);
}

// The free trial: the gateway's challenge, the proof of work in a background worker,
// and the key it gives.
async function claimTrial(button, line) {
  if (button.disabled) return;
  button.disabled = true;
  line.textContent = "正在准备…";
  const fail = (t) => {
    line.textContent = t;
    button.disabled = false;
  };
  let challenge;
  let bits;
  try {
    const res = await fetch(gateway + "/v1/trial");
    if (!res.ok) return fail(R.errorText(res.status, await res.text().catch(() => "")));
    const j = await res.json();
    challenge = String(j.challenge);
    bits = Number(j.bits) || 0;
  } catch (_) {
    return fail(R.NO_NETWORK);
  }
  let nonce;
  try {
    nonce = await new Promise((resolve, reject) => {
      const w = new Worker("pow.js");
      w.onmessage = (e) => {
        if (e.data && typeof e.data.nonce === "string") {
          w.terminate();
          resolve(e.data.nonce);
        } else line.textContent = "正在验证你是真人…";
      };
      w.onerror = (e) => {
        e.preventDefault();
        w.terminate();
        reject(new Error("worker"));
      };
      w.postMessage({ challenge, bits });
    });
  } catch (_) {
    return fail("浏览器不能运行验证，请换一个浏览器再试");
  }
  try {
    const res = await fetch(gateway + "/v1/trial", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ challenge, nonce }) });
    if (!res.ok) return fail(R.errorText(res.status, await res.text().catch(() => "")));
    const j = await res.json();
    if (typeof j.api_key !== "string" || !j.api_key) return fail("没有收到体验密钥");
    ls.set("velmor-chat-key", j.api_key);
  } catch (_) {
    return fail(R.NO_NETWORK);
  }
  start();
}

// Hosted sign-out: every answer and job stops; the key, the conversations and the shown
// media are forgotten.
function signOut() {
  if (busy) busy.ctrl.abort();
  for (const j of [...jobs]) cancelJob(j);
  key = "";
  ls.del("velmor-chat-key");
  account = "";
  summaries = [];
  conv = null;
  live.clear();
  for (const url of mediaURLs.values()) URL.revokeObjectURL(url);
  mediaURLs.clear();
  tmpMedia.clear();
  clearInterval(walletTimer);
  document.removeEventListener("keydown", onKey);
  ui = null;
  startView();
}

function awayView() {
  app().replaceChildren(
    el(
      "main",
      { class: "view" },
      el("h1", { class: "brand" }, el("img", { src: "logo.svg", alt: "" }), "汐桥聊天"),
      el("p", null, "现在连不上平台。你的账户和对话都还在，网络恢复后点“重试”。"),
      btn("重试", () => start(), { class: "primary" }),
    ),
  );
}

function notSignedInView() {
  app().replaceChildren(
    el(
      "main",
      { class: "view" },
      el("h1", { class: "brand" }, el("img", { src: "logo.svg", alt: "" }), "汐桥聊天"),
      el("p", null, "客户端还没有登录账户，或登录已失效。"),
      el("p", null, el("a", { href: "/#/account" }, "到客户端登录")),
    ),
  );
}

// The client's earlier chat and code tabs, copied once.
async function migrate() {
  if (ls.get("velmor-chat-migrated") === "1") return;
  try {
    for (const [key, prefix] of [["ondrel.convs.chat", ""], ["ondrel.convs.code", "[代码] "]]) {
      let list = [];
      try {
        list = JSON.parse(ls.get(key) || "[]");
      } catch (_) {
        list = [];
      }
      if (!Array.isArray(list)) continue;
      const old = list.filter((c) => c && typeof c === "object");
      old.sort((a, b) => (Number(a.id) || 0) - (Number(b.id) || 0));
      for (const c of old) {
        const t = Number(c.id) || Date.now();
        const messages = (Array.isArray(c.messages) ? c.messages : [])
          .filter((m) => m && (m.role === "user" || m.role === "assistant") && typeof m.content === "string" && m.content)
          .map((m) => ({ role: m.role, content: m.content, t }));
        if (!messages.length) continue;
        const title = prefix + (typeof c.title === "string" && c.title.trim() ? c.title.trim() : "旧对话");
        const r = await store.call("POST", "/api/chats", { title: title.slice(0, 80), system: "", model: "", messages, pinned: false });
        if (r.status !== 201) throw new Error("not stored");
      }
    }
  } catch (_) {
    // copying failed: the old lists stay, and it is not tried again
  }
  ls.set("velmor-chat-migrated", "1");
}
