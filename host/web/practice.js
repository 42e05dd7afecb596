// The practice page: a lesson's sentences, "listen, then record" in one
// action, the learner's pitch live while recording, the score and the
// melody match with both contours, and a history of attempts per sentence.
(function () {
  "use strict";

  const $ = (id) => document.getElementById(id);
  const COUNTDOWN = 3; // seconds between the reference's end and the take
  const HISTORY_KEPT = 100;

  let ctl = null;
  let info = null;
  let busy = false;
  let haveTake = false;
  let takePath = "";
  let cancel = null;        // ends the running sequence (Stop)
  let referenceMelody = null; // {reference, seconds, contour} of the sentence on show
  let live = [];            // [seconds, Hz] of the take being recorded

  function note(text, kind) {
    const li = document.createElement("li");
    li.textContent = new Date().toLocaleTimeString() + "  " + text;
    if (kind) li.className = kind;
    const log = $("log");
    log.appendChild(li);
    while (log.children.length > 200) log.removeChild(log.firstChild);
  }

  function showError(text) {
    $("error").textContent = text;
    $("error").hidden = !text;
    if (text) note(text, "error");
  }

  // A failure the learner can act on, said in its own words.
  class PageError extends Error {}

  // --- state -------------------------------------------------------------
  const STATE_TEXT = {
    idle: "Ready.",
    loading: "Loading the reference…",
    listening: "Listen to the reference…",
    countdown: "Get ready to speak…",
    recording: "Recording: say the sentence now.",
    comparing: "Comparing…",
  };
  function setState(state, text) {
    $("state").dataset.state = state;
    $("state-text").textContent = text || STATE_TEXT[state];
    if (state !== "recording") $("seconds-left").textContent = "";
    busy = state !== "idle";
    const closed = !ctl || ctl.closed;
    for (const id of ["practise", "play", "record-compare", "compare"]) $(id).disabled = closed || busy;
    $("play-take").disabled = closed || busy || !haveTake;
    $("stop").disabled = closed || !["listening", "countdown", "recording"].includes(state);
    document.body.dataset.state = state;
  }

  // Resolves with the event's first argument; rejects after `ms` or on Stop.
  function waitEvent(name, ms) {
    return new Promise((resolve, reject) => {
      const done = (fn, v) => { clearTimeout(timer); ctl.removeEventListener(name, on); fn(v); };
      const on = (e) => done(resolve, e.args ? e.args[0] : undefined);
      const timer = setTimeout(() => done(reject, new PageError("The control did not answer in time (no " + name + ").")), ms);
      ctl.addEventListener(name, on);
    });
  }

  function stoppable(promise) {
    return new Promise((resolve, reject) => {
      cancel = () => reject(new PageError(""));
      promise.then(resolve, reject);
    });
  }

  // --- meanings from the server -----------------------------------------
  function scoreMeaning(score) {
    const s = info.score;
    if (score < 0) return s.unavailable;
    if (score === 0) return s.nothing;
    for (const b of s.bands) if (score >= b.lowest) return b.words;
    return s.bands[s.bands.length - 1].words;
  }

  function referenceError(ref, error) {
    const message = (error && error.message) || String(error);
    switch (error && error.reason) {
      case "not-found": return "The reference was not found: " + message + ". Check the path, or choose a sentence of the lesson.";
      case "not-wav": return "The reference is not a WAV file: " + message + ".";
      case "unsupported": return "The reference's melody cannot be compared: " + message + ".";
      case "outside": return "This server may not open " + ref + ": it is outside the folders it serves (kelpix serve --folder).";
      case "not-loaded": return "The reference could not be loaded: " + message + ".";
      case "no-device": return message; // names the device and how to choose another
      case "record-first": return "Record first: there is no attempt of yours to compare yet.";
      case "no-material": return "Too little voiced speech to compare the melodies: say the whole sentence, a little louder.";
      default: return message;
    }
  }

  // --- the reference ------------------------------------------------------
  const reference = () => $("reference").value.trim();
  const isWeb = (name) => /^http/i.test(name);

  async function loadMelody(ref) {
    const m = await ctl.melody(ref, false);
    if (!m.ok) throw new PageError(referenceError(ref, m.error));
    referenceMelody = { reference: ref, seconds: m.reference.seconds, contour: m.reference.contour };
    KelpixChart.draw($("chart"), { reference: referenceMelody.contour }, { seconds: referenceMelody.seconds });
  }

  // Loads the reference into the control and reads its melody; throws a
  // PageError saying why it cannot be had.
  async function loadReference(ref) {
    if (!ref) throw new PageError("Choose a sentence of the lesson, or enter a reference, first.");
    const load = async () => {
      try {
        await ctl.LoadWavFile(ref);
      } catch (err) {
        throw new PageError("The reference could not be loaded: " + err.message + ".");
      }
    };
    // A web name is downloaded by the control first; a local one is checked first.
    if (isWeb(ref)) { await load(); await loadMelody(ref); } else { await loadMelody(ref); await load(); }
  }

  async function play(seconds) {
    const ended = waitEvent("EndPlay", (seconds + 15) * 1000);
    ended.catch(() => {});
    try {
      await ctl.DoPlayWav();
    } catch (err) {
      throw new PageError(referenceError("", err));
    }
    await stoppable(ended);
  }

  async function countdown() {
    for (let n = COUNTDOWN; n > 0; n--) {
      setState("countdown", "Get ready to speak… " + n);
      await stoppable(new Promise((r) => setTimeout(r, 1000)));
    }
  }

  // --- the take -----------------------------------------------------------
  let recordStarted = 0;
  let recordTimer = null;
  function recordingSeconds() { return Number($("rec-time").value) || 0; }
  function showSecondsLeft(elapsed) {
    const left = Math.max(0, Math.ceil(recordingSeconds() - elapsed));
    $("seconds-left").textContent = left + " s left";
    $("seconds-left").dataset.left = String(left);
  }

  function median(values) {
    const v = values.slice().sort((a, b) => a - b);
    return v.length ? v[v.length >> 1] : 0;
  }
  function drawLive() {
    const mid = median(live.map((p) => p[1]));
    const attempt = live.map(([t, hz]) => [t, 12 * Math.log2(hz / mid)]);
    KelpixChart.draw($("chart"), { reference: referenceMelody ? referenceMelody.contour : [], attempt },
      { seconds: Math.max(recordingSeconds(), referenceMelody ? referenceMelody.seconds : 0), live: true,
        attemptLabel: "your voice now (orange, dashed)" });
  }

  function onLive(e) {
    if ($("state").dataset.state !== "recording") return;
    $("level").value = Math.max(-60, e.level);
    $("level").textContent = e.level.toFixed(0) + " dB";
    showSecondsLeft(e.seconds);
    const body = document.body.dataset;
    body.liveLevel = String(Math.max(Number(body.liveLevel || -100), e.level));
    if (e.pitch.length) {
      live.push(...e.pitch);
      body.liveFrames = String(live.length);
      drawLive();
    }
  }

  // Records against the reference and shows the results.
  async function recordAndCompare(ref) {
    if (!referenceMelody || referenceMelody.reference !== ref) await loadReference(ref);
    live = [];
    delete document.body.dataset.liveFrames;
    delete document.body.dataset.liveLevel;
    setState("recording");
    $("seconds-left").dataset.left = "";
    recordStarted = Date.now();
    showSecondsLeft(0);
    recordTimer = setInterval(() => showSecondsLeft((Date.now() - recordStarted) / 1000), 250);
    const result = waitEvent("ResultPitch", (recordingSeconds() + 60) * 1000);
    result.catch(() => {});
    try {
      try {
        await ctl.DoRecWavWithComp(ref);
      } catch (err) {
        throw new PageError(referenceError(ref, err));
      }
      cancel = null; // Stop now ends the take, which is then compared
      note("Recording against " + ref + " (" + recordingSeconds() + " s at most; Stop ends it)");
      const score = await result;
      if (score < 0) throw new PageError("The reference could not be loaded: " + info.score.unavailable + ".");
      await showResults(ref, score);
    } finally {
      clearInterval(recordTimer);
      $("level").value = -60;
    }
  }

  async function showResults(ref, score) {
    setState("comparing");
    $("score").textContent = score.toFixed(2);
    $("score").dataset.value = String(score);
    $("reading").textContent = scoreMeaning(score);
    const m = await ctl.melody(ref, true);
    let match = null;
    $("feedback").replaceChildren();
    takePath = m.take || takePath;
    if (m.ok && m.match) {
      match = m.match.match;
      $("match").textContent = match.toFixed(0);
      $("match").dataset.value = String(match);
      $("match-words").textContent = m.match.meaning + (m.match.caution ? " (" + m.match.caution + ")" : "");
      for (const s of m.match.feedback) {
        const li = document.createElement("li");
        li.textContent = s.text;
        $("feedback").appendChild(li);
      }
      KelpixChart.draw($("chart"), { reference: m.match.reference, attempt: m.match.attempt },
        { seconds: m.reference.seconds, attemptLabel: "your attempt, aligned (orange)" });
    } else {
      $("match").textContent = "–";
      delete $("match").dataset.value;
      $("match-words").textContent = m.ok ? "" : referenceError(ref, m.error);
    }
    addHistory(ref, score, match);
  }

  // --- history ------------------------------------------------------------
  const historyKey = (ref) => "kelpix-history:" + ref;
  function readHistory(ref) {
    try { return JSON.parse(localStorage.getItem(historyKey(ref)) || "[]"); } catch (_) { return []; }
  }
  function addHistory(ref, score, match) {
    const list = readHistory(ref);
    list.push({ time: new Date().toISOString(), score, match });
    while (list.length > HISTORY_KEPT) list.shift();
    try { localStorage.setItem(historyKey(ref), JSON.stringify(list)); } catch (_) { /* storage full or off */ }
    showHistory();
  }
  function showHistory() {
    const ref = reference();
    const list = ref ? readHistory(ref) : [];
    const body = $("history").tBodies[0];
    body.replaceChildren();
    for (const h of list.slice().reverse()) {
      const tr = document.createElement("tr");
      for (const text of [new Date(h.time).toLocaleString(), h.score < 0 ? "–" : h.score.toFixed(2),
        h.match === null || h.match === undefined ? "–" : h.match.toFixed(0)]) {
        const td = document.createElement("td");
        td.textContent = text;
        tr.appendChild(td);
      }
      body.appendChild(tr);
    }
    $("history").hidden = list.length === 0;
    $("history-empty").hidden = list.length > 0;
    $("clear-history").hidden = list.length === 0;
  }

  // --- lessons ------------------------------------------------------------
  function chooseSentence(sentence, button) {
    $("reference").value = sentence.reference;
    $("transcript").textContent = sentence.transcript;
    $("transcript").hidden = !sentence.transcript;
    for (const b of $("sentences").querySelectorAll("button")) b.removeAttribute("aria-current");
    if (button) button.setAttribute("aria-current", "true");
    referenceMelody = null;
    showError("");
    showHistory();
  }

  function showLesson() {
    const lessons = info.lessons || [];
    if (!lessons.length) return;
    const wanted = new URL(location.href).searchParams.get("lesson");
    const lesson = lessons.find((l) => l.name === wanted) || lessons[0];
    $("lesson").hidden = false;
    $("lesson-name").textContent = "“" + lesson.name + "”";
    const list = $("sentences");
    list.replaceChildren();
    lesson.sentences.forEach((s, i) => {
      const li = document.createElement("li");
      const b = document.createElement("button");
      b.type = "button";
      b.className = "sentence";
      b.textContent = s.transcript || s.name;
      b.dataset.reference = s.reference;
      b.addEventListener("click", () => { if (!busy) chooseSentence(s, b); });
      li.appendChild(b);
      list.appendChild(li);
      if (i === 0) chooseSentence(s, b);
    });
  }

  // --- actions ------------------------------------------------------------
  // Runs one sequence of the page; a PageError is shown as it is.
  function action(label, fn) {
    return async () => {
      if (busy || !ctl) return;
      showError("");
      try {
        await fn();
      } catch (err) {
        if (err instanceof PageError) { if (err.message) showError(err.message); else note(label + ": stopped"); }
        else showError(label + " failed: " + err.message);
      } finally {
        cancel = null;
        if (ctl && !ctl.closed) setState("idle");
      }
    };
  }

  function bind() {
    $("practise").addEventListener("click", action("Listen, then record", async () => {
      const ref = reference();
      setState("loading");
      await loadReference(ref);
      setState("listening");
      await play(referenceMelody.seconds);
      await countdown();
      await recordAndCompare(ref);
    }));
    $("play").addEventListener("click", action("Hear the reference", async () => {
      setState("loading");
      await loadReference(reference());
      setState("listening");
      await play(referenceMelody.seconds);
    }));
    $("play-take").addEventListener("click", action("Hear my last attempt", async () => {
      if (!haveTake || !takePath) throw new PageError("Record first: there is no attempt of yours to hear yet.");
      setState("listening", "Your last attempt…");
      referenceMelody = null; // the control now holds the take
      await ctl.LoadWavFile(takePath);
      await play(recordingSeconds());
    }));
    $("record-compare").addEventListener("click", action("Record and compare", async () => {
      setState("loading");
      await recordAndCompare(reference());
    }));
    $("compare").addEventListener("click", action("Compare", async () => {
      const ref = reference();
      if (!haveTake) throw new PageError("Record first: there is no attempt of yours to compare yet.");
      setState("loading");
      await loadReference(ref);
      setState("comparing");
      const result = waitEvent("ResultPitch", 60000);
      result.catch(() => {});
      await ctl.DoCompareWave(ref);
      const score = await result;
      if (score < 0) throw new PageError("The reference could not be loaded: " + info.score.unavailable + ".");
      await showResults(ref, score);
    }));
    $("stop").addEventListener("click", async () => {
      const state = $("state").dataset.state;
      if (cancel) cancel();
      try {
        if (state === "recording") await ctl.DoStopRec();
        else await ctl.DoStopWav();
      } catch (err) {
        note("Stop failed: " + err.message, "error");
      }
    });
    $("clear-history").addEventListener("click", () => {
      try { localStorage.removeItem(historyKey(reference())); } catch (_) { /* storage off */ }
      showHistory();
    });
    // On input, not change: a change comes as the field loses focus, so the
    // layout would move under a button being clicked.
    $("reference").addEventListener("input", () => {
      referenceMelody = null;
      $("transcript").hidden = true;
      for (const b of $("sentences").querySelectorAll("button")) {
        if (b.dataset.reference === reference()) b.setAttribute("aria-current", "true");
        else b.removeAttribute("aria-current");
      }
      showHistory();
    });

    const run = (label, fn) => async () => {
      try { await fn(); } catch (err) { showError(label + " failed: " + err.message); }
    };
    $("compare-view").addEventListener("change", run("View mode", async () => {
      await ctl.setProperty("isCompareViewMode", $("compare-view").checked);
      // The new mode shows at the view's next repaint: ask for one.
      await ctl.setProperty("colorBG", await ctl.colorBG);
    }));
    // The field takes only the lengths the control holds.
    const rec = $("rec-time");
    rec.addEventListener("input", () => {
      const v = Number(rec.value);
      const { minSeconds, maxSeconds } = info.recording;
      rec.setCustomValidity(Number.isInteger(v) && v >= minSeconds && v <= maxSeconds ? ""
        : `The control holds recordings of ${minSeconds} to ${maxSeconds} whole seconds.`);
      $("rec-time-help").textContent = rec.validationMessage || `${minSeconds} to ${maxSeconds} seconds`;
    });
    rec.addEventListener("change", run("Recording length", async () => {
      rec.dispatchEvent(new Event("input"));
      if (!rec.checkValidity()) { showError(rec.validationMessage); rec.value = String(await ctl.recTime); return; }
      showError("");
      await ctl.setProperty("recTime", Number(rec.value));
    }));
    const toColorref = (hex) => {
      const v = parseInt(hex.slice(1), 16);
      return ((v & 0xff) << 16) | (v & 0xff00) | ((v >> 16) & 0xff);
    };
    for (const [id, prop] of [["color-bg", "colorBG"], ["color-fg", "colorFG"], ["color-fg2", "colorFG2"]]) {
      $(id).addEventListener("input", run("Colour", () => ctl.setProperty(prop, toColorref($(id).value))));
    }
  }

  async function start() {
    setState("idle", "Connecting to the control…");
    for (const id of ["practise", "play", "record-compare", "compare"]) $(id).disabled = true;
    try {
      info = await Kelpix.serverInfo();
      ctl = await Kelpix.attach($("kelpix"));
    } catch (err) {
      $("status").textContent = "No control: " + err.message;
      $("state-text").textContent = "No control: " + err.message;
      showError("The practice page could not start: " + err.message);
      return;
    }
    window.kelpixControl = ctl;
    ctl.addEventListener("live", onLive);
    ctl.addEventListener("EndPlay", () => note("EndPlay: the sound has ended"));
    ctl.addEventListener("EndRec", () => { haveTake = true; note("EndRec: the recording has ended"); });
    ctl.addEventListener("ResultPitch", (e) => note("ResultPitch: " + e.result));
    ctl.addEventListener("notice", (e) => { note("Message from the control: " + e.text, "notice"); showError("The control says: " + e.text); });
    ctl.addEventListener("closed", (e) => {
      $("status").textContent = "The control is closed (" + e.reason + "). Reload the page for a new one.";
      setState("idle", "The control is closed. Reload the page for a new one.");
      note("The control is closed: " + e.reason, "error");
    });
    ctl.addEventListener("error", (e) => showError("Could not set " + e.property + ": " + e.error.message));

    bind();
    const { minSeconds, maxSeconds } = info.recording;
    $("rec-time").min = String(minSeconds);
    $("rec-time").max = String(maxSeconds);
    $("rec-time-help").textContent = `${minSeconds} to ${maxSeconds} seconds`;
    $("scale").textContent = info.score.scale + ".";
    $("rec-time").value = await ctl.recTime;
    $("compare-view").checked = await ctl.isCompareViewMode;
    const toHex = (c) => "#" + [c & 0xff, (c >> 8) & 0xff, (c >> 16) & 0xff].map((v) => v.toString(16).padStart(2, "0")).join("");
    $("color-bg").value = toHex(await ctl.colorBG);
    $("color-fg").value = toHex(await ctl.colorFG);
    $("color-fg2").value = toHex(await ctl.colorFG2);
    $("version").textContent = (await ctl.GetVersion()) + " · base URL: " + JSON.stringify(await ctl.GetBaseUrl());
    KelpixChart.draw($("chart"), {}, {});
    showLesson();
    showHistory();
    $("status").textContent = "Ready.";
    setState("idle", "Choose a sentence, then press “Listen, then record”.");
    document.body.dataset.ready = "1";
  }

  start();
})();
