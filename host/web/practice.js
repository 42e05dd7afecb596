// The practice page: drives the page's Kelpix control from its buttons and
// fields, shows the score and logs the control's events.
(function () {
  "use strict";

  const $ = (id) => document.getElementById(id);
  const log = $("log");
  const status = $("status");

  function note(text, kind) {
    const li = document.createElement("li");
    const time = new Date().toLocaleTimeString();
    li.textContent = time + "  " + text;
    if (kind) li.className = kind;
    log.appendChild(li);
    while (log.children.length > 200) log.removeChild(log.firstChild);
    li.scrollIntoView({ block: "nearest" });
  }

  // What a score means, in plain words.
  function reading(score) {
    if (score < 0) return "The reference could not be found or downloaded.";
    if (score === 0) return "Too little voiced sound to compare, or the melodies have nothing in common.";
    if (score >= 97.5) return "Very close: your intonation follows the reference.";
    if (score >= 95.5) return "Close, with some differences in the melody.";
    if (score >= 90) return "Partly like the reference's melody.";
    return "Quite different from the reference's melody.";
  }

  // COLORREF (0x00BBGGRR) <-> "#rrggbb".
  function toHex(colorref) {
    const r = colorref & 0xff, g = (colorref >> 8) & 0xff, b = (colorref >> 16) & 0xff;
    return "#" + [r, g, b].map((v) => v.toString(16).padStart(2, "0")).join("");
  }
  function toColorref(hex) {
    const v = parseInt(hex.slice(1), 16);
    const r = (v >> 16) & 0xff, g = (v >> 8) & 0xff, b = v & 0xff;
    return (b << 16) | (g << 8) | r;
  }

  const buttons = ["play", "stop", "record", "record-compare", "compare"].map($);

  async function start() {
    let ctl;
    try {
      ctl = await Kelpix.attach($("kelpix"));
    } catch (err) {
      status.textContent = "No control: " + err.message;
      note("The control could not be created: " + err.message, "error");
      return;
    }
    window.kelpixControl = ctl;

    ctl.onEndPlay = () => note("EndPlay: the sound has ended");
    ctl.onEndRec = () => note("EndRec: the recording has ended");
    ctl.onResultPitch = (score) => {
      $("score").textContent = score < 0 ? "−1" : score.toFixed(2);
      $("score").dataset.value = String(score);
      $("reading").textContent = reading(score);
      note("ResultPitch: " + score);
    };
    ctl.addEventListener("notice", (e) => note("Message from the control: " + e.text, "notice"));
    ctl.addEventListener("closed", (e) => {
      status.textContent = "The control is closed (" + e.reason + "). Reload the page for a new one.";
      buttons.forEach((b) => (b.disabled = true));
      note("The control is closed: " + e.reason, "error");
    });
    ctl.addEventListener("error", (e) => note("Could not set " + e.property + ": " + e.error.message, "error"));

    const run = (label, fn) => async () => {
      try {
        await fn();
      } catch (err) {
        note(label + " failed: " + err.message, "error");
      }
    };
    const reference = () => $("reference").value.trim();
    const needReference = () => {
      if (reference()) return true;
      note("Enter a reference first.", "error");
      $("reference").focus();
      return false;
    };

    $("play").addEventListener("click", run("Play", async () => {
      if (reference()) await ctl.LoadWavFile(reference());
      await ctl.DoPlayWav();
      note("Playing " + (reference() || "the current file"));
    }));
    $("stop").addEventListener("click", run("Stop", () => ctl.DoStopWav()));
    $("record").addEventListener("click", run("Record", async () => {
      await ctl.DoRecWav();
      note("Recording (" + $("rec-time").value + " s at most; Stop ends it)");
    }));
    $("record-compare").addEventListener("click", run("Record and compare", async () => {
      if (!needReference()) return;
      await ctl.DoRecWavWithComp(reference());
      note("Recording against " + reference());
    }));
    $("compare").addEventListener("click", run("Compare", async () => {
      if (!needReference()) return;
      await ctl.DoCompareWave(reference());
    }));

    $("compare-view").addEventListener("change", run("View mode", async () => {
      await ctl.setProperty("isCompareViewMode", $("compare-view").checked);
      // The new mode shows at the view's next repaint: ask for one.
      await ctl.setProperty("colorBG", await ctl.colorBG);
    }));
    $("rec-time").addEventListener("change", run("Recording length", async () => {
      const v = parseInt($("rec-time").value, 10);
      if (v > 0) await ctl.setProperty("recTime", v);
    }));
    for (const [id, prop] of [["color-bg", "colorBG"], ["color-fg", "colorFG"], ["color-fg2", "colorFG2"]]) {
      $(id).addEventListener("input", run("Colour", () => ctl.setProperty(prop, toColorref($(id).value))));
    }

    // Show the control's own values.
    $("rec-time").value = await ctl.recTime;
    $("compare-view").checked = await ctl.isCompareViewMode;
    $("color-bg").value = toHex(await ctl.colorBG);
    $("color-fg").value = toHex(await ctl.colorFG);
    $("color-fg2").value = toHex(await ctl.colorFG2);
    $("version").textContent = (await ctl.GetVersion()) + " · base URL: " + JSON.stringify(await ctl.GetBaseUrl());
    status.textContent = "Ready.";
    document.body.dataset.ready = "1";
  }

  start();
})();
