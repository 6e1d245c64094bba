// The chat page, continued (after app.js): the shell around the conversation (its header,
// switches, wallet note, drawer and keys), the sidebar's list and search, opening and
// saving conversations, and drawing the open one.
"use strict";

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
    // Reading a long conversation out of storage is a long task by itself: it is drawn in
    // the next one.
    await nextTask();
  }
  conv = c;
  notice = null;
  showError("");
  closeDrawer();
  drawPicker();
  drawConversation();
  drawList();
}

// The next task of the page (a message to itself: not slowed as timers are in a hidden tab).
const nextTask = () =>
  new Promise((resolve) => {
    const ch = new MessageChannel();
    ch.port1.onmessage = () => resolve();
    ch.port2.postMessage(0);
  });

// Saves run strictly one after another, each in a task of its own: storing a long answer
// copies it whole, which is not added to the task that asked for the save (the one that
// draws the answer).
function save(c) {
  const run = saveChain.then(nextTask).then(() => saveNow(c));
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
