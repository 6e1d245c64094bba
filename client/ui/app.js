// The client page: welcome, sign-up, sign-in, recovery and consent views, and the
// picture, video, sharing and account tabs. It talks only to its own client: /api/* for
// the client's functions and /v1/* for platform calls the client forwards with the saved
// key. Every view is built from elements and text nodes. The page's script is app.js
// (its texts, state, calls, routing and header), entry.js and tabs.js, loaded in that
// order: classic scripts that share the page's one global scope, so each uses the names
// of the others; tabs.js, the last, starts the page.
"use strict";

// Prefixes of the platform's texts (the invite and recovery codes and the API keys).
const INVITE_PREFIX = "inv-";
const RECOVERY_PREFIX = "rc-";
const API_KEY_PREFIX = "dravok-";

const SHARE_WORDS = {
  off: "未共享",
  "no-gpu": "没有可用 GPU",
  preparing: "准备中",
  waiting: "等待空闲",
  running: "共享中",
  error: "出错",
};
const ROLE_WORDS = { chat: "聊天", embedding: "向量嵌入", image: "图片", video: "视频", asr: "语音转文字" };
const STATUS_WORDS = {
  401: "密钥无效或已停用，请重新登录",
  429: "请求太频繁，稍等一会儿再试",
  502: "平台暂时连不上，稍后重试",
  503: "平台暂时连不上，稍后重试",
  504: "平台暂时连不上，稍后重试",
};
const NO_NETWORK = "连不上，请检查网络后重试。";
// The client's reasons in English (from their start) in the words the page shows.
const REASONS = [
  ["an invite code and an account name are needed", "请填写邀请码和账户名。"],
  ["an account name and a recovery code are needed", "请填写账户名和找回码。"],
  ["the platform does not accept this key", "平台不认这个密钥：请检查有没有抄错，或者它已经停用。"],
  ["the key of the account to merge into is needed", "请填写要保留的账户的 API 密钥。"],
  ["that is this account's own key", "这是本账户自己的密钥，请填要保留的另一个账户的密钥。"],
  ["the gateway address must look like https://", "平台地址要写成 https://主机名 这样。"],
  ["refusing to send the API key over plain http", "平台地址不是 https，客户端不会把密钥发过去。"],
  ["a number is out of range", "有一项数字超出了范围，请检查后再保存。"],
  ["answer the consent page first", "请先在共享设置页做出选择。"],
  ["sign in first", "请先登录。"],
  ["not signed in", "还没有登录，或者登录已失效。"],
  ["no session", "页面已过期，请重新打开客户端页面。"],
  ["cannot reach the platform", "连不上平台，请检查网络后重试。"],
  ["tor:", "连不上 Tor 代理：请确认 Tor 已经在运行，地址和端口填对了。"],
  ["could not save the setting", "设置没有保存成功，请再试一次。"],
  ["could not keep the key", "密钥没有保存成功，请检查客户端的数据文件夹能否写入。"],
  ["could not make a token", "没能生成令牌，请再试一次。"],
  ["this build has no updates", "这个版本不支持自动更新。"],
  ["no newer release", "已经是最新版本。"],
  ["not available here", "这台电脑上没有这项功能。"],
  ["not implemented", "这台电脑上没有这项功能。"],
  ["local model", "本机模型没有回答，请稍后再试。"],
  ["speech recognition is off", "语音识别没有打开。"],
  ["this client has no folder of its own to clear", "这个客户端没有自己的数据文件夹，没有可清除的内容。"],
  ["unreadable", "客户端的回答读不懂，请再试一次。"],
];
// The English reasons of the latest refusals, shown with the diagnostics.
const reasons = [];
const hasChinese = (t) => /[\u3400-\u9fff]/.test(t);
function inWords(text, status, platform) {
  if (text && hasChinese(text)) return text;
  if (text) {
    reasons.push(text.replace(/[a-z]+:\/\/\S+/gi, "<地址>").replace(/\b\d{1,3}(\.\d{1,3}){3}(:\d+)?\b/g, "<地址>").replace(/\/[\w.\/-]+/g, "<路径>"));
    if (reasons.length > 20) reasons.shift();
  }
  const lower = String(text || "").toLowerCase();
  for (const [start, words] of REASONS) if (lower.startsWith(start)) return words;
  const who = platform ? "平台" : "客户端";
  return who + "没有完成这一步" + (status ? "（" + status + "）" : "") + "，原因见“账户”页的诊断信息。";
}
const TABS = [
  ["chat", "聊天", "/chat/"],
  ["image", "图像", "#/image"],
  ["video", "视频", "#/video"],
  ["share", "共享 GPU", "#/share"],
  ["account", "账户", "#/account"],
];
const IMAGE_MODEL = /image|flux|sdxl|stable/i;
const VIDEO_MODEL = /video|wan|t2v|i2v/i;
const TOR_DEFAULT = "127.0.0.1:9050";

