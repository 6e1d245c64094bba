// The client page, continued (after app.js): welcome, sign-up, sign-in and recovery, and
// the consent view.
"use strict";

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
