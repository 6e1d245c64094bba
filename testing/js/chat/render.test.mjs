// The answer renderer's pure parse: fences, drawings, blocks, inline marks and tokens.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { chatDir, load } from "./load.mjs";

const R = load("render.js", "VelRender");
const kinds = (nodes) => nodes.map((n) => n.type);
const plain = (inl) => inl.map((n) => (n.t === "text" || n.t === "code" ? n.s : plain(n.c))).join("");

test("fences", () => {
  const cases = [
    { name: "four backticks need four to close", text: "````md\n```\ninner\n```\n````\nafter", code: ["```\ninner\n```"], closed: [true], after: true },
    { name: "longer close is fine", text: "```js\nx\n`````\n", code: ["x"], closed: [true] },
    { name: "a mark mid-line stays", text: "```\na ``` b\n```", code: ["a ``` b"], closed: [true] },
    { name: "an opening mark mid-line opens nothing", text: "see ```js here", code: [] },
    { name: "unclosed runs to the end", text: "```py\nprint(1)\n\nprint(2)", code: ["print(1)\n\nprint(2)"], closed: [false] },
    { name: "tildes close only tildes", text: "~~~\na\n```\n~~~", code: ["a\n```"], closed: [true] },
    { name: "backticks in the rest make no fence", text: "``` a`b\nx", code: [] },
  ];
  for (const c of cases) {
    const nodes = R.parse(c.text, false).filter((n) => n.type === "code");
    assert.deepEqual(nodes.map((n) => n.code), c.code, c.name);
    if (c.closed) assert.deepEqual(nodes.map((n) => n.closed), c.closed, c.name);
    if (c.after) assert.equal(R.parse(c.text, false).at(-1).type, "p", c.name);
  }
  // Languages: lower-cased, aliases resolved, the header shows the name as written.
  const langs = [["JS", "javascript", "js"], ["py", "python", "py"], ["c++", "cpp", "cpp"], ["sh", "bash", "sh"], ["yml", "yaml", "yml"], ["Kt", "kotlin", "kt"], ["brainfuck", "brainfuck", "txt"], ["", "", "txt"]];
  for (const [written, lang, ext] of langs) {
    const [n] = R.parse("```" + written + "\nx\n```", false);
    assert.equal(n.lang, lang, written);
    assert.equal(n.label, written);
    assert.equal(R.extensionOf(n.lang), ext, written);
  }
});

test("drawings in code and in text", () => {
  const svg = '<svg width="10" height="10"><rect/></svg>';
  const cases = [
    { text: "```svg\n" + svg + "\n```", streaming: false, want: ["svg"] },
    { text: "```xml\n<?xml version=\"1.0\"?>\n" + svg + "\n```", streaming: false, want: ["svg"] },
    { text: "```js\n" + svg + "\n```", streaming: false, want: ["code"] },
    { text: "```svg\n<svg><rect/>", streaming: true, want: ["wait"] },
    { text: "```svg\n<svg><rect/>", streaming: false, want: ["code"] },
    { text: "```svg\n" + svg + "\nmore", streaming: true, want: ["svg"] },
    { text: "看：" + svg + "好了", streaming: false, want: ["p", "svg", "p"] },
    { text: "看：<svg><rect/>", streaming: true, want: ["p", "wait"] },
    { text: "看：<svg><rect/>", streaming: false, want: ["p"] },
    { text: "   \n  ", streaming: false, want: [] },
  ];
  for (const c of cases) assert.deepEqual(kinds(R.parse(c.text, c.streaming)), c.want, c.text);
  // The shortest element from the first start tag.
  const [, d] = R.parse("a <SVG><g/></svg> b </svg>", false);
  assert.equal(d.src, "<SVG><g/></svg>");
});

test("every prefix of an answer parses", () => {
  const answer = [
    "## 标题 **粗**", "", "> 引用 `x`", "", "| a | b |", "|---|:-:|", "| 1 | 2 |", "", "- 一", "  - 二", "1. 三",
    "", "```js", "const s = `a${b}`; // c", "```", "", "<svg viewBox=\"0 0 4 4\"><rect/></svg>", "[链接](https://a.example/x) ~~删~~ *斜*",
  ].join("\n");
  for (let i = 0; i <= answer.length; i++) {
    const nodes = R.parse(answer.slice(0, i), true);
    assert.ok(Array.isArray(nodes));
    const open = answer.slice(0, i);
    if (/<svg[\s>]/.test(open) && !open.includes("</svg>")) assert.equal(nodes.at(-1).type, "wait", `prefix ${i}`);
  }
});

