// kelpix.js: embeds a Kelpix control served by `kelpix serve` in a page.
//
//   <object data-kelpix id="kelpix" style="width: 480px; height: 240px">
//     <param name="RecTime" value="5">
//   </object>
//   const ctl = await Kelpix.attach(document.getElementById("kelpix"));
//   ctl.onEndRec = () => ...;                      // or addEventListener("EndRec", ...)
//   ctl.addEventListener("ResultPitch", (e) => console.log(e.result));
//   await ctl.DoRecWavWithComp("http://example.test/reference.wav");
//   ctl.recTime = 3;                               // a put, sent in order
//   console.log(await ctl.recTime);                // a get: a promise of the value
//   ctl.addEventListener("live", (e) => ...);      // e.seconds, e.level, e.pitch while recording
//   const m = await ctl.melody(reference, true);   // the reference's contour, the take's match
//   const info = await Kelpix.serverInfo();        // score bands, recording limits, lessons
//
// The page is opened with the address that kelpix serve prints, which
// carries the server's token (?token=...); attach takes it from there.
// The element's <param> children declare the control's initial properties
// under their persistence names ("ColorBG", "ColorFG", "RecTime",
// "ColorFG2", "IsCompareViewMode"). The control's window is the element's
// size and shows inside it. Calls go to the server one at a time, in the
// order they are made; each promise settles when the control's call has
// returned. Events reach the page in the order the control fired them;
// events fired during a call are dispatched before its promise settles
// (a call's answer brings every item of the stream the page has not seen
// yet, so nothing is skipped).
(function (global) {
  "use strict";

  // The control's property, method and event names: written in when the
  // server is built, from the control's interface table.
  const MEMBERS = /*@KELPIX_MEMBERS@*/ { properties: [], methods: [], events: [] };
  const PROPERTIES = MEMBERS.properties;
  const METHODS = MEMBERS.methods;
  const EVENTS = MEMBERS.events;

  class KelpixError extends Error {
    constructor(message, detail) {
      super(message);
      this.name = "KelpixError";
      Object.assign(this, detail || {});
    }
  }

  class KelpixControl extends EventTarget {
    constructor(element, page, token) {
      super();
      this.element = element;
      this.page = page;
      this.closed = false;
      this._token = token;
      this._base = "/api/pages/" + page;
      this._nextSeq = 1;
      this._queue = Promise.resolve();
      this._sizeTimer = null;
      this._viewVersion = 0;
      for (const name of EVENTS) this["on" + name] = null;
      this.onnotice = null;
      this.onclosed = null;

      this.image = document.createElement("img");
      this.image.alt = "Kelpix view";
      this.image.className = "kelpix-view";
      this.image.draggable = false;
      element.appendChild(this.image);

      this._stream = new EventSource(this._base + "/events?token=" + encodeURIComponent(token));
      this._stream.addEventListener("kelpix", (e) => this._deliver(JSON.parse(e.data)));
      this._stream.addEventListener("view", (e) => this._showView(JSON.parse(e.data)));

      this._observer = new ResizeObserver(() => this._scheduleResize());
      this._observer.observe(element);
      this._lastSize = KelpixControl._sizeOf(element);
      this._onHide = () => this.close(true);
      global.addEventListener("pagehide", this._onHide);
    }

    static _sizeOf(element) {
      const r = element.getBoundingClientRect();
      const cs = getComputedStyle(element);
      const px = (v) => parseFloat(v) || 0;
      const w = r.width - px(cs.borderLeftWidth) - px(cs.borderRightWidth) - px(cs.paddingLeft) - px(cs.paddingRight);
      const h = r.height - px(cs.borderTopWidth) - px(cs.borderBottomWidth) - px(cs.paddingTop) - px(cs.paddingBottom);
      return { width: Math.max(1, Math.round(w)), height: Math.max(1, Math.round(h)) };
    }

    // The page's stream: events, notices and the end of the control, each
    // exactly once and in order.
    _deliver(item) {
      if (item.seq < this._nextSeq) return;
      this._nextSeq = item.seq + 1;
      if (item.type === "event") {
        const ev = new Event(item.name);
        ev.args = item.args;
        if (item.name === "ResultPitch") ev.result = item.args[0];
        const handler = this["on" + item.name];
        if (typeof handler === "function") {
          try { handler.apply(this, item.args); } catch (err) { setTimeout(() => { throw err; }); }
        }
        this.dispatchEvent(ev);
      } else if (item.type === "notice") {
        const ev = new Event("notice");
        Object.assign(ev, { kind: item.kind, text: item.text, caption: item.caption });
        if (typeof this.onnotice === "function") this.onnotice(ev);
        this.dispatchEvent(ev);
      } else if (item.type === "live") {
        // While a take is recorded: its length, level and the new pitch values.
        this.dispatchEvent(Object.assign(new Event("live"), { seconds: item.seconds, level: item.level, pitch: item.pitch }));
      } else if (item.type === "closed") {
        this._ended(item.reason);
      }
    }

    _showView(view) {
      if (view.version <= this._viewVersion) return;
      this._viewVersion = view.version;
      this.image.src = view.src;
      this.image.dataset.version = String(view.version);
      this.dispatchEvent(Object.assign(new Event("view"), { version: view.version, width: view.width, height: view.height }));
    }

    _ended(reason) {
      if (this.closed) return;
      this.closed = true;
      this._stream.close();
      this._observer.disconnect();
      global.removeEventListener("pagehide", this._onHide);
      const ev = Object.assign(new Event("closed"), { reason });
      if (typeof this.onclosed === "function") this.onclosed(ev);
      this.dispatchEvent(ev);
    }

    async _post(path, body, keepalive) {
      const res = await fetch(this._base + path, {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Kelpix-Token": this._token },
        body: JSON.stringify(body),
        keepalive: !!keepalive,
        cache: "no-store",
      });
      let reply = null;
      try { reply = await res.json(); } catch (_) { /* not JSON */ }
      if (!res.ok) throw new KelpixError((reply && reply.error) || "HTTP " + res.status, { status: res.status });
      return reply;
    }

    // One automation call; kind is "get", "put" or "call".
    invoke(kind, name, args) {
      const run = async () => {
        if (this.closed) throw new KelpixError("the control is closed");
        const reply = await this._post("/call", { kind, name, args: args || [], since: this._nextSeq - 1 });
        for (const item of reply.events || []) this._deliver(item);
        if (!reply.ok) throw new KelpixError(reply.error.message, reply.error);
        return reply.result;
      };
      const result = this._queue.then(run, run);
      this._queue = result.catch(() => {});
      return result;
    }

    // The melody of a reference (a local path, or a web name the control has
    // loaded) and, with attempt, its match with the page's last take:
    // {ok, reference: {seconds, median_hz, contour}, match} or {ok: false, error}.
    melody(reference, attempt) {
      const run = () => {
        if (this.closed) throw new KelpixError("the control is closed");
        return this._post("/melody", { reference, attempt: !!attempt });
      };
      const result = this._queue.then(run, run);
      this._queue = result.catch(() => {});
      return result;
    }

    getProperty(name) { return this.invoke("get", name); }
    setProperty(name, value) { return this.invoke("put", name, [value]); }

    _scheduleResize() {
      clearTimeout(this._sizeTimer);
      this._sizeTimer = setTimeout(() => this.resize(), 50);
    }

    // Makes the control's window the element's size (done by itself when
    // the element changes size).
    resize() {
      const size = KelpixControl._sizeOf(this.element);
      if (size.width === this._lastSize.width && size.height === this._lastSize.height) return this._queue;
      this._lastSize = size;
      const run = () => (this.closed ? null : this._post("/size", size));
      const done = this._queue.then(run, run);
      this._queue = done.catch(() => {});
      return done;
    }

    // Releases the page's control.
    close(keepalive) {
      if (this.closed) return Promise.resolve();
      const p = this._post("/close", {}, keepalive).catch(() => {});
      this._ended("closed by the page");
      return p;
    }
  }

  for (const name of PROPERTIES) {
    Object.defineProperty(KelpixControl.prototype, name, {
      get() { return this.getProperty(name); },
      set(value) {
        this.setProperty(name, value).catch((err) => {
          this.dispatchEvent(Object.assign(new Event("error"), { error: err, property: name }));
        });
      },
      enumerable: true,
    });
  }
  for (const name of METHODS) {
    KelpixControl.prototype[name] = function (...args) { return this.invoke("call", name, args); };
  }

  // The element's declared parameters: <param name value> children.
  function readParams(element) {
    const params = {};
    for (const p of element.querySelectorAll(":scope > param")) {
      const name = p.getAttribute("name");
      if (name) params[name] = p.getAttribute("value") || "";
    }
    return params;
  }

  // The server's token: from the address kelpix serve printed
  // (".../?token=..."), kept for this tab so that a reload still has it, and
  // taken out of the address shown.
  const TOKEN_KEY = "kelpix-token";
  let knownToken = "";
  function serverToken() {
    if (knownToken) return knownToken;
    const url = new URL(global.location.href);
    const given = url.searchParams.get("token");
    if (given) {
      try { global.sessionStorage.setItem(TOKEN_KEY, given); } catch (_) { /* storage off */ }
      url.searchParams.delete("token");
      try { global.history.replaceState(global.history.state, "", url.href); } catch (_) { /* keep it */ }
      knownToken = given;
      return given;
    }
    try { knownToken = global.sessionStorage.getItem(TOKEN_KEY) || ""; } catch (_) { /* storage off */ }
    return knownToken;
  }
  // The page's own address without the token.
  function documentUrl() {
    const url = new URL(global.location.href);
    url.searchParams.delete("token");
    return url.href;
  }

  // Creates the element's control on the server and connects to it.
  // options.token overrides the server's token found in the address.
  async function attach(element, options) {
    options = options || {};
    const token = options.token || serverToken();
    if (!token) {
      throw new KelpixError("this page has no token: open it with the address kelpix serve printed", { status: 403 });
    }
    const params = Object.assign(readParams(element), options.params || {});
    const size = KelpixControl._sizeOf(element);
    const res = await fetch("/api/pages", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Kelpix-Token": token },
      body: JSON.stringify({ url: documentUrl(), params, width: size.width, height: size.height }),
      cache: "no-store",
    });
    let reply = null;
    try { reply = await res.json(); } catch (_) { /* not JSON */ }
    if (!res.ok) throw new KelpixError((reply && reply.error) || "HTTP " + res.status, { status: res.status });
    const ctl = new KelpixControl(element, reply.page, reply.token);
    element.kelpix = ctl;
    return ctl;
  }

  // What the server tells its pages: the score's and the melody match's
  // meanings, the recording lengths the control holds, the lessons.
  async function serverInfo(options) {
    const token = (options && options.token) || serverToken();
    if (!token) throw new KelpixError("this page has no token: open it with the address kelpix serve printed", { status: 403 });
    const res = await fetch("/api/info", { headers: { "X-Kelpix-Token": token }, cache: "no-store" });
    let reply = null;
    try { reply = await res.json(); } catch (_) { /* not JSON */ }
    if (!res.ok) throw new KelpixError((reply && reply.error) || "HTTP " + res.status, { status: res.status });
    return reply;
  }

  // Attaches every <... data-kelpix> element of the document.
  function attachAll(root) {
    return Promise.all(Array.from((root || document).querySelectorAll("[data-kelpix]"), (e) => attach(e)));
  }

  global.Kelpix = { attach, attachAll, serverInfo, KelpixControl, KelpixError, PROPERTIES, METHODS, EVENTS };
})(window);
