// Request routing and the chat page's page-free rules.
import assert from "node:assert/strict";
import { test } from "node:test";

import { load } from "./load.mjs";

const V = load("route.js", "VelRoute");
const models = (...ids) => V.readModels(ids.map((id) => ({ id })));
const ALL = models("chat-default", "flux-dev", "wan-2.1");

// Timers that fire only when the test says so.
function fakeTimers() {
  const pending = new Map();
  let n = 0;
  return {
    setTimeout: (f, ms) => (pending.set(++n, { f, ms }), n),
    clearTimeout: (id) => pending.delete(id),
    fire(ms) {
      for (const [id, t] of pending) if (t.ms === ms) (pending.delete(id), t.f());
    },
    pending: () => [...pending.values()].map((t) => t.ms),
  };
}

function stubRouter(reply, { list = ALL, timers = fakeTimers() } = {}) {
  const calls = [];
  const r = V.router({
    models: list,
    now: () => new Date(2025, 5, 1, 9, 5),
    setTimeout: timers.setTimeout,
    clearTimeout: timers.clearTimeout,
    call: (body, signal) => {
      calls.push(body);
      return typeof reply === "function" ? reply(body, signal) : Promise.resolve(reply);
    },
  });
  return { r, calls, timers };
}

test("the kind of a message", () => {
  const pic = models("chat-default", "flux-dev");
  const vid = models("chat-default", "wan-2.1");
  const none = models("chat-default");
  const cases = [
    // [text, earlier messages, models, words only, kind]
    ["画一只在雪地里的狐狸", false, ALL, false, "image"],
    ["给我一张雪地里的狐狸图片", false, ALL, false, "image"],
    ["画一只在雪地里的狐狸", false, none, false, "text"],
    ["画一只在雪地里的狐狸", false, none, true, "image"],
    ["写一个画图的程序", false, ALL, false, "text"],
    ["/图 写一段代码的样子", false, ALL, false, "image"],
    ["/text 画一只猫", false, ALL, false, "text"],
    ["/文", false, ALL, false, "text"],
    ["/图片 是什么", false, ALL, false, "text"],
    ["雪山日出的壁纸", false, ALL, false, "image"],
    ["雪山日出的壁纸！", false, ALL, false, "image"],
    ["雪山，晨光的壁纸", false, ALL, false, "text"],
    ["make a logo for my shop", false, ALL, false, "image"],
    ["Please DRAW me a nice portrait", false, ALL, false, "image"],
    ["makeup logo ideas", false, ALL, false, "text"],
    ["make a logo. then image", false, ALL, false, "image"],
    ["create a short video of waves", false, ALL, false, "video"],
    ["how to make a video", false, ALL, false, "text"],
    ["做一段狐狸奔跑的视频", false, ALL, false, "video"],
    ["狐狸奔跑的短片", false, ALL, false, "video"],
    ["做一段狐狸奔跑的视频", false, pic, false, "text"],
    ["生成一张图再做成视频", false, ALL, false, "video"],
    ["生成一张图再做成视频", false, pic, false, "image"],
    ["/视频 海浪", false, pic, false, "text"],
    ["/video 海浪", false, vid, false, "video"],
    // Back-references count only after earlier messages, and only for offered kinds.
    ["好，画出来", false, ALL, false, "text"],
    ["好，画出来", true, ALL, false, "image"],
    ["那就, 按刚才说的画", true, ALL, false, "image"],
    ["出图", true, ALL, false, "image"],
    ["把它做成视频", true, ALL, false, "video"],
    ["把它做成视频", true, pic, false, "text"],
    ["嗯 拍出来", true, ALL, false, "video"],
    ["好，画出来" + "这样的".repeat(10), true, none, false, "text"],
  ];
  for (const [text, earlier, list, wordsOnly, want] of cases) {
    const got = V.router({ models: list, call: () => "" }).decideKind(text, earlier, wordsOnly);
    assert.equal(got, want, JSON.stringify([text, earlier, list.map((m) => m.id), wordsOnly]));
  }
});

test("the 14-character window is cut by punctuation", () => {
  const r = V.router({ models: ALL, call: () => "" });
  const cases = [
    ["帮我" + "甲".repeat(14) + "图", "image"],
    ["帮我" + "甲".repeat(15) + "图", "text"],
    ["帮我" + "甲".repeat(5) + "，" + "甲".repeat(2) + "图", "text"],
    ["帮我" + "甲".repeat(5) + "\n图", "text"],
    ["给我" + "乙".repeat(14) + "视频", "video"],
    ["给我" + "乙".repeat(15) + "视频", "text"],
  ];
  for (const [text, want] of cases) assert.equal(r.decideKind(text, false, false), want, text);
});