test("blocks", () => {
  const cases = [
    { text: "# a\n## b\n### c\n#### d\n##### e", want: [["h", 2], ["h", 2], ["h", 3], ["h", 3], ["p"]] },
    { text: "#no space", want: [["p"]] },
    { text: "a\n ---\nb\n***", want: [["p"], ["hr"], ["p"], ["hr"]] },
    { text: "> a\n>b\n\nc", want: [["quote"], ["p"]] },
    { text: "| a | b |\n| --- | :-: |\n| 1 | 2 |\n|3|4|\nx", want: [["table"], ["p"]] },
    { text: "| a |\nnot a rule", want: [["p"]] },
    { text: "- a\n- b\n1. c\n2) d", want: [["list", false], ["list", true]] },
    { text: "- a\n  - b\n    1. c\n- d", want: [["list", false]] },
    { text: "- a\ntext", want: [["list", false], ["p"]] },
    { text: "a\nb\n\nc", want: [["p"], ["p"]] },
  ];
  for (const c of cases) {
    const nodes = R.parse(c.text, false);
    assert.deepEqual(
      nodes.map((n) => (n.type === "h" ? [n.type, n.level] : n.type === "list" ? [n.type, n.ordered] : [n.type])),
      c.want,
      c.text,
    );
  }
  const [t] = R.parse("| a | b |\n|---|---|\n| 1 | **2** |", false);
  assert.deepEqual(t.head.map(plain), ["a", "b"]);
  assert.deepEqual(t.rows.map((r) => r.map(plain)), [["1", "2"]]);
  const [l] = R.parse("- a\n  - b\n    1. c\n- d", false);
  assert.equal(l.items.length, 2);
  assert.equal(l.items[0].sub[0].items[0].sub[0].ordered, true);
  const [p] = R.parse("one\ntwo", false);
  assert.deepEqual(p.lines.map(plain), ["one", "two"]);
  const [q] = R.parse("> # h\n> - x", false);
  assert.deepEqual(kinds(q.children), ["h", "list"]);
});

test("inline marks", () => {
  const show = (inl) =>
    inl.map((n) => (n.t === "text" ? n.s : n.t === "code" ? `<c>${n.s}</c>` : n.t === "link" ? `<a ${n.href}>${show(n.c)}</a>` : `<${n.t}>${show(n.c)}</${n.t}>`)).join("");
  const cases = [
    ["`**x**` **y**", "<c>**x**</c> <strong>y</strong>"],
    ["**a `b` c**", "<strong>a <c>b</c> c</strong>"],
    ["~~gone~~ *it*", "<del>gone</del> <em>it</em>"],
    ["[a](https://x.example/p?q=1)", "<a https://x.example/p?q=1>a</a>"],
    ["[a](javascript:x)", "[a](javascript:x)"],
    ["[a](http://x y)", "[a](http://x y)"],
    ["[a] (http://x)", "[a] (http://x)"],
    ["**** and `` x", "**** and `` x"],
    ["2 * 3 * 4", "2 <em> 3 </em> 4"],
  ];
  for (const [src, want] of cases) assert.equal(show(R.inline(src)), want, src);
  // Nothing spans a line break.
  const [p] = R.parse("**a\nb** `c\nd`", false);
  assert.deepEqual(p.lines.map((l) => l.map((n) => n.t)), [["text"], ["text"], ["text"]]);
});

test("long lines of marks parse", () => {
  // A quadratic scan of these would not end within the test's time.
  for (const c of ["*", "[", "`", "|", "~", "[a]("]) {
    const line = "x" + c.repeat(Math.ceil(200000 / c.length));
    const nodes = R.parse(line, false);
    assert.equal(plain(nodes[0].lines[0]), line, c);
  }
});

