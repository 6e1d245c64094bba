// Request routing for the chat page and its other page-free rules: which kind of answer a
// message asks for (words, picture, video), whether a question needs the web, the prompt a
// picture or video model gets, the messages of an answer in words; and the model kinds,
// labels and choices, error texts, the progress curve, attachment blocks, export names,
// search snippets and sidebar day groups. The side-model call, the clock and the timers
// are handed in, so nothing here waits on its own.
"use strict";

(function (root) {
  const LIMIT = 20000;
  const P = "，。！？\n"; // punctuation that cuts a "within N characters" window
  const NP = `[^${P}]`;
  const esc = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  const alt = (list) => list.map(esc).join("|");
  // English words as whole words, any case.
  const en = (list) => `(?<![A-Za-z])(?:${list.map((w) => esc(w).replace(/ /g, "\\s+")).join("|")})(?![A-Za-z])`;
  const within = (a, b, n) => new RegExp(`(?:${a})${NP}{0,${n}}(?:${b})`, "i");
  const digits = (n) => Number(n).toLocaleString("zh-CN");

  // --- word classes -------------------------------------------------------------

  const COMMAND = /^\/(图|画|image|视频|video|文|text)(?=\s|$)/i;
  const TEXT_COMMAND = /^\/(文|text)(?=\s|$)/i;
  const PICTURE_COMMAND = /^\/(图|画|image)(?=\s|$)/i;
  const VIDEO_COMMAND = /^\/(视频|video)(?=\s|$)/i;
  const NOT_MAKING = new RegExp(
    `${alt(["代码", "程序", "函数", "脚本", "算法", "教程", "怎么", "如何", "为什么", "是什么", "原理", "区别"])}|${en(["code", "script", "function", "how do", "how to", "how can", "why"])}`,
    "i",
  );
  const PIC_VERBS = alt(["画", "绘制", "绘画", "生成", "制作", "创作", "设计", "来", "做", "出", "给我", "帮我", "想要", "要"]);
  const PIC_NOUNS = alt(["图", "图片", "图像", "照片", "插画", "海报", "壁纸", "头像", "封面", "logo", "漫画", "手绘"]);
  const VID_VERBS = alt(["生成", "制作", "创作", "来", "做", "拍", "出", "给我", "帮我", "想要", "要"]);
  const VID_NOUNS = alt(["视频", "短片", "动画", "影片", "短视频"]);
  const PIC_NEAR = within(PIC_VERBS, PIC_NOUNS, 14);
  const VID_NEAR = within(VID_VERBS, VID_NOUNS, 14);
  const PIC_WHOLE = new RegExp(`^${NP}{2,60}的(?:${alt(["图片", "图像", "照片", "插画", "海报", "壁纸", "头像", "漫画"])})[。！!]?$`);
  const VID_WHOLE = new RegExp(`^${NP}{2,60}[的个段条](?:${VID_NOUNS})[。！!]?$`);
  const EN_PIC = new RegExp(
    `${en(["draw", "paint", "sketch", "illustrate", "generate", "create", "make", "render", "show me"])}[^.。\\n]{0,40}?${en(["image", "picture", "photo", "illustration", "poster", "logo", "wallpaper", "painting", "drawing", "portrait"])}`,
    "i",
  );
  const EN_VID = new RegExp(
    `${en(["generate", "create", "make", "render", "produce"])}[^.。\\n]{0,40}?${en(["video", "clip", "animation", "movie"])}`,
    "i",
  );
  const ACK = /^(好的|好|嗯|行|对|可以|那就|那)[,，\s]*/;
  const PIC_BACK_14 = new RegExp(`(?:画|绘制|生成|出)(?:出来|下来|一张|一幅|成图片|成图|吧|看看|图)`);
  const PIC_BACK_10 = new RegExp(`^.{0,9}?[按照]${NP}{0,10}(?:画|绘制|生成)`, "s");
  const PIC_BACK_START = /^(来一张|来张图|画吧|开始画|动手画|出图)/;
  const VID_BACK_14 = new RegExp(`(?:做成|生成|拍成|制作成|变成)${NP}{0,6}(?:视频|动画|短片)`);
  const VID_BACK_10 = /拍(出来|下来)/;

  const asksPicture = (t) =>
    PICTURE_COMMAND.test(t) || t.startsWith("画") || PIC_NEAR.test(t) || PIC_WHOLE.test(t) || EN_PIC.test(t);
  const asksVideo = (t) => VIDEO_COMMAND.test(t) || VID_NEAR.test(t) || VID_WHOLE.test(t) || EN_VID.test(t);
  const picBack = (t) => PIC_BACK_14.test(t.slice(0, 14)) || PIC_BACK_10.test(t) || PIC_BACK_START.test(t);
  const vidBack = (t) => VID_BACK_14.test(t.slice(0, 14)) || VID_BACK_10.test(t.slice(0, 10));

  function stripCommand(text) {
    return String(text).replace(/^\/(图|画|image|视频|video|文|text)(?=\s|$)\s*/i, "");
  }

  // --- models -------------------------------------------------------------------

  function modelKind(id) {
    const s = String(id).toLowerCase();
    if (s.includes("embed")) return "embed";
    if (/video|wan|t2v|i2v|h3/.test(s)) return "video";
    if (/image|flux|sdxl|stable/.test(s)) return "image";
    return "text";
  }

  // Models from /v1/models data (kinds from the ids) or a trial list ("chat" is text).
  function readModels(list, trial) {
    return (Array.isArray(list) ? list : [])
      .filter((m) => m && typeof m.id === "string" && m.id)
      .map((m) => {
        const out = { id: m.id, kind: trial && m.kind ? (m.kind === "chat" ? "text" : m.kind) : modelKind(m.id) };
        if (m.local) Object.assign(out, { local: true, slow: !!m.slow, tps: Number(m.tps) || 0, size: Number(m.size) || 0, bench: m.source === "benchmark" });
        return out;
      });
  }

  const ofKind = (models, kind) => models.filter((m) => m.kind === kind);
  const available = (models) => ({ image: ofKind(models, "image").length > 0, video: ofKind(models, "video").length > 0 });

  function label(m) {
    const id = typeof m === "string" ? m : m.id;
    if (typeof m === "object" && m.local) return id + (m.slow ? "（本机，较慢）" : "（本机）");
    if (id === "auto") return "自动（推荐）";
    if (id === "chat-strong") return "最强（聊天）";
    if (id === "chat-default") return "快速（聊天）";
    if (id === "video-default") return "自动（视频）";
    if (/^deepseek-v4\.1/i.test(id)) return "DeepSeek V4.1 Flash 1017";
    if (/h3/i.test(id)) return "MiniMax H3";
    return id;
  }

  // The picker's list: text models, "auto" first.
  function pickerModels(models) {
    const t = ofKind(models, "text");
    return t.filter((m) => m.id === "auto").concat(t.filter((m) => m.id !== "auto"));
  }

  function localPick(models) {
    const c = ofKind(models, "text").filter((m) => m.local && !m.slow && !m.bench);
    if (!c.length) return null;
    const measured = c.filter((m) => m.tps > 0);
    if (measured.length) return measured.reduce((a, b) => (b.tps > a.tps ? b : a)).id;
    return c.reduce((a, b) => (b.size > a.size ? b : a)).id;
  }

  // The model the picker shows for a conversation whose last model was convModel.
  function chooseModel(convModel, models) {
    const text = ofKind(models, "text");
    const has = (id) => text.some((m) => m.id === id);
    if (convModel && has(convModel)) return convModel;
    const lp = localPick(models);
    if (lp) return lp;
    for (const id of ["auto", "chat-strong", "chat-default"]) if (has(id)) return id;
    const local = text.find((m) => m.local);
    if (local) return local.id;
    return text.length ? text[0].id : "";
  }

  // The model that makes a picture or a video.
  function makerModel(kind, models, chosen) {
    const list = ofKind(models, kind);
    if (chosen && list.some((m) => m.id === chosen)) return chosen;
    const plain = list.find((m) => !/h3/i.test(m.id));
    return plain ? plain.id : list.length ? list[0].id : "";
  }

  function sideModel(models) {
    const text = ofKind(models, "text");
    if (text.some((m) => m.id === "chat-default")) return "chat-default";
    const other = text.find((m) => m.id !== "chat-strong" && m.id !== "auto");
    return other ? other.id : text.length ? text[0].id : "";
  }

  // --- error texts ----------------------------------------------------------------

  const NO_NETWORK = "连不上平台，请检查网络后重试。";
  const STATUS_WORDS = {
    402: "点数用完了",
    401: "密钥无效或已停用，请重新登录",
    429: "请求太频繁，稍等一会儿再试",
    502: "平台暂时连不上，稍后重试",
    503: "平台暂时连不上，稍后重试",
    504: "平台暂时连不上，稍后重试",
  };

  function errorText(status, body) {
    let text = String(body ?? "");
    try {
      const j = JSON.parse(text);
      if (j && typeof j === "object") {
        if (j.error && typeof j.error === "object" && typeof j.error.message === "string") text = j.error.message;
        else if (typeof j.error === "string") text = j.error;
      }
    } catch (_) {
      // not JSON: the body's text
    }
    text = text.trim().slice(0, 300);
    // Reasons in English (the platform's and the client's own) are not shown: the page
    // speaks Chinese.
    if (!/[\u3400-\u9fff]/.test(text)) text = "";
    const w = STATUS_WORDS[status];
    if (!w) return text || `没有完成（${status}），请稍后重试。`;
    return `${w}（${status}${text ? "：" + text : ""}）`;
  }

  // --- picture and video progress ----------------------------------------------------

  const usualTime = (kind, stored) => (Number(stored) > 3 ? Number(stored) : kind === "image" ? 25 : 240);
  const progress = (s, T) => Math.min(95, 95 * (1 - Math.exp((-1.6 * s) / T)));
  const progressNote = (s, T) =>
    `已用 ${Math.floor(s)} 秒，通常约 ${Math.round(T)} 秒` + (s > 1.6 * T ? "，这次比平时久，还在生成" : "");
  const nextUsual = (T, s) => Math.round(0.6 * T + 0.4 * s);
  const videoStage = (status) =>
    status === "in_progress" ? "正在生成" : status === "queued" ? "排队中，前面有任务要先做完" : "正在取回";

  // Waits for a video job: every 3 seconds, at most 1200 times, until it completes or fails.
  // poll() → {status, data, text} (the HTTP status, the JSON and the body's text) or throws
  // on a network failure; sleep(ms) rejects when the person cancels. A 401, 403 or 404 ends
  // the wait; more than 20 other failures in a row end it too. Resolves to the finished
  // job; a job that did not complete rejects with its message.
  async function pollVideo(first, { poll, sleep, onStatus }) {
    let st = first || {};
    let fails = 0;
    for (let i = 0; i < 1200 && st.status !== "completed" && st.status !== "failed"; i++) {
      await sleep(3000);
      let r = null;
      try {
        r = await poll();
      } catch (e) {
        if (e && e.name === "AbortError") throw e;
      }
      if (r && (r.status === 401 || r.status === 403 || r.status === 404)) throw new Error(errorText(r.status, r.text));
      if (!r || r.status < 200 || r.status > 299 || !r.data || typeof r.data !== "object") {
        if (++fails > 20) throw new Error("和服务器的连接断了。视频可能还在做，稍后到对话里再看。");
        continue;
      }
      fails = 0;
      st = r.data;
      if (onStatus) onStatus(st);
    }
    const why = st.error && typeof st.error.message === "string" && /[\u3400-\u9fff]/.test(st.error.message) ? st.error.message : "";
    if (st.status !== "completed") throw new Error(why || "视频没有生成成功，没有扣点数");
    return st;
  }

  // --- input limits, attachments, export, snippets ------------------------------------

  const countText = (n) => (n >= 1500 ? `${digits(n)} / ${digits(LIMIT)}` : "");
  const tooLongText = (n) => `这段内容有 ${digits(n)} 字，超过了 ${digits(LIMIT)} 字。可以分成几段发。`;

  // The input after attaching a file of the given byte size: {value} or {error}.
  function attach(input, name, text, bytes) {
    if (bytes > 200 * 1024) return { error: `文件太大（${Math.ceil(bytes / 1024)} KB），最多 200 KB。` };
    if (text.includes("\u0000")) return { error: "这不像是文本文件，没有放进来。" };
    let longest = 0;
    for (const m of text.matchAll(/`+/g)) longest = Math.max(longest, m[0].length);
    const fence = "`".repeat(Math.max(3, longest + 1));
    const dot = name.lastIndexOf(".");
    const ext = dot >= 0 ? name.slice(dot + 1).toLowerCase().replace(/[^a-z0-9]/g, "") : "";
    const body = text.replace(/\r?\n$/, "");
    const block = `文件：${name}\n${fence}${ext}\n${body}\n${fence}\n`;
    const value = input ? `${input}\n\n${block}` : block;
    if (value.length > LIMIT) return { error: `放进来会超过 ${digits(LIMIT)} 字（这个文件有 ${digits(text.length)} 字）。可以只选文件的一部分，或分几次发。` };
    return { value };
  }

  const exportName = (title) => String(title).replace(/[\s\\/:*?"<>|]+/g, "_").slice(0, 60) + ".md";

  function exportMarkdown(conv, labelOf) {
    let out = `# ${conv.title}\n\n`;
    for (const m of conv.messages || []) {
      const who = m.role === "user" ? "我" : m.model ? labelOf(m.model) : "助手";
      let text = m.content || "";
      if (m.kind === "image") text = `（图片：${text}）`;
      else if (m.kind === "video") text = `（视频：${text}）`;
      out += `## ${who}\n\n${text}\n\n`;
    }
    return out;
  }

  function snippet(text, words) {
    const clean = String(text).replace(/[*`#>]/g, "").replace(/\s+/g, " ").trim();
    const at = clean.toLowerCase().indexOf(String(words).toLowerCase());
    if (at < 0) return "";
    const from = Math.max(0, at - 24);
    const to = Math.min(clean.length, at + words.length + 40);
    return (from > 0 ? "…" : "") + clean.slice(from, to) + (to < clean.length ? "…" : "");
  }

  const titleFrom = (text) => String(text).replace(/\s+/g, " ").trim().slice(0, 28);

  // Sidebar order and groups (days counted from local midnight).
  const sortSummaries = (list) =>
    list.slice().sort((a, b) => (!!b.pinned - !!a.pinned) || (b.updated || 0) - (a.updated || 0));

  function dayGroup(s, now) {
    if (s.pinned) return "置顶";
    const midnight = new Date(now);
    midnight.setHours(0, 0, 0, 0);
    if (s.updated >= midnight.getTime()) return "今天";
    const day = (n) => {
      const d = new Date(midnight);
      d.setDate(d.getDate() - n);
      return d.getTime();
    };
    if (s.updated >= day(1)) return "昨天";
    if (s.updated >= day(6)) return "过去 7 天";
    return "更早";
  }

  // --- server-sent events ---------------------------------------------------------

  // Feeds text chunks; calls onDelta(delta) for each data line's choices[0].delta.
  // Each chunk is searched for line breaks once: the unfinished line is kept as its pieces
  // and joined when its line break comes, so one event of many megabytes costs its length.
  function sseReader(onDelta) {
    let parts = [];
    const line = (l) => {
      l = l.replace(/\r$/, "");
      if (!l.startsWith("data:")) return;
      const d = l.slice(5).trim();
      if (d === "[DONE]") return;
      try {
        const j = JSON.parse(d);
        const delta = j && j.choices && j.choices[0] && j.choices[0].delta;
        if (delta) onDelta(delta);
      } catch (_) {
        // a line that does not read is skipped
      }
    };
    return {
      push(chunk) {
        let at = 0;
        for (let nl = chunk.indexOf("\n"); nl >= 0; nl = chunk.indexOf("\n", at)) {
          parts.push(chunk.slice(at, nl));
          line(parts.join(""));
          parts = [];
          at = nl + 1;
        }
        if (at < chunk.length) parts.push(chunk.slice(at));
      },
      end() {
        const rest = parts.join("");
        if (rest) line(rest);
        parts = [];
      },
    };
  }

  // --- model-facing texts -------------------------------------------------------------

  const ROUTER =
    "你不回答问题，只做判断：回答对话里最后一个问题，是否需要从网上查最新的或具体的事实（新闻、天气、价格、比分、最近的事件、现任的人、新产品或新版本、实时数据）。常识、写作、翻译、代码、数学、闲聊，以及对话里已经回答过的内容，都不需要联网。需要联网时，只输出一行不超过六个词的搜索词，不带标点和解释（中国国内的事用中文词，其他用英文词）；不需要时只输出 NO。";
  const MAKER = {
    image:
      "你不回答问题，只写一段完整的画图提示词，让画图模型不看对话也能画出来。把对话里已经定下来的都写进去：主体、数量、姿态、场景、风格、颜色、构图和光线；按最后一句话的要求修改，以前画过的图作为基础；不要编造对话里没有的内容。只输出提示词本身，一段话，不加解释和引号，最多 300 字。",
    video:
      "你不回答问题，只写一段完整的视频提示词，让视频模型不看对话也能做出来。把对话里已经定下来的都写进去：主体、动作、场景、镜头、风格和光线；按最后一句话的要求修改；不要编造对话里没有的内容。只输出提示词本身，一段话，不加解释和引号，最多 300 字。",
  };
  const CODE_NOTE =
    "写代码时：先用一两句话讲清思路；再给出完整、能直接运行的代码，放在标明语言的代码块里，不要用省略号或“其余不变”省掉任何部分；每个文件一个代码块，文件名写在代码块前一行；最后简单说明怎么运行或使用。修改代码时，说明改了什么，并给出完整的新代码或可以整块替换的完整片段。";
  const SEARCH_NOTE =
    "下面是刚刚为这个问题搜到的网页，可能不完整。只在和问题有关时使用它们；用到某个网页的句子，在句末标上它的编号，例如 [1]。如果网页和问题无关或没有答案，就直说没有搜到，不要编造。";

  function makerNote(avail) {
    if (!avail.image && !avail.video) return "";
    const what = avail.image && avail.video ? "画图和做视频" : avail.image ? "画图" : "做视频";
    const says = [];
    if (avail.image) says.push("“画一张……”", "“把它画出来”");
    if (avail.video) says.push("“做成视频”");
    let s = `这个聊天窗口自己就能${what}：用户说${says.join("、")}时，系统会直接去做。不要推荐别的画图或视频应用和网站（比如 Midjourney、Stable Diffusion 网站、DALL·E、可灵、Runway），也不要写让用户拿到别处去粘贴的提示词，系统会自己写提示词。`;
    if (avail.image) s += "可以自然地讨论画面，然后告诉用户直接说“画出来”就行。";
    if (avail.video) s += "想要视频时告诉用户说“做成视频”或“做一段……的视频”，不要说你不能做视频。";
    s += "简单的图形、图标或示意图，也可以直接回答一段完整的 SVG，放在标明 svg 的代码块里，窗口会把它显示成图片。";
    return s;
  }

  const stripQuotes = (s) => s.replace(/^[\s"'“”‘’「」『』]+|[\s"'“”‘’「」『』]+$/g, "");
  const dropThink = (s) => String(s ?? "").replace(/<think\b[^>]*>[\s\S]*?<\/think\s*>/gi, "");

  function needsWeb(q) {
    const need = new RegExp(
      `${alt(["今晚", "最新", "最近", "近期", "本周", "这周", "本月", "这个月", "今年", "刚刚", "实时", "新闻", "头条", "热搜", "天气", "气温", "下雨", "股价", "股票", "汇率", "油价", "金价", "价格", "多少钱", "比分", "赛程", "票房", "排行", "榜单", "发布了", "上线了", "现任"])}|(?<!\\d)20(?:2[5-9]|3\\d)(?!\\d)|${en(["latest", "today", "tonight", "yesterday", "tomorrow", "news", "current", "currently", "recent", "recently", "price", "weather", "score", "stock", "trending"])}`,
      "i",
    );
    const out = new RegExp(
      `${alt(["代码", "函数", "脚本", "翻译", "润色", "改写", "改成", "总结下面", "解释这段"])}|写一[个段篇首]|${en(["code", "translate"])}`,
      "i",
    );
    return need.test(q) && !out.test(q);
  }

  function fallbackQuery(question) {
    const q = String(question).trim();
    if (q.length < 4 || q.includes("```") || !needsWeb(q)) return null;
    return q.replace(/\s+/g, " ").slice(0, 100);
  }

  // A router bound to the offered models and the page's side-model call:
  //   call(body, signal) → Promise of the first choice's message.content
  //   now() → Date; setTimeout / clearTimeout
  function router(opts) {
    const models = opts.models || [];
    const avail = available(models);
    const call = opts.call;
    const now = opts.now || (() => new Date());
    const setT = opts.setTimeout || ((f, ms) => setTimeout(f, ms));
    const clearT = opts.clearTimeout || ((t) => clearTimeout(t));
    const side = sideModel(models);

    function decideKind(text, hasEarlier, wordsOnly) {
      const t = String(text).trim();
      const can = wordsOnly ? { image: true, video: true } : avail;
      if (TEXT_COMMAND.test(t)) return "text";
      if (!COMMAND.test(t) && NOT_MAKING.test(t)) return "text";
      if (hasEarlier && t.length <= 30) {
        const b = t.replace(ACK, "");
        if (can.video && vidBack(b)) return "video";
        if (can.image && picBack(b)) return "image";
      }
      if (can.video && asksVideo(t)) return "video";
      if (can.image && asksPicture(t)) return "image";
      return "text";
    }

    function dateLine() {
      const d = now();
      const when = d.toLocaleString("zh-CN", { dateStyle: "full", timeStyle: "short", hourCycle: "h23" });
      return `今天是${when}（用户所在时区）。`;
    }

    // Asks the side model; resolves to its text, or null on refusal, failure or time-out.
    // The person's stop (signal) rejects instead.
    function ask(system, user, maxTokens, temperature, ms, signal) {
      const inner = new AbortController();
      if (signal && signal.aborted) return Promise.reject(stopped());
      return new Promise((resolve, reject) => {
        const onStop = () => {
          inner.abort();
          finish(reject, stopped());
        };
        let done = false;
        const finish = (f, v) => {
          if (done) return;
          done = true;
          clearT(timer);
          if (signal) signal.removeEventListener("abort", onStop);
          f(v);
        };
        const timer = setT(() => {
          inner.abort();
          finish(resolve, null);
        }, ms);
        if (signal) signal.addEventListener("abort", onStop, { once: true });
        Promise.resolve()
          .then(() =>
            call(
              {
                model: side,
                stream: false,
                max_tokens: maxTokens,
                temperature,
                chat_template_kwargs: { enable_thinking: false },
                messages: [
                  { role: "system", content: system },
                  { role: "user", content: user },
                ],
              },
              inner.signal,
            ),
          )
          .then(
            (v) => finish(resolve, typeof v === "string" ? v : null),
            () => (signal && signal.aborted ? finish(reject, stopped()) : finish(resolve, null)),
          );
      });
    }

    async function webQuery(history, signal) {
      const last = history[history.length - 1];
      const question = last ? String(last.content || "") : "";
      const q = question.trim();
      if (q.length < 4 || q.includes("```")) return null;
      if (!side) return fallbackQuery(question);
      const talk = history
        .slice(-5)
        .map((m) => (m.role === "user" ? "用户：" : "助手：") + String(m.content || "").slice(0, 300))
        .join("\n");
      const answer = await ask(`${ROUTER}\n${dateLine()}`, `对话：\n${talk}\n\n最后一个问题：${question}`, 40, 0, 6000, signal);
      if (answer === null) return fallbackQuery(question);
      const line = stripQuotes(dropThink(answer).trim().split("\n")[0] || "");
      if (!line) return fallbackQuery(question);
      if (/^no(?![A-Za-z])/i.test(line)) return null;
      return line.slice(0, 100);
    }

    async function makerPrompt(kind, words, conv, request, signal) {
      const msgs = (conv && conv.messages) || [];
      const at = msgs.indexOf(request);
      const talk = (at >= 0 ? msgs.slice(0, at) : msgs)
        .filter((m) => m.content)
        .slice(-10)
        .map((m) => {
          if (m.role === "user") return "用户：" + m.content.slice(0, 600);
          if (m.kind === "image" || m.kind === "video")
            return `助手：（画了一${m.kind === "image" ? "张图" : "段视频"}，提示词：${(m.usedPrompt || m.content).slice(0, 600)}）`;
          return "助手：" + m.content.slice(0, 600);
        });
      if (!talk.length || !side) return words;
      const answer = await ask(MAKER[kind], `对话：\n${talk.join("\n")}\n\n用户最后的要求：${words}`, 500, 0.3, 25000, signal);
      if (answer === null) return words;
      const p = stripQuotes(dropThink(answer).trim()).slice(0, 600);
      return p.length >= 4 ? p : words;
    }

    function answerMessages(conv, results) {
      const history = (conv.messages || [])
        .filter((m) => m.content)
        .slice(-30)
        .map((m) => {
          if (m.kind === "image" || m.kind === "video") {
            const what = m.kind === "image" ? "一张图" : "一段视频";
            return {
              role: "assistant",
              content: `【内部备注：这里已经按这段描述做好了${what}：${m.usedPrompt || m.content}。可以自然地接着聊它，但不要重复或粘贴这段描述。】`,
            };
          }
          return { role: m.role, content: m.content };
        });
      const parts = [conv.system || "", dateLine(), makerNote(avail), CODE_NOTE];
      if (results && results.length)
        parts.push(
          SEARCH_NOTE + "\n" + results.map((r, i) => `[${i + 1}] ${r.title}\n${r.snippet || ""}\n${r.url}`).join("\n\n"),
        );
      return [{ role: "system", content: parts.filter((p) => p).join("\n\n") }, ...history];
    }

    return { decideKind, webQuery, makerPrompt, answerMessages, dateLine, side, available: avail };
  }

  function stopped() {
    const e = new Error("stopped");
    e.name = "AbortError";
    return e;
  }

  root.VelRoute = {
    LIMIT, NO_NETWORK, router, stripCommand, modelKind, readModels, ofKind, available, label, pickerModels,
    localPick, chooseModel, makerModel, sideModel, errorText, usualTime, progress, progressNote, nextUsual,
    videoStage, pollVideo, countText, tooLongText, attach, exportName, exportMarkdown, snippet, titleFrom, sortSummaries,
    dayGroup, sseReader, fallbackQuery, digits,
  };
})(typeof window !== "undefined" ? window : globalThis);
