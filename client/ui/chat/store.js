// The chat page's history store: conversations and made pictures and videos in this
// browser's IndexedDB, answered inside the page through the paths a server once served
// (/api/chats, /api/media, /api/export, /api/data). Keys are the account name, "/", and
// the record's id (the name with its "/" escaped); only keys under the current account are read or deleted, so several
// accounts share one browser without seeing each other's history.
"use strict";

(function (root) {
  const DB = "velmor-chat";
  const STORES = ["chats", "media"];
  const ID = /^[a-z0-9]+$/;

  const reply = (status, data) => ({ status, data });
  const notFound = () => reply(404, { error: "not found" });

  function newId() {
    const b = new Uint8Array(10);
    root.crypto.getRandomValues(b);
    return Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  }

  const req = (r) =>
    new Promise((resolve, reject) => {
      r.onsuccess = () => resolve(r.result);
      r.onerror = () => reject(r.error || new Error("storage error"));
    });
  const done = (tx) =>
    new Promise((resolve, reject) => {
      tx.oncomplete = () => resolve();
      tx.onerror = () => reject(tx.error || new Error("storage error"));
      tx.onabort = () => reject(tx.error || new Error("storage aborted"));
    });

  // opts: account() → the current account name ("" when none); indexedDB and IDBKeyRange
  // (the page's own by default); now() → ms.
  function create(opts) {
    const idb = opts.indexedDB || root.indexedDB;
    const KeyRange = opts.IDBKeyRange || root.IDBKeyRange;
    const now = opts.now || (() => Date.now());
    let dbp = null;

    function db() {
      if (!dbp) {
        dbp = new Promise((resolve, reject) => {
          const r = idb.open(DB, 1);
          r.onupgradeneeded = () => {
            for (const s of STORES) if (!r.result.objectStoreNames.contains(s)) r.result.createObjectStore(s);
          };
          r.onsuccess = () => {
            // Let the client page delete the database (clearing this computer's data).
            r.result.onversionchange = () => {
              r.result.close();
              dbp = null;
            };
            resolve(r.result);
          };
          r.onerror = () => reject(r.error || new Error("cannot open"));
          r.onblocked = () => reject(new Error("blocked"));
        });
        dbp.catch(() => (dbp = null));
      }
      return dbp;
    }

    // The records of the account in one store, as [id, value] pairs.
    async function all(store, account) {
      const d = await db();
      const range = KeyRange.bound(account + "/", account + "0", false, true);
      const tx = d.transaction(store, "readonly");
      const os = tx.objectStore(store);
      const [keys, values] = await Promise.all([req(os.getAllKeys(range)), req(os.getAll(range))]);
      return keys.map((k, i) => [k.slice(account.length + 1), values[i]]);
    }

    async function get(store, key) {
      const d = await db();
      return req(d.transaction(store, "readonly").objectStore(store).get(key));
    }

    async function write(store, ops) {
      const d = await db();
      const tx = d.transaction(store, "readwrite");
      const os = tx.objectStore(store);
      for (const [op, key, value] of ops) {
        if (op === "put") os.put(value, key);
        else os.delete(key);
      }
      await done(tx);
    }

    const mediaOf = (conv) =>
      new Set(((conv && conv.messages) || []).map((m) => m && m.media).filter((id) => typeof id === "string" && id));

    // What was sent, with its id and the time of this save. (Storing it copies it whole;
    // a copy made here as well cost a long answer's save tens of milliseconds more.)
    function record(body, id) {
      return { ...(body && typeof body === "object" ? body : {}), id, updated: now() };
    }

    async function route(method, path, body) {
      const name = opts.account() || "";
      if (!name) return reply(401, { error: "not signed in" });
      // The name as it stands in keys: with no "/" of its own (names of letters, digits and
      // "-" stay as they are, so older keys still match).
      const account = encodeURIComponent(name);
      const key = (id) => account + "/" + id;
      const parts = path.split("?")[0].split("/").filter(Boolean); // ["api", ...]
      if (parts[0] !== "api") return notFound();
      const [, what, id] = parts;
      if (id !== undefined && !ID.test(id)) return notFound();
      if (parts.length > 3) return notFound();

      if (what === "chats" && id === undefined) {
        if (method === "GET") {
          const list = (await all("chats", account)).map(([, c]) => ({
            id: c.id,
            title: c.title,
            pinned: !!c.pinned,
            updated: c.updated,
          }));
          list.sort((a, b) => (!!b.pinned - !!a.pinned) || (b.updated || 0) - (a.updated || 0));
          return reply(200, list);
        }
        if (method === "POST") {
          const rec = record(body, newId());
          await write("chats", [["put", key(rec.id), rec]]);
          return reply(201, rec);
        }
      } else if (what === "chats") {
        const old = await get("chats", key(id));
        if (method === "GET") return old ? reply(200, old) : notFound();
        if (!old) return notFound();
        if (method === "PUT") {
          const rec = record(body, id);
          await write("chats", [["put", key(id), rec]]);
          return reply(200, rec);
        }
        if (method === "DELETE") {
          const others = new Set();
          for (const [cid, c] of await all("chats", account)) if (cid !== id) for (const m of mediaOf(c)) others.add(m);
          const drop = [...mediaOf(old)].filter((m) => !others.has(m) && ID.test(m));
          await write("chats", [["delete", key(id)]]);
          if (drop.length) await write("media", drop.map((m) => ["delete", key(m)]));
          return reply(204, null);
        }
      } else if (what === "media" && id === undefined && method === "POST") {
        const mid = newId();
        await write("media", [["put", key(mid), body]]);
        return reply(201, { id: mid });
      } else if (what === "media" && id !== undefined && method === "GET") {
        const blob = await get("media", key(id));
        return blob ? reply(200, blob) : notFound();
      } else if (what === "export" && id === undefined && method === "GET") {
        const list = (await all("chats", account)).map(([, c]) => c);
        list.sort((a, b) => (b.updated || 0) - (a.updated || 0));
        return reply(200, list);
      } else if (what === "data" && id === undefined && method === "DELETE") {
        for (const s of STORES) {
          const keys = (await all(s, account)).map(([k]) => ["delete", key(k)]);
          if (keys.length) await write(s, keys);
        }
        return reply(204, null);
      }
      return notFound();
    }

    // Answers one call: {status, data}; a storage failure answers 500.
    async function call(method, path, body) {
      try {
        return await route(String(method).toUpperCase(), String(path), body);
      } catch (_) {
        return reply(500, { error: "this browser would not keep it" });
      }
    }

    return { call, newId };
  }

  root.VelStore = { create, newId };
})(typeof window !== "undefined" ? window : globalThis);