test("tokens", () => {
  const pick = (code, lang) => R.tokens(code, lang).filter(([c]) => c).map(([c, s]) => `${c}:${s}`);
  const cases = [
    ["bash", 'echo "${x}" $HOME ${y} # note', ["tok-k:echo", 'tok-s:"${x}"', "tok-t:$HOME", "tok-t:${y}", "tok-c:# note"]],
    ["python", 'def f():\n  """a\n"b"\n"""\n  return 1.5e3', ["tok-k:def", "tok-f:f", 'tok-s:"""a\n"b"\n"""', "tok-k:return", "tok-n:1.5e3"]],
    ["javascript", "const a = `x\ny` /* c */ // d\nFoo(0x1f)", ["tok-k:const", "tok-s:`x\ny`", "tok-c:/* c */", "tok-c:// d", "tok-f:Foo", "tok-n:0x1f"]],
    ["typescript", "let x: string", ["tok-k:let", "tok-k:string"]],
    ["json", '{"k": "v", "n": 10, "t": true}', ['tok-f:"k"', 'tok-s:"v"', 'tok-f:"n"', "tok-n:10", 'tok-f:"t"', "tok-k:true"]],
    ["yaml", "name: yes # c", ["tok-f:name", "tok-k:yes", "tok-c:# c"]],
    ["css", ".a { color: red; width: 10px; }", ["tok-t:color", "tok-t:width", "tok-n:10px"]],
    ["sql", "SELECT a FROM t -- c", ["tok-k:SELECT", "tok-k:FROM", "tok-c:-- c"]],
    ["c", 'int x = 1; char* s = "a\\"b";', ["tok-k:int", "tok-n:1", "tok-k:char", 'tok-s:"a\\"b"']],
    ["go", "x1 := a2", []],
    ["rust", "let v = String::new();", ["tok-k:let", "tok-t:String", "tok-f:new"]],
    ["html", '<!-- c --><a href="x">t</a>', ["tok-c:<!-- c -->", "tok-k:<a", "tok-t:href", 'tok-s:"x"', "tok-k:</a"]],
    ["markdown", "# x", []],
  ];
  for (const [lang, code, want] of cases) {
    assert.deepEqual(pick(code, lang), want, lang);
    assert.equal(R.tokens(code, lang).map(([, s]) => s).join(""), code, lang);
  }
  // A string ends at a line break, except a backtick one.
  assert.deepEqual(pick('"a\nb"', "java"), ['tok-s:"a', 'tok-s:"']);
  const long = "let x = 1;\n".repeat(3000);
  assert.ok(long.length > 30000);
  assert.deepEqual(R.tokens(long, "js"), [["", long]]);
  assert.ok(R.tokens(long.slice(0, 29997), "js").length > 1);
});

test("well-formed XML before the browser parses a drawing", () => {
  const cases = [
    ['<svg xmlns="a"><rect width="1"/></svg>', true],
    ['<?xml version="1.0"?>\n<svg><g><![CDATA[x]]></g><!-- c --></svg>', true],
    ["<svg>&amp;&#10;&#x41;<text>1 > 0</text><style>a{b:c}</style></svg>  ", true],
    ['<svg xmlns:xlink="x"><use xlink:href="#a"/></svg>', true],
    ["<svg><rect></svg>", false],
    ["<svg><g></h></svg>", false],
    ['<svg a="1" a="2"/>', false],
    ["<svg a=1/>", false],
    ["<svg>&nbsp;</svg>", false],
    ["<svg/><svg/>", false],
    ['<svg><use xlink:href="#a"/></svg>', false],
    ["x<svg/>", false],
    ["<svg>a < b</svg>", false],
    ["<svg><!-- open", false],
  ];
  for (const [text, want] of cases) assert.equal(R.wellFormed(text), want, text);
});

// The deepest nesting of a parsed tree: quotes, lists and inline marks.
function depth(nodes) {
  let d = 0;
  for (const n of nodes) {
    if (n.type === "quote") d = Math.max(d, 1 + depth(n.children));
    else if (n.type === "list") d = Math.max(d, 1 + Math.max(0, ...n.items.flatMap((it) => [depth(it.sub), inlineDepth(it.inl)])));
    else if (n.type === "p") d = Math.max(d, ...n.lines.map(inlineDepth));
  }
  return d;
}
const inlineDepth = (inl) => Math.max(0, ...inl.map((n) => (n.c ? 1 + inlineDepth(n.c) : 0)));

test("hostile nesting is drawn flat past a bound, keeping its text", () => {
  const nestedList = Array.from({ length: 3000 }, (_, i) => " ".repeat(i) + "- x" + i).join("\n");
  const cases = [
    { name: "5,000 quote marks on one line", text: ">".repeat(5000) + " x", keep: "x" },
    { name: "3,000 quoted lines, each one deeper", text: Array.from({ length: 3000 }, (_, i) => ">".repeat(i + 1) + " q").join("\n"), keep: "q" },
    { name: "a list nested 3,000 deep", text: nestedList, keep: "x2999" },
    { name: "a quote around a deep list", text: nestedList.split("\n").map((l) => "> " + l).join("\n"), keep: "x2999" },
    { name: "marks inside marks", text: "~~[**~~*a*~~**](https://x.example)~~".repeat(2000), keep: "a" },
  ];
  for (const c of cases) {
    const nodes = R.parse(c.text, false);
    assert.ok(depth(nodes) <= 10, `${c.name}: depth ${depth(nodes)}`);
    assert.ok(JSON.stringify(nodes).includes(c.keep), c.name);
    assert.doesNotThrow(() => R.parse(c.text, true), c.name);
  }
  // Below the bound nesting is kept as such.
  const [q] = R.parse(">>> three", false);
  assert.equal(q.children[0].children[0].type, "quote");
  // A drawing nested deeper than a picture needs is shown as code.
  const deep = "<svg>" + "<g>".repeat(5000) + "</g>".repeat(5000) + "</svg>";
  assert.equal(R.wellFormed(deep), false);
  assert.equal(R.wellFormed("<svg>" + "<g>".repeat(50) + "</g>".repeat(50) + "</svg>"), true);
});

