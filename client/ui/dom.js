// VelDom: the small helpers both pages' scripts share, loaded before them. el() builds an
// element, fill() gives one new children; concat() joins byte arrays. The same file runs in Node for the tests (concat).
"use strict";

(() => {
  // el("button", {class: "primary", onclick: f}, "text", child, [more, children], ...):
  // attributes that are false, null or undefined are left out, a true one is present and
  // empty; on… functions listen; value, checked, disabled and hidden are set as
  // properties. Children that are null, undefined or false are left out, arrays are
  // opened, strings and numbers become text.
  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    if (attrs)
      for (const k in attrs) {
        const v = attrs[k];
        if (v === undefined || v === null || v === false) continue;
        if (k.startsWith("on") && typeof v === "function") node.addEventListener(k.slice(2), v);
        else if (k === "class") node.className = v;
        else if (k === "value" || k === "checked" || k === "disabled" || k === "hidden") node[k] = v;
        else node.setAttribute(k, v === true ? "" : String(v));
      }
    add(node, children);
    return node;
  }

  function add(node, children) {
    for (const c of children) {
      if (c === null || c === undefined || c === false) continue;
      if (Array.isArray(c)) add(node, c);
      else node.appendChild(typeof c === "string" || typeof c === "number" ? document.createTextNode(String(c)) : c);
    }
    return node;
  }

  // Replaces node's children with children (as el() takes them); returns node.
  function fill(node, ...children) {
    node.replaceChildren();
    return add(node, children);
  }

  // The byte arrays parts, one after another, in a new Uint8Array.
  function concat(...parts) {
    let n = 0;
    for (const p of parts) n += p.length;
    const out = new Uint8Array(n);
    let at = 0;
    for (const p of parts) {
      out.set(p, at);
      at += p.length;
    }
    return out;
  }

  globalThis.VelDom = { el, fill, concat };
})();
