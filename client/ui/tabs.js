// The client page, continued (after entry.js): the picture, video, sharing and account
// tabs; the last of the page's files, it starts the page.
"use strict";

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
