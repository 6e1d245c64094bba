// The chat page, continued (after shell.js): pictures and videos in the conversation,
// sending and the answer in words, versions, regeneration and editing, making pictures
// and videos, attachments, export and dialogs; the last of the page's files, it starts
// the page.
"use strict";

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
  // The stream's end is read in the browser's task that finishes the response (a long one
  // for a long answer when developer tools watch the network: they decode the whole body
  // there). The end is drawn in a task of its own, and saved in the next (see save).
  await nextTask();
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