test("a long link search stays linear", () => {
  // Each "[a](http://…" without its ")" would scan to the far end for its URL.
  const text = "[a](http://x" + "[a](http://y".repeat(40000) + " )";
  const nodes = R.parse(text, false);
  assert.equal(plain(nodes[0].lines[0]), text);
});

// The cuts a streaming answer is drawn at (that each parses as within the whole is
// checked on the drawing, in draw.test.mjs): found inside every kind of block, so a long
// answer is not parsed again whole.
test("a streaming answer is cut inside every kind of block", () => {
  const answers = {
    paragraph: ["# 标题", "段落一 **粗**", "第二行", "第三行"],
    list: ["- a", "  - b", "    - c", "  - d", "- e", "1. f"],
    table: ["| a | b |", "|---|---|", "| 1 | 2 |", "| 3 | 4 |"],
    quote: ["> 引用", "> - 项", ">   - 子项", "> | x |", "> |---|", "> | 1 |", "> > 更深"],
    code: ["```js", "let a = 1;", "```", "紧接着"],
  };
  for (const [name, lines] of Object.entries(answers)) {
    for (let n = 2; n <= lines.length; n++) {
      const text = lines.slice(0, n).join("\n") + "\n";
      const { cut } = R.stableCut(text);
      // The last line waits only when it may be a table's head.
      const last = lines[n - 1];
      // An open code block is not cut: the drawing adds its lines to it itself.
      const open = name === "code" && n === 2;
      const want = open ? 0 : /^>? ?\|.*\|$/.test(last) && n < lines.length && /-/.test(lines[n]) ? text.length - last.length - 1 : text.length;
      assert.equal(cut, want, `${name}, ${n} lines`);
    }
  }
  // No cut inside a drawing, nor between a table's head and its separator.
  assert.equal(R.stableCut("看 <svg>\n\n<rect/>\n").cut, 0);
  assert.equal(R.stableCut("前\n\n| a |\n").cut, 3);
});

// Every pattern of the renderer, against the shapes that backtrack without end; the
// check itself catches each pattern the renderer had before its patterns were mended.
test("the renderer's patterns are linear", async () => {
  const { patternFaults, regexLiterals } = await import("./patterns.mjs");
  for (const f of ["render.js", "draw.js", "stream.js"]) {
    const found = regexLiterals(readFileSync(path.join(chatDir, f), "utf8"));
    assert.ok(found.length > 0, f);
    for (const re of found) assert.deepEqual(patternFaults(re), [], `${f}: ${re}`);
  }
  const slow = [
    /^ *(`{3,}|~{3,}) *([^\s`]*)[^`]*$/,
    /^( *)([-*+]|\d+[.)])\s+(.*)$/,
    /(0[xX][0-9a-fA-F]+|\d+(\.\d+)?([eE][+-]?\d+)?)[A-Za-z%]*/y,
    /url\(\s*(?!['"]?\s*#)[^)]*\)/gi,
    /url\(\s*(?!['"]?\s*#)/i,
    /<svg\b[^>]*>/i,
    /(a+)+$/,
  ];
  for (const re of slow) assert.notDeepEqual(patternFaults(re), [], String(re));
  // What they matched is matched as before.
  const fences = [["```js", "```", "js"], ["~~~ py  x", "~~~", "py"], ["   ````", "````", ""], ["```\tpy", "```", ""], ["~~~ a~b", null], ["``` a`b", null], ["``", null], ["x```", null]];
  for (const [line, mark, label] of fences) {
    const f = R.openFence(line);
    assert.deepEqual(f && [f.mark, f.label], mark === null ? null : [mark, label], line);
  }
  const long = "```" + "a".repeat(200000) + "`";
  assert.equal(R.parse(long, false)[0].type, "p");
  assert.equal(R.blocks("- \tx")[0].items[0].inl[0].s, "x");
  assert.deepEqual(R.tokens("0xffpx 10e3% 2kg", "css").filter(([c]) => c).map(([, s]) => s), ["0xffpx", "10e3%", "2kg"]);
});
