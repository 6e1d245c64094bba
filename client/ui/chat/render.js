// The answer parse of the chat page: an answer's text (code fences, drawings, Markdown
// blocks, inline marks, syntax tokens) into a small tree, with no DOM, and the places a
// streaming answer can be cut into a drawn head and a tail. Drawing the tree is draw.js,
// drawing a streaming answer piece by piece stream.js. Every step accepts unfinished
// text, is bounded in depth (deeper quotes, lists and marks are drawn flat) and linear in
// its input: no pattern here has two neighbouring runs that can take the same characters
// (which backtrack quadratically when the match fails), and searches that could scan to
// the end from many starts are done by hand.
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
  // A longer line is read and drawn as runs of this many characters (marks do not cross
  // from one run to the next), so a streaming line is drawn run by run and each run is
  // laid out on its own.
  const LONG = 16384;
  const DRAWING_WAIT = "正在画图形…";

  const resolveLang = (lang) => {
    const l = String(lang || "").toLowerCase();
    return ALIASES[l] || l;
  };
  const extensionOf = (lang) => EXTENSIONS[resolveLang(lang)] || "txt";

  // --- fences -----------------------------------------------------------------

  const CLOSE_FENCE = /^ *(`+|~+) *$/;
  const SPACE = /\s/;

  // An opening fence: spaces, three or more backticks or tildes, then an optional word
  // naming the language, and no backtick after the mark. {mark, label} or null. Read by
  // hand: as one pattern the word and the rest of the line are two runs over the same
  // characters.
  function openFence(line) {
    let i = 0;
    while (line[i] === " ") i++;
    const c = line[i];
    if (c !== "`" && c !== "~") return null;
    let j = i;
    while (line[j] === c) j++;
    if (j - i < 3 || line.indexOf("`", j) >= 0) return null;
    let k = j;
    while (line[k] === " ") k++;
    let e = k;
    while (e < line.length && !SPACE.test(line[e])) e++;
    const label = line.slice(k, e);
    if (c === "~" && label.includes("~")) return null;
    return { mark: line.slice(i, j), label };
  }

  const closesFence = (line, mark) => {
    const m = CLOSE_FENCE.exec(line);
    return !!m && m[1][0] === mark[0] && m[1].length >= mark.length;
  };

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
          if (closesFence(line, code.mark)) {
          out.push({ kind: "code", lang: code.lang, label: code.label, code: code.lines.join("\n"), closed: true, at: code.at, next: pos });
          code = null;
        } else code.lines.push(line);
        continue;
      }
      const f = openFence(line);
      if (f) {
        flushText(at);
        code = { mark: f.mark, label: f.label, lang: f.label.toLowerCase(), lines: [], at };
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

  // --- cuts of a streaming answer ---------------------------------------------------------
  //
  // A streaming answer is drawn as a head that stays drawn and a tail drawn again on each
  // piece. The head grows at cuts: line starts after which the text parses, behind a few
  // lines standing for the block it continues (prefixOf), as it does within the whole;
  // the first block it gives is then merged into the last drawn one. The block a cut lies
  // in (ctx): null (a fresh one starts), {k: "p"} (a paragraph), {k: "list", levels} (the
  // open lists, outermost first, each {indent, ordered}), {k: "table", head} (its head and
  // separator lines), {k: "quote", inner} (a quote and the block inside it), and at no cut
  // {k: "head"} (a table head whose separator follows) or {k: "x"} (text by a drawing,
  // cut again only after a blank line).

  const sepLike = (l) => l.includes("-") && TABLE_SEP.test(l);
  const unquote = (l) => l.replace(/^> ?/, "");

  // The lists open after an item line, as list() nests it.
  function listAfter(ctx, it) {
    const levels = ctx && ctx.k === "list" ? ctx.levels.slice() : [];
    while (levels.length) {
      const top = levels[levels.length - 1];
      if ((it.indent === top.indent && it.ordered === top.ordered) || (it.indent > top.indent && levels.length >= MAX_DEPTH)) break;
      if (it.indent > top.indent) {
        levels.push({ indent: it.indent, ordered: it.ordered });
        break;
      }
      levels.pop();
    }
    if (!levels.length) levels.push({ indent: it.indent, ordered: it.ordered });
    return { k: "list", levels };
  }

  // The block after a finished line read in ctx, and whether a cut may follow the line.
  // next: the next line of the same text, null at its end, undefined while unknown.
  function after(ctx, line, next, depth) {
    if (ctx && ctx.k === "head") return { ctx: { k: "table", head: ctx.head + "\n" + line }, ok: true };
    if (ctx && ctx.k === "table") {
      if (isRow(line)) return { ctx, ok: true };
      ctx = null;
    }
    if (ctx && ctx.k === "x") return line.trim() === "" ? { ctx: null, ok: true } : { ctx, ok: false };
    if (QUOTE.test(line) && depth < MAX_DEPTH) {
      const inNext = typeof next === "string" ? (QUOTE.test(next) ? unquote(next) : null) : next;
      const r = after(ctx && ctx.k === "quote" ? ctx.inner : null, unquote(line), inNext, depth + 1);
      return { ctx: { k: "quote", inner: r.ctx }, ok: r.ok };
    }
    if (HEADING.test(line) || RULE.test(line)) return { ctx: null, ok: true };
    if (isRow(line)) {
      if (next === undefined) return { ctx: { k: "p" }, ok: false };
      if (next !== null && sepLike(next)) return { ctx: { k: "head", head: line }, ok: false };
    } else {
      const it = item(line);
      if (it) return { ctx: listAfter(ctx, it), ok: true };
    }
    if (line.trim() === "") return { ctx: null, ok: true };
    return { ctx: { k: "p" }, ok: true };
  }

  const PARA_STAND_IN = ".";
  // The lines a part after a cut in ctx is parsed behind: for every block the cut lies
  // in, a line that opens it again (a paragraph's line ".", an item ".", a table's head,
  // an empty quote line), so the part's first block is the one it continues, holding the
  // stand-in, when the part's first line continues it, and a block of the stand-in alone
  // before it when the part starts a block of its own (after a blank line, say).
  function prefixOf(ctx) {
    if (!ctx) return "";
    if (ctx.k === "p") return PARA_STAND_IN + "\n";
    if (ctx.k === "list") return ctx.levels.map((l) => " ".repeat(l.indent) + (l.ordered ? "1." : "-") + " " + PARA_STAND_IN + "\n").join("");
    if (ctx.k === "table") return ctx.head + "\n";
    if (ctx.k === "quote") {
      const inner = prefixOf(ctx.inner) || "\n";
      return inner.slice(0, -1).split("\n").map((l) => "> " + l + "\n").join("");
    }
    return "";
  }

  // The last cut in text read from ctx0 (the block text's start lies in) and the block at
  // it: {cut, ctx}; cut is 0 when there is none. A cut follows a finished line (a line
  // break follows it in text) or a closed code fence, never inside a drawing.
  function stableCut(text, ctx0 = null) {
    let cut = 0;
    let cutCtx = ctx0;
    const segs = segments(text);
    segs.forEach((seg, si) => {
      if (seg.kind === "code") {
        if (seg.closed && seg.next <= text.length) {
          cut = seg.next;
          cutCtx = null;
        }
        return;
      }
      let ctx = seg.at === 0 ? ctx0 : null;
      const ranges = svgRanges(seg.text);
      const lines = seg.text.split("\n");
      const more = si + 1 < segs.length;
      let r = 0;
      let off = 0;
      for (let i = 0; i < lines.length; i++) {
        const line = lines[i];
        const end = off + line.length;
        const start = off;
        off = end + 1;
        if (seg.at + end >= text.length) break;
        while (r < ranges.length && ranges[r][1] <= start) r++;
        let got;
        if (r < ranges.length && ranges[r][0] <= end) got = { ctx: { k: "x" }, ok: false };
        else {
          let next = null;
          if (i + 1 < lines.length) next = more || seg.at + off + lines[i + 1].length < text.length ? lines[i + 1] : undefined;
          got = after(ctx, line, next, 0);
        }
        ctx = got.ctx;
        if (got.ok) {
          cut = seg.at + off;
          cutCtx = ctx;
        }
      }
    });
    return { cut, ctx: cutCtx };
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
  // An item's mark; its text is the rest of the line after the spaces that follow.
  const ITEM = /^( *)([-*+]|\d+[.)])(?=\s)/;

  const DIGIT = /\d/;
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
    return { indent: m[1].length, ordered: DIGIT.test(m[2][0]), text: line.slice(m[0].length).trimStart() };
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
  const MARK_CHARS = new Set(["`", "~", "*", "["]);

  // Where the run of a long line that starts at `at` ends (never inside a surrogate pair).
  function runEnd(s, at) {
    let e = Math.min(s.length, at + LONG);
    if (e < s.length && e > at + 1 && s.charCodeAt(e - 1) >= 0xd800 && s.charCodeAt(e - 1) < 0xdc00) e--;
    return e;
  }

  // One line (no line breaks) into inline nodes; marks nested deeper than
  // MAX_INLINE_DEPTH stay text. A line longer than LONG is a list of runs.
  function inline(s, depth = 0) {
    if (depth === 0 && s.length > LONG) {
      const out = [];
      for (let at = 0; at < s.length; ) {
        const e = runEnd(s, at);
        out.push({ t: "run", c: inline(s.slice(at, e), 0) });
        at = e;
      }
      return out;
    }
    if (depth >= MAX_INLINE_DEPTH) return s ? [{ t: "text", s }] : [];
    const out = [];
    const find = finder(s);
    // Text from `from` to a mark goes out as one node.
    let from = 0;
    const push = (n, at) => {
      if (at > from) out.push({ t: "text", s: s.slice(from, at) });
      out.push(n);
    };
    let i = 0;
    while (i < s.length) {
      const ch = s[i];
      if (!MARK_CHARS.has(ch)) {
        i++;
        continue;
      }
      if (ch === "`") {
        const j = find("`", i + 1);
        if (j > i + 1) {
          push({ t: "code", s: s.slice(i + 1, j) }, i);
          from = i = j + 1;
          continue;
        }
      } else if (ch === "~" && s[i + 1] === "~") {
        const j = find("~~", i + 2);
        if (j > i + 2) {
          push({ t: "del", c: inline(s.slice(i + 2, j), depth + 1) }, i);
          from = i = j + 2;
          continue;
        }
      } else if (ch === "*") {
        if (s[i + 1] === "*") {
          const j = find("**", i + 2);
          if (j > i + 2) {
            push({ t: "strong", c: inline(s.slice(i + 2, j), depth + 1) }, i);
            from = i = j + 2;
            continue;
          }
        } else {
          const j = find("*", i + 1);
          if (j > i + 1) {
            push({ t: "em", c: inline(s.slice(i + 1, j), depth + 1) }, i);
            from = i = j + 1;
            continue;
          }
        }
      } else if (ch === "[") {
        const j = find("]", i + 1);
        if (j > i + 1 && s[j + 1] === "(") {
          const k = find(")", j + 2);
          const url = k > 0 && k - j - 2 <= MAX_URL ? s.slice(j + 2, k) : "";
          if (LINK_URL.test(url)) {
            push({ t: "link", href: url, c: inline(s.slice(i + 1, j), depth + 1) }, i);
            from = i = k + 1;
            continue;
          }
        }
      }
      i++;
    }
    if (from < s.length) out.push({ t: "text", s: s.slice(from) });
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
  // A number, then its unit (two patterns: a hex number's digits are letters of a unit).
  const NUMBER = /0[xX][0-9a-fA-F]+|\d+(\.\d+)?([eE][+-]?\d+)?/y;
  const UNIT = /[A-Za-z%]*/y;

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
        UNIT.lastIndex = i + NUMBER.exec(code)[0].length;
        UNIT.exec(code);
        add("tok-n", code.slice(i, UNIT.lastIndex));
        i = UNIT.lastIndex;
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

  // Whether text is well-formed XML as far as an SVG needs: one root, balanced tags, quoted
  // and unrepeated attributes, known entities and declared prefixes. Checked before the
  // browser's parser sees it, because the browser answers malformed XML with an error
  // document carrying inline styles, which the page's policy reports.
  // Names are [A-Za-z_][\w.:-]*.
  const ATTR = /\s+([A-Za-z_][\w.:-]*)\s*=\s*("[^"<]*"|'[^'<]*')/y;
  const START = /<([A-Za-z_][\w.:-]*)/y;
  const END = /<\/([A-Za-z_][\w.:-]*)\s*>/y;
  const MAX_SVG_DEPTH = 200;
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

  root.VelRender = {
    parse, segments, codeSegment, stableCut, prefixOf, PARA_STAND_IN, openFence, closesFence, blocks, inline, tokens, wellFormed,
    resolveLang, extensionOf, runEnd, DRAWING_WAIT, DRAWING_LANGS, LONG, MAX_HIGHLIGHT,
  };
})(typeof window !== "undefined" ? window : globalThis);
