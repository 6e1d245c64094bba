// VelSecret: the chat page's secret mode and anonymous payment, on the security scripts
// (VelE2E, VelTLog, VelMint). The relayed call through Oblivious-HTTP relays, the log
// check, the choice and check of an attested confidential node, the end-to-end request
// and its streamed answer, and payment with bearer tokens with the top-up that fills the
// wallet. create() is given fetch, the clock, random bytes and storage, so the whole of it
// runs in Node for tests as it runs in the page.
"use strict";

(() => {
  const PATH = "/v1/chat/completions";
  const LOG_REUSE_MS = 300 * 1000;
  const RELAY_DOWN_MS = 60 * 1000;
  const TOP_UP = 20000;

  const hex = (b) => Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  function unb64(text) {
    const bin = atob(String(text));
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }
  const b64text = (s) => btoa(String.fromCharCode(...new TextEncoder().encode(s)));
  const own = (o, k) => Object.prototype.hasOwnProperty.call(o || {}, k);

  // The trusted verifier set: the person's own stored set replaces the configured one
  // when it has a quorum of at least 1.
  function trustedSet(config, stored) {
    let verifiers = config && config.verifiers && typeof config.verifiers === "object" ? config.verifiers : {};
    let quorum = Number(config && config.quorum) || 0;
    if (stored) {
      try {
        const s = JSON.parse(stored);
        if (s && s.verifiers && typeof s.verifiers === "object" && Number(s.quorum) >= 1) {
          verifiers = s.verifiers;
          quorum = Number(s.quorum);
        }
      } catch (_) {
        // unreadable: the configured set stays
      }
    }
    return { verifiers, quorum };
  }

  function create(o) {
    const E = o.E || globalThis.VelE2E;
    const T = o.T || globalThis.VelTLog;
    const M = o.M || globalThis.VelMint;
    const doFetch = o.fetch || ((...a) => globalThis.fetch(...a));
    const now = o.now || (() => Date.now());
    const random = o.random || ((n) => globalThis.crypto.getRandomValues(new Uint8Array(n)));
    const storage = o.storage || (() => globalThis.localStorage);
    const config = o.config || {};
    const gateway = o.gateway || (() => "");
    const key = o.key || (() => "");
    const embedded = o.embedded || (() => false);
    const errorText = o.errorText || (async (res) => "status " + res.status);
    const origin = o.origin || (() => globalThis.location.origin);

    const ls = {
      get(k) {
        try {
          return storage().getItem(k);
        } catch (_) {
          return null;
        }
      },
      set(k, v) {
        try {
          storage().setItem(k, v);
        } catch (_) {
          // not kept
        }
      },
    };

    const trust = trustedSet(config, ls.get("velmor-chat-verifiers"));
    const tlog = config.tlog && config.tlog.url && config.tlog.logKey ? config.tlog : null;

    // --- the relay pool -----------------------------------------------------------------
    let pool = null;
    if (config.ohttp && config.ohttp.keys) {
      try {
        const gatewayKey = E.parseKeyConfig(config.ohttp.keys);
        const relays = Array.isArray(config.ohttp.relays) ? [...new Set(config.ohttp.relays.filter((r) => typeof r === "string" && r))] : [];
        pool = { gatewayKey, relays, configured: new Set(relays), down: new Map(), operators: new Map(), gatewayOperator: "", last: null };
      } catch (_) {
        pool = null; // no usable key: no relay pool
      }
    }

    function shuffle(list) {
      const a = list.slice();
      for (let i = a.length - 1; i > 0; i--) {
        const r = random(4);
        const x = (((r[0] << 24) >>> 0) + (r[1] << 16) + (r[2] << 8) + r[3]) / 4294967296;
        const j = Math.floor(x * (i + 1));
        [a[i], a[j]] = [a[j], a[i]];
      }
      return a;
    }

    // 1. The relayed call.
    async function relayed(method, path, { headers = {}, body, withKey = false, signal } = {}) {
      const h = { ...headers };
      if (embedded()) h["X-Ondrel"] = "1";
      const k = key();
      if (withKey && k) h.Authorization = "Bearer " + k;
      if (!pool || !pool.relays.length) return doFetch(gateway() + path, { method, headers: h, body, signal });
      const t = now();
      const up = pool.relays.filter((r) => !(pool.down.get(r) > t));
      const order = shuffle(up.length ? up : pool.relays);
      const authority = new URL(gateway() || origin()).host;
      let last = null;
      for (const relay of order) {
        try {
          const res = await E.ohttpFetch(relay, pool.gatewayKey, { method, authority, path, headers: h, body }, signal);
          pool.last = relay;
          return res;
        } catch (e) {
          if (signal && signal.aborted) throw e;
          last = e;
          pool.down.set(relay, now() + RELAY_DOWN_MS);
        }
      }
      throw new Error("所有中继都连不上：" + (last ? last.message || String(last) : ""));
    }

    // 2. Whether the relay used last hid the person's address from the gateway.
    function relayHides() {
      if (!pool || !pool.last) return false;
      if (pool.configured.has(pool.last)) return config.ohttp.independent === true;
      const op = pool.operators.get(pool.last);
      return !!op && !!pool.gatewayOperator && op !== pool.gatewayOperator;
    }

    // 3. The log check.
    let accepted = null; // {state, at}
    async function checkLog() {
      if (!tlog) return null;
      if (accepted && now() - accepted.at < LOG_REUSE_MS) return accepted.state;
      let prev = null;
      try {
        const p = JSON.parse(ls.get("velmor-chat-tlog") || "null");
        if (p && Number.isSafeInteger(p.size) && typeof p.root === "string") prev = p;
      } catch (_) {
        prev = null;
      }
      const base = String(tlog.url).replace(/\/$/, "");
      let r;
      try {
        r = await T.check((p) => doFetch(base + p), tlog, prev);
      } catch (e) {
        throw new Error("公开日志核对失败，不使用机密模式：" + (e.message || String(e)));
      }
      ls.set("velmor-chat-tlog", JSON.stringify({ size: r.checkpoint.size, root: r.checkpoint.root }));
      for (const id of Object.keys(trust.verifiers)) {
        if (r.state.verifiers[id] !== trust.verifiers[id]) throw new Error("公开日志核对失败：验证器 " + id + " 的公钥和日志里的不一致，不使用机密模式。");
      }
      if (pool && r.state.ohttpKeys.length) {
        const last = r.state.ohttpKeys[r.state.ohttpKeys.length - 1];
        let configured = "";
        try {
          configured = hex(unb64(tlog.ohttpKeysB64 || config.ohttp.keys));
        } catch (_) {
          configured = "";
        }
        if (last && configured !== last.toLowerCase()) throw new Error("公开日志核对失败：中继用的网关公钥和日志里的不一致，不使用机密模式。");
      }
      accepted = { state: r.state, at: now() };
      if (pool) {
        pool.gatewayOperator = r.state.gatewayOperator || "";
        for (const [relay, op] of Object.entries(r.state.relays)) {
          pool.operators.set(relay, op);
          if (!pool.relays.includes(relay)) pool.relays.push(relay);
        }
      }
      return r.state;
    }

    // 6. The mint.
    let mint = null;
    let wallet = null;
    let cap = 2048;
    function storedCap() {
      const v = Number(ls.get("velmor-chat-cap"));
      return Number.isFinite(v) && v > 0 ? v : 2048;
    }
    cap = storedCap();

    async function loadMint() {
      let res;
      try {
        res = await relayed("GET", "/v1/mint/keys", { withKey: false });
      } catch (_) {
        return;
      }
      if (!res.ok) return;
      try {
        const j = await res.json();
        if (!j || !j.keys || typeof j.keys.epoch !== "string" || !j.keys.keys || typeof j.keys.keys !== "object") throw new Error("bad keys");
        mint = { keys: j.keys, caps: Array.isArray(j.answer_caps) ? j.answer_caps.filter((x) => typeof x === "number" && x > 0) : [], unitCredits: Number(j.unit_credits) || 0 };
      } catch (_) {
        mint = null;
        wallet = null;
        return;
      }
      wallet = M.Wallet.load(mint.keys);
      cap = storedCap();
      if (mint.caps.length && !mint.caps.includes(cap)) cap = mint.caps.length >= 3 ? mint.caps[2] : mint.caps[mint.caps.length - 1];
    }

    async function checkMintLog() {
      if (!tlog || !mint) return;
      const state = await checkLog();
      const want = state.mintKeysets[mint.keys.epoch];
      if (!want) throw new Error("公开日志里没有这一期的铸币公钥，不使用匿名付费。");
      if ((await T.keySetHash(mint.keys)) !== want) throw new Error("铸币公钥和公开日志里记的不一致，不使用匿名付费。");
    }

    // 7. Topping up: ask(text) and askImmediate(text) resolve to true or false. Gives
    // null on success, else the text to show (anonymous payment then goes off).
    async function topUp(ask, askImmediate) {
      try {
        await checkMintLog();
      } catch (e) {
        return e.message;
      }
      if (!wallet) return "取匿名额度失败：没有铸币服务";
      const credits = Math.round(TOP_UP * mint.unitCredits * 100) / 100;
      if (!(await ask("从账户取出 " + credits + " 个额度，换成匿名额度（只存在这个浏览器里，请备份）？"))) return "";
      const immediate = await askImmediate("要立刻能用吗？\n立刻用最方便，但取币和花币的时间容易被对上；点“取消”则错开 10 到 60 分钟后再生效（更不容易被对上）。");
      try {
        await wallet.withdraw(
          TOP_UP,
          async (body) => {
            const res = await relayed("POST", "/v1/mint/withdraw", { headers: { "Content-Type": "application/json" }, body: JSON.stringify(body), withKey: true });
            if (!res.ok) throw new Error(await errorText(res));
            return res.json();
          },
          immediate,
        );
      } catch (e) {
        return "取匿名额度失败：" + (e.message || String(e));
      }
      return null;
    }

    const minutesUntil = (t) => Math.max(1, Math.ceil((t - now()) / 60000));

    // 8. The wallet note ("" unless anonymous payment is on with a wallet).
    function walletNote(anonOn) {
      if (!anonOn || !wallet) return "";
      let text = "匿名额度 " + wallet.balance();
      const p = wallet.pending();
      if (p.amount > 0) text += "（另有 " + p.amount + " 将在 " + minutesUntil(p.earliest) + " 分钟后生效）";
      return text;
    }

    // 4. Choosing and checking a node.
    const verified = new Map(); // ref → {ref, token, claims}
    async function e2eToken(model, avoid, anon) {
      const withKey = !anon;
      let refs = [];
      const res = await relayed("GET", "/v1/e2e/nodes?model=" + encodeURIComponent(model), { withKey });
      try {
        const j = await res.json();
        refs = Array.isArray(j.refs) ? j.refs.filter((r) => typeof r === "string" && r) : [];
      } catch (_) {
        refs = [];
      }
      const candidates = refs.filter((r) => r !== avoid);
      if (!candidates.length) throw new Error("现在没有可用的机密节点（" + model + "）。可以关掉“机密”用普通模式，或稍后再试。");
      const NOT_ALLOWED = "这个节点运行的软件镜像不在公开日志的允许名单里";
      let note = "";
      for (const ref of shuffle(candidates)) {
        const known = verified.get(ref);
        if (known && E.parseTime(known.claims.expires) > BigInt(now() + 60000) * 1000000n) {
          if (!tlog) return known;
          const state = await checkLog();
          if (own(state.allowed, known.claims.measurement)) return known;
          verified.delete(ref);
          note = NOT_ALLOWED;
          continue;
        }
        let j = null;
        try {
          const r = await relayed("GET", "/v1/attest/token/" + encodeURIComponent(ref), { withKey });
          if (r.ok) j = await r.json();
        } catch (_) {
          j = null;
        }
        if (!j || !j.token) {
          note = "取不到节点的证明";
          continue;
        }
        let claims;
        try {
          claims = await E.verifyToken(j.token, trust.verifiers, trust.quorum, now());
        } catch (e) {
          note = e.message || String(e);
          continue;
        }
        if (j.revoked) {
          note = "这个节点的证明已被吊销";
          continue;
        }
        if (tlog) {
          const state = await checkLog();
          if (!own(state.allowed, claims.measurement)) {
            note = NOT_ALLOWED;
            continue;
          }
        }
        const node = { ref, token: j.token, claims };
        verified.set(ref, node);
        return node;
      }
      throw new Error("没有通过验证的机密节点：" + note);
    }

    // The envelope posted to the gateway.
    function e2ePost(model, path, envelope, ref, signal, extra, withKey) {
      return relayed("POST", "/v1/e2e", {
        headers: { "Content-Type": "application/json", "X-Velmor-Model": model, "X-Velmor-Path": path, "X-Attestation-Ref": ref, ...extra },
        body: JSON.stringify(envelope),
        withKey,
        signal,
      });
    }

    // Pays for one envelope with tokens; gives the tokens taken and the headers.
    async function pay(model, envelopeText) {
      await checkMintLog();
      const bytes = new TextEncoder().encode(envelopeText).length;
      const res = await relayed("GET", `/v1/mint/price?model=${encodeURIComponent(model)}&bytes=${bytes}&max=${cap}`, { withKey: false });
      if (!res.ok) throw new Error(await errorText(res));
      const price = Number((await res.json()).units);
      const taken = wallet.take(price, false) || wallet.take(price, true);
      if (!taken) {
        const have = wallet.balance();
        const p = wallet.pending();
        if (p.amount > 0 && have + p.amount >= price) throw new Error("匿名额度还没生效（约 " + minutesUntil(p.earliest) + " 分钟后）。可以先关掉“匿名付费”用账户付，或等一等。");
        if (have >= price) throw new Error("匿名额度的面额不够凑出这次的价格，请再取一些。");
        throw new Error("匿名额度不够（这次要 " + price + "），点“匿名付费”再取一些。");
      }
      return { taken, headers: { "X-Velmor-Tokens": b64text(JSON.stringify(wallet.wire(taken))), "X-Velmor-Max-Tokens": String(cap) } };
    }

    // 5. A secret request: {ok: true, stream} with the answer's plain text as a byte
    // stream, or {ok: false, response} with the failing answer. Throws on other failures.
    async function e2eChat(model, body, signal, record, anon) {
      const paying = !!(anon && wallet);
      let avoid;
      for (let attempt = 0; ; attempt++) {
        const node = await e2eToken(model, avoid, paying);
        const { envelope, opener } = await E.sealRequest(node.token.e2e_pub, node.ref, model, PATH, JSON.stringify(body));
        let paid = null;
        if (paying) paid = await pay(model, JSON.stringify(envelope));
        let res;
        try {
          res = await e2ePost(model, PATH, envelope, node.ref, signal, paid ? paid.headers : {}, !paying);
        } catch (e) {
          if (paid) wallet.giveBack(paid.taken);
          throw e;
        }
        if (!res.ok) {
          const text = await res.text().catch(() => "");
          if (paid) {
            if (res.status === 402 && text.includes("invalid_tokens")) {
              // refused as spent or forged: those tokens are gone
            } else wallet.giveBack(paid.taken);
          }
          if (res.status === 409 && attempt === 0) {
            verified.delete(node.ref);
            avoid = node.ref;
            continue;
          }
          return { ok: false, response: new Response(text, { status: res.status, headers: res.headers }) };
        }
        if (record) record.secret = { node: String(node.claims.node_id).slice(0, 8), anon: paying, hidden: relayHides(), logged: !!accepted };
        const reader = res.body.getReader();
        const stream = new ReadableStream({
          async pull(ctrl) {
            try {
              for (;;) {
                if (opener.done) return ctrl.close();
                const { done, value } = await reader.read();
                if (done) {
                  opener.end();
                  return ctrl.close();
                }
                const frames = await opener.push(value);
                const data = frames.filter((f) => f.data.length);
                for (const f of data) ctrl.enqueue(f.data);
                if (opener.done) {
                  reader.cancel().catch(() => {});
                  return ctrl.close();
                }
                if (data.length) return;
              }
            } catch (e) {
              ctrl.error(e);
            }
          },
          cancel() {
            return reader.cancel();
          },
        });
        return { ok: true, stream };
      }
    }

    return {
      trust,
      get quorum() {
        return trust.quorum;
      },
      get hasLog() {
        return !!tlog;
      },
      get pool() {
        return pool;
      },
      get mint() {
        return mint;
      },
      get wallet() {
        return wallet;
      },
      get cap() {
        return cap;
      },
      get accepted() {
        return accepted;
      },
      relayed,
      relayHides,
      checkLog,
      checkMintLog,
      loadMint,
      topUp,
      walletNote,
      e2eToken,
      e2ePost,
      e2eChat,
    };
  }

  globalThis.VelSecret = { create, trustedSet };
})();