// --- page state -------------------------------------------------------------

let renderNo = 0; // every render takes the next number
let state = null; // the last /api/state reply
let balanceTimer = 0;
let modelNames = null; // the platform's model names, once per page load
let holdingCode = false; // the recovery-code view is up and waited on
let closed = false; // the client was closed or cleared: no more calls
let shownRoute = ""; // the tab drawn last

const $ = (id) => document.getElementById(id);

// --- elements ---------------------------------------------------------------

const { el, fill } = window.VelDom;

const card = (title, ...body) => el("section", { class: "card" }, title ? el("h2", {}, title) : null, ...body);
const errorLine = () => el("p", { class: "error", role: "alert" });
const note = (...text) => el("p", { class: "muted" }, ...text);

function field(label, input, hint, problem) {
  return el("label", { class: "field" }, el("span", {}, label), input, hint ? el("small", { class: "muted" }, hint) : null, problem || null);
}

function checkbox(label, checked, hint) {
  const box = el("input", { type: "checkbox", checked: !!checked });
  const row = el("label", { class: "check" }, box, el("span", {}, label));
  if (hint) row.appendChild(el("small", { class: "muted" }, hint));
  return [row, box];
}

// An error line out of view (below the fold of a narrow window) is scrolled to and
// takes the focus, so that whoever pressed the button sees what went wrong.
function showError(line, err) {
  fill(line, err && err.message !== undefined ? err.message : String(err));
  const r = line.getBoundingClientRect();
  if (line.isConnected && (r.top < 0 || r.bottom > window.innerHeight)) {
    line.tabIndex = -1;
    line.scrollIntoView({ block: "nearest" });
    line.focus({ preventScroll: true });
  }
}

const fixed = (v, digits) => Number(v || 0).toFixed(digits);
const wholeGB = (v) => String(Math.round(Number(v) || 0));
const trimSlash = (s) => String(s || "").replace(/\/+$/, "");

// --- calls ------------------------------------------------------------------

class CallError extends Error {
  constructor(message, status) {
    super(message);
    this.status = status;
  }
}

// The message of a refused call: error.message, else error itself, else the reply text.
function replyText(raw) {
  let text = "";
  try {
    const j = JSON.parse(raw);
    if (j && typeof j === "object" && j.error !== undefined && j.error !== null) {
      const e = j.error;
      if (e && typeof e === "object" && typeof e.message === "string" && e.message !== "") text = e.message;
      else if (typeof e === "string") text = e;
      else text = JSON.stringify(e);
    }
  } catch (_) {
    // not JSON: the text itself
  }
  if (text === "") text = raw.trim();
  return text;
}

async function refusal(path, res) {
  let raw = "";
  try {
    raw = await res.text();
  } catch (_) {
    raw = "";
  }
  const text = replyText(raw);
  const word = path.startsWith("/v1/") ? STATUS_WORDS[res.status] : undefined;
  if (word) {
    if (text && !hasChinese(text)) inWords(text, res.status, true);
    return new CallError(word + "（" + res.status + (text && hasChinese(text) ? "：" + text : "") + "）", res.status);
  }
  return new CallError(inWords(text || res.statusText, res.status, path.startsWith("/v1/")), res.status);
}

async function send(path, body, method, how) {
  const headers = {};
  if (how !== "text") headers["X-Ondrel"] = "1";
  const init = { method: method || (body === undefined ? "GET" : "POST"), headers, credentials: "same-origin" };
  if (body !== undefined) {
    headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch (_) {
    throw new CallError(NO_NETWORK, 0);
  }
  if (!res.ok) throw await refusal(path, res);
  return res;
}

// A JSON call: the reply's value ({} for an empty body).
async function call(path, body, method) {
  const res = await send(path, body, method, "json");
  const raw = await res.text();
  if (raw.trim() === "") return {};
  try {
    return JSON.parse(raw);
  } catch (_) {
    throw new CallError(inWords("unreadable reply", 0), res.status);
  }
}

// The two plain-text reads, made without the page header.
async function readText(path) {
  return (await send(path, undefined, "GET", "text")).text();
}

async function readBytes(path) {
  return (await send(path, undefined, "GET", "bytes")).blob();
}

async function platformModels() {
  if (modelNames) return modelNames;
  const reply = await call("/v1/models");
  modelNames = (Array.isArray(reply.data) ? reply.data : []).map((m) => String((m && m.id) || "")).filter(Boolean);
  return modelNames;
}

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch (_) {
    return false;
  }
}

function confirmed(text) {
  return window.confirm(text);
}

// --- closing the page ------------------------------------------------------