test("commands are stripped with their spaces", () => {
  const cases = [["/图   一只猫", "一只猫"], ["/video海浪", "/video海浪"], ["/IMAGE", ""], ["/文 你好", "你好"], ["画 /图", "画 /图"]];
  for (const [a, b] of cases) assert.equal(V.stripCommand(a), b, a);
});

test("the web query", async () => {
  const q = "今天上海的天气怎么样";
  const hist = [{ role: "user", content: "你好" }, { role: "assistant", content: "你好！" }, { role: "user", content: q }];
  const cases = [
    { reply: "NO", want: null },
    { reply: "NO thanks, not needed", want: null },
    { reply: "no", want: null },
    { reply: "<think>\n需要查天气\n</think>\n  “上海 天气” \nmore", want: "上海 天气" },
    { reply: "「北京 新闻」", want: "北京 新闻" },
    { reply: "nothing here", want: "nothing here" },
    { reply: "x".repeat(150), want: "x".repeat(100) },
    { reply: "", want: q },
    { reply: "<think>a</think>  ", want: q },
    { reply: () => Promise.reject(new Error("502")), want: q },
  ];
  for (const c of cases) {
    const { r } = stubRouter(c.reply);
    assert.equal(await r.webQuery(hist, undefined), c.want, String(c.reply));
  }
  // The request the side model gets.
  const { r, calls } = stubRouter("NO");
  await r.webQuery(hist, undefined);
  const [body] = calls;
  assert.equal(body.model, "chat-default");
  assert.deepEqual([body.stream, body.max_tokens, body.temperature, body.chat_template_kwargs], [false, 40, 0, { enable_thinking: false }]);
  assert.match(body.messages[0].content, /\nNO|只输出 NO/);
  assert.ok(body.messages[0].content.endsWith("\n" + r.dateLine()));
  assert.equal(body.messages[1].content, `对话：\n用户：你好\n助手：你好！\n用户：${q}\n\n最后一个问题：${q}`);

  // No call for short questions or code.
  for (const last of ["hi", "   abc  ", "看看 ``` 这个今天的新闻"]) {
    const s = stubRouter("x");
    assert.equal(await s.r.webQuery([{ role: "user", content: last }]), null, last);
    assert.equal(s.calls.length, 0);
  }

  // A side model that never answers: the 6 s limit gives the fallback.
  const timers = fakeTimers();
  const slow = stubRouter(() => new Promise(() => {}), { timers });
  const p = slow.r.webQuery(hist);
  await new Promise((res) => setImmediate(res));
  assert.deepEqual(timers.pending(), [6000]);
  timers.fire(6000);
  assert.equal(await p, q);

  // The person's stop ends the answer instead.
  const stop = new AbortController();
  const s2 = stubRouter((_b, signal) => new Promise((_res, rej) => signal.addEventListener("abort", () => rej(new Error("aborted")))));
  const p2 = s2.r.webQuery(hist, stop.signal);
  stop.abort();
  await assert.rejects(p2, { name: "AbortError" });
});

test("the fallback words", async () => {
  const cases = [
    ["明天北京天气怎么样", true],
    ["把这条新闻翻译成英文", false],
    ["2025 年有哪些新手机", true],
    ["2024 年发生了什么", false],
    ["12025 的因数", false],
    ["what is the weather like", true],
    ["weatherproof jackets list", false],
    ["translate the latest news", false],
    ["写一首关于最新天气的诗", false],
    ["黄金价格走势", true],
    ["天气", false],
  ];
  for (const [q, search] of cases) {
    const r = V.router({ models: [], call: () => assert.fail("no side model") });
    assert.equal(await r.webQuery([{ role: "user", content: q }]), search ? q : null, q);
  }
  assert.equal(V.fallbackQuery("  最新   消息\n\n今天  "), "最新 消息 今天");
});

