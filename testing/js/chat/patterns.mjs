// A check of regular expressions for the two shapes that make a backtracking engine slow
// on a failing match: two neighbouring runs (or runs with only optional parts between)
// that can take the same characters, which split every stretch in quadratically many
// ways; and, in a pattern searched for anywhere, a run able to take the pattern's own
// start, so that a failing match scans to the far end from every start. Character sets
// are compared on a sample of characters, which is enough for the patterns checked.
// Also finds the regular expression literals of a script's source.

const SAMPLE = [];
for (let c = 0; c < 128; c++) SAMPLE.push(String.fromCharCode(c));
SAMPLE.push("\u00a0", "\u2028", "\u3000", "é", "中", "Ω");

// The parsed pattern: a sequence of items, each {set, min, max, kids} where kids are the
// alternatives (sequences) of a group; zero-width items have zero: true.
function parsePattern(src, flags) {
  let i = 0;
  const setOf = (atom) => {
    const re = new RegExp(`^(?:${atom})$`, flags.replace(/[gy]/g, ""));
    return new Set(SAMPLE.filter((c) => re.test(c)));
  };
  const alternation = () => {
    const alts = [sequence()];
    while (src[i] === "|") {
      i++;
      alts.push(sequence());
    }
    return alts;
  };
  const sequence = () => {
    const items = [];
    while (i < src.length && src[i] !== "|" && src[i] !== ")") {
      const item = atom();
      quantifier(item);
      items.push(item);
    }
    return items;
  };
  const atom = () => {
    const c = src[i];
    if (c === "(") {
      i++;
      let zero = false;
      if (src.startsWith("?:", i)) i += 2;
      else if (/^\?<?[=!]/.test(src.slice(i, i + 3))) {
        zero = true;
        i += src[i + 1] === "<" ? 3 : 2;
      } else if (src.startsWith("?<", i)) i = src.indexOf(">", i) + 1;
      const kids = alternation();
      i++; // ")"
      const set = new Set(kids.flat(Infinity).flatMap((k) => [...allChars(k)]));
      return { kids, set, zero, min: 1, max: 1 };
    }
    if (c === "^" || c === "$") {
      i++;
      return { set: new Set(), zero: true, min: 1, max: 1 };
    }
    let start = i;
    if (c === "[") {
      i++;
      if (src[i] === "^") i++;
      if (src[i] === "]") i++;
      while (src[i] !== "]") i += src[i] === "\\" ? 2 : 1;
      i++;
    } else if (c === "\\") {
      i += 2;
      if (src[i - 1] === "b" || src[i - 1] === "B") return { set: new Set(), zero: true, min: 1, max: 1 };
      if (src[i - 1] === "u" || src[i - 1] === "x") i += src[i - 1] === "u" ? 4 : 2;
    } else i++;
    return { set: setOf(src.slice(start, i)), min: 1, max: 1 };
  };
  const quantifier = (item) => {
    const c = src[i];
    if (c === "*" || c === "+" || c === "?") {
      i++;
      item.min = c === "+" ? 1 : 0;
      item.max = c === "?" ? 1 : Infinity;
    } else if (c === "{" && /^\{\d+(,\d*)?\}/.test(src.slice(i))) {
      const m = /^\{(\d+)(,(\d*))?\}/.exec(src.slice(i));
      i += m[0].length;
      item.min = Number(m[1]);
      item.max = m[2] ? (m[3] ? Number(m[3]) : Infinity) : item.min;
    } else return;
    if (src[i] === "?") i++;
  };
  const allChars = (item) => item.set;
  const top = alternation();
  return top;
}

const nullable = (item) => item.zero || item.min === 0 || (item.kids && item.kids.some((seq) => seq.every(nullable)));
const isRun = (item) => !item.zero && item.max === Infinity;
const union = (sets) => new Set(sets.flatMap((s) => [...s]));
const meets = (a, b) => [...a].some((c) => b.has(c));

