// Answer rendering for the chat page: a pure parse of an answer's text (code fences,
// drawings, Markdown blocks, inline marks, syntax tokens) into a small tree, and a DOM
// builder that turns the tree into elements and text nodes. Model text never becomes page
// markup; the only places it is read as markup are a sandboxed preview frame and a
// cleaned SVG shown through an image. Every step accepts unfinished text, because the
// page renders again on each animation frame while an answer streams in; every step is
// bounded in depth (deeper quotes, lists and marks are drawn flat) and linear in its input,
// and a streaming answer is drawn incrementally: only the part after its last finished
// block is parsed again.
"use strict";

(function (root) {
  const ALIASES = {
    js: "javascript", jsx: "javascript", mjs: "javascript", node: "javascript",
    ts: "typescript", tsx: "typescript", py: "python", python3: "python", golang: "go",
    "c++": "cpp", cc: "cpp", hpp: "cpp", h: "c", "c#": "csharp", cs: "csharp", rs: "rust",
    sh: "bash", shell: "bash", zsh: "bash", console: "bash", yml: "yaml", scss: "css",
    htm: "html", md: "markdown", kt: "kotlin",
  };
  const EXTENSIONS = {
    python: "py", javascript: "js", typescript: "ts", go: "go", java: "java", kotlin: "kt", c: "c",
    cpp: "cpp", csharp: "cs", rust: "rs", bash: "sh", json: "json", html: "html", css: "css", sql: "sql",
    yaml: "yml", xml: "xml", markdown: "md", svg: "svg",
  };
  const MAX_HIGHLIGHT = 30000;
  // Nesting drawn as such; deeper levels are drawn at the deepest one.
  const MAX_DEPTH = 8;
  const MAX_INLINE_DEPTH = 6;
  // Links longer than this stay text (keeps the link search linear).
  const MAX_URL = 2048;
  // Deeper SVG element nesting is shown as code, not drawn.
  const MAX_SVG_DEPTH = 200;
  const DRAWING_WAIT = "正在画图形…";

  const resolveLang = (lang) => {
    const l = String(lang || "").toLowerCase();
    return ALIASES[l] || l;
  };
  const extensionOf = (lang) => EXTENSIONS[resolveLang(lang)] || "txt";

  // --- fences -----------------------------------------------------------------

  const OPEN_FENCE = /^ *(`{3,}|~{3,}) *([^\s`]*)[^`]*$/;
  const CLOSE_FENCE = /^ *(`+|~+) *$/;

  // Cuts text into text and code segments, line by line. Each segment carries the offset
  // of its first line (at) and of the line after its last (next).
  function segments(text) {
    const lines = String(text).split("\n");
    const out = [];
    let buf = [];
    let bufAt = 0;
    let code = null;
    let pos = 0;
    const flushText = (end) => {
      if (buf.length) out.push({ kind: "text", text: buf.join("\n"), at: bufAt, next: end });
      buf = [];
    };
    for (const line of lines) {
      const at = pos;
      pos += line.length + 1;
      if (code) {
        const m = CLOSE_FENCE.exec(line);
        if (m && m[1][0] === code.mark[0] && m[1].length >= code.mark.length) {
          out.push({ kind: "code", lang: code.lang, label: code.label, code: code.lines.join("\n"), closed: true, at: code.at, next: pos });
          code = null;
        } else code.lines.push(line);
        continue;
      }
      const m = OPEN_FENCE.exec(line);
      if (m && !(m[1][0] === "~" && m[2].includes("~"))) {
        flushText(at);
        code = { mark: m[1], label: m[2], lang: m[2].toLowerCase(), lines: [], at };
      } else {
        if (!buf.length) bufAt = at;
        buf.push(line);
      }
    }
    const end = Math.min(pos, text.length);
    if (code) out.push({ kind: "code", lang: code.lang, label: code.label, code: code.lines.join("\n"), closed: false, at: code.at, next: end });
    flushText(end);
    return out;
  }

  // The svg elements of a text segment as [start, end) ranges, as textSegment finds them;
  // an unfinished one runs to the end.
  function svgRanges(text) {
    const out = [];
    let base = 0;
    for (;;) {
      const f = findSvg(text.slice(base));
      if (!f) return out;
      if (f.end < 0) {
        out.push([base + f.start, text.length]);
        return out;
      }
      out.push([base + f.start, base + f.end]);
      base += f.end;
    }
  }

  // The last place in text where the answer can be cut so that the part before it parses
  // the same on its own as it does with whatever follows: the line after a closed code
  // fence, or after a finished blank line outside code and drawings. 0 when there is none.
  function stableCut(text) {
    let cut = 0;
    for (const seg of segments(text)) {
      if (seg.kind === "code") {
        if (seg.closed && seg.next <= text.length) cut = seg.next;
        continue;
      }
      const ranges = svgRanges(seg.text);
      let r = 0;
      let off = 0;
      for (const line of seg.text.split("\n")) {
        const end = off + line.length;
        off = end + 1;
        // A finished line: a line break follows it in the answer itself.
        if (seg.at + end >= text.length) break;
        if (line.trim() !== "") continue;
        while (r < ranges.length && ranges[r][1] <= end) r++;
        if (r < ranges.length && ranges[r][0] <= end) continue;
        cut = seg.at + off;
      }
    }
    return cut;
  }

  // --- drawings ---------------------------------------------------------------

  const SVG_START = /<svg[\s>/]/i;
  const SVG_END = /<\/svg\s*>/i;

  // The first complete svg element of s (shortest match from the first start tag), as
  // {start, end}; or {start, end: -1} when a start tag has no end; or null.
  function findSvg(s) {
    const a = s.search(SVG_START);
    if (a < 0) return null;
    const rest = s.slice(a);
    const m = SVG_END.exec(rest);
    if (!m) return { start: a, end: -1 };
    return { start: a, end: a + m.index + m[0].length };
  }

  const DRAWING_LANGS = new Set(["svg", "xml", "html", ""]);
  const SVG_LEAD = /^\s*(<\?xml[^>]*\?>\s*)?<svg[\s>/]/i;

  function codeSegment(seg, streaming) {
    const lang = resolveLang(seg.lang);
    if (DRAWING_LANGS.has(lang) && SVG_LEAD.test(seg.code)) {
      const f = findSvg(seg.code);
      if (f && f.end > 0) return { type: "svg", src: seg.code.slice(f.start, f.end), code: seg.code };
      if (seg.closed) return { type: "svg", src: seg.code, code: seg.code };
      if (streaming) return { type: "wait" };
    }
    return { type: "code", lang, label: seg.label, code: seg.code, closed: seg.closed };
  }

  function textSegment(text, streaming, out) {
    let s = text;
    for (;;) {
      const f = findSvg(s);
      if (!f) break;
      if (f.end < 0) {
        if (!streaming) break;
        for (const b of blocks(s.slice(0, f.start))) out.push(b);
        out.push({ type: "wait" });
        return;
      }
      for (const b of blocks(s.slice(0, f.start))) out.push(b);
      const src = s.slice(f.start, f.end);
      out.push({ type: "svg", src, code: src });
      s = s.slice(f.end);
    }
    for (const b of blocks(s)) out.push(b);
  }

  // The whole answer as a list of nodes.
  function parse(text, streaming) {
    const out = [];
    for (const seg of segments(text || "")) {
      if (seg.kind === "code") out.push(codeSegment(seg, streaming));
      else textSegment(seg.text, streaming, out);
    }
    return out;
  }

  // --- blocks -----------------------------------------------------------------

  const HEADING = /^(#{1,4}) (.*)$/;
  const RULE = /^\s*(-{3,}|\*{3,})\s*$/;
  const QUOTE = /^>/;
  const TABLE_SEP = /^[|:\- ]*$/;
  const ITEM = /^( *)([-*+]|\d+[.)])\s+(.*)$/;

  const isRow = (l) => {
    const t = l.trim();
    return t.length >= 2 && t.startsWith("|") && t.endsWith("|");
  };
  const cells = (l) =>
    l
      .trim()
      .slice(1, -1)
      .split("|")
      .map((c) => inline(c.trim(), 0));

  function item(line) {
    const m = ITEM.exec(line);
    if (!m) return null;
    return { indent: m[1].length, ordered: /\d/.test(m[2][0]), text: m[3] };
  }

  // A list at lines[i] of the given indentation and kind; returns [node, next index].
  // Past MAX_DEPTH levels, deeper items join the deepest list.
  function list(lines, i, first, depth = 1) {
    const node = { type: "list", ordered: first.ordered, items: [] };
    while (i < lines.length) {
      const it = item(lines[i]);
      if (!it) break;
      if ((it.indent === first.indent && it.ordered === first.ordered) || (it.indent > first.indent && depth >= MAX_DEPTH)) {
        node.items.push({ inl: inline(it.text, 0), sub: [] });
        i++;
      } else if (it.indent > first.indent && node.items.length) {
        const [sub, next] = list(lines, i, it, depth + 1);
        node.items[node.items.length - 1].sub.push(sub);
        i = next;
      } else break;
    }
    return [node, i];
  }

  // Text without code fences into block nodes; depth counts the quotes around it, and
  // at MAX_DEPTH a quote's deeper marks stay in its text.
  function blocks(text, depth = 0) {
    const out = [];
    if (!/\S/.test(text)) return out;
    const lines = text.split("\n");
    let para = [];
    const flush = () => {
      if (para.length) out.push({ type: "p", lines: para.map((l) => inline(l, 0)) });
      para = [];
    };
    for (let i = 0; i < lines.length; ) {
      const line = lines[i];
      let m;
      if ((m = HEADING.exec(line))) {
        flush();
        out.push({ type: "h", level: m[1].length <= 2 ? 2 : 3, inl: inline(m[2], 0) });
        i++;
      } else if (RULE.test(line)) {
        flush();
        out.push({ type: "hr" });
        i++;
      } else if (QUOTE.test(line) && depth < MAX_DEPTH) {
        flush();
        const q = [];
        while (i < lines.length && QUOTE.test(lines[i])) q.push(lines[i++].replace(/^> ?/, ""));
        out.push({ type: "quote", children: blocks(q.join("\n"), depth + 1) });
      } else if (isRow(line) && i + 1 < lines.length && lines[i + 1].includes("-") && TABLE_SEP.test(lines[i + 1])) {
        flush();
        const node = { type: "table", head: cells(line), rows: [] };
        i += 2;
        while (i < lines.length && isRow(lines[i])) node.rows.push(cells(lines[i++]));
        out.push(node);
      } else if ((m = item(line))) {
        flush();
        const [node, next] = list(lines, i, m);
        out.push(node);
        i = next;
      } else if (line.trim() === "") {
        flush();
        i++;
      } else {
        para.push(line);
        i++;
      }
    }
    flush();
    return out;
  }

  // --- inline marks -----------------------------------------------------------

  // indexOf with memory: a search that found nothing stays answered for every later start,
  // so long runs of unmatched marks cost linear time.
  function finder(s) {
    const memo = new Map();
    return (d, from) => {
      const c = memo.get(d);
      if (c && c.from <= from && (c.at < 0 || c.at >= from)) return c.at;
      const at = s.indexOf(d, from);
      memo.set(d, { from, at });
      return at;
    };
  }

  const LINK_URL = /^https?:\/\/[^\s)]+$/;

  // One line (no line breaks) into inline nodes; marks nested deeper than
  // MAX_INLINE_DEPTH stay text.
  function inline(s, depth = 0) {
    if (depth >= MAX_INLINE_DEPTH) return s ? [{ t: "text", s }] : [];
    const out = [];
    const find = finder(s);
    let text = "";
    const push = (n) => {
      if (text) out.push({ t: "text", s: text });
      text = "";
      out.push(n);
    };
    let i = 0;
    while (i < s.length) {
      const ch = s[i];
      if (ch === "`") {
        const j = find("`", i + 1);
        if (j > i + 1) {
          push({ t: "code", s: s.slice(i + 1, j) });
          i = j + 1;
          continue;
        }
      } else if (ch === "~" && s[i + 1] === "~") {
        const j = find("~~", i + 2);
        if (j > i + 2) {
          push({ t: "del", c: inline(s.slice(i + 2, j), depth + 1) });
          i = j + 2;
          continue;
        }
      } else if (ch === "*") {
        if (s[i + 1] === "*") {
          const j = find("**", i + 2);
          if (j > i + 2) {
            push({ t: "strong", c: inline(s.slice(i + 2, j), depth + 1) });
            i = j + 2;
            continue;
          }
        } else {
          const j = find("*", i + 1);
          if (j > i + 1) {
            push({ t: "em", c: inline(s.slice(i + 1, j), depth + 1) });
            i = j + 1;
            continue;
          }
        }
      } else if (ch === "[") {
        const j = find("]", i + 1);
        if (j > i + 1 && s[j + 1] === "(") {
          const k = find(")", j + 2);
          const url = k > 0 && k - j - 2 <= MAX_URL ? s.slice(j + 2, k) : "";
          if (LINK_URL.test(url)) {
            push({ t: "link", href: url, c: inline(s.slice(i + 1, j), depth + 1) });
            i = k + 1;
            continue;
          }
        }
      }
      text += ch;
      i++;
    }
    if (text) out.push({ t: "text", s: text });
    return out;
  }

  // --- syntax tokens ----------------------------------------------------------

  const words = (s) => new Set(s.split(" "));
  const JS_WORDS =
    "break case catch class const continue debugger default delete do else export extends finally for function if import in instanceof let new return super switch this throw try typeof var void while with yield async await of static get set true false null undefined NaN Infinity";
  const C_WORDS =
    "auto break case char const continue default do double else enum extern float for goto if inline int long register restrict return short signed sizeof static struct switch typedef union unsigned void volatile while bool true false nullptr NULL class namespace template typename public private protected virtual override final new delete this throw try catch using operator friend constexpr noexcept static_cast dynamic_cast reinterpret_cast const_cast explicit mutable decltype include define";
  const SQL_LOWER =
    "select from where and or not insert into values update set delete create table drop alter index view join inner left right outer full on as group by order having limit offset union all distinct null is in like between exists case when then else end primary key foreign references default unique check asc desc count sum avg min max true false with returning";
  const KEYWORDS = {
    javascript: words(JS_WORDS),
    typescript: words(
      JS_WORDS +
        " interface type enum implements namespace declare abstract readonly private public protected keyof infer is as satisfies never unknown any string number boolean symbol object bigint",
    ),
    go: words(
      "break case chan const continue default defer else fallthrough for func go goto if import interface map package range return select struct switch type var true false nil iota",
    ),
    java: words(
      "abstract assert boolean break byte case catch char class const continue default do double else enum extends final finally float for goto if implements import instanceof int interface long native new package private protected public return short static strictfp super switch synchronized this throw throws transient try void volatile while var record true false null",
    ),
    csharp: words(
      "abstract as base bool break byte case catch char checked class const continue decimal default delegate do double else enum event explicit extern false finally fixed float for foreach goto if implicit in int interface internal is lock long namespace new null object operator out override params private protected public readonly ref return sbyte sealed short sizeof stackalloc static string struct switch this throw true try typeof uint ulong unchecked unsafe ushort using virtual void volatile while var async await",
    ),
    kotlin: words(
      "as break class continue do else false for fun if in interface is null object package return super this throw true try typealias typeof val var when while by catch constructor finally get import init set where override open data sealed private public internal protected companion",
    ),
    c: words(C_WORDS),
    cpp: words(C_WORDS),
    rust: words(
      "as async await break const continue crate dyn else enum extern false fn for if impl in let loop match mod move mut pub ref return self Self static struct super trait true type unsafe use where while",
    ),
    python: words(
      "False None True and as assert async await break class continue def del elif else except finally for from global if import in is lambda nonlocal not or pass raise return try while with yield",
    ),
    bash: words(
      "if then else elif fi case esac for select while until do done in function time echo cd sudo export local readonly exit return",
    ),
    yaml: words("true false null yes no"),
    sql: words(SQL_LOWER + " " + SQL_LOWER.toUpperCase()),
    json: words("true false null"),
    css: new Set(),
  };
  const RULES = {
    javascript: { line: "//", block: true, quotes: "\"'`" },
    typescript: { line: "//", block: true, quotes: "\"'`" },
    go: { line: "//", block: true, quotes: "\"'`" },
    java: { line: "//", block: true, quotes: "\"'" },
    csharp: { line: "//", block: true, quotes: "\"'" },
    kotlin: { line: "//", block: true, quotes: "\"'" },
    c: { line: "//", block: true, quotes: "\"'" },
    cpp: { line: "//", block: true, quotes: "\"'" },
    rust: { line: "//", block: true, quotes: "\"'" },
    python: { line: "#", quotes: "\"'", triple: true },
    bash: { line: "#", quotes: "\"'", vars: true },
    yaml: { line: "#", quotes: "\"'", keys: true },
    sql: { line: "--", block: true, quotes: "\"'" },
    json: { quotes: '"', keys: true },
    css: { block: true, quotes: "\"'", props: true },
  };
  const MARKUP = new Set(["html", "xml", "svg"]);

  const isWordStart = (c) => /[A-Za-z_$]/.test(c);
  const isWordChar = (c) => /[A-Za-z0-9_$-]/.test(c);
  const NUMBER = /(0[xX][0-9a-fA-F]+|\d+(\.\d+)?([eE][+-]?\d+)?)[A-Za-z%]*/y;

  // The code as pieces [class or "", text]; plain for unknown languages and long code.
  function tokens(code, lang) {
    const l = resolveLang(lang);
    code = String(code);
    if (code.length > MAX_HIGHLIGHT) return [["", code]];
    if (MARKUP.has(l)) return markupTokens(code);
    const r = RULES[l];
    if (!r) return [["", code]];
    const kw = KEYWORDS[l];
    const out = [];
    const add = (cls, s) => {
      if (!s) return;
      const last = out[out.length - 1];
      if (last && last[0] === cls) last[1] += s;
      else out.push([cls, s]);
    };
    const colonAfter = (j) => {
      while (code[j] === " " || code[j] === "\t") j++;
      return code[j] === ":";
    };
    let i = 0;
    const n = code.length;
    while (i < n) {
      const c = code[i];
      if (r.block && c === "/" && code[i + 1] === "*") {
        const e = code.indexOf("*/", i + 2);
        const j = e < 0 ? n : e + 2;
        add("tok-c", code.slice(i, j));
        i = j;
        continue;
      }
      if (r.line && code.startsWith(r.line, i)) {
        const e = code.indexOf("\n", i);
        const j = e < 0 ? n : e;
        add("tok-c", code.slice(i, j));
        i = j;
        continue;
      }
      if (r.triple && (code.startsWith('"""', i) || code.startsWith("'''", i))) {
        const e = code.indexOf(code.slice(i, i + 3), i + 3);
        const j = e < 0 ? n : e + 3;
        add("tok-s", code.slice(i, j));
        i = j;
        continue;
      }
      if (r.quotes.includes(c)) {
        let j = i + 1;
        while (j < n && code[j] !== c) {
          if (code[j] === "\\") j += 2;
          else if (code[j] === "\n" && c !== "`") break;
          else j++;
        }
        j = Math.min(n, code[j] === c ? j + 1 : j);
        add(r.keys && colonAfter(j) ? "tok-f" : "tok-s", code.slice(i, j));
        i = j;
        continue;
      }
      if (/[0-9]/.test(c) && !(i > 0 && /[A-Za-z0-9_$]/.test(code[i - 1]))) {
        NUMBER.lastIndex = i;
        const m = NUMBER.exec(code);
        add("tok-n", m[0]);
        i += m[0].length;
        continue;
      }
      if (r.vars && c === "$") {
        if (code[i + 1] === "{") {
          const e = code.indexOf("}", i + 2);
          if (e > 0 && !code.slice(i, e).includes("\n")) {
            add("tok-t", code.slice(i, e + 1));
            i = e + 1;
            continue;
          }
        } else {
          const m = /^\$[A-Za-z_][A-Za-z0-9_]*/.exec(code.slice(i, i + 200));
          if (m) {
            add("tok-t", m[0]);
            i += m[0].length;
            continue;
          }
        }
      }
      if (isWordStart(c)) {
        let j = i + 1;
        while (j < n && isWordChar(code[j])) j++;
        while (j > i + 1 && code[j - 1] === "-") j--;
        const w = code.slice(i, j);
        let cls = "";
        if (kw.has(w)) cls = "tok-k";
        else if ((r.keys || r.props) && colonAfter(j)) cls = r.props ? "tok-t" : "tok-f";
        else if (code[j] === "(") cls = "tok-f";
        else if (/[A-Z]/.test(w[0]) && w.length > 1 && l !== "css") cls = "tok-t";
        add(cls, w);
        i = j;
        continue;
      }
      add("", c);
      i++;
    }
    return out;
  }

  function markupTokens(code) {
    const out = [];
    const add = (cls, s) => {
      if (!s) return;
      const last = out[out.length - 1];
      if (last && last[0] === cls) last[1] += s;
      else out.push([cls, s]);
    };
    const n = code.length;
    let i = 0;
    while (i < n) {
      if (code.startsWith("<!--", i)) {
        const e = code.indexOf("-->", i + 4);
        const j = e < 0 ? n : e + 3;
        add("tok-c", code.slice(i, j));
        i = j;
        continue;
      }
      const m = code[i] === "<" ? /^<\/?[A-Za-z][\w:.-]*/.exec(code.slice(i, i + 100)) : null;
      if (!m) {
        add("", code[i]);
        i++;
        continue;
      }
      add("tok-k", m[0]);
      i += m[0].length;
      // Inside the tag: attribute names before "=", quoted values, up to ">".
      while (i < n && code[i] !== ">" && code[i] !== "<") {
        const q = code[i];
        if (q === '"' || q === "'") {
          const e = code.indexOf(q, i + 1);
          const j = e < 0 ? n : e + 1;
          add("tok-s", code.slice(i, j));
          i = j;
          continue;
        }
        const a = /^[^\s=>"'<]+(?=\s*=)/.exec(code.slice(i, i + 200));
        if (a) {
          add("tok-t", a[0]);
          i += a[0].length;
          continue;
        }
        add("", code[i]);
        i++;
      }
    }
    return out;
  }

  // --- SVG cleaning (needs DOMParser) --------------------------------------------

  const SVG_NS = "http://www.w3.org/2000/svg";
  const XLINK_NS = "http://www.w3.org/1999/xlink";
  const INERT_NS = "urn:x-velmor:inert-svg";
  const XHTML_NS = "http://www.w3.org/1999/xhtml";
  const DROP_ELEMENTS = ["script", "foreignObject", "iframe", "object", "embed", "audio", "video"];
  const ANIMATIONS = ["animate", "set", "animateTransform", "animateMotion", "animateColor"];
  // An animation of one of these would turn a link or a handler on after cleaning.
  const UNSAFE_TARGET = /^\s*((xlink:)?href|on\w*|style)\s*$/i;
  const OUTSIDE_URL = /url\(\s*(?!['"]?\s*#)[^)]*\)/gi;

  // Whether text is well-formed XML as far as an SVG needs: one root, balanced tags, quoted
  // and unrepeated attributes, known entities and declared prefixes. Checked before the
  // browser's parser sees it, because the browser answers malformed XML with an error
  // document carrying inline styles, which the page's policy reports.
  const NAME = "[A-Za-z_][\\w.:-]*";
  const ATTR = new RegExp(`\\s+(${NAME})\\s*=\\s*("[^"<]*"|'[^'<]*')`, "y");
  const START = new RegExp(`<(${NAME})`, "y");
  const END = new RegExp(`</(${NAME})\\s*>`, "y");
  const ENTITY = /^&(amp|lt|gt|quot|apos|#\d+|#x[0-9a-fA-F]+);/;

  function wellFormed(text) {
    const stack = [];
    const declared = new Set(["xml", "xmlns"]);
    const used = new Set();
    const prefixOf = (n) => (n.includes(":") ? n.slice(0, n.indexOf(":")) : "");
    let roots = 0;
    let i = 0;
    const n = text.length;
    const textOk = (s) => {
      for (let k = s.indexOf("&"); k >= 0; k = s.indexOf("&", k + 1)) if (!ENTITY.test(s.slice(k, k + 12))) return false;
      return true;
    };
    while (i < n) {
      const lt = text.indexOf("<", i);
      const chunk = lt < 0 ? text.slice(i) : text.slice(i, lt);
      if (!textOk(chunk) || (!stack.length && chunk.trim() && roots)) return false;
      if (!stack.length && chunk.trim() && !roots) return false;
      if (lt < 0) break;
      i = lt;
      if (text.startsWith("<!--", i)) {
        const e = text.indexOf("-->", i + 4);
        if (e < 0) return false;
        i = e + 3;
      } else if (text.startsWith("<![CDATA[", i)) {
        const e = text.indexOf("]]>", i);
        if (e < 0 || !stack.length) return false;
        i = e + 3;
      } else if (text.startsWith("<?", i)) {
        const e = text.indexOf("?>", i);
        if (e < 0) return false;
        i = e + 2;
      } else if (text[i + 1] === "/") {
        END.lastIndex = i;
        const m = END.exec(text);
        if (!m || stack.pop() !== m[1]) return false;
        i = END.lastIndex;
      } else {
        START.lastIndex = i;
        const m = START.exec(text);
        if (!m || (!stack.length && roots)) return false;
        used.add(prefixOf(m[1]));
        let j = START.lastIndex;
        const names = new Set();
        for (;;) {
          ATTR.lastIndex = j;
          const a = ATTR.exec(text);
          if (!a) break;
          if (names.has(a[1])) return false;
          names.add(a[1]);
          if (a[1].startsWith("xmlns:")) declared.add(a[1].slice(6));
          else used.add(prefixOf(a[1]));
          if (!textOk(a[2].slice(1, -1))) return false;
          j = ATTR.lastIndex;
        }
        while (/\s/.test(text[j] || "")) j++;
        if (text.startsWith("/>", j)) {
          if (!stack.length) roots++;
          i = j + 2;
        } else if (text[j] === ">") {
          if (!stack.length) roots++;
          stack.push(m[1]);
          if (stack.length > MAX_SVG_DEPTH) return false;
          i = j + 1;
        } else return false;
      }
    }
    for (const p of used) if (p && !declared.has(p)) return false;
    return !stack.length && roots === 1;
  }

  // The cleaned SVG text, or null when it does not parse as an svg document.
  function cleanSvg(src) {
    let text = String(src);
    // Declare the namespaces a model usually leaves out, so the picture is an SVG at all.
    const tag = /<svg\b[^>]*>/i.exec(text);
    if (!tag) return null;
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
      e.textContent = e.textContent.replace(/@import[^;]*;?/gi, "").replace(OUTSIDE_URL, "none");
    for (const e of [rootEl, ...Array.from(rootEl.getElementsByTagName("*"))]) {
      for (const a of Array.from(e.attributes)) {
        const name = a.name.toLowerCase();
        const local = a.localName.toLowerCase();
        const drop =
          local.startsWith("on") ||
          local === "src" ||
          ((local === "href" || name === "xlink:href") && !a.value.trim().startsWith("#")) ||
          (local === "style" && /url\(\s*(?!['"]?\s*#)/i.test(a.value));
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

  // --- DOM builder ------------------------------------------------------------

  function h(tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v === undefined || v === null || v === false) continue;
      if (k.startsWith("on") && typeof v === "function") node.addEventListener(k.slice(2), v);
      else if (k === "class") node.className = v;
      else node.setAttribute(k, v === true ? "" : v);
    }
    for (const c of children) {
      if (c === null || c === undefined || c === false) continue;
      node.append(typeof c === "string" ? document.createTextNode(c) : c);
    }
    return node;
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
      if (n.t === "text") f.append(document.createTextNode(n.s));
      else if (n.t === "code") f.append(h("code", null, n.s));
      else if (n.t === "del") f.append(h("del", null, inlineNodes(n.c)));
      else if (n.t === "strong") f.append(h("strong", null, inlineNodes(n.c)));
      else if (n.t === "em") f.append(h("em", null, inlineNodes(n.c)));
      else if (n.t === "link")
        f.append(h("a", { href: n.href, target: "_blank", rel: "noopener noreferrer" }, inlineNodes(n.c)));
    }
    return f;
  }

  function codeView(code, lang) {
    const c = h("code");
    for (const [cls, s] of tokens(code, lang)) c.append(cls ? h("span", { class: cls }, s) : document.createTextNode(s));
    return h("pre", { class: "code" }, c);
  }

  function codeBlock(n) {
    const lang = resolveLang(n.lang);
    const pre = codeView(n.code, lang);
    const wrap = h("button", { type: "button", class: "act" }, "换行");
    wrap.addEventListener("click", () => {
      const on = pre.classList.toggle("wrap");
      wrap.textContent = on ? "不换行" : "换行";
    });
    const box = h("div", { class: "codeblock" });
    const acts = h("span", { class: "acts" }, wrap);
    if (lang === "html" && /<[A-Za-z!/]/.test(n.code)) {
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
      acts.append(prev);
    }
    const dl = h("button", { type: "button", class: "act" }, "下载");
    dl.addEventListener("click", () => download("code." + extensionOf(lang), "text/plain;charset=utf-8", n.code));
    acts.append(dl, copyButton(() => n.code));
    box.prepend(h("div", { class: "codehead" }, h("span", { class: "lang" }, n.label || "代码"), acts), pre);
    return box;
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

  function buildList(n) {
    const l = h(n.ordered ? "ol" : "ul");
    for (const it of n.items) {
      const li = h("li", null, inlineNodes(it.inl));
      for (const s of it.sub) li.append(buildList(s));
      l.append(li);
    }
    return l;
  }

  function buildNodes(list, parent) {
    for (const n of list) {
      if (n.type === "p") {
        const p = h("p");
        n.lines.forEach((l, i) => {
          if (i) p.append(h("br"));
          p.append(inlineNodes(l));
        });
        parent.append(p);
      } else if (n.type === "h") parent.append(h("h" + n.level, null, inlineNodes(n.inl)));
      else if (n.type === "hr") parent.append(h("hr"));
      else if (n.type === "quote") {
        const q = h("blockquote");
        buildNodes(n.children, q);
        parent.append(q);
      } else if (n.type === "table") {
        const head = h("tr", null, ...n.head.map((c) => h("th", null, inlineNodes(c))));
        const rows = n.rows.map((r) => h("tr", null, ...r.map((c) => h("td", null, inlineNodes(c)))));
        parent.append(h("div", { class: "tablewrap" }, h("table", null, h("thead", null, head), h("tbody", null, ...rows))));
      } else if (n.type === "list") parent.append(buildList(n));
      else if (n.type === "code") parent.append(codeBlock(n));
      else if (n.type === "svg") parent.append(drawing(n));
      else if (n.type === "wait") parent.append(h("p", { class: "wait" }, DRAWING_WAIT));
    }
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

  function drawWhole(box, msg, streaming) {
    const content = msg.content || "";
    box.replaceChildren();
    if (msg.thinking) box.append(thinkingBox(msg, streaming, content));
    const body = h("div", { class: "body" });
    buildNodes(parse(content, streaming), body);
    box.append(body, ...notes(msg));
  }

  // A streaming answer's drawing state, by box: the finished head (content up to cut) stays
  // drawn; the tail after it is parsed and drawn again on each update. The head's blocks go
  // into parts of PART_SIZE blocks each (plain wrappers of no style), so the browser's
  // layout of a long answer walks a few parts rather than thousands of blocks.
  const streams = new WeakMap();
  const PART_SIZE = 64;

  // msg.pieces, when the caller keeps them, are the content's streamed pieces in order:
  // new text is then read from them alone, never from the whole (ever longer) content.
  function drawStreaming(box, msg) {
    const thinking = msg.thinking || "";
    const pieces = Array.isArray(msg.pieces) ? msg.pieces : null;
    let st = streams.get(box);
    let fresh = !st || st.msg !== msg || thinking.length < st.thinkLen;
    if (!fresh && pieces) fresh = st.seen < 0 || st.seen > pieces.length;
    else if (!fresh) fresh = st.seen >= 0 || !(msg.content || "").startsWith(st.head);
    if (fresh) {
      box.replaceChildren();
      st = { msg, head: "", headLen: 0, rest: "", seen: pieces ? 0 : -1, thinkLen: 0, think: null, thinkNow: false, body: h("div", { class: "body" }), part: null, tailPart: null, tail: [], extra: [] };
      streams.set(box, st);
      box.append(st.body);
    }
    // The text after the drawn head.
    if (pieces) {
      if (fresh) {
        st.rest = msg.content || "";
        st.seen = pieces.length;
      }
      for (; st.seen < pieces.length; st.seen++) st.rest += pieces[st.seen];
    } else st.rest = (msg.content || "").slice(st.headLen);
    const hasContent = st.headLen + st.rest.length > 0;
    if (thinking && !st.think) {
      st.think = thinkingBox(msg, true, hasContent ? "x" : "");
      st.thinkNow = !hasContent;
      box.prepend(st.think);
    } else if (st.think) {
      if (thinking.length > st.thinkLen) st.think.lastChild.append(thinking.slice(st.thinkLen));
      if (st.thinkNow && hasContent) {
        st.thinkNow = false;
        st.think.firstChild.textContent = "思考过程";
      }
    }
    st.thinkLen = thinking.length;
    for (const n of st.tail) n.remove();
    const cut = stableCut(st.rest);
    if (cut > 0) {
      const finished = st.rest.slice(0, cut);
      const done = h("div");
      buildNodes(parse(finished, false), done);
      for (const n of Array.from(done.childNodes)) {
        if (!st.part || st.part.childNodes.length >= PART_SIZE) {
          st.part = h("div", { class: "part" });
          st.body.insertBefore(st.part, st.tailPart);
        }
        st.part.append(n);
      }
      if (!pieces) st.head += finished;
      st.headLen += cut;
      st.rest = st.rest.slice(cut);
    }
    if (!st.tailPart) {
      st.tailPart = h("div", { class: "part" });
      st.body.append(st.tailPart);
    }
    const tail = h("div");
    buildNodes(parse(st.rest, true), tail);
    st.tail = Array.from(tail.childNodes);
    st.tailPart.append(...st.tail);
    for (const n of st.extra) n.remove();
    st.extra = notes(msg);
    box.append(...st.extra);
  }

  // Draws the answer msg into box. While it streams, later calls with the same box and a
  // longer text only draw what changed. An answer that cannot be drawn is shown as text.
  function render(box, msg, streaming) {
    try {
      if (streaming) drawStreaming(box, msg);
      else {
        streams.delete(box);
        drawWhole(box, msg, false);
      }
    } catch (_) {
      streams.delete(box);
      box.replaceChildren(h("div", { class: "body plain" }, msg.content || ""));
    }
  }

  root.VelRender = { parse, segments, stableCut, blocks, inline, tokens, cleanSvg, wellFormed, render, resolveLang, extensionOf, DRAWING_WAIT };
})(typeof window !== "undefined" ? window : globalThis);