test("the maker prompt", async () => {
  const req = { role: "user", content: "画出来" };
  const conv = {
    messages: [
      { role: "user", content: "想要一只红狐狸" },
      { role: "assistant", content: "好的，一只红狐狸" },
      { role: "assistant", kind: "image", content: "狐狸", usedPrompt: "一只红狐狸坐在雪地里" },
      { role: "assistant", content: "" },
      req,
      { role: "user", content: "later" },
    ],
  };
  const cases = [
    { reply: "<think>想想</think> “一只红狐狸在雪地里奔跑，黄昏光线” ", want: "一只红狐狸在雪地里奔跑，黄昏光线" },
    { reply: "好", want: "画出来" },
    { reply: () => Promise.reject(new Error("no")), want: "画出来" },
    { reply: "y".repeat(700), want: "y".repeat(600) },
  ];
  for (const c of cases) {
    const { r } = stubRouter(c.reply);
    assert.equal(await r.makerPrompt("image", "画出来", conv, req), c.want);
  }
  const { r, calls } = stubRouter("一只红狐狸在雪地里");
  await r.makerPrompt("video", "画出来", conv, req);
  assert.deepEqual([calls[0].max_tokens, calls[0].temperature, calls[0].stream], [500, 0.3, false]);
  assert.match(calls[0].messages[0].content, /视频/);
  assert.equal(
    calls[0].messages[1].content,
    "对话：\n用户：想要一只红狐狸\n助手：好的，一只红狐狸\n助手：（画了一张图，提示词：一只红狐狸坐在雪地里）\n\n用户最后的要求：画出来",
  );
  // No talk before the request, or no side model: the person's words, no call.
  for (const [list, c] of [[ALL, { messages: [req] }], [models("flux-dev"), conv]]) {
    const s = stubRouter("x", { list });
    assert.equal(await s.r.makerPrompt("image", "画出来", c, req), "画出来");
    assert.equal(s.calls.length, 0);
  }
  // 25 s limit, and the stop.
  const timers = fakeTimers();
  const slow = stubRouter(() => new Promise(() => {}), { timers });
  const p = slow.r.makerPrompt("image", "画出来", conv, req);
  await new Promise((res) => setImmediate(res));
  timers.fire(25000);
  assert.equal(await p, "画出来");
  const stop = new AbortController();
  const s3 = stubRouter(() => new Promise(() => {}));
  const p3 = s3.r.makerPrompt("image", "画出来", conv, req, stop.signal);
  stop.abort();
  await assert.rejects(p3, { name: "AbortError" });
});

test("the messages of an answer in words", () => {
  const msgs = [];
  for (let i = 0; i < 34; i++) msgs.push({ role: i % 2 ? "assistant" : "user", content: `m${i}` });
  msgs.push({ role: "assistant", kind: "video", content: "海浪", usedPrompt: "夜里的海浪" }, { role: "assistant", content: "" }, { role: "user", content: "再来" });
  const conv = { system: "你是海洋学家", messages: msgs };
  const results = [{ title: "潮汐", url: "https://a.example/t", snippet: "潮汐是…" }, { title: "海浪", url: "http://b.example", snippet: "" }];
  const { r } = stubRouter("");
  const out = r.answerMessages(conv, results);
  assert.equal(out.length, 31);
  assert.equal(out[0].role, "system");
  assert.deepEqual(out[1], { role: "user", content: "m6" });
  assert.equal(out[29].role, "assistant");
  assert.match(out[29].content, /^【.*夜里的海浪.*】$/);
  assert.deepEqual(out[30], { role: "user", content: "再来" });
  const parts = out[0].content.split("\n\n");
  assert.equal(parts[0], "你是海洋学家");
  assert.equal(parts[1], r.dateLine());
  assert.match(parts[2], /画图和做视频/);
  assert.match(parts[3], /代码块/);
  assert.ok(out[0].content.endsWith("[1] 潮汐\n潮汐是…\nhttps://a.example/t\n\n[2] 海浪\n\nhttp://b.example"));
  // Without a system prompt, makers or results those parts are left out.
  const plain = V.router({ models: models("chat-default"), call: () => "", now: () => new Date(2025, 5, 1) });
  const sys = plain.answerMessages({ messages: [{ role: "user", content: "hi" }] }, []);
  assert.equal(sys[0].content.split("\n\n").length, 2);
  assert.ok(sys[0].content.startsWith("今天是2025年6月1日星期日 00:00（用户所在时区）。"));
  // The maker note names only what is offered.
  const picOnly = V.router({ models: models("chat-default", "flux-dev"), call: () => "" });
  const note = picOnly.answerMessages({ messages: [] }, null)[0].content.split("\n\n")[1];
  assert.match(note, /画图/);
  assert.doesNotMatch(note, /做成视频/);
});