// The characters of runs that can start (or end) an item's match.
function edgeRuns(item, end) {
  if (item.zero && !item.kids) return new Set();
  // A look ahead reads from where the next item starts.
  if (item.zero) return end ? new Set() : union(item.kids.map((seq) => seqEdge(seq, false)));
  if (isRun(item)) return item.set;
  if (!item.kids || item.zero) return new Set();
  return union(item.kids.map((seq) => seqEdge(seq, end)));
}
function seqEdge(seq, end) {
  const out = [];
  const order = end ? [...seq].reverse() : seq;
  for (const it of order) {
    out.push(edgeRuns(it, end));
    if (!nullable(it)) break;
  }
  return union(out);
}

// The faults of a pattern, as short descriptions; none for a linear one.
export function patternFaults(re) {
  const faults = [];
  const top = parsePattern(re.source, re.flags);
  const walk = (seq) => {
    for (let a = 0; a < seq.length; a++) {
      if (seq[a].kids) {
        seq[a].kids.forEach(walk);
        if (isRun(seq[a]) && seq[a].kids.some((k) => k.some((it) => isRun(it) || it.kids))) faults.push(`a repeated group holds a run (item ${a})`);
      }
      const tail = edgeRuns(seq[a], true);
      for (let b = a + 1; b < seq.length; b++) {
        if (meets(tail, edgeRuns(seq[b], false))) faults.push(`items ${a} and ${b} are runs over the same characters`);
        if (!nullable(seq[b])) break;
      }
    }
  };
  top.forEach(walk);
  // Searched anywhere: a run that can take the whole prefix before it, followed by
  // something that can fail.
  const anchored = re.sticky || top.every((seq) => seq[0] && seq[0].zero && !seq[0].kids && re.source.startsWith("^"));
  if (!anchored && top.length === 1) {
    const seq = top[0];
    for (let k = 1; k < seq.length; k++) {
      if (!isRun(seq[k])) continue;
      const before = seq.slice(0, k).filter((it) => !it.zero);
      const rest = seq.slice(k + 1);
      if (before.length && before.every((it) => meets(it.set, seq[k].set)) && rest.some((it) => !nullable(it)))
        faults.push(`searched anywhere, the run at item ${k} can cover later starts`);
    }
  }
  return faults;
}

// The regular expression literals of a script (strings, templates and comments skipped).
export function regexLiterals(code) {
  const out = [];
  let prev = "";
  let word = "";
  for (let i = 0; i < code.length; ) {
    const c = code[i];
    if (c === "/" && code[i + 1] === "/") {
      i = code.indexOf("\n", i);
      if (i < 0) break;
      continue;
    }
    if (c === "/" && code[i + 1] === "*") {
      i = code.indexOf("*/", i + 2) + 2;
      continue;
    }
    if (c === '"' || c === "'" || c === "`") {
      let j = i + 1;
      while (j < code.length && code[j] !== c) j += code[j] === "\\" ? 2 : 1;
      i = j + 1;
      prev = c;
      word = "";
      continue;
    }
    if (c === "/" && ("(,=:[!&|?{};+".includes(prev) || prev === "" || word === "return")) {
      let j = i + 1;
      let cls = false;
      while (j < code.length && (cls || code[j] !== "/")) {
        if (code[j] === "\\") j++;
        else if (code[j] === "[") cls = true;
        else if (code[j] === "]") cls = false;
        j++;
      }
      let k = j + 1;
      while (/[a-z]/.test(code[k] || "")) k++;
      out.push(new RegExp(code.slice(i + 1, j), code.slice(j + 1, k)));
      i = k;
      prev = "x";
      continue;
    }
    if (!/\s/.test(c)) {
      word = /\w/.test(c) ? (/\w/.test(prev) ? word + c : c) : "";
      prev = c;
    }
    i++;
  }
  return out;
}
