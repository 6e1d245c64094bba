// Drawing an answer in parts (after render.js and draw.js): a head that stays drawn and
// grows at the cuts render.js finds, and a tail after it drawn again on each streamed
// piece. Inside an open code block the finished lines are added to it as they come; an
// unfinished line longer than LONG is drawn in runs, of which only the last changes.
// Drawing goes by the clock: a slice of SLICE_MS at a time, then the page has its turn.
// A whole answer (a conversation opened, or a streamed one ended, which keeps what the
// stream drew) is drawn the same way, its first slice at once and the rest by itself in
// idle time, so no answer holds the page long and every answer ends drawn whole.
"use strict";

(function (root) {
  const R = root.VelRender;
  const { h, addItem, parse, stableCut, prefixOf, PARA_STAND_IN, openFence, closesFence, codeSegment, codeShell, codeWriter, nodesGen, buildNodes } = R;
  const { HAS_TAG, thinkingBox, notes, resolveLang, runEnd, LONG, DRAWING_LANGS, DRAWING_WAIT } = R;

  // Blocks of the head go into parts of PART_SIZE blocks (plain wrappers of no style), so
  // the browser's layout of a long answer walks a few parts rather than thousands of blocks.
  // A block a long list or table goes on in (CHUNK items or rows) opens a part of its own,
  // so that a part never holds more than a few hundred items to lay out.
  const PART_SIZE = 64;
  // Text looked at for cuts at a time.
  const WINDOW = 8192;
  // The time one slice of drawing takes at most (a block may go over it by its own cost).
  const SLICE_MS = 12;
  const now = () => performance.now();
  // The runs an unfinished long line is drawn in (its finished form is in runs of LONG).
  const FLAT_RUN = 2048;
  // The end of an svg element (as render.js finds it).
  const SVG_CLOSE = /<\/svg\s*>/i;

  const isList = (e) => !!e && (e.nodeName === "UL" || e.nodeName === "OL");
  const lastList = (li) => (li ? [...li.children].reverse().find(isList) || null : null);
  const firstList = (li) => (li ? [...li.children].find(isList) || null : null);

  // Moves what node (the first block of a part parsed behind prefixOf(ctx)) continues into
  // last (the last drawn block); add(block) places a block after last (a long list or
  // table going on). Returns the nodes moved or added, or null when node is a block of
  // its own; a block standing only for the prefix is never one.
  function mergeInto(last, node, ctx, add, moved = []) {
    if (!ctx || !node) return null;
    const placed = (b) => {
      add(b);
      moved.push(b);
    };
    if (ctx.k === "p") {
      // node: a paragraph whose first line is the stand-in; what follows its line break
      // continues last.
      const kids = [...node.childNodes];
      if (kids[0] && kids[0].nodeType === 3 && kids[0].data === PARA_STAND_IN) kids.shift();
      if (!kids.length) return moved;
      if (kids[0].nodeName === "BR" && last && last.nodeName === "P") {
        last.append(...kids);
        moved.push(...kids);
      } else {
        // (Not reached: a paragraph is continued only after a paragraph.)
        node.replaceChildren(...kids.slice(kids[0].nodeName === "BR" ? 1 : 0));
        placed(node);
      }
      return moved;
    }
    if (ctx.k === "table") {
      let into = last && last.querySelector ? last.querySelector("tbody") : null;
      if (into)
        for (const row of [...node.querySelector("tbody").children]) {
          into = addItem(into, row, placed);
          moved.push(row);
        }
      return moved;
    }
    if (ctx.k === "list") {
      const heads = [isList(last) ? last : null];
      const tails = [node];
      for (let j = 1; j < ctx.levels.length; j++) {
        heads.push(heads[j - 1] && lastList(heads[j - 1].lastElementChild));
        tails.push(firstList(tails[j - 1].firstElementChild));
      }
      if (heads.some((e) => !e) || tails.some((e) => !e)) return moved;
      for (let j = tails.length - 1; j >= 0; j--) {
        const made = tails[j].firstElementChild;
        const subs = [...made.children].filter((c) => isList(c) && c !== tails[j + 1]);
        heads[j].lastElementChild.append(...subs);
        moved.push(...subs);
        let into = heads[j];
        for (const li of [...tails[j].children].slice(1)) {
          if (j) into.append(li);
          else into = addItem(into, li, placed);
          moved.push(li);
        }
      }
      return moved;
    }
    if (ctx.k === "quote") {
      // node: a quote opened by the stand-in of the block inside it (or an empty line).
      if (node.nodeName !== "BLOCKQUOTE" || !last || last.nodeName !== "BLOCKQUOTE") return moved;
      const kids = [...node.childNodes];
      if (kids.length && mergeInto(last.lastElementChild, kids[0], ctx.inner, (b) => last.append(b), moved) !== null) kids.shift();
      last.append(...kids);
      moved.push(...kids);
      return moved;
    }
    return null;
  }

  class Drawer {
    constructor(body) {
      this.body = body;
      this.part = null;
      this.tailPart = null;
      this.pending = ""; // text after the drawn head
      this.base = 0; // its offset in the answer
      this.lineAt = 0; // where its last, unfinished line starts
      this.ctx = null; // the block the head ends in
      this.code = null; // the open code block the head ends in
      this.gen = null; // a part of the head still being drawn
      this.tail = [];
      this.moved = [];
      this.line = null; // a long unfinished line drawn in runs
      this.share = 0.5; // the part of a slice its script may take (see settle)
    }

    // The time until which a slice begun at t0 may build nodes: the rest of the slice is
    // left for the style and layout of what it built.
    until(t0) {
      return t0 + SLICE_MS * this.share;
    }

    // Ends a slice begun at t0: lays out what it built (as the page would right after)
    // and sets the share of the next slices' script from what the layout took.
    settle(t0) {
      const t1 = now();
      if (this.body.isConnected) void this.body.offsetHeight;
      const js = t1 - t0;
      const layout = now() - t1;
      if (js < 1) return;
      const share = Math.min(1, Math.max(0.05, (this.share * js) / (js + layout)));
      this.share = (this.share + share) / 2;
    }

    add(t) {
      if (!t) return;
      const nl = t.lastIndexOf("\n");
      if (nl >= 0) {
        this.lineAt = this.pending.length + nl + 1;
        this.dropLine();
      } else if (this.line) this.line.rest += t;
      this.pending += t;
    }

    take(k) {
      this.pending = this.pending.slice(k);
      this.base += k;
      this.lineAt = Math.max(0, this.lineAt - k);
    }

    newPart() {
      this.part = h("div", { class: "part" });
      this.body.insertBefore(this.part, this.tailPart);
    }

    place(node) {
      if (!this.part || this.part.childNodes.length >= PART_SIZE || (node.classList && node.classList.contains("cont"))) this.newPart();
      this.part.append(node);
    }

    lastBlock() {
      return this.part ? this.part.lastElementChild : null;
    }

    // Draws a finished part read behind the block ctx, a block at a time.
    *headGen(t, ctx) {
      const nodes = parse(prefixOf(ctx) + t, false);
      let i = 0;
      if (ctx && nodes.length) {
        const box = h("div");
        buildNodes([nodes[0]], box, false);
        const first = box.firstChild;
        if (mergeInto(this.lastBlock(), first, ctx, (b) => this.place(b)) === null) this.place(first);
        i = 1;
        yield;
      }
      for (; i < nodes.length; i++) {
        if (!this.part || this.part.childNodes.length >= PART_SIZE) this.newPart();
        yield* nodesGen([nodes[i]], this.part, true, (b) => this.place(b));
      }
    }

    // The last cut in the finished lines (a window of them at a time).
    nextCut() {
      const p = this.pending;
      const fin = this.lineAt;
      if (!fin) return { cut: 0 };
      let end = fin;
      if (end > WINDOW) {
        let nl = p.lastIndexOf("\n", WINDOW);
        if (nl < 0) nl = p.indexOf("\n", WINDOW);
        const next = p.indexOf("\n", nl + 1);
        end = next < 0 || next >= fin ? fin : next + 1;
      }
      return stableCut(p.slice(0, end), this.ctx);
    }

    // Opens the code block whose fence line starts the pending text, if one does.
    openCode() {
      const nl = this.pending.indexOf("\n");
      if (nl < 0 || nl >= this.lineAt) return false;
      const f = openFence(this.pending.slice(0, nl));
      if (!f) return false;
      this.take(nl + 1);
      this.ctx = null;
      const lang = f.label.toLowerCase();
      const c = { mark: f.mark, raw: lang, n: { type: "code", lang: resolveLang(lang), label: f.label, code: "", closed: false }, lines: [], count: 0, shell: null, writer: null, wait: null };
      // A block that may hold a drawing waits for its end; any other is drawn line by line.
      c.kind = DRAWING_LANGS.has(c.n.lang) ? "undecided" : "code";
      this.code = c;
      if (c.kind === "code") this.showCode();
      return true;
    }

    showCode() {
      const c = this.code;
      c.kind = "code";
      c.shell = codeShell(c.n);
      c.writer = codeWriter(c.shell.code, c.n.lang);
      this.place(c.shell.box);
      if (c.lines.length) c.writer.add(c.lines.join("\n"));
      c.shell.finish();
      c.lines = [];
    }

    codeAdd(lines) {
      const c = this.code;
      const t = (c.count ? "\n" : "") + lines.join("\n");
      c.count += lines.length;
      c.n.code += t;
      if (c.kind === "code") {
        c.writer.add(t);
        if (HAS_TAG.test(t)) c.shell.finish(true);
        return;
      }
      const before = c.lines.length ? c.lines[c.lines.length - 1] : "";
      c.lines.push(...lines);
      if (c.kind === "undecided") {
        const lead = c.lines.find((l) => l.trim() !== "");
        if (lead === undefined) return;
        if (/^<(\?xml|svg)/i.test(lead.trimStart())) {
          c.kind = "wait";
          c.wait = h("p", { class: "wait" }, DRAWING_WAIT);
          this.place(c.wait);
        } else return this.showCode();
      }
      // A drawing's block that holds a whole svg element shows it while it goes on.
      if (c.kind === "wait" && SVG_CLOSE.test(before + "\n" + lines.join("\n"))) {
        c.kind = "drawn";
        const node = this.drawingOf(c.lines);
        c.wait.replaceWith(node);
        c.wait = node;
      }
    }

    // The drawing (or code) an unclosed block of lines shows while the answer streams.
    drawingOf(lines) {
      const c = this.code;
      const box = h("div");
      buildNodes([codeSegment({ lang: c.raw, label: c.n.label, code: lines.join("\n"), closed: false }, true)], box);
      return box.firstChild;
    }

    closeCode(closed) {
      const c = this.code;
      this.code = null;
      this.ctx = null;
      c.n.closed = closed;
      if (c.kind === "code") {
        c.shell.finish();
        return;
      }
      if (c.wait) c.wait.remove();
      const node = codeSegment({ lang: c.raw, label: c.n.label, code: c.lines.join("\n"), closed }, false);
      const box = h("div");
      this.gen = (function* (self) {
        yield* nodesGen([node], box);
        self.place(box.firstChild);
      })(this);
    }

    // Adds the finished lines of the open code block, a window at a time; false when none.
    codeLines() {
      const p = this.pending;
      const lines = [];
      let at = 0;
      let closed = false;
      while (at < this.lineAt && at < WINDOW) {
        const nl = p.indexOf("\n", at);
        const line = p.slice(at, nl);
        at = nl + 1;
        if (closesFence(line, this.code.mark)) {
          closed = true;
          break;
        }
        lines.push(line);
      }
      if (!at) return false;
      this.take(at);
      if (lines.length) this.codeAdd(lines);
      if (closed) this.closeCode(true);
      return true;
    }

    // Draws the finished part of the pending text until the time until (performance.now());
    // true when all of it is drawn (what is left is the tail).
    step(until) {
      // The head grows into its last block, where the tail may have been merged.
      this.clearTail();
      for (;;) {
        while (this.gen) {
          if (now() >= until) return false;
          if (this.gen.next().done) this.gen = null;
        }
        if (now() >= until) return false;
        if (this.code) {
          if (!this.codeLines()) return true;
          continue;
        }
        const { cut, ctx } = this.nextCut();
        if (!cut) {
          if (this.openCode()) continue;
          return true;
        }
        const t = this.pending.slice(0, cut);
        this.take(cut);
        this.gen = this.headGen(t, this.ctx);
        this.ctx = ctx;
      }
    }

    clearTail() {
      // (The placeholder a drawing in the tail stood for was the head's last block.)
      if (this.hid) this.hid.parent.append(this.hid.node);
      this.hid = null;
      for (const n of this.tail) n.remove();
      for (const n of this.moved) n.remove();
      this.tail = [];
      this.moved = [];
      // A part the tail alone had opened.
      while (this.part && !this.part.firstChild) {
        const prev = this.part.previousElementSibling;
        this.part.remove();
        this.part = prev;
      }
    }

    dropLine() {
      if (this.line) this.line.box.remove();
      this.line = null;
    }

    // The unfinished last line, longer than LONG, drawn as runs into `into`: the finished
    // runs stay, the last one is replaced.
    longLine(into, tag) {
      const start = this.base + this.lineAt;
      let l = this.line;
      if (!l || l.start !== start || l.into !== into) {
        this.dropLine();
        l = this.line = { start, into, box: h(tag, { class: "flat" }), rest: this.pending.slice(this.lineAt), last: null };
        into.append(l.box);
      }
      if (l.last) l.last.remove();
      while (l.rest.length > FLAT_RUN) {
        let e = FLAT_RUN;
        if (l.rest.charCodeAt(e - 1) >= 0xd800 && l.rest.charCodeAt(e - 1) < 0xdc00) e--;
        l.box.append(h("span", { class: "run" }, l.rest.slice(0, e)));
        l.rest = l.rest.slice(e);
      }
      l.last = h("span", { class: "run" }, l.rest);
      l.box.append(l.last);
    }

    // Draws the tail of a streaming answer again.
    drawTail() {
      this.clearTail();
      if (!this.tailPart) {
        this.tailPart = h("div", { class: "part" });
        this.body.append(this.tailPart);
      }
      const p = this.pending;
      const long = p.length - this.lineAt > LONG;
      if (this.code) {
        const c = this.code;
        // An unfinished last line that closes the block already does.
        const closing = closesFence(p, c.mark);
        // Before it is known whether the block is a drawing it is shown as the whole is.
        if (c.kind === "undecided" && !long) {
          const box = h("div");
          const code = closing ? c.lines : [...c.lines, p];
          buildNodes([codeSegment({ lang: c.raw, label: c.n.label, code: code.join("\n"), closed: closing }, true)], box);
          this.tail.push(...box.childNodes);
          this.tailPart.append(...box.childNodes);
        }
        // An unfinished line that ends the svg element shows the drawing already.
        if (c.kind === "wait" && !long && !closing && SVG_CLOSE.test((c.lines.length ? c.lines[c.lines.length - 1] : "") + "\n" + p)) {
          const node = this.drawingOf([...c.lines, p]);
          this.hid = { node: c.wait, parent: c.wait.parentNode };
          c.wait.remove();
          this.tail.push(node);
          this.tailPart.append(node);
        }
        if (c.kind !== "code") return;
        // An html block shows its preview as soon as it holds a tag (as the whole does).
        if (HAS_TAG.test(p)) c.shell.finish(true);
        if (long) this.longLine(this.code.shell.code, "span");
        else if (p && !closing) {
          const s = h("span", { class: "lines" }, p);
          this.code.shell.code.append(s);
          this.tail.push(s);
        }
        return;
      }
      const t = long ? p.slice(0, this.lineAt) : p;
      if (t) {
        const box = h("div");
        const nodes = parse(prefixOf(this.ctx) + t, true);
        if (this.ctx && nodes.length) buildNodes(nodes.slice(0, 1), box, false);
        buildNodes(this.ctx ? nodes.slice(1) : nodes, box);
        const kids = [...box.childNodes];
        if (this.ctx && kids.length) {
          const m = mergeInto(this.lastBlock(), kids[0], this.ctx, (b) => this.place(b));
          if (m !== null) {
            this.moved = m;
            kids.shift();
          }
        }
        this.tailPart.append(...kids);
        this.tail.push(...kids);
      }
      if (long) this.longLine(this.tailPart, "p");
      else this.dropLine();
    }

    // Draws what is left as the end of the answer.
    finish() {
      this.startFinish();
      this.drain(Infinity);
      this.endFinish();
      this.done = true;
    }

    // Draws the part being drawn until the time until; true when it is drawn.
    drain(until) {
      while (this.gen) {
        if (now() >= until) return false;
        if (this.gen.next().done) this.gen = null;
      }
      return true;
    }

    startFinish() {
      this.clearTail();
      this.dropLine();
      if (this.code) {
        // The last line may close the block, as in the whole.
        const closed = closesFence(this.pending, this.code.mark);
        if (!closed) this.codeAdd([this.pending]);
        this.closeCode(closed);
      } else this.gen = this.headGen(this.pending, this.ctx);
      this.take(this.pending.length);
    }

    endFinish() {
      if (this.tailPart) this.tailPart.remove();
      this.tailPart = null;
    }

    // Draws one slice of a whole answer; true when it is drawn whole.
    run() {
      if (this.done) return true;
      const t0 = now();
      const done = this.runUntil(this.until(t0));
      this.settle(t0);
      return done;
    }

    runUntil(until) {
      if (!this.finishing) {
        if (!this.step(until)) return false;
        this.finishing = true;
        this.startFinish();
      }
      if (!this.drain(until)) return false;
      this.endFinish();
      this.done = true;
      return true;
    }
  }

  // Whole answers still being drawn, a slice at a time in idle time. One whose box has
  // left the page waits until it is shown again (drawWhole puts it back).
  const unfinished = new Set();
  let idle = 0;
  // The page may wrap each slice (to keep the end of the conversation in view).
  R.aroundSlice = (draw) => draw();

  function later(d) {
    unfinished.add(d);
    if (idle) return;
    const next = () => {
      idle = 0;
      for (const w of unfinished) {
        unfinished.delete(w);
        if (!w.body.isConnected) continue;
        R.aroundSlice(() => w.run());
        if (!w.done) unfinished.add(w);
        break;
      }
      if (unfinished.size) later(unfinished.values().next().value);
    };
    idle = typeof requestIdleCallback === "function" ? requestIdleCallback(next, { timeout: 100 }) : setTimeout(next, 0);
  }

  // Makes parent's children the nodes, in order. Nodes already there in that order stay
  // where they are: a node taken out of the page and put back loses its layout, and a long
  // answer's drawing costs hundreds of milliseconds to lay out again from nothing.
  function placeChildren(parent, nodes) {
    const keep = new Set(nodes);
    for (const c of [...parent.childNodes]) if (!keep.has(c)) c.remove();
    let at = parent.firstChild;
    for (const n of nodes) {
      if (n === at) at = at.nextSibling;
      else parent.insertBefore(n, at);
    }
  }

  // The drawing of a finished answer, by message: the page draws its conversation again
  // on many occasions, and an answer it drew before (or is still drawing) moves into the
  // new box instead of being drawn again.
  const wholes = new WeakMap();

  const keyOf = (msg) => JSON.stringify([msg.thinking || "", msg.secret || null, msg.sources || null]);

  function drawWhole(box, msg) {
    const content = msg.content || "";
    const key = keyOf(msg);
    const kept = wholes.get(msg);
    // (A preview frame would load again when moved: such an answer is drawn again.)
    if (kept && kept.content === content && kept.key === key && !kept.nodes.some((n) => n.querySelector && n.querySelector("iframe"))) {
      placeChildren(box, kept.nodes);
      if (!kept.d.done) later(kept.d);
      return;
    }
    if (kept) unfinished.delete(kept.d);
    const st = streams.get(msg);
    streams.delete(msg);
    let d;
    let body;
    if (st && content.length >= st.len) {
      // A streamed answer that ended: what the stream drew stays, and the rest follows.
      d = st.d;
      body = d.body;
      d.add(content.slice(st.len));
    } else {
      body = h("div", { class: "body" });
      d = new Drawer(body);
      d.add(content);
    }
    placeChildren(box, [...(msg.thinking ? [thinkingBox(msg, false, content)] : []), body, ...notes(msg)]);
    wholes.set(msg, { content, key, nodes: [...box.childNodes], d });
    if (!d.run()) later(d);
  }

  // A streaming answer's drawing, by message.
  const streams = new WeakMap();

  // msg.pieces, when the caller keeps them, are the content's streamed pieces in order:
  // new text is then read from them alone, never from the whole (ever longer) content.
  function drawStreaming(box, msg) {
    const thinking = msg.thinking || "";
    const content = msg.content || "";
    const pieces = Array.isArray(msg.pieces) ? msg.pieces : null;
    let st = streams.get(msg);
    // The page drew its conversation again: the drawing moves into the new box.
    if (st && st.box !== box) {
      box.replaceChildren(...st.box.childNodes);
      st.box = box;
    }
    let fresh = !st || thinking.length < st.thinkLen;
    if (!fresh) fresh = pieces ? st.seen < 0 || st.seen > pieces.length : st.seen >= 0 || content.length < st.len;
    let added;
    if (fresh) {
      box.replaceChildren();
      const body = h("div", { class: "body" });
      st = { box, d: new Drawer(body), len: 0, seen: pieces ? pieces.length : -1, thinkLen: 0, think: null, thinkNow: false, extra: [] };
      streams.set(msg, st);
      box.append(body);
      added = content;
    } else if (pieces) {
      added = pieces.slice(st.seen).join("");
      st.seen = pieces.length;
    } else added = content.slice(st.len);
    st.len += added.length;
    st.d.add(added);
    const hasContent = st.len > 0;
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
    const t0 = now();
    const drawn = st.d.step(st.d.until(t0));
    if (drawn) st.d.drawTail();
    st.d.settle(t0);
    for (const n of st.extra) n.remove();
    st.extra = notes(msg);
    box.append(...st.extra);
    return !drawn;
  }

  // Draws the answer msg into box. While it streams, later calls with the same message
  // and a longer text only draw what changed; true when a streaming answer has more to
  // draw than one slice took (the caller calls again soon, pieces or not). A finished
  // answer goes on drawing by itself. An answer that cannot be drawn is shown as text.
  function render(box, msg, streaming) {
    try {
      if (streaming) return drawStreaming(box, msg);
      drawWhole(box, msg);
    } catch (_) {
      streams.delete(msg);
      wholes.delete(msg);
      box.replaceChildren(h("div", { class: "body plain" }, msg.content || ""));
    }
    return false;
  }

  // Whether a shown answer is still being drawn.
  const drawing = () => [...unfinished].some((d) => d.body.isConnected);

  Object.assign(R, { render, drawing, placeChildren, Drawer, mergeInto, WINDOW, SLICE_MS });
})(typeof window !== "undefined" ? window : globalThis);
