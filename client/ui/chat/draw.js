// Drawing an answer of the chat page: the parse tree of render.js into elements and text
// nodes, and the cleaning of a drawing's SVG before it is shown through an image. Model
// text never becomes page markup; the only places it is read as markup are a sandboxed
// preview frame and a cleaned SVG. The blocks are drawn by generators that pause after
// each block, list item, table row and piece of code, so that a caller can stop when its
// time is up and draw the rest later.
"use strict";

(function (root) {
  const R = root.VelRender;
  const { DRAWING_WAIT, resolveLang, extensionOf, tokens, wellFormed, MAX_HIGHLIGHT } = R;

  // --- SVG cleaning (needs DOMParser) --------------------------------------------


  const SVG_NS = "http://www.w3.org/2000/svg";
  const XLINK_NS = "http://www.w3.org/1999/xlink";
  const INERT_NS = "urn:x-velmor:inert-svg";
  const XHTML_NS = "http://www.w3.org/1999/xhtml";
  const DROP_ELEMENTS = ["script", "foreignObject", "iframe", "object", "embed", "audio", "video"];
  const ANIMATIONS = ["animate", "set", "animateTransform", "animateMotion", "animateColor"];
  // An animation of one of these would turn a link or a handler on after cleaning.
  const UNSAFE_TARGET = /^\s*((xlink:)?href|on\w*|style)\s*$/i;

  // Where a url( at i points: whether its address, past spaces and an opening quote,
  // starts with "#" (a part of the drawing itself). Read by hand: a pattern for it has a
  // run of spaces beside a run of anything, and would scan to the far end from every url(.
  const LOWER_URL = "url(";
  function ownURL(s, i) {
    let j = i + LOWER_URL.length;
    while (j < s.length && SPACE.test(s[j])) j++;
    if (s[j] === "'" || s[j] === '"') j++;
    while (j < s.length && SPACE.test(s[j])) j++;
    return s[j] === "#";
  }
  const SPACE = /\s/;
  // Style text with every url(…) to elsewhere replaced by none.
  function outsideURLs(css) {
    const low = css.toLowerCase();
    let out = "";
    let from = 0;
    for (let i = low.indexOf(LOWER_URL); i >= 0; i = low.indexOf(LOWER_URL, i + 1)) {
      if (i < from) continue;
      const close = css.indexOf(")", i + LOWER_URL.length);
      if (close < 0) break;
      if (ownURL(css, i)) continue;
      out += css.slice(from, i) + "none";
      from = close + 1;
    }
    return out + css.slice(from);
  }
  function hasOutsideURL(v) {
    const low = v.toLowerCase();
    for (let i = low.indexOf(LOWER_URL); i >= 0; i = low.indexOf(LOWER_URL, i + 1)) if (!ownURL(v, i)) return true;
    return false;
  }

  // The cleaned SVG text, or null when it does not parse as an svg document.
  function cleanSvg(src) {
    let text = String(src);
    // Declare the namespaces a model usually leaves out, so the picture is an SVG at all.
    const at = text.search(/<svg\b/i);
    const gt = at < 0 ? -1 : text.indexOf(">", at);
    if (gt < 0) return null;
    const tag = { index: at, 0: text.slice(at, gt + 1) };
    let open = tag[0];
    if (!/\sxmlns\s*=/.test(open)) open = open.replace(/^<svg/i, `<svg xmlns="${SVG_NS}"`);
    if (/xlink:/.test(text) && !/xmlns:xlink\s*=/.test(open)) open = open.replace(/^<svg/i, `<svg xmlns:xlink="${XLINK_NS}"`);
    text = text.slice(0, tag.index) + open + text.slice(tag.index + tag[0].length);
    // Parsed in a namespace of no meaning to the browser, its elements are plain XML: no
    // event handler, style or script is looked at (nor checked against the page's policy)
    // before cleaning. The SVG namespace comes back in the cleaned text.
    text = text.split(SVG_NS).join(INERT_NS);
    if (!wellFormed(text)) return null;
    let doc;
    try {
      doc = new DOMParser().parseFromString(text, "image/svg+xml");
    } catch (_) {
      return null;
    }
    const rootEl = doc.documentElement;
    if (!rootEl || rootEl.localName !== "svg" || rootEl.namespaceURI !== INERT_NS) return null;
    if (doc.getElementsByTagName("parsererror").length) return null;
    for (const name of DROP_ELEMENTS)
      for (const e of Array.from(doc.getElementsByTagNameNS("*", name))) e.remove();
    for (const name of ANIMATIONS)
      for (const e of Array.from(doc.getElementsByTagNameNS("*", name)))
        if (UNSAFE_TARGET.test(e.getAttribute("attributeName") || "")) e.remove();
    for (const e of Array.from(doc.getElementsByTagNameNS(XHTML_NS, "*"))) e.remove();
    for (const e of Array.from(doc.getElementsByTagNameNS("*", "style")))
      e.textContent = outsideURLs(e.textContent.replace(/@import[^;]*;?/gi, ""));
    for (const e of [rootEl, ...Array.from(rootEl.getElementsByTagName("*"))]) {
      for (const a of Array.from(e.attributes)) {
        const name = a.name.toLowerCase();
        const local = a.localName.toLowerCase();
        const drop =
          local.startsWith("on") ||
          local === "src" ||
          ((local === "href" || name === "xlink:href") && !a.value.trim().startsWith("#")) ||
          (local === "style" && hasOutsideURL(a.value));
        if (drop) e.removeAttributeNode(a);
      }
    }
    if (!rootEl.hasAttribute("viewBox")) {
      const w = parseFloat(rootEl.getAttribute("width"));
      const h = parseFloat(rootEl.getAttribute("height"));
      rootEl.setAttribute("viewBox", w > 0 && h > 0 ? `0 0 ${w} ${h}` : "0 0 512 512");
    }
    rootEl.removeAttribute("width");
    rootEl.removeAttribute("height");
    return new XMLSerializer().serializeToString(rootEl).split(INERT_NS).join(SVG_NS);
  }

  // --- elements ---------------------------------------------------------------------

  const h = root.VelDom.el;

  function text(s) {
    return document.createTextNode(s);
  }

  function download(name, type, data) {
    const url = URL.createObjectURL(new Blob([data], { type }));
    const a = h("a", { href: url, download: name });
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 5000);
  }

  function copyButton(getText) {
    const b = h("button", { type: "button", class: "act" }, "复制");
    b.addEventListener("click", async () => {
      try {
        await navigator.clipboard.writeText(getText());
        b.textContent = "已复制";
        setTimeout(() => (b.textContent = "复制"), 1500);
      } catch (_) {
        b.textContent = "复制";
      }
    });
    return b;
  }

  function inlineNodes(list) {
    const f = document.createDocumentFragment();
    for (const n of list) {
      if (n.t === "text") f.append(text(n.s));
      else if (n.t === "code") f.append(h("code", null, n.s));
      else if (n.t === "del") f.append(h("del", null, inlineNodes(n.c)));
      else if (n.t === "strong") f.append(h("strong", null, inlineNodes(n.c)));
      else if (n.t === "em") f.append(h("em", null, inlineNodes(n.c)));
      else if (n.t === "run") f.append(h("span", { class: "run" }, inlineNodes(n.c)));
      else if (n.t === "link")
        f.append(h("a", { href: n.href, target: "_blank", rel: "noopener noreferrer" }, inlineNodes(n.c)));
    }
    return f;
  }

  // --- code -------------------------------------------------------------------------

  // Code is drawn in pieces of CODE_LINES lines, each a block of its own, so that lines
  // added to a long block lay out only its last piece.
  const CODE_LINES = 64;

  // Code text drawn into a code element piece by piece: add() takes more text (which
  // continues the last line), each call highlighted on its own.
  function codeWriter(codeEl, lang, plain = false) {
    let piece = null;
    let lines = 0;
    let total = 0;
    const put = (cls, s) => piece.append(cls ? h("span", { class: cls }, s) : text(s));
    return {
      add(s) {
        if (!s) {
          if (!piece) {
            piece = h("span", { class: "lines" });
            codeEl.append(piece);
          }
          return;
        }
        total += s.length;
        const toks = !plain && total <= MAX_HIGHLIGHT ? tokens(s, lang) : [["", s]];
        for (const [cls, t] of toks) {
          let at = 0;
          while (at <= t.length) {
            if (!piece || lines >= CODE_LINES) {
              piece = h("span", { class: "lines" });
              codeEl.append(piece);
              lines = 0;
            }
            const nl = t.indexOf("\n", at);
            if (nl < 0) {
              if (at < t.length) put(cls, t.slice(at));
              break;
            }
            if (nl > at) put(cls, t.slice(at, nl));
            lines++;
            // The line break ending a piece is its block's end.
            if (lines < CODE_LINES) put(cls, "\n");
            at = nl + 1;
          }
        }
      },
    };
  }

  const HAS_TAG = /<[A-Za-z!/]/;
  // A code block's frame: its header with the buttons and an empty code element. n.code
  // is read when a button is used, so it can grow while the block streams; finish() adds
  // what needs the whole code.
  function codeShell(n) {
    const lang = resolveLang(n.lang);
    const c = h("code");
    // (Focusable, so that a keyboard scrolls it sideways.)
    const pre = h("pre", { class: "code", tabindex: "0" }, c);
    const wrap = h("button", { type: "button", class: "act" }, "换行");
    wrap.addEventListener("click", () => {
      const on = pre.classList.toggle("wrap");
      wrap.textContent = on ? "不换行" : "换行";
    });
    const box = h("div", { class: "codeblock" });
    const acts = h("span", { class: "acts" }, wrap);
    const dl = h("button", { type: "button", class: "act" }, "下载");
    dl.addEventListener("click", () => download("code." + extensionOf(lang), "text/plain;charset=utf-8", n.code));
    acts.append(dl, copyButton(() => n.code));
    box.append(h("div", { class: "codehead" }, h("span", { class: "lang" }, n.label || "代码"), acts), pre);
    // Adds them once; tagged: the code is known to hold a tag.
    let finished = false;
    const finish = (tagged = false) => {
      if (finished || lang !== "html" || !(tagged || HAS_TAG.test(n.code))) return;
      finished = true;
      let frame = null;
      const prev = h("button", { type: "button", class: "act" }, "预览");
      prev.addEventListener("click", () => {
        if (!frame) {
          frame = h("iframe", { sandbox: "", title: "预览", class: "preview" });
          frame.srcdoc = n.code;
          box.append(frame);
          prev.textContent = "收起预览";
          return;
        }
        frame.hidden = !frame.hidden;
        prev.textContent = frame.hidden ? "预览" : "收起预览";
      });
      acts.prepend(prev);
      acts.prepend(wrap);
    };
    return { box, pre, code: c, lang, finish };
  }

  function codeView(code, lang) {
    const c = h("code");
    codeWriter(c, resolveLang(lang)).add(code);
    return h("pre", { class: "code", tabindex: "0" }, c);
  }

  // A whole code block, CODE_LINES lines at a time.
  function* codeGen(n, parent) {
    const s = codeShell(n);
    parent.append(s.box);
    const code = n.code;
    const w = codeWriter(s.code, s.lang, code.length > MAX_HIGHLIGHT);
    let at = 0;
    // Highlighted as one text when short enough, as the tokens of a string or comment may
    // span lines.
    if (code.length <= MAX_HIGHLIGHT) {
      w.add(code);
      at = code.length;
      yield;
    }
    while (at < code.length) {
      let e = at;
      for (let k = 0; k < CODE_LINES && e >= 0; k++) e = code.indexOf("\n", e + 1);
      e = e < 0 ? code.length : e + 1;
      w.add(code.slice(at, e));
      at = e;
      yield;
    }
    if (!code) w.add("");
    s.finish();
  }

  function codeBlock(n) {
    const f = document.createDocumentFragment();
    for (const _ of codeGen(n, f));
    return f.firstChild;
  }

  function drawing(n) {
    const clean = cleanSvg(n.src);
    if (clean === null) return codeBlock({ lang: "svg", label: "svg", code: n.code || n.src });
    const img = h("img", {
      class: "drawing",
      alt: "图形",
      src: "data:image/svg+xml;charset=utf-8," + encodeURIComponent(clean),
    });
    const box = h("figure", { class: "drawingbox" }, img);
    let code = null;
    const view = h("button", { type: "button", class: "act" }, "查看代码");
    view.addEventListener("click", () => {
      if (!code) {
        code = codeView(n.code || n.src, "svg");
        box.append(code);
      } else code.hidden = !code.hidden;
      view.textContent = code.hidden ? "查看代码" : "收起代码";
    });
    const save = h("button", { type: "button", class: "act" }, "保存");
    save.addEventListener("click", () => download("velmor-graphic.svg", "image/svg+xml", clean));
    box.append(h("div", { class: "acts" }, view, save));
    return box;
  }

  // --- blocks -------------------------------------------------------------------------

  // A long list or table goes on in blocks of its own every CHUNK items or rows (lists
  // of the same kind, tables without a head), so that the browser lays out only the last
  // when one more is added.
  const CHUNK = 100;

  // The block a list (or a table's tbody) goes on in after `full`.
  function goOn(full) {
    if (full.nodeName === "TBODY") {
      const body = h("tbody");
      return [h("div", { class: "tablewrap cont" }, h("table", null, body)), body];
    }
    const ol = full.nodeName === "OL";
    const l = h(ol ? "ol" : "ul", { class: "cont", start: ol ? String(Number(full.getAttribute("start") || 1) + full.children.length) : undefined });
    return [l, l];
  }

  // Appends item to into (a list or a tbody), or, when into is full, to the block it goes
  // on in, which add(block) places after it; returns where the next item goes.
  function addItem(into, item, add) {
    if (into.children.length >= CHUNK) {
      const [block, inner] = goOn(into);
      add(block);
      into = inner;
    }
    into.append(item);
    return into;
  }

  function* listGen(n, parent, top = true, add = (b) => parent.append(b)) {
    let l = h(n.ordered ? "ol" : "ul");
    parent.append(l);
    for (const it of n.items) {
      const li = h("li", null, inlineNodes(it.inl));
      if (top) l = addItem(l, li, add);
      else l.append(li);
      yield;
      for (const s of it.sub) yield* listGen(s, li, false);
    }
  }

  function* tableGen(n, parent, chunk = true, add = (b) => parent.append(b)) {
    let body = h("tbody");
    parent.append(h("div", { class: "tablewrap" }, h("table", null, h("thead", null, h("tr", null, ...n.head.map((c) => h("th", null, inlineNodes(c))))), body)));
    yield;
    for (const r of n.rows) {
      const tr = h("tr", null, ...r.map((c) => h("td", null, inlineNodes(c))));
      if (chunk) body = addItem(body, tr, add);
      else body.append(tr);
      yield;
    }
  }

  // Draws the nodes into parent, pausing after each block, list item, table row and piece
  // of code; long lists and tables go on in blocks of their own unless chunk is false (a
  // block drawn to be merged into one drawn before, which goes on as that one does);
  // add(block) places the blocks a list or table goes on in (after parent's last).
  function* nodesGen(list, parent, chunk = true, add = (b) => parent.append(b)) {
    for (const n of list) {
      if (n.type === "p") {
        const p = h("p");
        parent.append(p);
        for (let i = 0; i < n.lines.length; i++) {
          if (i) p.append(h("br"));
          const l = n.lines[i];
          // A long line a run at a time.
          if (l.length && l[0].t === "run")
            for (const r of l) {
              p.append(inlineNodes([r]));
              yield;
            }
          else p.append(inlineNodes(l));
        }
      } else if (n.type === "h") parent.append(h("h" + n.level, null, inlineNodes(n.inl)));
      else if (n.type === "hr") parent.append(h("hr"));
      else if (n.type === "quote") {
        const q = h("blockquote");
        parent.append(q);
        yield* nodesGen(n.children, q, chunk);
        continue;
      } else if (n.type === "table") {
        yield* tableGen(n, parent, chunk, add);
        continue;
      } else if (n.type === "list") {
        yield* listGen(n, parent, chunk, add);
        continue;
      } else if (n.type === "code") {
        yield* codeGen(n, parent);
        continue;
      } else if (n.type === "svg") parent.append(drawing(n));
      else if (n.type === "wait") parent.append(h("p", { class: "wait" }, DRAWING_WAIT));
      yield;
    }
  }

  function buildNodes(list, parent, chunk = true) {
    for (const _ of nodesGen(list, parent, chunk));
  }

  function thinkingBox(msg, streaming, content) {
    const thinkingNow = streaming && !content;
    const d = h("details", { class: "thinking" }, h("summary", null, thinkingNow ? "正在思考…" : "思考过程"), h("div", { class: "thinktext" }, msg.thinking));
    if (thinkingNow) d.open = true;
    return d;
  }

  // The notes under an answer: how it was protected and where its facts came from.
  function notes(msg) {
    const out = [];
    const s = msg.secret;
    if (s) {
      let t = "端到端加密 · 已验证的机密节点 " + (s.node || "");
      if (s.anon) t += " · 匿名付费";
      if (s.hidden) t += " · 经独立中继，网关看不到你的地址";
      if (s.logged) t += " · 公开日志已核对";
      out.push(h("p", { class: "secretnote" }, t));
    }
    if (Array.isArray(msg.sources) && msg.sources.length) {
      const p = h("p", { class: "sources" }, "来源：");
      msg.sources.forEach((src, i) => {
        const label = `[${i + 1}] ${src.title || ""}`;
        if (/^https?:\/\//.test(src.url || ""))
          p.append(h("a", { href: src.url, title: src.url, target: "_blank", rel: "noopener noreferrer" }, label));
        else p.append(h("span", null, label));
      });
      out.push(p);
    }
    return out;
  }

  Object.assign(R, { cleanSvg, h, text, inlineNodes, addItem, codeShell, codeWriter, codeView, HAS_TAG, nodesGen, buildNodes, thinkingBox, notes, CODE_LINES });
})(typeof window !== "undefined" ? window : globalThis);