function closePage(...lines) {
  closed = true;
  clearInterval(balanceTimer);
  balanceTimer = 0;
  fill(document.body, el("main", { class: "closed" }, el("h1", { class: "sr" }, "汐桥 Velmor"), lines.filter(Boolean).map((l) => el("p", {}, l))));
}

// --- render -----------------------------------------------------------------

function route() {
  let f = location.hash;
  if (f.startsWith("#")) f = f.slice(1);
  if (f.startsWith("/")) f = f.slice(1);
  const slash = f.indexOf("/");
  if (slash >= 0) f = f.slice(0, slash);
  return f === "" ? "chat" : f;
}

// Changes the fragment; the fragment change renders, or this does when it is already there.
function goTo(fragment) {
  if (location.hash === fragment) render();
  else location.hash = fragment;
}

async function render() {
  if (closed || holdingCode) return;
  const my = ++renderNo;
  let st;
  try {
    st = await call("/api/state");
  } catch (e) {
    if (my !== renderNo || closed || holdingCode) return;
    $("top").hidden = true;
    fill($("main"), el("p", { class: "error", role: "alert" }, "客户端没有响应：" + e.message));
    return;
  }
  if (my !== renderNo || closed || holdingCode) return;
  state = st;
  clearInterval(balanceTimer);
  balanceTimer = 0;
  const main = $("main");
  if (!st.signed_in) {
    $("top").hidden = true;
    $("banner").hidden = true;
    return welcomeView(main);
  }
  if (!st.consent_current) {
    $("top").hidden = true;
    $("banner").hidden = true;
    return consentView(main, true);
  }
  const r = route();
  // Another tab opens at its top; the same one keeps its place when it is drawn again.
  if (r !== shownRoute) window.scrollTo(0, 0);
  shownRoute = r;
  paintHeader(r);
  balanceTimer = setInterval(poll, 15000);
  if (r === "image") return imageView(main, my);
  if (r === "video") return videoView(main, my);
  if (r === "share") return shareView(main);
  if (r === "account") return accountView(main);
  location.replace("/chat/");
}

// --- header -----------------------------------------------------------------

function paintHeader(current) {
  $("top").hidden = false;
  fill(
    $("tabs"),
    TABS.map(([id, label, href]) =>
      el("a", { href, class: id === current ? "tab current" : "tab", "aria-current": id === current ? "page" : null }, label),
    ),
  );
  paintChip();
  paintBalance();
  paintBanner();
}

function shareWord(s) {
  return Object.prototype.hasOwnProperty.call(SHARE_WORDS, s) ? SHARE_WORDS[s] : String(s);
}

function paintChip() {
  const s = (state.share && state.share.state) || "off";
  const chip = $("chip");
  chip.textContent = "GPU：" + shareWord(s);
  let tone = "";
  if (s === "running") tone = "ok";
  else if (s === "waiting" || s === "preparing") tone = "wait";
  else if (s === "error" || s === "no-gpu") tone = "bad";
  chip.className = tone ? "chip " + tone : "chip";
}

async function paintBalance() {
  const b = $("balance");
  if (!state || !state.signed_in) {
    b.textContent = "";
    b.className = "balance";
    return;
  }
  try {
    const a = await call("/v1/account");
    if (closed) return;
    b.className = "balance";
    b.textContent = a.billing === true ? "积分 " + fixed(a.available, 1) : "";
  } catch (e) {
    if (closed) return;
    if (e.status === 401) {
      b.className = "balance";
      b.textContent = "";
    } else {
      b.className = "balance warn";
      b.textContent = "连不上平台";
    }
  }
}

async function poll() {
  if (closed) return;
  try {
    const st = await call("/api/state");
    if (closed) return;
    state = st;
    paintChip();
    paintBalance();
  } catch (_) {
    // a failing poll changes nothing
  }
}

function paintBanner(failure) {
  const banner = $("banner");
  const u = (state && state.update) || {};
  if (!u.available && !u.staged) {
    banner.hidden = true;
    fill(banner);
    return;
  }
  banner.hidden = false;
  if (u.staged) {
    fill(banner, el("span", {}, "新版本 " + u.staged + " 已安装，关闭并重新打开客户端后生效。"));
    return;
  }
  const button = el("button", { type: "button", class: "primary small" }, "更新");
  button.addEventListener("click", async () => {
    button.disabled = true;
    button.textContent = "下载并校验中…";
    try {
      await call("/api/update/apply", {});
      try {
        state = await call("/api/state");
      } catch (_) {
        // the banner keeps the old view
      }
      paintBanner();
    } catch (e) {
      button.disabled = false;
      button.textContent = "更新";
      paintBanner(e.message);
    }
  });
  fill(
    banner,
    el("span", {}, "有新版本 " + u.available + (u.notes ? "：" + u.notes : "")),
    button,
    failure !== undefined ? el("span", { class: "error" }, " 失败：" + failure) : null,
  );
}
