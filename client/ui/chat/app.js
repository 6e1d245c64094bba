// The chat page: one conversation list for answers in words, pictures and video. Inside
// the client (embedded mode) it holds no key: it calls its own client on this origin,
// marking every call with X-Ondrel: 1. Served by the hosted chat service (hosted mode) it
// calls the platform gateway with the person's key or a trial's, and offers secret mode
// and anonymous payment (VelSecret). Conversations, pictures and videos stay in this
// browser's IndexedDB (VelStore); routing is VelRoute, drawing answers VelRender.
"use strict";

(() => {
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

  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v === undefined || v === null || v === false) continue;
      if (k.startsWith("on") && typeof v === "function") node.addEventListener(k.slice(2), v);
      else if (k === "class") node.className = v;
      else node.setAttribute(k, v === true ? "" : v);
    }
    for (const c of children.flat()) {
      if (c === null || c === undefined || c === false) continue;
      node.append(typeof c === "string" ? document.createTextNode(c) : c);
    }
    return node;
  }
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

  // --- the shell --------------------------------------------------------------------------

  function shell() {
    const search = el("input", { type: "search", placeholder: "搜索对话", "aria-label": "搜索对话", class: "search" });
    let timer = 0;
    search.addEventListener("input", () => {
      clearTimeout(timer);
      searchWords = search.value.trim();
      searchHits = null;
      drawList();
      if (searchWords) timer = setTimeout(runSearch, 250);
    });
    const input = el("textarea", { placeholder: PLACEHOLDER, rows: "2", "aria-label": "消息" });
    input.addEventListener("input", () => {
      grow();
      drawCount();
    });
    input.addEventListener("keydown", (e) => {
      if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
        e.preventDefault();
        if (!busy) send();
      } else if (e.key === "ArrowUp" && !input.value && !busy) {
        const last = [...conv.messages].reverse().find((m) => m.role === "user");
        if (last) {
          e.preventDefault();
          startEdit(last);
        }
      }
    });
    const picker = el("select", { "aria-label": "模型", class: "picker" });
    picker.addEventListener("change", () => (conv.model = picker.value));
    const think = btn("思考", () => {
      ls.set("velmor-chat-think", thinkOn() ? "off" : "on");
      think.setAttribute("aria-pressed", String(thinkOn()));
    }, { title: THINK_TITLE, "aria-pressed": String(thinkOn()) });
    const secretBtn = btn("机密", () => {
      ls.set("velmor-chat-secret", ls.get("velmor-chat-secret") === "on" ? "off" : "on");
      drawSwitches();
    }, { title: SECRET_TITLE, class: "switch secret-switch" });
    const anonBtn = btn("匿名付费", () => toggleAnon(), { title: ANON_TITLE, class: "switch anon-switch" });
    const file = el("input", { type: "file", hidden: true, accept: ".txt,.md,.markdown,.json,.csv,.log,.xml,.yaml,.yml,.toml,.ini,.html,.htm,.css,.js,.mjs,.ts,.tsx,.jsx,.py,.go,.rs,.java,.kt,.c,.h,.cpp,.hpp,.cc,.cs,.sh,.sql,.rb,.php,.swift,.lua,.r,.svg" });
    file.addEventListener("change", () => attachFile(file));
    const sendBtn = btn("发送", () => (busy ? stopAnswer() : send()), { class: "primary send" });
    const ui0 = {
      shell: null,
      side: null,
      list: el("nav", { class: "list", "aria-label": "对话" }),
      foot: el("div", { class: "foot" }),
      search,
      title: el("h1", { class: "title" }),
      log: el("div", { class: "log" }),
      inner: el("div", { class: "log-inner" }),
      toBottom: btn("回到底部 ↓", () => scrollEnd(), { class: "to-bottom", hidden: true }),
      status: el("div", { class: "sr", role: "status", "aria-live": "polite" }),
      input,
      picker,
      think,
      secretBtn,
      anonBtn,
      wallet: el("span", { class: "wallet", role: "status" }),
      sendBtn,
      count: el("span", { class: "count" }),
      errline: el("p", { class: "errline error", role: "alert" }),
      file,
    };
    ui = ui0;
    ui.log.append(ui.inner, ui.toBottom);
    ui.log.addEventListener("scroll", () => {
      if (nearEnd()) ui.toBottom.hidden = true;
    });
    ui.side = el(
      "aside",
      { class: "side" },
      el("div", { class: "brand" }, el("img", { src: "logo.svg", alt: "" }), "汐桥聊天"),
      btn("新对话", () => {
        if (busy) return showError(BUSY_OPEN);
        newConversation();
        closeDrawer();
      }, { class: "primary" }),
      search,
      ui.list,
      ui.foot,
    );
    const main = el(
      "main",
      { class: "main" },
      el(
        "div",
        { class: "bar" },
        (ui.drawerBtn = btn("对话", () => (drawerOpen() ? closeDrawer() : openDrawer()), { class: "drawer-btn", "aria-expanded": "false" })),
        ui.title,
        btn("导出", exportOne, { title: "把这个对话存成 Markdown 文件" }),
        btn("对话设置", systemPrompt),
      ),
      ui.log,
      ui.status,
      el(
        "div",
        { class: "composer" },
        el(
          "div",
          { class: "composer-inner" },
          input,
          el("div", { class: "tools" }, picker, think, secretBtn, anonBtn, btn("附件", () => file.click()), file, ui.wallet, el("span", { class: "spacer" }), ui.count, sendBtn),
          ui.errline,
          el("p", { class: "hint" }, HINT),
        ),
      ),
    );
    ui.main = main;
    ui.shell = el("div", { class: "shell" }, ui.side, el("div", { class: "backdrop", onclick: closeDrawer }), main);
    app().replaceChildren(ui.shell);
    document.addEventListener("keydown", onKey);
    drawFoot();
    drawPicker();
    drawSwitches();
    if (!tickTimer) tickTimer = setInterval(tickJobs, 500);
    clearInterval(walletTimer);
    walletTimer = setInterval(paintWallet, 30000);
  }
  let tickTimer = 0;

  // "机密" and "匿名付费": shown only with a trusted quorum (and a mint), pressed when on.
  function drawSwitches() {
    if (!ui) return;
    const quorum = !!sec && sec.quorum >= 1;
    ui.secretBtn.hidden = !quorum;
    ui.anonBtn.hidden = !(quorum && sec.mint);
    ui.secretBtn.setAttribute("aria-pressed", String(ls.get("velmor-chat-secret") === "on"));
    ui.anonBtn.setAttribute("aria-pressed", String(ls.get("velmor-chat-anon") === "on"));
    paintWallet();
  }

  function paintWallet() {
    if (!ui) return;
    ui.wallet.textContent = sec ? sec.walletNote(anonOn()) : "";
  }

  // Another page of this origin changed the wallet: the note follows it.
  window.addEventListener("storage", (e) => {
    if (e.key === "velmor-wallet" || e.key === null) paintWallet();
  });

  function anonOff() {
    ls.set("velmor-chat-anon", "off");
    drawSwitches();
  }

  // Turning anonymous payment on with less than 2000 spendable units tops the wallet up.
  async function toggleAnon() {
    if (ls.get("velmor-chat-anon") === "on") return anonOff();
    ls.set("velmor-chat-anon", "on");
    drawSwitches();
    if (!sec.wallet || sec.wallet.balance() >= 2000) return;
    const ask = (q) => dialog(q, { confirm: "确定" }).then((v) => v !== null);
    const askNow = (q) => {
      const [title, text] = q.split("\n");
      return dialog(title, { text, confirm: "立刻用" }).then((v) => v !== null);
    };
    const r = await sec.topUp(ask, askNow);
    if (r === null) return drawSwitches();
    if (r) showError(r);
    anonOff();
  }

  function onKey(e) {
    if (e.key === "Escape" && drawerOpen() && narrow.matches) {
      e.preventDefault();
      closeDrawer();
    } else if (e.key === "Tab" && drawerOpen() && narrow.matches) {
      // Tab goes round the drawer's controls (past the last, the first again).
      const stops = [...ui.side.querySelectorAll("button, input, a[href], select, textarea")].filter((x) => !x.disabled && x.getClientRects().length);
      const i = stops.indexOf(document.activeElement);
      if (!stops.length) return;
      if (i < 0 || (e.shiftKey ? i === 0 : i === stops.length - 1)) {
        e.preventDefault();
        stops[e.shiftKey ? stops.length - 1 : 0].focus();
      }
    } else if (e.key === "Escape" && busy) {
      e.preventDefault();
      stopAnswer();
    } else if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "k" && ui) {
      e.preventDefault();
      openDrawer(ui.search);
    }
  }

  // The conversation drawer of a narrow window works as a dialog does: while it is open
  // the rest of the page is inert (Tab stays in it) and Escape closes it; closed, it is
  // out of reach (the style hides it).
  const narrow = matchMedia("(max-width: 799px)");
  const drawerOpen = () => !!ui && ui.shell.classList.contains("drawer");
  function openDrawer(focus) {
    if (!ui) return;
    ui.shell.classList.add("drawer");
    ui.drawerBtn.setAttribute("aria-expanded", "true");
    if (!narrow.matches) return focus && focus.focus();
    ui.main.inert = true;
    (focus || ui.side.querySelector("button")).focus();
  }
  function closeDrawer() {
    if (!ui) return;
    const inside = ui.side.contains(document.activeElement);
    ui.shell.classList.remove("drawer");
    ui.drawerBtn.setAttribute("aria-expanded", "false");
    ui.main.inert = false;
    if (inside && narrow.matches) ui.drawerBtn.focus();
  }
  // (A window widened past the drawer's width shows the sidebar beside the rest.)
  narrow.addEventListener("change", () => ui && (ui.main.inert = narrow.matches && drawerOpen()));

  function grow() {
    const t = ui.input;
    t.style.height = "auto";
    t.style.height = Math.min(t.scrollHeight + 2, window.innerHeight * 0.4) + "px";
  }

  function drawCount() {
    const n = ui.input.value.length;
    ui.count.textContent = R.countText(n);
    ui.count.classList.toggle("over", n > LIMIT);
  }

  function drawFoot() {
    if (!ui) return;
    const who = localOnly ? "本机模式（未联网）" : account.startsWith("try-") ? "体验账户" : account;
    ui.foot.replaceChildren(
      ...present(
        el("span", { class: "who" }, who),
        !localOnly && typeof balance === "number" ? el("span", { class: "balance" }, "点数 " + balance.toFixed(2)) : null,
        btn("设置", settings),
        embedded ? el("a", { href: "/#/share" }, "客户端") : btn("退出", signOut),
      ),
    );
  }

  function drawPicker() {
    const list = R.pickerModels(models);
    const chosen = R.chooseModel(conv && conv.model, models);
    ui.picker.replaceChildren(...list.map((m) => el("option", { value: m.id }, R.label(m))));
    ui.picker.value = chosen;
    ui.picker.hidden = list.length < 2;
    setBusyControls();
  }

  function setBusyControls() {
    const b = !!busy;
    ui.sendBtn.textContent = b ? "停止" : "发送";
    if (b) ui.sendBtn.title = "停止回答（Esc）";
    else ui.sendBtn.removeAttribute("title");
    ui.sendBtn.disabled = !b && models.length === 0;
    ui.picker.disabled = b;
    ui.think.disabled = b;
    ui.secretBtn.disabled = b;
    ui.anonBtn.disabled = b;
  }

  const status = (t) => ui && (ui.status.textContent = t);
  const showError = (t) => ui && (ui.errline.textContent = t || "");

  // --- the sidebar ---------------------------------------------------------------------------

  function upsertSummary(c) {
    summaries = R.sortSummaries(summaries.filter((s) => s.id !== c.id).concat([{ id: c.id, title: c.title, pinned: !!c.pinned, updated: c.updated }]));
  }

  function drawList() {
    if (!ui) return;
    const words = searchWords.toLowerCase();
    let shown = summaries;
    if (words) {
      shown = searchHits
        ? searchHits
        : summaries.filter((s) => s.title.toLowerCase().includes(words)).map((s) => ({ ...s }));
    }
    const out = [];
    if (!shown.length) {
      if (words) out.push(el("p", { class: "muted" }, saving() ? "没有匹配的对话" : "没有匹配的对话。保存对话已关闭，搜索只包括这个页面里的对话"));
      else out.push(el("p", { class: "muted" }, saving() ? "还没有对话" : "保存对话已关闭，对话只在这个页面里"));
    }
    // Each day's conversations are a list under its heading.
    let group = null;
    let list = null;
    const now = Date.now();
    for (const s of shown) {
      const g = words ? "" : R.dayGroup(s, now);
      if (!list || g !== group) {
        group = g;
        if (g) out.push(el("h3", null, g));
        list = el("div", { role: "list", "aria-label": g || "对话" });
        out.push(list);
      }
      list.append(entry(s));
    }
    ui.list.replaceChildren(...out);
  }

  function entry(s) {
    const isOpen = conv && conv.id === s.id;
    return el(
      "div",
      { class: "entry" + (isOpen ? " open" : ""), role: "listitem", "data-id": s.id },
      btn([el("span", { class: "t" }, s.title), s.snippet ? el("span", { class: "snip" }, s.snippet) : null], () => openConversation(s.id), { class: "open-conv" }),
      el(
        "span",
        { class: "acts" },
        btn(s.pinned ? "取消置顶" : "置顶", () => changeSummary(s.id, (c) => (c.pinned = !c.pinned)), { class: "act" }),
        btn("改名", () => rename(s), { class: "act" }),
        btn("删除", () => remove(s), { class: "act" }),
      ),
    );
  }

  // Reads a stored conversation (or the live copy), changes it and saves it.
  async function changeSummary(id, f) {
    let c = conv && conv.id === id ? conv : live.get(id);
    if (!c) {
      const r = await store.call("GET", `/api/chats/${id}`);
      if (r.status !== 200) return;
      c = r.data;
    }
    f(c);
    await save(c);
  }

  async function rename(s) {
    const name = await dialog("改名", { input: true, max: 80, value: s.title, confirm: "保存" });
    if (name === null) return;
    const t = name.trim().slice(0, 80);
    if (!t) return;
    await changeSummary(s.id, (c) => (c.title = t));
    if (conv && conv.id === s.id) ui.title.textContent = t;
  }

  async function remove(s) {
    const ok = await dialog(`删除“${s.title}”？删掉后找不回来。`, { confirm: "删除" });
    if (!ok) return;
    // A picture or video still being made for it would save it back when it lands.
    for (const j of [...jobs]) if (j.conv.id === s.id) cancelJob(j);
    if (busy && busy.conv.id === s.id) stopAnswer();
    await saveChain;
    const r = await store.call("DELETE", `/api/chats/${s.id}`);
    if (r.status !== 204 && r.status !== 404) return showError("删除失败");
    live.delete(s.id);
    summaries = summaries.filter((x) => x.id !== s.id);
    if (searchHits) searchHits = searchHits.filter((x) => x.id !== s.id);
    if (conv && conv.id === s.id) newConversation();
    else drawList();
  }

  async function runSearch() {
    const no = ++searchNo;
    const words = searchWords;
    const lower = words.toLowerCase();
    const r = await store.call("GET", "/api/export");
    if (no !== searchNo) return;
    const all = r.status === 200 ? r.data : [];
    const list = all.filter((c) => !(conv && c.id === conv.id));
    if (conv && conv.messages.length) list.unshift(conv);
    const hits = [];
    for (const c of list) {
      const msg = (c.messages || []).find((m) => String(m.content || "").toLowerCase().includes(lower));
      if (!String(c.title || "").toLowerCase().includes(lower) && !msg) continue;
      hits.push({ id: c.id, title: c.title, pinned: !!c.pinned, updated: c.updated, snippet: msg ? R.snippet(msg.content, words) : "", conv: c.id ? null : c });
    }
    searchHits = hits;
    drawList();
  }

  // --- conversations ----------------------------------------------------------------------------

  function blank() {
    return { title: "新对话", system: "", model: "", messages: [], pinned: false };
  }

  function newConversation() {
    conv = blank();
    notice = null;
    showError("");
    drawPicker();
    drawConversation();
    drawList();
  }

  async function openConversation(id) {
    if (!id) return;
    if (busy) return showError(BUSY_OPEN);
    let c = live.get(id);
    if (!c) {
      const r = await store.call("GET", `/api/chats/${id}`);
      if (r.status !== 200) return showError(r.status === 404 ? "这个对话已经不在了。" : "打不开这个对话");
      c = r.data;
      if (!Array.isArray(c.messages)) c.messages = [];
    }
    conv = c;
    notice = null;
    showError("");
    closeDrawer();
    drawPicker();
    drawConversation();
    drawList();
  }

  // Saves run strictly one after another.
  function save(c) {
    const run = saveChain.then(() => saveNow(c));
    saveChain = run.catch(() => {});
    return run;
  }

  async function saveNow(c) {
    if (!saving() || !c.messages.length) return;
    const body = { title: c.title, system: c.system || "", model: c.model || "", messages: c.messages.map(plainMessage), pinned: !!c.pinned };
    const r = c.id ? await store.call("PUT", `/api/chats/${c.id}`, body) : await store.call("POST", "/api/chats", body);
    if (r.status !== 200 && r.status !== 201) return;
    c.id = r.data.id;
    c.updated = r.data.updated;
    if (jobsOf(c).length) live.set(c.id, c);
    upsertSummary(c);
    drawList();
  }

  // What is stored of a message: no page-only fields.
  function plainMessage(m) {
    const out = {};
    for (const k of ["role", "content", "t", "model", "thinking", "sources", "took", "stopped", "secret", "alts", "ai", "kind", "usedPrompt", "media"])
      if (m[k] !== undefined && m[k] !== "" && m[k] !== false) out[k] = m[k];
    if (out.content === undefined) out.content = "";
    return out;
  }

  const jobsOf = (c) => [...jobs].filter((j) => j.conv === c);

  // --- drawing the conversation -------------------------------------------------------------

  const nearEnd = () => ui.log.scrollHeight - ui.log.scrollTop - ui.log.clientHeight < 80;
  function scrollEnd() {
    ui.log.scrollTop = ui.log.scrollHeight;
    ui.toBottom.hidden = true;
  }

  function drawConversation() {
    ui.title.textContent = conv.title;
    const out = [];
    if (!conv.messages.length && !jobsOf(conv).length) out.push(emptyView());
    const lastAnswer = lastIndexOf(conv.messages, (m) => m.role === "assistant");
    conv.messages.forEach((m, i) => out.push(m.role === "user" ? userMessage(m) : answerMessage(m, i === lastAnswer && i === conv.messages.length - 1)));
    for (const j of jobsOf(conv)) out.push(jobView(j));
    if (notice) out.push(el("div", { class: "notice" }, el("span", null, notice.text), ...notice.actions.map(([t, f]) => btn(t, f))));
    Render.placeChildren(ui.inner, out);
    scrollEnd();
  }

  function lastIndexOf(list, f) {
    for (let i = list.length - 1; i >= 0; i--) if (f(list[i])) return i;
    return -1;
  }

  function emptyView() {
    const r = router();
    const av = R.available(models);
    const ex = EXAMPLES.filter((t) => {
      const k = r.decideKind(t, false, true);
      return k === "text" || av[k];
    });
    return el(
      "div",
      { class: "empty" },
      el("h2", null, "想做点什么？"),
      el("p", { class: "muted" }, "聊天、写代码、画图、做视频，都在这一个输入框里，说出来就行。"),
      el("div", { class: "examples" }, ex.map((t) => btn(t, () => {
        ui.input.value = t;
        ui.input.focus();
        drawCount();
      }, { class: "example" }))),
    );
  }

  function copyBtn(get) {
    const b = btn("复制", async () => {
      try {
        await navigator.clipboard.writeText(get());
        b.textContent = "已复制";
        setTimeout(() => (b.textContent = "复制"), 1500);
      } catch (_) {
        // copying refused
      }
    }, { class: "act" });
    return b;
  }

  function userMessage(m) {
    const box = el("div", { class: "msg user" });
    if (m.editing) {
      const t = el("textarea", { "aria-label": "编辑消息" });
      t.value = m.content;
      box.append(
        el("div", { class: "edit" }, t, el("div", { class: "meta" }, btn("取消", () => ((m.editing = false), drawConversation())), btn("保存并重新回答", () => saveEdit(m, t.value), { class: "primary" }))),
      );
      setTimeout(() => t.focus(), 0);
      return box;
    }
    box.append(el("div", { class: "text" }, m.content), el("div", { class: "meta" }, copyBtn(() => m.content), btn("编辑", () => startEdit(m), { class: "act" })));
    return box;
  }

  // An answer's box and the box its text is drawn in, by message: drawing the conversation
  // again keeps them in the page, so a long answer's drawing is not laid out again.
  const answerBoxes = new WeakMap();

  function answerMessage(m, last) {
    let boxes = answerBoxes.get(m);
    if (!boxes) {
      // (A heading for each answer, read by screen readers: an answer's own headings come
      // under it.)
      boxes = { box: el("div", { class: "msg assistant" }), head: el("h2", { class: "sr" }, "回答"), body: el("div", { class: "answer" }) };
      answerBoxes.set(m, boxes);
    }
    const { box, head, body } = boxes;
    if (m.kind === "image" || m.kind === "video") {
      const kids = [mediaView(m)];
      if (last) kids.push(el("div", { class: "meta" }, m.model ? el("span", null, R.label(m.model)) : null, ...remakeButtons(m)));
      Render.placeChildren(box, kids);
      return box;
    }
    if (m.pending && !m.content && !m.thinking) body.replaceChildren(el("p", { class: "muted" }, m.waitText || "正在回答…"));
    else Render.render(body, m, !!m.pending);
    if (m.pending) streamBox = { box: body, msg: m };
    if (m.pending) {
      Render.placeChildren(box, [head, body]);
      return box;
    }
    const meta = el("div", { class: "meta" });
    if (m.model) meta.append(el("span", { class: "model" }, R.label(modelOf(m.model))));
    if (typeof m.took === "number") meta.append(el("span", null, `${m.took} 秒`));
    if (m.stopped) meta.append(el("span", null, "已停止"));
    if (Array.isArray(m.alts) && m.alts.length > 1) {
      const ai = m.ai ?? m.alts.length - 1;
      meta.append(
        btn("‹", () => pickVersion(m, ai - 1), { class: "act", disabled: ai <= 0 || undefined, "aria-label": "上一个版本" }),
        el("span", { class: "ver" }, `${ai + 1} / ${m.alts.length}`),
        btn("›", () => pickVersion(m, ai + 1), { class: "act", disabled: ai >= m.alts.length - 1 || undefined, "aria-label": "下一个版本" }),
      );
    }
    meta.append(copyBtn(() => m.content));
    if (last) meta.append(...remakeButtons(m));
    Render.placeChildren(box, [head, body, meta]);
    return box;
  }

  const modelOf = (id) => models.find((x) => x.id === id) || id;

  function remakeButtons(m) {
    const out = [btn("重新生成", () => regenerate(m), { class: "act" })];
    const av = R.available(models);
    if (m.kind) out.push(btn("改成文字回答", () => remakeAs(m, "text"), { class: "act" }));
    if (m.kind !== "image" && av.image) out.push(btn("改成画图", () => remakeAs(m, "image"), { class: "act" }));
    if (m.kind !== "video" && av.video) out.push(btn("改成视频", () => remakeAs(m, "video"), { class: "act" }));
    return out;
  }

  const VERSION_KEYS = ["content", "thinking", "sources", "model", "took", "stopped", "secret"];
  function version(m) {
    const v = {};
    for (const k of VERSION_KEYS) if (m[k] !== undefined && m[k] !== "" && m[k] !== false) v[k] = m[k];
    if (v.content === undefined) v.content = "";
    return v;
  }
  function showVersion(m, i) {
    for (const k of VERSION_KEYS) delete m[k];
    Object.assign(m, m.alts[i]);
    m.ai = i;
  }

  function pickVersion(m, i) {
    if (busy || !m.alts || i < 0 || i >= m.alts.length) return;
    showVersion(m, i);
    drawConversation();
    save(conv);
  }

  // A finished answer is drawn a slice at a time after it is shown: the conversation's end
  // stays in view while it grows, as it does while an answer streams.
  Render.aroundSlice = (draw) => {
    const follow = ui && ui.log.isConnected && nearEnd();
    draw();
    if (follow) scrollEnd();
  };

  // Redraws the streaming answer on the next frame. A redraw that took long is followed
  // by a pause of a few times its length, so drawing never takes most of the page's time.
  let nextDraw = 0;
  function scheduleDraw() {
    if (frame) return;
    const run = () => {
      frame = 0;
      if (!streamBox || !streamBox.box.isConnected) return;
      const t0 = performance.now();
      const follow = nearEnd();
      const more = Render.render(streamBox.box, streamBox.msg, true);
      if (follow) scrollEnd();
      else ui.toBottom.hidden = false;
      const t1 = performance.now();
      nextDraw = t1 + 3 * (t1 - t0);
      // Text came faster than a slice draws: the rest follows without waiting for more.
      if (more) scheduleDraw();
    };
    const wait = nextDraw - performance.now();
    if (wait > 1) frame = setTimeout(() => (frame = requestAnimationFrame(run)), wait);
    else frame = requestAnimationFrame(run);
  }

  // --- media ----------------------------------------------------------------------------

  function mediaView(m) {
    const box = el("div", { class: "media" }, el("p", { class: "muted" }, "正在取回…"));
    const isVideo = m.kind === "video";
    const show = (url) => {
      const media = isVideo
        ? el("video", { src: url, controls: true, loop: true, playsinline: true, muted: true })
        : el("img", { src: url, alt: m.content });
      const a = el("a", { href: url, download: isVideo ? "velmor-video.mp4" : "velmor-image.png" }, "保存");
      box.replaceChildren(media, el("div", { class: "meta" }, el("span", null, m.usedPrompt || m.content), a));
    };
    const gone = () => box.replaceChildren(el("p", { class: "muted" }, "这个文件已经过期，没有保存了。"));
    const id = m.media || "";
    if (mediaURLs.has(id)) show(mediaURLs.get(id));
    else if (id.startsWith("tmp")) {
      if (tmpMedia.has(id)) {
        mediaURLs.set(id, URL.createObjectURL(tmpMedia.get(id)));
        show(mediaURLs.get(id));
      } else gone();
    } else if (!id) gone();
    else
      store.call("GET", `/api/media/${id}`).then((r) => {
        if (r.status !== 200) return gone();
        if (!mediaURLs.has(id)) mediaURLs.set(id, URL.createObjectURL(r.data));
        show(mediaURLs.get(id));
      });
    return box;
  }

  function jobView(j) {
    j.fill = el("div", { class: "fill" });
    j.stageEl = el("div", { class: "stage" }, j.stage);
    j.noteEl = el("div", { class: "muted note" });
    j.view = el(
      "div",
      { class: "msg assistant" },
      el("div", { class: "job" }, j.stageEl, el("div", { class: "track" }, j.fill), j.noteEl, btn("取消", () => cancelJob(j))),
    );
    tickJob(j);
    return j.view;
  }

  function tickJob(j) {
    if (!j.fill) return;
    const s = (Date.now() - j.started) / 1000;
    j.fill.style.width = (j.done ? 100 : R.progress(s, j.T)) + "%";
    j.stageEl.textContent = j.stage;
    j.noteEl.textContent = R.progressNote(s, j.T);
  }
  const tickJobs = () => jobs.forEach(tickJob);

  function cancelJob(j) {
    j.cancelled = true;
    j.ctrl.abort();
    jobs.delete(j);
    if (j.conv === conv) drawConversation();
  }

  // --- sending ------------------------------------------------------------------------------

  async function send() {
    const text = ui.input.value.trim();
    if (!text || !models.length || busy) return;
    if (text.length > LIMIT) return showError(R.tooLongText(text.length));
    showError("");
    notice = null;
    ui.input.value = "";
    grow();
    drawCount();
    const hasEarlier = conv.messages.length > 0;
    const m = { role: "user", content: text, t: Date.now() };
    conv.messages.push(m);
    if (conv.title === "新对话") conv.title = R.titleFrom(text) || "新对话";
    await route(m, text, hasEarlier);
  }

  // Decides the kind of the person's message m and produces the answer.
  async function route(m, text, hasEarlier) {
    let r = router();
    const wanted = r.decideKind(text, hasEarlier, true);
    if (wanted !== "text" && r.decideKind(text, hasEarlier, false) !== wanted) {
      models = await loadModels();
      drawPicker();
      r = router();
    }
    const kind = r.decideKind(text, hasEarlier, false);
    if (kind !== "text" && secretOn()) {
      showError(SECRET_NO_MEDIA);
      drawConversation();
      return;
    }
    if (wanted !== "text" && kind !== wanted) {
      notice = {
        text: wanted === "video" ? "现在不能做视频：提供视频的电脑暂时不在线。过一会儿再试，或者让我用文字回答。" : "现在不能画图：提供画图的电脑暂时不在线。过一会儿再试，或者让我用文字回答。",
        actions: [
          ["重试", () => ((notice = null), route(m, text, hasEarlier))],
          ["用文字回答", () => {
            notice = null;
            m.content = R.stripCommand(text) || text;
            answerWords(conv, {});
          }],
        ],
      };
      drawConversation();
      drawList();
      return;
    }
    if (kind !== "text") {
      m.content = R.stripCommand(text) || text;
      drawConversation();
      return makeMedia(conv, m, kind);
    }
    drawConversation();
    return answerWords(conv, {});
  }

  function stopAnswer() {
    if (busy) busy.ctrl.abort();
  }

  // An answer in words for the conversation's last person's message; replace: the index
  // of the answer this one replaces (a new version).
  async function answerWords(c, { replace }) {
    const ctrl = new AbortController();
    busy = { ctrl, conv: c };
    const old = replace !== undefined ? c.messages[replace] : null;
    const msg = { role: "assistant", content: "", thinking: "", t: Date.now(), pending: true, pieces: [] };
    const history = c.messages.slice(0, replace !== undefined ? replace : c.messages.length);
    if (old) c.messages.splice(replace, 1, msg);
    else c.messages.push(msg);
    setBusyControls();
    showError("");
    status("正在回答…");
    if (c === conv) drawConversation();
    const model = ui.picker.value || R.chooseModel(c.model, models);
    const started = Date.now();
    let error = "";
    let sources = [];
    const r = router();
    const secret = secretOn();
    const anon = secret && anonOn();
    try {
      // Secret mode searches nothing: the question would leave the encryption. Nor does an
      // answer from a model on this machine: the conversation stays on it.
      const onMachine = localOnly || !!(models.find((x) => x.id === model) || {}).local;
      const query = secret || onMachine ? null : await r.webQuery(history.filter((m) => m.content).map((m) => ({ role: m.role, content: m.content })), ctrl.signal);
      let results = [];
      if (query) {
        msg.waitText = "正在上网搜索…";
        status("正在上网搜索…");
        if (c === conv) drawConversation();
        results = await webSearch(query, ctrl.signal);
        if (!results.length) showError("这个问题需要最新信息，但这次没有搜到可用的网页，按已有知识回答。");
        sources = results.map((x) => ({ title: x.title.slice(0, 80), url: x.url }));
        msg.waitText = "正在回答…";
        status("正在回答…");
        if (c === conv) drawConversation();
      }
      const messages = r.answerMessages({ ...c, messages: history }, results);
      const body = { model, stream: true, messages, chat_template_kwargs: { enable_thinking: thinkOn() } };
      if (secret) {
        if (anon) body.max_tokens = sec.cap;
        const done = await sec.e2eChat(model, body, ctrl.signal, msg, anon);
        paintWallet();
        if (!done.ok) error = await failure(done.response);
        else await readStream({ body: done.stream }, msg, ctrl.signal);
      } else {
        const res = await direct("POST", "/v1/chat/completions", body, { signal: ctrl.signal });
        if (!res.ok) error = await failure(res);
        else await readStream(res, msg, ctrl.signal);
      }
    } catch (e) {
      if (!isAbort(e)) error = e instanceof TypeError ? R.NO_NETWORK : String(e.message || e);
    }
    const stopped = ctrl.signal.aborted;
    delete msg.pending;
    delete msg.waitText;
    delete msg.pieces;
    streamBox = null;
    if (!error && !stopped && !msg.content) error = "没有收到回答";
    const at = c.messages.indexOf(msg);
    if (error && !msg.content) {
      // Lost: the old version comes back and the request can be retried.
      if (at >= 0) {
        if (old) c.messages.splice(at, 1, old);
        else c.messages.splice(at, 1);
      }
      notice = { text: error, actions: [["重试", () => ((notice = null), answerWords(c, { replace: old ? at : undefined }))]] };
      status(error);
    } else {
      if (sources.length) msg.sources = sources;
      if (!msg.secret) delete msg.secret;
      msg.model = model;
      msg.took = Math.round((Date.now() - started) / 100) / 10;
      if (stopped) msg.stopped = true;
      if (!msg.thinking) delete msg.thinking;
      if (!stopped && !error) c.model = model;
      if (old) {
        const alts = Array.isArray(old.alts) && old.alts.length ? old.alts.slice() : [version(old)];
        alts.push(version(msg));
        msg.alts = alts;
        msg.ai = alts.length - 1;
      }
      if (error) showError(error);
      status(stopped ? "已停止" : error || "回答完成");
    }
    busy = null;
    setBusyControls();
    // Saved first: a conversation that cannot be drawn is still kept.
    const saved = save(c);
    if (c === conv) drawConversation();
    await saved;
    refreshBalance();
  }

  // A page on the gateway's website (the page's own origin when the gateway is).
  const gatewayURL = (p) => gateway + p;

  async function readStream(res, msg, signal) {
    const reader = res.body.getReader();
    const dec = new TextDecoder();
    const sse = R.sseReader((d) => {
      if (typeof d.reasoning_content === "string") msg.thinking += d.reasoning_content;
      if (typeof d.content === "string") {
        msg.content += d.content;
        if (msg.pieces) msg.pieces.push(d.content);
      }
      scheduleDraw();
    });
    for (;;) {
      if (signal.aborted) break;
      const { done, value } = await reader.read();
      if (done) break;
      sse.push(dec.decode(value, { stream: true }));
    }
    sse.end();
  }

  async function webSearch(q, signal) {
    try {
      const res = embedded
        ? await fetch("/api/chat/search?q=" + encodeURIComponent(q), { headers: { "X-Ondrel": "1" }, signal })
        : await fetch("api/search?q=" + encodeURIComponent(q), { headers: key ? { Authorization: "Bearer " + key } : {}, signal });
      if (!res.ok) return [];
      const j = await res.json();
      return (Array.isArray(j.results) ? j.results : []).filter(
        (x) => x && typeof x.title === "string" && x.title && typeof x.url === "string" && /^https?:\/\//.test(x.url),
      );
    } catch (e) {
      if (isAbort(e)) throw e;
      return [];
    }
  }

  // --- versions, regeneration, editing ----------------------------------------------------

  function requestOf(c, answer) {
    const i = c.messages.indexOf(answer);
    for (let k = i - 1; k >= 0; k--) if (c.messages[k].role === "user") return c.messages[k];
    return null;
  }

  function regenerate(m) {
    if (busy) return;
    const i = conv.messages.indexOf(m);
    if (m.kind && secretOn()) return showError(SECRET_NO_MEDIA);
    if (m.kind) {
      const req = requestOf(conv, m);
      if (req) makeMedia(conv, req, m.kind);
      return;
    }
    answerWords(conv, { replace: i });
  }

  function remakeAs(m, kind) {
    if (busy) return;
    if (kind !== "text" && secretOn()) return showError(SECRET_NO_MEDIA);
    const req = requestOf(conv, m);
    conv.messages.splice(conv.messages.indexOf(m), 1);
    drawConversation();
    if (kind === "text") answerWords(conv, {});
    else if (req) makeMedia(conv, req, kind);
  }

  function startEdit(m) {
    if (busy) return;
    if (jobsOf(conv).length) return showError(NO_EDIT_JOBS);
    conv.messages.forEach((x) => (x.editing = false));
    m.editing = true;
    drawConversation();
  }

  async function saveEdit(m, value) {
    const text = value.trim();
    if (text.length > LIMIT) return showError(R.tooLongText(text.length));
    m.editing = false;
    if (!text) return drawConversation();
    if (busy) return;
    if (jobsOf(conv).length) return showError(NO_EDIT_JOBS);
    const i = conv.messages.indexOf(m);
    conv.messages.splice(i);
    const hasEarlier = conv.messages.length > 0;
    const nm = { role: "user", content: text, t: Date.now() };
    conv.messages.push(nm);
    await route(nm, text, hasEarlier);
  }

  // --- pictures and videos -----------------------------------------------------------------

  async function makeMedia(c, request, kind) {
    const ctrl = new AbortController();
    const usualKey = kind === "image" ? "velmor-chat-usual-image" : "velmor-chat-usual-video";
    const j = { conv: c, request, kind, ctrl, started: Date.now(), T: R.usualTime(kind, ls.get(usualKey)), stage: kind === "image" ? "正在画" : "排队中" };
    jobs.add(j);
    if (c.id) live.set(c.id, c);
    if (c === conv) drawConversation();
    const model = R.makerModel(kind, models, ls.get(kind === "image" ? "velmor-chat-image-model" : "velmor-chat-video-model"));
    let error = "";
    let blob = null;
    let prompt = request.content;
    try {
      prompt = await router().makerPrompt(kind, request.content, c, request, ctrl.signal);
      blob = kind === "image" ? await makePicture(model, prompt, ctrl) : await makeVideo(model, prompt, ctrl, j);
    } catch (e) {
      if (ctrl.timedOut) error = "画图用了超过 10 分钟，已经停下。可以再试一次，或到设置里换一个画图模型。";
      else if (!isAbort(e)) error = e instanceof TypeError ? R.NO_NETWORK : String(e.message || e);
    }
    if (j.cancelled) return;
    if (blob && !error) {
      j.done = true;
      j.stage = "正在保存";
      tickJob(j);
    }
    jobs.delete(j);
    if (!jobsOf(c).length && c.id && c !== conv) live.delete(c.id);
    if (error || !blob) {
      if (c === conv) {
        showError(error || "没有收到图片");
        drawConversation();
      }
      return;
    }
    const s = (Date.now() - j.started) / 1000;
    ls.set(usualKey, String(R.nextUsual(j.T, s)));
    let media = "";
    if (saving()) {
      const r = await store.call("POST", "/api/media", blob);
      if (r.status === 201) media = r.data.id;
      else showError("已生成，但没有保存成功。请现在保存到本地。");
    }
    if (j.cancelled) return;
    if (!media) {
      media = "tmp" + Array.from(crypto.getRandomValues(new Uint8Array(10)), (b) => "abcdefghijklmnopqrstuvwxyz0123456789"[b % 36]).join("");
      tmpMedia.set(media, blob);
    }
    const answer = { role: "assistant", kind, content: request.content, model, media, t: Date.now() };
    if (prompt !== request.content) answer.usedPrompt = prompt;
    // Right after its own request, wherever the conversation has moved on.
    const at = c.messages.indexOf(request);
    c.messages.splice(at >= 0 ? at + 1 : c.messages.length, 0, answer);
    if (c === conv) drawConversation();
    await save(c);
    if (!jobsOf(c).length && c.id && c !== conv) live.delete(c.id);
    refreshBalance();
  }

  async function makePicture(model, prompt, ctrl) {
    const timer = setTimeout(() => {
      ctrl.timedOut = true;
      ctrl.abort();
    }, 10 * 60 * 1000);
    try {
      const size = account.startsWith("try-") ? "768x768" : "1024x1024";
      const res = await direct("POST", "/v1/images/generations", { model, prompt, size, n: 1 }, { signal: ctrl.signal });
      if (!res.ok) throw new Error(await failure(res));
      const j = await res.json();
      const b64 = j && j.data && j.data[0] && j.data[0].b64_json;
      if (!b64) throw new Error("没有收到图片");
      const bin = atob(b64);
      const bytes = new Uint8Array(bin.length);
      for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
      return new Blob([bytes], { type: "image/png" });
    } finally {
      clearTimeout(timer);
    }
  }

  const pause = (ms, signal) =>
    new Promise((resolve, reject) => {
      const t = setTimeout(resolve, ms);
      signal.addEventListener("abort", () => {
        clearTimeout(t);
        const e = new Error("stopped");
        e.name = "AbortError";
        reject(e);
      }, { once: true });
    });

  async function makeVideo(model, prompt, ctrl, job) {
    const signal = ctrl.signal;
    const res = await direct("POST", "/v1/videos", { model, prompt }, { signal });
    if (!res.ok) throw new Error(await failure(res));
    const made = await res.json();
    const id = made.id;
    if (typeof id !== "string" || !/^[A-Za-z0-9_-]+$/.test(id)) throw new Error("视频没有生成成功，没有扣点数");
    await R.pollVideo(made, {
      sleep: (ms) => pause(ms, signal),
      poll: async () => {
        const r = await direct("GET", `/v1/videos/${id}`, undefined, { signal });
        const text = await r.text();
        let data = null;
        try {
          data = JSON.parse(text);
        } catch (_) {
          data = null;
        }
        return { status: r.status, data, text };
      },
      onStatus: (st) => {
        job.stage = R.videoStage(st.status);
        tickJob(job);
      },
    });
    job.stage = "正在取回";
    const content = await direct("GET", `/v1/videos/${id}/content`, undefined, { signal });
    if (!content.ok) throw new Error(await failure(content));
    return new Blob([await content.arrayBuffer()], { type: "video/mp4" });
  }

  // --- attachments, export, dialogs ----------------------------------------------------------

  async function attachFile(input) {
    const f = input.files && input.files[0];
    input.value = "";
    if (!f) return;
    if (f.size > 200 * 1024) return showError(R.attach("", f.name, "", f.size).error);
    const text = await f.text();
    const r = R.attach(ui.input.value, f.name, text, f.size);
    if (r.error) return showError(r.error);
    showError("");
    ui.input.value = r.value;
    grow();
    drawCount();
  }

  function exportOne() {
    const md = R.exportMarkdown(conv, (id) => R.label(modelOf(id)));
    download(R.exportName(conv.title), new Blob([md], { type: "text/markdown;charset=utf-8" }));
  }

  async function systemPrompt() {
    const v = await dialog("这个对话的系统提示词", { area: true, max: 4000, value: conv.system || "", confirm: "保存" });
    if (v === null) return;
    conv.system = v.trim().slice(0, 4000);
    await save(conv);
  }

  function settings() {
    const d = el("dialog", { class: "settings" });
    const close = () => {
      d.close();
      d.remove();
    };
    const saveBox = el("input", { type: "checkbox", id: "save-switch" });
    saveBox.checked = saving();
    saveBox.addEventListener("change", () => {
      ls.set("velmor-chat-save", saveBox.checked ? "on" : "off");
      drawList();
    });
    const theme = ls.get("velmor-chat-theme") || "";
    const themeBtns = [["", "跟随系统"], ["light", "浅色"], ["dark", "深色"]].map(([v, t]) =>
      btn(t, () => {
        if (v) ls.set("velmor-chat-theme", v);
        else ls.del("velmor-chat-theme");
        applyTheme();
        themeBtns.forEach((b, i) => b.setAttribute("aria-pressed", String(["", "light", "dark"][i] === v)));
      }, { "aria-pressed": String(theme === v) }),
    );
    const chooser = (kind, label, key) => {
      const list = R.ofKind(models, kind);
      if (list.length < 2) return null;
      const s = el("select", { "aria-label": label }, list.map((m) => el("option", { value: m.id }, R.label(m))));
      s.value = R.makerModel(kind, models, ls.get(key));
      s.addEventListener("change", () => ls.set(key, s.value));
      return el("div", { class: "row" }, el("label", null, label), s);
    };
    const msg = el("p", { class: "muted", role: "status" });
    d.append(
      ...present(
      el("h3", null, "设置"),
      el("div", { class: "row" }, saveBox, el("label", { for: "save-switch" }, "把对话、图片和视频保存在这个浏览器里")),
      el("div", { class: "row" }, el("span", null, "外观"), ...themeBtns),
      chooser("image", "画图用的模型", "velmor-chat-image-model"),
      chooser("video", "做视频用的模型", "velmor-chat-video-model"),
      el(
        "div",
        { class: "row" },
        btn("导出全部对话", async () => {
          const r = await store.call("GET", "/api/export");
          if (r.status !== 200) return (msg.textContent = "导出失败");
          download("velmor-chats.json", new Blob([JSON.stringify(r.data, null, 2)], { type: "application/json" }));
        }),
        btn("删除这个浏览器里保存的全部内容", async () => {
          const ok = await dialog("这会删掉这个浏览器里这个账户的所有对话、图片和视频，找不回来。确定吗？", { confirm: "删除" });
          if (!ok) return;
          for (const j of [...jobs]) cancelJob(j);
          await saveChain;
          const r = await store.call("DELETE", "/api/data");
          if (r.status !== 204) return (msg.textContent = "删除失败");
          summaries = [];
          live.clear();
          msg.textContent = "已删除。";
          if (busy) stopAnswer();
          newConversation();
        }),
      ),
      el("h4", null, "账户和客户端"),
      embedded
        ? el("div", { class: "row" }, el("a", { href: "/#/share" }, "共享 GPU 赚点数"), el("a", { href: "/#/account" }, "账户"))
        : el(
            "div",
            { class: "row" },
            el("a", { href: gatewayURL("/client/") }, "下载客户端"),
            el("a", { href: gatewayURL("/console/") }, "账户控制台"),
            el("a", { href: gatewayURL("/console/try?classic=1") }, "共享 GPU 赚点数"),
            el("a", { href: gatewayURL("/console/try?classic=1") }, "开发者测试"),
            account.startsWith("try-")
              ? btn("复制体验密钥", async (e) => {
                  const b = e.currentTarget;
                  try {
                    await navigator.clipboard.writeText(key);
                    b.textContent = "已复制，粘贴到客户端注册页的邀请码一栏";
                  } catch (_) {
                    b.textContent = "浏览器不让复制";
                  }
                })
              : null,
          ),
      msg,
      el("div", { class: "row" }, btn("关闭", close, { class: "primary" })),
      ),
    );
    d.addEventListener("cancel", (e) => {
      e.preventDefault();
      close();
    });
    document.body.append(d);
    d.showModal();
  }

  start();
})();