test("models: kinds, labels and choices", () => {
  const kinds = [["text-embed-3", "embed"], ["Wan-2.1", "video"], ["minimax-H3", "video"], ["FLUX.1", "image"], ["Stable-Embed", "embed"], ["qwen3", "text"], ["sdxl-video", "video"]];
  for (const [id, k] of kinds) assert.equal(V.modelKind(id), k, id);
  assert.deepEqual(V.readModels([{ id: "a", kind: "chat" }, { id: "b", kind: "image" }], true).map((m) => m.kind), ["text", "image"]);
  const labels = [
    [{ id: "q", local: true }, "q（本机）"],
    [{ id: "q", local: true, slow: true }, "q（本机，较慢）"],
    ["auto", "自动（推荐）"], ["chat-strong", "最强（聊天）"], ["chat-default", "快速（聊天）"], ["video-default", "自动（视频）"],
    ["DeepSeek-V4.1-x", "DeepSeek V4.1 Flash 1017"], ["abc-h3", "MiniMax H3"], ["other", "other"],
  ];
  for (const [m, l] of labels) assert.equal(V.label(m), l);
  const local = V.readModels([
    { id: "chat-default" }, { id: "auto" },
    { id: "big", local: true, size: 9 }, { id: "fast", local: true, tps: 30 }, { id: "faster-slow", local: true, tps: 90, slow: true },
    { id: "bench", local: true, tps: 99, source: "benchmark" }, { id: "mid", local: true, tps: 20, size: 99 },
  ]);
  const pick = [
    [[null, local], "fast"],
    [["chat-default", local], "chat-default"],
    [["gone", local], "fast"],
    [[null, local.filter((m) => !m.tps || m.slow || m.bench)], "big"],
    [[null, models("chat-default", "chat-strong", "auto")], "auto"],
    [[null, models("chat-default", "chat-strong")], "chat-strong"],
    [[null, models("x", "chat-default")], "chat-default"],
    [[null, V.readModels([{ id: "x" }, { id: "slowone", local: true, slow: true }])], "slowone"],
    [[null, models("flux")], ""],
  ];
  for (const [[c, list], want] of pick) assert.equal(V.chooseModel(c, list), want, `${c} ${list.map((m) => m.id)}`);
  assert.deepEqual(V.pickerModels(models("a", "flux", "auto", "b")).map((m) => m.id), ["auto", "a", "b"]);
  const makers = models("chat-default", "minimax-h3", "wan-2.1", "flux", "sdxl");
  assert.equal(V.makerModel("video", makers, ""), "wan-2.1");
  assert.equal(V.makerModel("video", makers, "minimax-h3"), "minimax-h3");
  assert.equal(V.makerModel("video", models("x-h3"), "gone"), "x-h3");
  assert.equal(V.makerModel("image", makers, "wan-2.1"), "flux");
  assert.equal(V.sideModel(models("auto", "chat-strong", "qwen")), "qwen");
  assert.equal(V.sideModel(models("auto", "chat-strong")), "auto");
  assert.equal(V.sideModel(models("flux")), "");
});

test("error texts", () => {
  const cases = [
    [402, '{"error":{"message":"balance 0"}}', "点数用完了（402）"],
    [402, '{"error":{"message":"余额为 0"}}', "点数用完了（402：余额为 0）"],
    [401, '{"error":"bad key"}', "密钥无效或已停用，请重新登录（401）"],
    [429, "", "请求太频繁，稍等一会儿再试（429）"],
    [503, "upstream down", "平台暂时连不上，稍后重试（503）"],
    [500, '{"error":{"message":"boom"}}', "没有完成（500），请稍后重试。"],
    [500, '{"error":{"message":"模型出错了"}}', "模型出错了"],
    [400, "错".repeat(400), "错".repeat(300)],
    [404, '{"other":1}', "没有完成（404），请稍后重试。"],
  ];
  for (const [s, b, want] of cases) assert.equal(V.errorText(s, b), want, `${s}`);
});

