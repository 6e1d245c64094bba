// The client page: welcome, sign-up, sign-in, recovery and consent views, and the
// picture, video, sharing and account tabs. It talks only to its own client: /api/* for
// the client's functions and /v1/* for platform calls the client forwards with the saved
// key. Every view is built from elements and text nodes.
"use strict";

(() => {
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

  // el("button", {class: "primary", onclick: f}, "text", child, ...)
  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v === undefined || v === null || v === false) continue;
      if (k.startsWith("on") && typeof v === "function") node.addEventListener(k.slice(2), v);
      else if (k === "class") node.className = v;
      else if (k === "value" || k === "checked" || k === "disabled" || k === "hidden") node[k] = v;
      else node.setAttribute(k, v === true ? "" : String(v));
    }
    append(node, children);
    return node;
  }

  function append(node, children) {
    for (const c of children.flat(Infinity)) {
      if (c === undefined || c === null || c === false) continue;
      node.appendChild(typeof c === "string" || typeof c === "number" ? document.createTextNode(String(c)) : c);
    }
    return node;
  }

  function fill(node, ...children) {
    node.replaceChildren();
    return append(node, children);
  }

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

  // --- welcome, sign-up, sign-in --------------------------------------------

  // An invite code in the fragment ("#invite=..." or "...&invite=..."), removed from the
  // address without a new history entry.
  function takeInvite() {
    const m = location.hash.match(new RegExp("(?:^#|&)invite=(" + INVITE_PREFIX + "[0-9a-f]{32})(?=&|$)"));
    if (!m) return "";
    history.replaceState(history.state, "", location.pathname + location.search);
    return m[1];
  }

  function welcomeView(main) {
    const gw = trimSlash(state.gateway);
    const err = errorLine();

    const invite = el("input", { type: "text", autocomplete: "off", placeholder: INVITE_PREFIX + "…" + "或体验密钥" });
    const account = el("input", { type: "text", autocomplete: "off", placeholder: "给账户起个名字（字母、数字、短横线）" });
    const code = takeInvite();
    if (code) invite.value = code;
    const signup = el("button", { type: "button", class: "primary" }, "注册");
    signup.addEventListener("click", async () => {
      fill(err);
      signup.disabled = true;
      try {
        const r = await call("/api/signup", { invite_code: invite.value, account: account.value });
        if (r.recovery_code) await recoveryCodeView("注册成功", r.account || account.value, r.recovery_code);
        render();
      } catch (e) {
        showError(err, e);
      } finally {
        signup.disabled = false;
      }
    });

    const key = el("input", { type: "password", autocomplete: "off", placeholder: API_KEY_PREFIX + "…" });
    const signin = el("button", { type: "button", class: "primary" }, "登录");
    signin.addEventListener("click", async () => {
      fill(err);
      signin.disabled = true;
      try {
        await call("/api/signin", { api_key: key.value });
        render();
      } catch (e) {
        showError(err, e);
      } finally {
        signin.disabled = false;
      }
    });
    const toRecovery = el("a", { href: "#", class: "link" }, "用找回码找回账户");
    toRecovery.addEventListener("click", (ev) => {
      ev.preventDefault();
      recoveryView(main);
    });

    const gwField = el("input", { type: "url", value: state.gateway || "" });
    const gwSave = el("button", { type: "button" }, "保存");
    gwSave.addEventListener("click", async () => {
      fill(err);
      try {
        await call("/api/gateway", { gateway: gwField.value });
        render();
      } catch (e) {
        showError(err, e);
      }
    });

    fill(
      main,
      el("h1", { class: "hero" }, el("img", { src: "/logo.svg", alt: "", width: 40, height: 40 }), "欢迎使用汐桥"),
      el(
        "div",
        { class: "panels" },
        el(
          "section",
          { class: "card steps" },
          el("h2", {}, "第一步"),
          el(
            "ol",
            {},
            el("li", {}, "没有邀请码？先去", el("a", { href: gw + "/console/try", target: "_blank", rel: "noopener noreferrer" }, "领取免费体验密钥"), "，填到下面的邀请码一栏。"),
            el("li", {}, "邀请码只能注册一次，注册后就用不了了。"),
            el("li", {}, "注册成功后会显示一次找回码，请和账户名一起存好。"),
            el("li", {}, "丢了密钥的账户，可以用账户名和找回码找回来。"),
          ),
          el("p", { class: "warn" }, "API 密钥就是账户的密码，不要告诉别人。"),
        ),
        el(
          "section",
          { class: "card" },
          el("h2", {}, "新用户：用邀请码注册"),
          field("邀请码", invite),
          field("账户名", account),
          el("div", { class: "actions" }, signup),
        ),
        el(
          "section",
          { class: "card" },
          el("h2", {}, "已有账户：用 API 密钥登录"),
          field("API 密钥", key),
          el("div", { class: "actions" }, signin, toRecovery),
        ),
      ),
      el(
        "details",
        { class: "card fold" },
        el("summary", {}, "高级：平台地址"),
        field("平台地址", gwField),
        el("div", { class: "actions" }, gwSave),
      ),
      err,
    );
  }

  // Shows the account name and the new recovery code until the person says they kept
  // them; nothing else draws over it meanwhile.
  function recoveryCodeView(title, account, code) {
    holdingCode = true;
    clearInterval(balanceTimer);
    balanceTimer = 0;
    $("top").hidden = true;
    $("banner").hidden = true;
    return new Promise((resolve) => {
      const copy = el("button", { type: "button" }, "复制");
      copy.addEventListener("click", async () => {
        copy.textContent = (await copyText("账户名：" + account + "\n找回码：" + code)) ? "已复制" : "复制失败，请手动选中复制";
      });
      const done = el("button", { type: "button", class: "primary" }, "我已经保存好了");
      done.addEventListener("click", () => {
        holdingCode = false;
        resolve();
      });
      fill(
        $("main"),
        el(
          "section",
          { class: "card code-card" },
          el("h2", {}, title),
          el("p", {}, "请把账户名和找回码一起存好：找回账户时两样都要。它们只显示这一次。"),
          el("dl", { class: "secret" }, el("dt", {}, "账户名"), el("dd", {}, el("code", { class: "whole", id: "code-account" }, account)), el("dt", {}, "找回码"), el("dd", {}, el("code", { class: "whole", id: "code-value" }, code))),
          note("以后可以在“账户”页生成新的找回码，旧的随即作废。"),
          el("div", { class: "actions" }, copy, done),
        ),
      );
    });
  }

  function recoveryView(main) {
    const err = errorLine();
    const account = el("input", { type: "text", autocomplete: "off" });
    const code = el("input", { type: "text", autocomplete: "off", placeholder: RECOVERY_PREFIX + "…" });
    const go = el("button", { type: "button", class: "primary" }, "找回");
    go.addEventListener("click", async () => {
      fill(err);
      go.disabled = true;
      try {
        const r = await call("/api/recover", { account: account.value, code: code.value });
        await recoveryCodeView("账户已找回", r.account || account.value, r.recovery_code || "");
        render();
      } catch (e) {
        showError(err, e);
      } finally {
        go.disabled = false;
      }
    });
    const back = el("button", { type: "button" }, "返回");
    back.addEventListener("click", () => render());
    fill(
      main,
      card(
        "用找回码找回账户",
        field("账户名", account),
        field("找回码", code),
        note("找回后这台电脑会登录这个账户，账户自己的旧密钥全部停用；交给应用的委托密钥不受影响。"),
        el("div", { class: "actions" }, go, back),
      ),
      err,
    );
  }

  // --- consent ----------------------------------------------------------------

  // The limits of the consent's number fields, as the client accepts them (an empty field,
  // and 0 where that is no value, sends the start value).
  const CONSENT_LIMITS = {
    idle_minutes: { min: 1, max: 1440, whole: true, zero: true },
    share_vram_gib: { min: 0, max: 1024, half: true },
    max_disk_gib: { min: 1, max: 100000, whole: true, zero: true },
    cpu_threads: { min: 0, max: 1024, whole: true },
  };

  // Why text is no value of the field with these limits, in words; "" when it is one.
  function limitProblem(text, lim) {
    const t = String(text).trim();
    const n = Number(t);
    const kind = lim.whole ? "整数" : lim.half ? "数（可以带 .5）" : "数";
    const want = "请填 " + lim.min + " 到 " + lim.max + " 之间的" + kind;
    if (t === "" || (lim.zero && n === 0)) return "";
    if (!Number.isFinite(n)) return want;
    if (n < lim.min || n > lim.max) return want;
    if (lim.whole && !Number.isInteger(n)) return want;
    if (lim.half && !Number.isInteger(n * 2)) return want;
    return "";
  }

  // The consent controls with their start values; read() gives the eight fields, or null
  // after marking the number fields out of their limits.
  function consentControls(withShare) {
    const current = state.consent_current && state.consent ? state.consent : state.consent_default || {};
    const start = { share: false, idle_only: false, idle_minutes: 5, share_vram_gib: 0, max_disk_gib: 20, share_search: false, share_cpu: false, cpu_threads: 0 };
    const v = (k) => (current[k] === undefined || current[k] === null ? start[k] : current[k]);
    const problems = {};
    const num = (k, attrs) => {
      const lim = CONSENT_LIMITS[k];
      problems[k] = el("small", { class: "fielderror", id: "problem-" + k, role: "alert" });
      return el("input", Object.assign({ type: "number", name: k, value: String(v(k)), min: lim.zero ? 0 : lim.min, max: lim.max, "aria-describedby": "problem-" + k }, attrs));
    };

    const [shareRow, share] = checkbox("空闲时共享这台电脑的 GPU", v("share"));
    const [idleRow, idleOnly] = checkbox("只在 GPU 空闲时共享", v("idle_only"));
    const idle = num("idle_minutes", { step: 1 });
    const vram = num("share_vram_gib", { step: 0.5 });
    const disk = num("max_disk_gib", { step: 1 });
    const [searchRow, search] = checkbox("也为平台运行网页搜索（默认关闭）", v("share_search"));
    const [cpuRow, cpu] = checkbox("没有可用 GPU 时共享处理器（默认关闭）", v("share_cpu"));
    const threads = num("cpu_threads", { step: 1 });
    share.name = "share";
    idleOnly.name = "idle_only";
    search.name = "share_search";
    cpu.name = "share_cpu";

    // An empty or 0 number field sends its start value.
    const number = (input, k, parse) => {
      const n = parse(input.value);
      return !Number.isFinite(n) || n === 0 ? start[k] : n;
    };
    const inputs = { idle_minutes: idle, share_vram_gib: vram, max_disk_gib: disk, cpu_threads: threads };
    const check = () => {
      let ok = true;
      for (const [k, input] of Object.entries(inputs)) {
        // A field the browser cannot read as a number has an empty value but bad input.
        const p = input.validity && input.validity.badInput ? limitProblem("x", CONSENT_LIMITS[k]) : limitProblem(input.value, CONSENT_LIMITS[k]);
        problems[k].textContent = p;
        if (p) input.setAttribute("aria-invalid", "true");
        else input.removeAttribute("aria-invalid");
        if (p && ok) input.focus();
        ok = ok && !p;
      }
      return ok;
    };
    for (const input of Object.values(inputs)) input.addEventListener("change", check);
    const read = () => (check() ? values() : null);
    const values = () => ({
      share: share.checked,
      idle_only: idleOnly.checked,
      idle_minutes: number(idle, "idle_minutes", (s) => parseInt(s, 10)),
      share_vram_gib: number(vram, "share_vram_gib", parseFloat),
      max_disk_gib: number(disk, "max_disk_gib", parseFloat),
      share_search: search.checked,
      share_cpu: cpu.checked,
      cpu_threads: number(threads, "cpu_threads", (s) => parseInt(s, 10)),
    });
    const nodes = [
      withShare ? shareRow : null,
      idleRow,
      field("空闲多少分钟后开始", idle, "1–1440", problems.idle_minutes),
      field("最多借出的显存，GB", vram, "0 = 全部空闲显存", problems.share_vram_gib),
      field("模型文件最多占用的磁盘，GB", disk, "1–100000", problems.max_disk_gib),
      searchRow,
      cpuRow,
      field("共享处理器时最多用几个线程", threads, "0 = 一半", problems.cpu_threads),
    ];
    return { nodes, read, share };
  }

  function gpuRoles(g) {
    const roles = Array.isArray(g.roles) ? g.roles : [];
    if (roles.length === 0) return null;
    const word = (r) => (Object.prototype.hasOwnProperty.call(ROLE_WORDS, r.role) ? ROLE_WORDS[r.role] : String(r.role));
    const ok = roles.filter((r) => r.allowed && r.state === "ok").map(word);
    const derived = roles.filter((r) => r.allowed && r.state === "derived").map(word);
    const parts = [];
    if (ok.length) parts.push("已验证：" + ok.join("、"));
    if (derived.length) parts.push("预计可做（以测速为准）：" + derived.join("、"));
    return el("div", { class: "roles" }, parts.length ? parts.join("；") : "这类显卡暂时不分配任务，等测速后再定。");
  }

  function gpuItems(gpus) {
    return el(
      "ul",
      { class: "gpus" },
      gpus.map((g) => {
        let head = String(g.name || "");
        if (g.vendor === "nvidia" && Number(g.vram_gib) > 0) head += "（" + wholeGB(g.vram_gib) + " GB）";
        if (g.class) head += "　类型：" + g.class;
        return el("li", {}, el("div", {}, head), gpuRoles(g));
      }),
    );
  }

  function consentView(main, firstVisit) {
    const err = errorLine();
    const form = consentControls(true);
    const gpus = Array.isArray(state.gpus) ? state.gpus : [];
    const save = el("button", { type: "button", class: "primary" }, firstVisit ? "继续" : "保存");
    save.addEventListener("click", async () => {
      fill(err);
      const body = form.read();
      if (!body) return;
      save.disabled = true;
      try {
        await call("/api/consent", body);
        goTo(body.share ? "#/share" : "#/chat");
      } catch (e) {
        showError(err, e);
      } finally {
        save.disabled = false;
      }
    });
    fill(
      main,
      card(
        firstVisit ? "开始之前：要不要共享这台电脑？" : "共享设置和同意文本",
        el(
          "ul",
          { class: "explain" },
          el("li", {}, "共享时，客户端会下载一个推理引擎（约 0.3–0.7 GB）和一个 1.1 GB 的测试模型；平台分配的模型文件每个 2–3 GB，总量不超过下面的磁盘上限。"),
          el("li", {}, "志愿节点只接到公开的请求，永远拿不到提问者的账户或密钥。"),
          el("li", {}, "客户端只向外连接，不在这台电脑上开放任何端口。"),
          el("li", {}, "收益会先保留几天，平台抽查结果无误后再发放。"),
        ),
        el("div", { class: "form" }, form.nodes),
      ),
      card("检测到的 GPU", gpus.length ? gpuItems(gpus) : el("p", {}, "没有检测到可用的 GPU。你仍然可以使用应用；也可以勾选上面的“共享处理器”来共享。")),
      el("p", { class: "muted" }, "同意文本版本 " + state.consent_version + "；你可以随时在“共享 GPU”页修改。"),
      el("div", { class: "actions" }, save),
      err,
    );
  }

  // --- pictures ---------------------------------------------------------------

  function modelPicker(names) {
    return el("select", { name: "model" }, names.map((n) => el("option", { value: n }, n)));
  }

  // Seconds since start, shown every 500 ms until stop() is called.
  function ticker(line, prefix, suffix) {
    const t0 = Date.now();
    const paint = () => fill(line, prefix + Math.floor((Date.now() - t0) / 1000) + suffix);
    paint();
    const id = setInterval(paint, 500);
    return () => clearInterval(id);
  }

  async function imageView(main, my) {
    fill(main, note("正在读取模型…"));
    let names;
    try {
      names = (await platformModels()).filter((n) => IMAGE_MODEL.test(n));
    } catch (e) {
      if (my === renderNo) fill(main, el("p", { class: "error", role: "alert" }, e.message));
      return;
    }
    if (my !== renderNo) return;
    if (names.length === 0) return fill(main, card("生成图片", el("p", {}, "现在没有可用的图像模型。")));
    const err = errorLine();
    const model = modelPicker(names);
    const size = el(
      "select",
      { name: "size" },
      el("option", { value: "512" }, "512 × 512（最快）"),
      el("option", { value: "768" }, "768 × 768"),
      el("option", { value: "1024" }, "1024 × 1024（较慢）"),
    );
    const prompt = el("textarea", { rows: 3, placeholder: "想要一张什么样的图片？" });
    const go = el("button", { type: "button", class: "primary" }, "生成");
    const progress = el("p", { class: "muted progress" });
    const gallery = el("div", { class: "gallery" });
    const generate = async () => {
      const text = prompt.value.trim();
      if (!text || go.disabled) return;
      fill(err);
      go.disabled = true;
      const stop = ticker(progress, "生成中… ", " 秒");
      try {
        const side = size.value;
        const r = await call("/v1/images/generations", { model: model.value, prompt: text, n: 1, size: side + "x" + side });
        const b64 = r && Array.isArray(r.data) && r.data[0] && r.data[0].b64_json;
        if (!b64) throw new CallError("平台没有返回图片", 200);
        const src = "data:image/png;base64," + b64;
        gallery.prepend(
          el(
            "figure",
            {},
            el("img", { src, alt: text }),
            el("figcaption", {}, el("span", {}, text), el("a", { href: src, download: "image-" + Date.now() + ".png" }, "保存")),
          ),
        );
      } catch (e) {
        showError(err, e);
      } finally {
        stop();
        fill(progress);
        go.disabled = false;
        paintBalance();
      }
    };
    go.addEventListener("click", generate);
    prompt.addEventListener("keydown", (ev) => {
      if (ev.key === "Enter" && (ev.ctrlKey || ev.metaKey)) {
        ev.preventDefault();
        generate();
      }
    });
    fill(
      main,
      card("生成图片", el("div", { class: "row" }, field("模型", model), field("尺寸", size)), field("描述", prompt), el("div", { class: "actions" }, go), progress, err),
      gallery,
    );
  }

  // --- video ------------------------------------------------------------------

  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  async function videoView(main, my) {
    fill(main, note("正在读取模型…"));
    let names;
    try {
      names = (await platformModels()).filter((n) => VIDEO_MODEL.test(n));
    } catch (e) {
      if (my === renderNo) fill(main, el("p", { class: "error", role: "alert" }, e.message));
      return;
    }
    if (my !== renderNo) return;
    if (names.length === 0) return fill(main, card("生成视频", el("p", {}, "现在没有可用的视频模型。")));
    const err = errorLine();
    const model = modelPicker(names);
    const seconds = el("select", { name: "seconds" }, ["2", "3", "4"].map((s) => el("option", { value: s }, s + " 秒")));
    const prompt = el("textarea", { rows: 3, placeholder: "想要一段什么样的视频？" });
    const go = el("button", { type: "button", class: "primary" }, "生成");
    const status = el("p", { class: "muted progress" });
    const bar = el("progress", { max: 100, value: 0, hidden: true });
    const result = el("div", { class: "video-result" });
    go.addEventListener("click", async () => {
      const text = prompt.value.trim();
      if (!text || go.disabled) return;
      fill(err);
      fill(result);
      go.disabled = true;
      const t0 = Date.now();
      const show = (job) => {
        const word = job.status === "queued" ? "排队中" : "生成中";
        fill(status, word + "… 已 " + Math.floor((Date.now() - t0) / 1000) + " 秒（视频通常需要几分钟，可以先去做别的）");
        bar.hidden = false;
        bar.value = Number(job.progress) || 0;
      };
      try {
        let job = await call("/v1/videos", { model: model.value, prompt: text, seconds: seconds.value });
        while (job.status === "queued" || job.status === "in_progress") {
          show(job);
          await sleep(3000);
          job = await call("/v1/videos/" + encodeURIComponent(job.id));
        }
        if (job.status !== "completed") {
          const m = job.error && typeof job.error === "object" && job.error.message;
          throw new CallError(m || "生成失败", 200);
        }
        let bytes;
        try {
          bytes = await readBytes("/v1/videos/" + encodeURIComponent(job.id) + "/content");
        } catch (e) {
          throw new CallError(e.status ? "取回视频失败（" + e.status + "）" : e.message, e.status);
        }
        const url = URL.createObjectURL(new Blob([bytes], { type: "video/mp4" }));
        fill(result, el("video", { controls: true, src: url }), el("a", { href: url, download: "video-" + Date.now() + ".mp4" }, "保存"));
      } catch (e) {
        showError(err, e);
      } finally {
        fill(status);
        bar.hidden = true;
        go.disabled = false;
        paintBalance();
      }
    });
    fill(
      main,
      card(
        "生成视频",
        el("div", { class: "row" }, field("模型", model), field("时长", seconds)),
        field("描述", prompt),
        el("div", { class: "actions" }, go),
        status,
        bar,
        err,
      ),
      result,
    );
  }

  // --- sharing ----------------------------------------------------------------

  function shareView(main) {
    const err = errorLine();
    const s = state.share || {};
    const on = !!(state.consent && state.consent.share);
    const toggle = el("button", { type: "button", class: on ? "danger" : "primary" }, on ? "停止共享" : "开始共享");
    toggle.addEventListener("click", async () => {
      fill(err);
      toggle.disabled = true;
      try {
        await call("/api/share", { share: !on });
        render();
      } catch (e) {
        toggle.disabled = false;
        showError(err, e);
      }
    });

    const form = consentControls(false);
    const save = el("button", { type: "button", class: "primary" }, "保存设置");
    save.addEventListener("click", async () => {
      fill(err);
      const body = form.read();
      if (!body) return;
      body.share = on;
      try {
        await call("/api/consent", body);
        render();
      } catch (e) {
        showError(err, e);
      }
    });

    const earnings = el("div", {}, note("正在读取…"));
    call("/v1/contributions").then(
      (c) => {
        const nodes = Array.isArray(c.nodes) ? c.nodes : [];
        fill(
          earnings,
          el("p", {}, "可用 " + fixed(c.earned, 2) + " 积分；确认期中 " + fixed(c.pending, 2) + " 积分（平台抽查通过后释放" + (Number(c.hold_days) > 0 ? "，约 " + c.hold_days + " 天" : "") + "）"),
          nodes.length
            ? el(
                "table",
                { class: "nodes" },
                el("thead", {}, el("tr", {}, el("th", {}, "节点"), el("th", {}, "在线"), el("th", {}, "正在服务"))),
                el("tbody", {}, nodes.map((n) => el("tr", {}, el("td", {}, String(n.name || "")), el("td", {}, n.online ? "是" : "否"), el("td", {}, n.serving ? String(n.serving) : "—")))),
              )
            : el("p", {}, "还没有节点加入。"),
        );
      },
      (e) => fill(earnings, el("p", { class: "muted" }, "暂时取不到收益，稍后刷新页面再看。（" + e.message + "）")),
    );

    const gpus = Array.isArray(state.gpus) ? state.gpus : [];
    const cpuChosen = !!(state.consent && state.consent.share_cpu);
    const gpuBody = gpus.length
      ? gpuItems(gpus)
      : el("p", {}, "没有检测到可用的 GPU。" + (cpuChosen ? "已选择共享处理器。" : "可以在上面的设置里勾选“共享处理器”来共享。"));

    const logText = el("pre", { class: "log" });
    const log = el("details", { class: "card fold" }, el("summary", {}, "节点日志"), logText);
    log.addEventListener("toggle", async () => {
      if (!log.open) return;
      fill(logText, "正在读取…");
      try {
        const text = await readText("/api/log");
        fill(logText, text.trim() === "" ? "（还没有日志）" : text);
      } catch (e) {
        fill(logText, e.message);
      }
    });

    fill(
      main,
      card(
        "共享状态",
        el("p", { class: "status" }, "状态：", el("strong", {}, shareWord(s.state || "off"))),
        s.detail ? el("p", { class: "muted" }, s.detail) : null,
        s.state === "error" ? el("p", { class: "muted" }, "出错后会自动重试。") : null,
        el("div", { class: "actions" }, toggle),
      ),
      card("共享设置", el("div", { class: "form" }, form.nodes), el("div", { class: "actions" }, save)),
      card("收益", earnings),
      card("GPU", gpuBody),
      log,
      err,
    );
  }

  // --- account ----------------------------------------------------------------

  // A checkbox whose change posts {on}; a failure puts it back.
  function switchBox(label, checked, path, err, after) {
    const [row, box] = checkbox(label, checked);
    box.addEventListener("change", async () => {
      const want = box.checked;
      fill(err);
      try {
        const r = await call(path, { on: want });
        if (after) after(r);
      } catch (e) {
        box.checked = !want;
        showError(err, e);
      }
    });
    return [row, box];
  }

  function rows(pairs) {
    return el("table", { class: "rows" }, el("tbody", {}, pairs.map(([k, v]) => el("tr", {}, el("th", {}, k), el("td", {}, v)))));
  }

  function accountInfoCard() {
    const body = el("div", {}, note("正在读取…"));
    call("/v1/account").then(
      (a) => {
        const pairs = [
          ["账户", String(a.tenant || "")],
          ["可用积分", a.available === undefined || a.available === null ? "—" : fixed(a.available, 2)],
        ];
        if (a.gift !== undefined && a.gift !== null) pairs.push(["赠送", fixed(a.gift, 2)]);
        if (a.purchased !== undefined && a.purchased !== null) pairs.push(["购买", fixed(a.purchased, 2)]);
        if (a.earned !== undefined && a.earned !== null) pairs.push(["贡献所得", fixed(a.earned, 2)]);
        fill(body, rows(pairs));
      },
      (e) => fill(body, el("p", { class: "error" }, e.message)),
    );
    return card("账户信息", body);
  }

  function keyCards(err) {
    const base = trimSlash(state.gateway) + "/v1";
    let key = "";
    const shown = el("div", { class: "key" });
    const curl = el("pre", { class: "example", id: "example-curl" });
    const lib = el("pre", { class: "example", id: "example-lib" });
    const paintExamples = () => {
      const k = key || "你的密钥";
      fill(
        curl,
        "curl " + base + "/chat/completions \\\n" +
          '  -H "Authorization: Bearer ' + k + '" \\\n' +
          '  -H "Content-Type: application/json" \\\n' +
          "  -d '{\"model\": \"auto\", \"messages\": [{\"role\": \"user\", \"content\": \"你好\"}]}'",
      );
      fill(
        lib,
        "from openai import OpenAI\n\n" +
          'client = OpenAI(base_url="' + base + '", api_key="' + k + '")\n' +
          'reply = client.chat.completions.create(\n    model="auto",\n    messages=[{"role": "user", "content": "你好"}],\n)\n' +
          "print(reply.choices[0].message.content)",
      );
    };
    paintExamples();
    const reveal = el("button", { type: "button" }, "显示密钥");
    reveal.addEventListener("click", async () => {
      fill(err);
      if (key) {
        key = "";
        fill(shown);
        reveal.textContent = "显示密钥";
        paintExamples();
        return;
      }
      try {
        const r = await call("/api/key/reveal", {});
        key = String(r.api_key || "");
        const copy = el("button", { type: "button", class: "small" }, "复制");
        copy.addEventListener("click", async () => {
          if (await copyText(key)) {
            copy.textContent = "已复制";
            setTimeout(() => (copy.textContent = "复制"), 1500);
          } else {
            copy.textContent = "复制失败，请手动选中复制";
          }
        });
        fill(shown, el("code", { class: "whole", id: "api-key" }, key), copy);
        reveal.textContent = "隐藏密钥";
        paintExamples();
      } catch (e) {
        showError(err, e);
      }
    });
    const docs = trimSlash(state.gateway) + "/docs/";
    return [
      card("API 密钥", note("密钥就是账户的密码，只在自己的程序里用。"), el("div", { class: "actions" }, reveal), shown),
      card(
        "在别的程序里用这个密钥",
        el("p", {}, "接口地址：", el("code", { class: "whole", id: "api-base" }, base)),
        el("p", {}, "命令行："),
        curl,
        el("p", {}, "OpenAI 的客户端库："),
        lib,
        el(
          "p",
          {},
          "可用的模型名：",
          ["auto", "chat-default", "chat-strong", "z-image-turbo"].map((m, i) => [i ? "、" : "", el("code", {}, m)]),
          "。更多见",
          el("a", { href: docs, target: "_blank", rel: "noopener noreferrer" }, "开发者文档"),
          "。",
        ),
      ),
    ];
  }

  function machineCard() {
    const body = el("div", {});
    call("/api/machine").then(
      (m) => {
        const gpus = Array.isArray(m.gpus) ? m.gpus : [];
        const islands = Array.isArray(m.islands) ? m.islands : [];
        const items = [];
        for (const g of gpus) {
          items.push(
            el(
              "li",
              {},
              "显卡 " + g.index + "　" + String(g.name || "") + "　" + wholeGB(g.total_gib) + " GB（空闲 " + wholeGB(g.free_gib) + " GB）" + (g.pcie ? " · PCIe " + g.pcie : ""),
            ),
          );
        }
        for (const i of islands) {
          const ids = (Array.isArray(i.gpus) ? i.gpus : []).join("、");
          items.push(el("li", {}, "显卡 " + ids + "　" + String(i.link || "") + "　" + wholeGB(i.mem_gib) + " GB　" + (i.largest ? "最大约 " + i.largest : "只适合很小的模型")));
        }
        const several = islands.length > 1 || (islands.length === 1 && Array.isArray(islands[0].gpus) && islands[0].gpus.length > 1);
        fill(body, m.note ? el("p", {}, String(m.note)) : null, items.length ? el("ul", { class: "machine" }, items) : null, several ? note("共享时每块 NVIDIA 显卡各跑一个节点。") : null);
      },
      () => fill(body),
    );
    return card("这台电脑能做什么", body);
  }

  function presetsCard(err) {
    const list = el("div", {});
    const paint = (presets) => {
      const ps = Array.isArray(presets) ? presets : [];
      if (ps.length === 0) return fill(list, el("p", { class: "muted" }, "还没有预设。"));
      fill(
        list,
        el(
          "ul",
          { class: "presets" },
          ps.map((p) => {
            const sys = String(p.system || "");
            const del = el("button", { type: "button", class: "small" }, "删除");
            del.addEventListener("click", async () => {
              if (!confirmed("删除预设“" + p.name + "”？")) return;
              fill(err);
              try {
                const r = await call("/api/presets/" + encodeURIComponent(p.name), undefined, "DELETE");
                paint(r.presets);
              } catch (e) {
                showError(err, e);
              }
            });
            return el("li", {}, el("code", {}, String(p.name)), " 基于 " + String(p.base || ""), sys ? " · " + (Array.from(sys).length > 40 ? Array.from(sys).slice(0, 40).join("") + "…" : sys) : "", " ", del);
          }),
        ),
      );
    };
    call("/api/presets").then((r) => paint(r.presets), () => {});
    const name = el("input", { type: "text", maxlength: 64, name: "preset-name" });
    const base = el("input", { type: "text", name: "preset-base" });
    const temp = el("input", { type: "number", min: 0, max: 2, step: 0.1, name: "preset-temperature" });
    const system = el("textarea", { rows: 3, name: "preset-system" });
    const save = el("button", { type: "button", class: "primary" }, "保存预设");
    save.addEventListener("click", async () => {
      fill(err);
      const body = { name: name.value.trim(), base: base.value.trim(), system: system.value };
      if (temp.value.trim() !== "") body.temperature = Number(temp.value);
      try {
        const r = await call("/api/presets", body);
        name.value = "";
        system.value = "";
        temp.value = "";
        if (Array.isArray(r.presets)) paint(r.presets);
        else call("/api/presets").then((x) => paint(x.presets), () => {});
      } catch (e) {
        showError(err, e);
      }
    });
    return card(
      "预设",
      note("预设是带固定系统提示和温度的模型名，本机的接口和聊天页都能用。"),
      list,
      el("div", { class: "row" }, field("名字", name), field("基于的模型", base), field("温度（可空）", temp)),
      field("系统提示", system),
      el("div", { class: "actions" }, save),
    );
  }

  function localApiCard(err) {
    const [row, box] = checkbox("开放本机接口", false);
    const body = el("div", {});
    const renew = el("button", { type: "button", hidden: true }, "换一个新令牌");
    const paint = (r) => {
      box.checked = !!r.on;
      renew.hidden = !r.on;
      if (!r.on) return fill(body, note("现在是关闭的，本机上的其他程序用不了这个客户端。"));
      fill(
        body,
        rows([
          ["地址", el("code", { class: "whole", id: "local-base" }, String(r.base || ""))],
          ["令牌", el("code", { class: "whole", id: "local-token" }, String(r.token || ""))],
        ]),
        note("这个令牌只能用来聊天、补全、生成图片和视频。"),
      );
    };
    const post = async (b, was) => {
      fill(err);
      try {
        paint(await call("/api/localapi", b));
      } catch (e) {
        box.checked = was;
        showError(err, e);
      }
    };
    box.addEventListener("change", () => post({ on: box.checked }, !box.checked));
    renew.addEventListener("click", () => {
      if (!confirmed("换一个新令牌？旧令牌立刻失效，用它的程序要改成新的。")) return;
      post({ on: true, renew: true }, box.checked);
    });
    call("/api/localapi").then(paint, () => {});
    return card("本机接口", note("打开后，本机上的其他程序可以用 OpenAI 的接口格式通过这个客户端调用模型。"), row, body, el("div", { class: "actions" }, renew));
  }

  function ollamaCard(err) {
    const [row, box] = checkbox("接管 Ollama 端口（11434）", false);
    const line = el("p", { class: "muted" });
    const paint = (r) => {
      box.checked = !!(r.on && r.open);
      box.disabled = !!(r.blocked && !r.open);
      if (r.blocked && !r.open) fill(line, String(r.blocked));
      else if (r.open) fill(line, "已开启：本机上只认 Ollama 地址的软件，把地址填 http://127.0.0.1:11434 即可（不需要密钥）。");
      else fill(line, "没有检测到 Ollama，11434 端口空闲，可以开启。");
    };
    const read = () => call("/api/ollama").then(paint, () => {});
    box.addEventListener("change", async () => {
      const want = box.checked;
      fill(err);
      try {
        paint(await call("/api/ollama", { on: want }));
      } catch (e) {
        box.checked = false;
        showError(err, e);
        read();
      }
    });
    read();
    return card("Ollama 端口", row, line);
  }

  function torCard(err) {
    const [row, box] = checkbox("经过 Tor 连接平台", false);
    const socks = el("input", { type: "text", value: TOR_DEFAULT, name: "tor-socks" });
    const line = el("p", { class: "muted" });
    const paint = (r) => {
      box.checked = !!r.on;
      socks.value = r.socks ? String(r.socks) : TOR_DEFAULT;
      fill(line, r.note ? String(r.note) : r.on ? "已开启：发往平台的请求都经过 Tor。" : "");
    };
    box.addEventListener("change", async () => {
      const want = box.checked;
      fill(err);
      try {
        paint(await call("/api/tor", { on: want, socks: socks.value.trim() }));
      } catch (e) {
        box.checked = !want;
        // A refused check names the proxy's address and the system's reason; the page says what to do.
        const tor = want && e.status === 400 && !/Tor 代理的地址/.test(e.message);
        showError(err, tor ? REASONS.find(([k]) => k === "tor:")[1] : e);
      }
    });
    call("/api/tor").then(paint, () => {});
    return card(
      "Tor",
      note("这台电脑上要先运行 Tor（服务是 127.0.0.1:9050，Tor 浏览器是 127.0.0.1:9150）。Tor 没有运行时请求会失败，不会改走直连；检查更新和下载也经过 Tor。"),
      row,
      field("代理地址", socks),
      line,
    );
  }

  function recoveryCodeCard(err) {
    const shown = el("div", {});
    const make = el("button", { type: "button" }, "生成新的找回码");
    make.addEventListener("click", async () => {
      if (!confirmed("生成新的找回码？旧的找回码会立即作废。账户的密钥不受影响。")) return;
      fill(err);
      try {
        const r = await call("/api/recovery-code", {});
        fill(
          shown,
          el("dl", { class: "secret" }, el("dt", {}, "账户名"), el("dd", {}, el("code", { class: "whole" }, String(state.account || ""))), el("dt", {}, "找回码"), el("dd", {}, el("code", { class: "whole", id: "new-recovery-code" }, String(r.recovery_code || "")))),
          el("p", { class: "warn" }, "只显示这一次，请和账户名一起存好。"),
        );
      } catch (e) {
        showError(err, e);
      }
    });
    return card("找回码", note("丢了密钥时，用账户名和找回码找回账户。"), el("div", { class: "actions" }, make), shown);
  }

  function mergeCard(err) {
    const target = el("input", { type: "password", autocomplete: "off", name: "merge-key", placeholder: API_KEY_PREFIX + "…" });
    const go = el("button", { type: "button", class: "danger" }, "合并到这个账户");
    go.addEventListener("click", async () => {
      fill(err);
      const key = target.value.trim();
      if (!key) return fill(err, "请先填入要保留的那个账户的 API 密钥。");
      const text =
        "把这个账户合并到填入密钥的那个账户？\n\n" +
        "· 这个账户挣到的和购买的积分、它的节点都转到那个账户；\n" +
        "· 这个账户的所有密钥都会停用，这台电脑改用那个账户的密钥；\n" +
        "· 赠送的积分留在原账户，不会转过去；\n" +
        "· 其他登录了这个账户的电脑，要用那个账户的密钥重新登录；\n" +
        "· 合并以后无法撤销。";
      if (!confirmed(text)) return;
      try {
        await call("/api/account/merge", { target_key: key });
        target.value = "";
        render();
      } catch (e) {
        showError(err, e);
      }
    });
    return card("合并账户", note("有两个账户时，可以把这个账户并入要保留的那个。"), field("要保留的账户的 API 密钥", target), el("div", { class: "actions" }, go));
  }

  function diagnosticsCard() {
    const out = el("div", {});
    const make = el("button", { type: "button" }, "生成诊断信息");
    make.addEventListener("click", async () => {
      try {
        const got = await readText("/api/diagnostics");
        const text = reasons.length ? got + "\n\n这个页面最近收到的出错原因：\n" + reasons.join("\n") : got;
        const copy = el("button", { type: "button", class: "small" }, "复制");
        copy.addEventListener("click", async () => {
          copy.textContent = (await copyText(text)) ? "已复制" : "复制失败，请手动选中复制";
        });
        fill(out, el("pre", { class: "log", id: "diagnostics" }, text), copy);
      } catch (e) {
        fill(out, el("p", { class: "error" }, "生成不了：" + e.message));
      }
    });
    return card("诊断信息", note("求助时可以附上。客户端已经去掉了密钥、找回码、邀请码、令牌、网络地址和文件夹路径。"), el("div", { class: "actions" }, make), out);
  }

  function clearCard(err) {
    const go = el("button", { type: "button", class: "danger" }, "清除这台电脑上的数据");
    go.addEventListener("click", async () => {
      const first =
        "清除会停止共享、取消开机启动、退出登录，删除客户端在这台电脑上保存的所有文件（密钥、设置、下载的引擎和模型、日志），" +
        "并清除这个浏览器为客户端页面和聊天页面保存的数据（对话、图片、视频和页面设置，本机模型的对话也在内），然后关闭客户端。\n\n平台上的账户不受影响。继续？";
      if (!confirmed(first)) return;
      const word = window.prompt("请输入“清除”两个字来确认：");
      if (word !== "清除") return fill(err, "没有输入“清除”，什么也没有删除。");
      fill(err);
      try {
        // The page's own stores first: once the client is gone this page cannot be served
        // again to remove them.
        const left = await window.VelStores.clearPageStores();
        const r = await call("/api/uninstall", { confirm: "清除", delete_data: true });
        const failed = (Array.isArray(r.failed) ? r.failed : []).concat(left.map((n) => "浏览器里的 " + n));
        closePage(
          "已清除这台电脑上的数据（包括这个浏览器里的对话和页面设置），客户端已关闭。",
          failed.length ? "有 " + failed.length + " 项正在使用，没删掉：" + failed.join("、") + "。" : null,
          "程序本身的文件请像删除其他程序一样删除。",
        );
      } catch (e) {
        showError(err, e);
      }
    });
    return card("清除这台电脑", note("不再用这台电脑时，可以清除客户端留下的全部数据。"), el("div", { class: "actions" }, go));
  }

  function lastCard(err) {
    const parts = [];
    if (state.autostart_ok === true) parts.push(switchBox("开机时自动启动", !!state.autostart, "/api/autostart", err)[0]);
    const consent = el("button", { type: "button" }, "查看同意文本并修改");
    consent.addEventListener("click", () => {
      clearInterval(balanceTimer);
      balanceTimer = 0;
      renderNo++;
      consentView($("main"), false);
    });
    const signout = el("button", { type: "button" }, "退出登录");
    signout.addEventListener("click", async () => {
      if (!confirmed("退出登录会停止共享，并删除本机保存的密钥。\n\n以后还要用这个账户的话，请先把密钥复制下来存好。")) return;
      fill(err);
      try {
        await call("/api/signout", {});
        history.replaceState(history.state, "", location.pathname + location.search);
        render();
      } catch (e) {
        showError(err, e);
      }
    });
    const quit = el("button", { type: "button", class: "danger" }, "关闭客户端");
    quit.addEventListener("click", async () => {
      if (!confirmed("关闭客户端会同时停止共享。继续？")) return;
      try {
        await call("/api/quit", {});
      } catch (_) {
        // the client is gone either way
      }
      closePage("客户端已关闭，可以关掉这个页面。");
    });
    parts.push(el("div", { class: "actions" }, consent, signout, quit));
    parts.push(note("平台：" + state.gateway + "　版本：" + state.version));
    return card("这台电脑", ...parts);
  }

  function accountView(main) {
    const err = errorLine();
    const [autoRow] = switchBox("自动更新", state.auto_update !== false, "/api/autoupdate", err);
    fill(
      main,
      accountInfoCard(),
      card("自动更新", autoRow, note("有新版本时自动下载、校验并安装。")),
      ...keyCards(err),
      machineCard(),
      presetsCard(err),
      localApiCard(err),
      ollamaCard(err),
      torCard(err),
      recoveryCodeCard(err),
      mergeCard(err),
      diagnosticsCard(),
      clearCard(err),
      lastCard(err),
      err,
    );
  }

  window.addEventListener("hashchange", () => render());
  render();
})();