test("progress, counts, attachments, export names, snippets, day groups", () => {
  assert.equal(V.usualTime("image", "3"), 25);
  assert.equal(V.usualTime("video", null), 240);
  assert.equal(V.usualTime("image", "12"), 12);
  assert.equal(V.progress(0, 25), 0);
  assert.ok(Math.abs(V.progress(25, 25) - 95 * (1 - Math.exp(-1.6))) < 1e-9);
  assert.equal(V.progress(1e6, 25), 95);
  assert.equal(V.progressNote(40, 25), "已用 40 秒，通常约 25 秒");
  assert.equal(V.progressNote(41, 25), "已用 41 秒，通常约 25 秒，这次比平时久，还在生成");
  assert.equal(V.nextUsual(25, 50), 35);
  assert.deepEqual(["in_progress", "queued", "completed"].map(V.videoStage), ["正在生成", "排队中，前面有任务要先做完", "正在取回"]);
  assert.equal(V.countText(1499), "");
  assert.equal(V.countText(20001), "20,001 / 20,000");
  assert.equal(V.tooLongText(20001), "这段内容有 20,001 字，超过了 20,000 字。可以分成几段发。");

  const att = [
    ["", "a.PY", "print(1)\n", 9, { value: "文件：a.PY\n```py\nprint(1)\n```\n" }],
    ["看看", "x.c++", "a ```` b", 8, { value: "看看\n\n文件：x.c++\n`````c\na ```` b\n`````\n" }],
    ["", "noext", "t", 1, { value: "文件：noext\n```\nt\n```\n" }],
    ["", "big.txt", "", 200 * 1024 + 1, { error: "文件太大（201 KB），最多 200 KB。" }],
    ["", "bin.dat", "a\u0000b", 3, { error: "这不像是文本文件，没有放进来。" }],
    ["x".repeat(19990), "a.txt", "hello", 5, { error: "放进来会超过 20,000 字（这个文件有 5 字）。可以只选文件的一部分，或分几次发。" }],
  ];
  for (const [input, name, text, bytes, want] of att) assert.deepEqual(V.attach(input, name, text, bytes), want, name);

  assert.equal(V.exportName('a  b\\c/d:e*f?g"h<i>j|k'), "a_b_c_d_e_f_g_h_i_j_k.md");
  assert.equal(V.exportName("x".repeat(70)), "x".repeat(60) + ".md");
  const md = V.exportMarkdown(
    { title: "狐狸", messages: [{ role: "user", content: "画狐狸" }, { role: "assistant", kind: "image", content: "画狐狸", model: "flux" }, { role: "assistant", content: "好" }] },
    (id) => `L(${id})`,
  );
  assert.equal(md, "# 狐狸\n\n## 我\n\n画狐狸\n\n## L(flux)\n\n（图片：画狐狸）\n\n## 助手\n\n好\n\n");

  const long = "开头" + "甲".repeat(30) + " **Fox**  `runs`\n\n#" + "乙".repeat(50);
  assert.equal(V.snippet(long, "fox"), "…" + "甲".repeat(23) + " Fox runs " + "乙".repeat(34) + "…");
  assert.equal(V.snippet("a fox", "FOX"), "a fox");
  assert.equal(V.titleFrom("  一个  很长\n的标题" + "字".repeat(40)).length, 28);

  const now = new Date(2025, 2, 10, 12, 0).getTime();
  const at = (d, h) => new Date(2025, 2, d, h).getTime();
  const groups = [
    [{ updated: at(10, 0) }, "今天"], [{ updated: at(9, 23) }, "昨天"], [{ updated: at(9, 0) }, "昨天"],
    [{ updated: at(4, 0) }, "过去 7 天"], [{ updated: at(3, 23) }, "更早"], [{ updated: at(1, 0), pinned: true }, "置顶"],
  ];
  for (const [s, g] of groups) assert.equal(V.dayGroup(s, now), g, new Date(s.updated).toString());
  assert.deepEqual(
    V.sortSummaries([{ id: "a", updated: 3 }, { id: "b", updated: 1, pinned: true }, { id: "c", updated: 5 }]).map((s) => s.id),
    ["b", "c", "a"],
  );
});

test("server-sent events split across reads", () => {
  const got = [];
  const rd = V.sseReader((d) => got.push(d));
  const stream = 'data: {"choices":[{"delta":{"reasoning_content":"想"}}]}\n\ndata: {"choices":[{"delta":{"content":"你"}}]}\r\n: ping\ndata: nope\ndata: {"choices":[{"delta":{"content":"好"}}]}\ndata: [DONE]\n';
  for (let i = 0; i < stream.length; i += 7) rd.push(stream.slice(i, i + 7));
  rd.end();
  assert.deepEqual(got, [{ reasoning_content: "想" }, { content: "你" }, { content: "好" }]);

  // One event of 2 MB in 1,000 reads: the text searched for line breaks (by split or
  // indexOf, counted here) is each read once, not the whole buffer again on every read.
  const big = "x".repeat(2 << 20);
  const event = `data: {"choices":[{"delta":{"content":"${big}"}}]}\n\n`;
  const one = [];
  const reader = V.sseReader((d) => one.push(d.content.length));
  let searched = 0;
  const { split, indexOf } = String.prototype;
  String.prototype.split = function (...a) {
    searched += this.length;
    return split.apply(this, a);
  };
  String.prototype.indexOf = function (...a) {
    searched += this.length - (a[1] || 0);
    return indexOf.apply(this, a);
  };
  try {
    const step = Math.ceil(event.length / 1000);
    for (let i = 0; i < event.length; i += step) reader.push(event.slice(i, i + step));
  } finally {
    String.prototype.split = split;
    String.prototype.indexOf = indexOf;
  }
  reader.end();
  assert.deepEqual(one, [big.length]);
  assert.ok(searched <= 2 * event.length, `searched ${searched} characters of ${event.length}`);
});

test("waiting for a video job", async () => {
  const ok = (status, extra = {}) => ({ status: 200, data: { status, ...extra }, text: "" });
  const bad = { status: 502, data: null, text: "bad gateway" };
  const net = () => Promise.reject(new TypeError("fetch failed"));
  const run = async (replies, first = { status: "queued" }) => {
    let polls = 0;
    const seen = [];
    const p = V.pollVideo(first, {
      sleep: async (ms) => assert.equal(ms, 3000),
      poll: () => {
        const r = replies(polls++);
        return typeof r === "function" ? r() : Promise.resolve(r);
      },
      onStatus: (st) => seen.push(st.status),
    });
    return p.then((st) => ({ st, polls, seen }), (e) => ({ error: e.message, name: e.name, polls }));
  };
  const cases = [
    { name: "20 failures in a row, then done", replies: (i) => (i < 20 ? (i % 2 ? bad : net) : ok("completed")), want: { polls: 21 } },
    { name: "21 failures in a row", replies: () => bad, want: { error: "和服务器的连接断了。视频可能还在做，稍后到对话里再看。", polls: 21 } },
    { name: "failures apart do not add up", replies: (i) => (i === 40 ? ok("completed") : i % 20 === 19 ? ok("in_progress") : bad), want: { polls: 41 } },
    { name: "a 404 ends it", replies: () => ({ status: 404, data: null, text: '{"error":"no such video"}' }), want: { error: "没有完成（404），请稍后重试。", polls: 1 } },
    { name: "a 401 ends it", replies: () => ({ status: 401, data: null, text: "" }), want: { error: "密钥无效或已停用，请重新登录（401）", polls: 1 } },
    { name: "failed without a message", replies: () => ok("failed"), want: { error: "视频没有生成成功，没有扣点数", polls: 1 } },
    { name: "failed with its message", replies: () => ok("failed", { error: { message: "内容不合规" } }), want: { error: "内容不合规", polls: 1 } },
    { name: "failed with an English message", replies: () => ok("failed", { error: { message: "nsfw" } }), want: { error: "视频没有生成成功，没有扣点数", polls: 1 } },
    { name: "never finishes", replies: () => ok("in_progress"), want: { error: "视频没有生成成功，没有扣点数", polls: 1200 } },
  ];
  for (const c of cases) {
    const got = await run(c.replies);
    if (c.want.error) assert.deepEqual([got.error, got.polls], [c.want.error, c.want.polls], c.name);
    else assert.deepEqual([got.st && got.st.status, got.polls], ["completed", c.want.polls], c.name);
  }
  const staged = await run((i) => [ok("queued"), ok("in_progress"), ok("completed")][i]);
  assert.deepEqual(staged.seen, ["queued", "in_progress", "completed"]);
  // Already finished: no poll at all.
  assert.equal((await run(() => assert.fail("polled"), { status: "completed" })).polls, 0);
  // Cancelling while it waits ends it at once.
  const stop = new Error("stopped");
  stop.name = "AbortError";
  await assert.rejects(V.pollVideo({ status: "queued" }, { sleep: () => Promise.reject(stop), poll: () => assert.fail() }), { name: "AbortError" });
});
