// kelpix serve in Chromium: the practice page drives its control through
// kelpix.js. Run by scripts/test.d/50-web.sh, which starts the sound server
// and sets:
//   KELPIX_BIN      the kelpix executable
//   KELPIX_EXAMPLE  a folder with reference.wav and attempt.wav
//   KELPIX_WEB_TMP  the temporary folder of the server's controls
//   KELPIX_WEB_OUT  where screenshots go
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { readFileSync, writeFileSync, mkdirSync, readdirSync, statSync, existsSync, copyFileSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import zlib from "node:zlib";
import { chromium } from "playwright-core";

const KELPIX = process.env.KELPIX_BIN;
const EXAMPLE = process.env.KELPIX_EXAMPLE;
const TMP = process.env.KELPIX_WEB_TMP;

// Each page keeps its recordings and downloads in a directory of its own
// under the server's temporary directory: the newest one holding `name`.
function pageFile(name) {
  const dirs = readdirSync(TMP)
    .filter((d) => d.startsWith("kelpix-page-") && existsSync(path.join(TMP, d, name)))
    .map((d) => path.join(TMP, d))
    .sort((a, b) => statSync(path.join(b, name)).mtimeMs - statSync(path.join(a, name)).mtimeMs);
  assert.ok(dirs.length > 0, "no page directory holds " + name);
  return path.join(dirs[0], name);
}
const OUT = process.env.KELPIX_WEB_OUT || path.join(TMP, "out");
mkdirSync(OUT, { recursive: true });

let serve, serveState, origin, address, serverToken, files, filesOrigin, browser, context;

// A static server for the reference files, and a page of another site that
// tries to drive the control.
function startFiles() {
  const attack = `<!doctype html><title>other site</title><script>
    (async () => {
      const [serve, page, token] = location.hash.slice(1).split(",").map(decodeURIComponent);
      const results = {};
      const attempt = async (name, url, init) => {
        try { const r = await fetch(url, init); results[name] = "status " + r.status; }
        catch (e) { results[name] = "blocked"; }
      };
      // A JSON post needs a preflight, which the server does not grant.
      await attempt("create", serve + "/api/pages", { method: "POST", headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ url: serve + "/", params: {} }) });
      // A simple post goes out without a preflight: the server must refuse it itself.
      await attempt("put", serve + "/api/pages/" + page + "/call?token=" + token, { method: "POST", mode: "no-cors",
        headers: { "Content-Type": "text/plain" }, body: JSON.stringify({ kind: "put", name: "recTime", args: [33] }) });
      await attempt("put-json", serve + "/api/pages/" + page + "/call", { method: "POST",
        headers: { "Content-Type": "application/json", "X-Kelpix-Token": token },
        body: JSON.stringify({ kind: "put", name: "recTime", args: [34] }) });
      document.title = "done";
      window.results = results;
    })();
  </script>`;
  return new Promise((resolve) => {
    files = http.createServer((req, res) => {
      const name = req.url.split("?")[0];
      if (name === "/attack.html") {
        res.writeHead(200, { "Content-Type": "text/html" });
        res.end(attack);
        return;
      }
      try {
        const data = readFileSync(path.join(EXAMPLE, path.basename(name)));
        res.writeHead(200, { "Content-Type": "audio/wav", "Content-Length": data.length });
        res.end(data);
      } catch {
        res.writeHead(404);
        res.end();
      }
    });
    files.listen(0, "127.0.0.1", () => {
      filesOrigin = "http://127.0.0.1:" + files.address().port;
      resolve();
    });
  });
}

// Starts kelpix serve with `args`; resolves with its process, address,
// origin and server token once it prints its address.
function startKelpixServe(args, env) {
  return new Promise((resolve, reject) => {
    const proc = spawn(KELPIX, ["serve", "--port", "0", ...args], {
      env: { ...process.env, TMPDIR: TMP, ...(env || {}) },
      stdio: ["ignore", "pipe", "pipe"],
    });
    const s = { proc, log: "" };
    const timer = setTimeout(() => reject(new Error("kelpix serve did not start:\n" + s.log)), 20000);
    const onData = (chunk) => {
      s.log += chunk;
      const m = /(http:\/\/127\.0\.0\.1:(\d+))\/\?token=([0-9a-f]+)/.exec(s.log);
      if (m && !s.origin) {
        [s.address, s.origin, , s.token] = m;
        clearTimeout(timer);
        resolve(s);
      }
    };
    proc.stdout.on("data", onData);
    proc.stderr.on("data", (c) => { s.log += c; });
    proc.on("exit", (code) => {
      if (!s.origin) reject(new Error("kelpix serve ended (" + code + "):\n" + s.log));
    });
  });
}

// Ends a server by SIGTERM; resolves with its exit status.
async function stopKelpixServe(s) {
  if (s.proc.exitCode !== null) return s.proc.exitCode;
  const exited = new Promise((r) => s.proc.once("exit", (code, signal) => r(signal || code)));
  s.proc.kill("SIGTERM");
  return exited;
}

// A lesson folder: two sentences, the first with its transcript.
const LESSON = path.join(TMP, "lesson");
function makeLesson() {
  mkdirSync(LESSON, { recursive: true });
  copyFileSync(path.join(EXAMPLE, "reference.wav"), path.join(LESSON, "01-statement.wav"));
  writeFileSync(path.join(LESSON, "01-statement.txt"), "The sentence to say.\n");
  copyFileSync(path.join(EXAMPLE, "question.wav"), path.join(LESSON, "02-question.wav"));
  writeFileSync(path.join(LESSON, "notes.md"), "not a sentence");
  // A second lesson: a list of URLs of the files server.
  writeFileSync(path.join(TMP, "by-url.txt"), "# by URL\n" + filesOrigin + "/question.wav\tIs it a question?\n");
}

async function startServe() {
  makeLesson();
  const s = await startKelpixServe(["--release-after", "2", "--folder", EXAMPLE, "--folder", TMP, "--lesson", LESSON,
    "--lesson", path.join(TMP, "by-url.txt")]);
  serve = s.proc;
  address = s.address;
  origin = s.origin;
  serverToken = s.token;
  serveState = s;
}

before(async () => {
  await startFiles();
  await startServe();
  const executablePath = execFileSync("sh", ["-c", "command -v chromium"]).toString().trim();
  browser = await chromium.launch({ executablePath, args: ["--autoplay-policy=no-user-gesture-required"] });
  context = await browser.newContext({ viewport: { width: 1000, height: 1400 }, deviceScaleFactor: 1 });
});

after(async () => {
  if (browser) await browser.close();
  let status = serve ? serve.exitCode : 0;
  if (serve && status === null) {
    const exited = new Promise((r) => serve.once("exit", (code, signal) => r(signal || code)));
    serve.kill("SIGTERM");
    status = await exited;
  }
  if (files) files.close();
  const serveLog = serveState ? serveState.log : "";
  writeFileSync(path.join(OUT, "serve.log"), serveLog);
  // Stopped by SIGTERM, kelpix serve releases every page and ends cleanly.
  assert.equal(status, 0, "kelpix serve's exit status; its log:\n" + serveLog);
});

async function openPractice(where, inContext) {
  const page = await (inContext || context).newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e));
  // The strict content policy holds: nothing the page does is blocked by it.
  page.on("console", (m) => { if (/Content Security Policy/i.test(m.text())) errors.push(m.text()); });
  await page.goto(where || address);
  await page.waitForSelector("body[data-ready='1']", { timeout: 20000 });
  page.errors = errors;
  return page;
}

// The log's lines, in order.
const logLines = (page) => page.$$eval("#log li", (items) => items.map((li) => li.textContent));
async function waitForLog(page, text, timeout = 20000) {
  await page.waitForFunction((t) => [...document.querySelectorAll("#log li")].some((li) => li.textContent.includes(t)),
    text, { timeout });
}

// A POST from outside the browser with exactly these headers.
function rawPost(pathName, headers, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(origin + pathName, { method: "POST", headers }, (res) => {
      let text = "";
      res.on("data", (c) => (text += c));
      res.on("end", () => resolve({ status: res.statusCode, body: text }));
    });
    req.on("error", reject);
    req.end(body);
  });
}

// Counts the pixels of each wanted colour in a PNG (8-bit RGB or RGBA, not
// interlaced, as Chromium writes them).
function countColours(png, colours) {
  let pos = 8, width = 0, height = 0, channels = 0;
  const idat = [];
  while (pos < png.length) {
    const len = png.readUInt32BE(pos);
    const type = png.toString("latin1", pos + 4, pos + 8);
    const data = png.subarray(pos + 8, pos + 8 + len);
    if (type === "IHDR") {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      assert.equal(data[8], 8, "8-bit PNG");
      channels = { 2: 3, 6: 4 }[data[9]];
      assert.ok(channels, "RGB or RGBA PNG");
    } else if (type === "IDAT") idat.push(data);
    pos += 12 + len;
  }
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const out = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const a = x >= channels ? out[y * stride + x - channels] : 0;
      const b = y > 0 ? out[(y - 1) * stride + x] : 0;
      const c = x >= channels && y > 0 ? out[(y - 1) * stride + x - channels] : 0;
      let v = line[x];
      if (filter === 1) v += a;
      else if (filter === 2) v += b;
      else if (filter === 3) v += (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      out[y * stride + x] = v & 255;
    }
  }
  const counts = colours.map(() => 0);
  for (let i = 0; i < out.length; i += channels) {
    colours.forEach(([r, g, b], k) => {
      if (out[i] === r && out[i + 1] === g && out[i + 2] === b) counts[k]++;
    });
  }
  return { width, height, counts };
}

// The page's error line, once it says something.
async function errorText(page, timeout = 20000) {
  await page.waitForSelector("#error:not([hidden])", { timeout });
  return page.textContent("#error");
}
async function clearError(page) {
  await page.$eval("#error", (e) => { e.hidden = true; e.textContent = ""; });
}
const historyRows = (page) => page.$$eval("#history tbody tr", (rows) => rows.map((r) => [...r.cells].map((c) => c.textContent)));
const waitIdle = (page, timeout = 30000) => page.waitForSelector("body[data-state='idle']", { timeout });

test("the practice page loads with its control, its lesson and colour-blind-safe colours", async () => {
  const page = await openPractice();
  assert.match(await page.textContent("#version"), /^Kelpix Ver 1\.0 · base URL: ""$/);
  // The page declares RecTime 5 and its own colours: blue and orange on white.
  assert.equal(await page.inputValue("#rec-time"), "5");
  assert.equal(await page.inputValue("#color-bg"), "#ffffff");
  assert.equal(await page.inputValue("#color-fg"), "#0072b2");
  assert.equal(await page.inputValue("#color-fg2"), "#d55e00");
  assert.match(await page.textContent("label[for='color-fg2']"), /orange/);
  assert.equal(await page.isChecked("#compare-view"), false);
  // The limit the control holds, from the server.
  assert.equal(await page.getAttribute("#rec-time", "max"), "43");
  assert.match(await page.textContent("#scale"), /^0 to 98\.775 /);

  // The lesson's WAV files in name order, the first chosen with its transcript.
  const sentences = await page.$$eval("#sentences button", (bs) => bs.map((b) => [b.textContent, b.dataset.reference]));
  assert.deepEqual(sentences, [["The sentence to say.", path.join(LESSON, "01-statement.wav")],
    ["02-question", path.join(LESSON, "02-question.wav")]]);
  assert.equal(await page.inputValue("#reference"), path.join(LESSON, "01-statement.wav"));
  assert.equal(await page.textContent("#transcript"), "The sentence to say.");
  await page.click("#sentences li:nth-child(2) button");
  assert.equal(await page.inputValue("#reference"), path.join(LESSON, "02-question.wav"));
  assert.equal(await page.isHidden("#transcript"), true);

  const viewSize = () => page.$eval("#kelpix img", (img) => [img.naturalWidth, img.naturalHeight]);
  await page.waitForFunction(() => document.querySelector("#kelpix img").naturalWidth > 0);
  assert.deepEqual(await viewSize(), [480, 240]);
  await page.$eval(".view-frame", (f) => { f.style.width = "300px"; f.style.height = "150px"; });
  await page.waitForFunction(() => document.querySelector("#kelpix img").naturalWidth === 300, null, { timeout: 10000 });
  assert.deepEqual(await viewSize(), [300, 150]);

  // Every button that makes sense now is reached by keyboard; the ones that
  // do not (nothing to hear or stop yet) are disabled.
  await page.focus("#reference");
  const order = [];
  for (let i = 0; i < 4; i++) {
    await page.keyboard.press("Tab");
    order.push(await page.evaluate(() => document.activeElement.id));
  }
  assert.deepEqual(order, ["practise", "play", "record-compare", "compare"]);
  assert.equal(await page.isDisabled("#play-take"), true);
  assert.equal(await page.isDisabled("#stop"), true);
  // A sentence is chosen by keyboard too.
  await page.focus("#sentences li:nth-child(1) button");
  await page.keyboard.press("Enter");
  assert.equal(await page.inputValue("#reference"), path.join(LESSON, "01-statement.wav"));

  // The page's address names another lesson.
  const other = await openPractice(address + "&lesson=by-url");
  assert.equal(await other.textContent("#lesson-name"), "“by-url”");
  assert.deepEqual(await other.$$eval("#sentences button", (bs) => bs.map((b) => [b.textContent, b.dataset.reference])),
    [["Is it a question?", filesOrigin + "/question.wav"]]);
  assert.equal(await other.inputValue("#reference"), filesOrigin + "/question.wav");
  await other.close();

  // 390 px wide: nothing runs off the side.
  await page.setViewportSize({ width: 390, height: 844 });
  await page.waitForFunction(() => document.documentElement.scrollWidth <= 390, null, { timeout: 5000 });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("declared parameters become the control's properties; omitted ones keep their defaults", async () => {
  const page = await openPractice();
  const props = await page.evaluate(async () => {
    const el = document.createElement("object");
    el.setAttribute("data-kelpix", "");
    el.style.cssText = "display:block;width:90px;height:40px";
    el.innerHTML = '<param name="ColorBG" value="255"><param name="ColorFG2" value="65535">' +
      '<param name="RecTime" value="7"><param name="IsCompareViewMode" value="2">';
    document.body.appendChild(el);
    const ctl = await Kelpix.attach(el);
    const out = {};
    for (const name of Kelpix.PROPERTIES) out[name] = await ctl[name];
    ctl.recTime = 9; // a put, in order before the get
    out.after = await ctl.recTime;
    out.other = await window.kelpixControl.recTime;
    await ctl.close();
    return out;
  });
  assert.deepEqual(props, {
    colorBG: 255, colorFG: 0xff, recTime: 7, colorFG2: 65535, isCompareViewMode: true, after: 9, other: 5,
  });
  await page.close();
});

// The learner speaks: the attempt played into the sound server, whose
// monitor is the recording's source.
async function speak(file) {
  const player = spawn("paplay", [file], { stdio: "inherit" });
  const timer = setTimeout(() => player.kill(), 30000);
  await new Promise((r) => player.once("exit", r));
  clearTimeout(timer);
}

test("listen, then record: the reference plays, a countdown, the take with its live pitch, the results and the history", async () => {
  const page = await openPractice();
  const reference = path.join(LESSON, "01-statement.wav");
  assert.equal(await page.inputValue("#reference"), reference);
  await page.fill("#rec-time", "4");
  await page.dispatchEvent("#rec-time", "change");
  assert.deepEqual(await historyRows(page), []);
  const states = [];
  await page.exposeFunction("noteState", (s) => states.push(s));
  await page.evaluate(() => new MutationObserver(() => window.noteState(document.body.dataset.state))
    .observe(document.body, { attributes: true, attributeFilter: ["data-state"] }));

  await page.click("#practise");
  await page.waitForSelector("body[data-state='listening']", { timeout: 20000 });
  // While the loop runs, only Stop can be pressed.
  for (const id of ["#practise", "#play", "#record-compare", "#compare", "#play-take"])
    assert.equal(await page.isDisabled(id), true, id);
  assert.equal(await page.isDisabled("#stop"), false);
  await page.waitForSelector("body[data-state='recording']", { timeout: 30000 });
  assert.match(await page.textContent("#seconds-left"), /^[1-4] s left$/);
  await speak(path.join(EXAMPLE, "attempt.wav"));
  await waitForLog(page, "ResultPitch", 30000);
  await waitIdle(page);
  assert.deepEqual([...new Set(states)].filter((s) => s !== "loading"),
    ["listening", "countdown", "recording", "comparing", "idle"]);

  // The level and the pitch arrived while recording.
  const live = await page.evaluate(() => ({ frames: Number(document.body.dataset.liveFrames || 0),
    level: Number(document.body.dataset.liveLevel || -100) }));
  assert.ok(live.frames > 20, "live pitch frames: " + live.frames);
  assert.ok(live.level > -40, "live level: " + live.level);

  // The score as kelpix score gives it, with its meaning from the same table.
  const take = pageFile("recout.wav");
  const shown = Number(await page.getAttribute("#score", "data-value"));
  const cli = execFileSync(KELPIX, ["score", reference, take]).toString().trim().split("\n").pop();
  assert.ok(shown > 0, "a score: " + shown);
  assert.ok(Math.abs(shown - Number(cli)) <= 0.0005, `page ${shown}, kelpix score ${cli}`);
  assert.ok((await page.textContent("#reading")).length > 10);
  // The melody match as kelpix melody gives it, drawn as two aligned contours.
  const melody = JSON.parse(execFileSync(KELPIX, ["melody", "--json", reference, take]).toString());
  assert.equal(Number(await page.getAttribute("#match", "data-value")), melody.match);
  assert.equal(await page.textContent("#match-words"), melody.meaning + (melody.caution ? " (" + melody.caution + ")" : ""));
  assert.equal(await page.$$eval("#feedback li", (l) => l.length), melody.feedback.length);
  const chart = await page.$eval("#chart", (svg) => ({ ...svg.dataset, legend: svg.querySelector(".legend").textContent,
    axes: svg.querySelector(".axes").textContent }));
  assert.equal(chart.mode, "final");
  assert.equal(Number(chart.reference), melody.reference.length);
  assert.equal(Number(chart.attempt), melody.attempt.length);
  assert.match(chart.legend, /reference \(blue\).*orange/);
  assert.match(chart.axes, /seconds/);
  assert.match(chart.axes, /semitones/);

  // The attempt in the history, kept across a reload; another sentence has its own.
  const rows = await historyRows(page);
  assert.equal(rows.length, 1);
  assert.equal(rows[0][1], Number(shown).toFixed(2));
  assert.equal(rows[0][2], melody.match.toFixed(0));

  // Hear my last attempt.
  const endPlays = async () => (await logLines(page)).filter((l) => l.includes("EndPlay")).length;
  const before = await endPlays();
  await page.click("#play-take");
  await page.waitForFunction((n) => [...document.querySelectorAll("#log li")].filter((li) => li.textContent.includes("EndPlay")).length > n,
    before, { timeout: 20000 });
  await waitIdle(page);

  // The compare view in the page's colours: blue and orange pens.
  const version = await page.getAttribute("#kelpix img", "data-version");
  await page.check("#compare-view");
  await page.waitForFunction((v) => document.querySelector("#kelpix img").dataset.version !== v, version);
  const shot = await page.locator("#kelpix img").screenshot({ path: path.join(OUT, "compare-view.png") });
  const { width, counts } = countColours(shot, [[0x00, 0x72, 0xb2], [0xd5, 0x5e, 0x00]]);
  assert.equal(width, 480);
  assert.ok(counts[0] > 20 && counts[1] > 20, "both pen colours: " + counts);

  await page.reload();
  await page.waitForSelector("body[data-ready='1']", { timeout: 20000 });
  assert.equal((await historyRows(page)).length, 1);
  await page.click("#sentences li:nth-child(2) button");
  assert.deepEqual(await historyRows(page), []);
  assert.equal(await page.isHidden("#history-empty"), false);
  await page.click("#sentences li:nth-child(1) button");
  assert.equal((await historyRows(page)).length, 1);
  await page.click("#clear-history");
  assert.deepEqual(await historyRows(page), []);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("errors say what to do: no reference, not found, not a WAV file, refused, outside the folders, record first, a length the control cannot hold", async () => {
  const page = await openPractice();
  // The reference of a web server plays and is the control's download.
  await page.fill("#reference", filesOrigin + "/reference.wav");
  await page.click("#play");
  await waitForLog(page, "EndPlay");
  await waitIdle(page);
  assert.deepEqual(readFileSync(pageFile("webout.wav")), readFileSync(path.join(EXAMPLE, "reference.wav")));
  assert.equal(await page.isHidden("#error"), true);

  writeFileSync(path.join(TMP, "notes.wav"), "these are notes, not sound\n");
  const cases = [
    ["", "#practise", /^Choose a sentence/],
    [filesOrigin + "/missing.wav", "#practise", /^The reference could not be loaded: .*(404|not found|Not Found)/i],
    [path.join(TMP, "missing.wav"), "#play", /^The reference was not found: .*missing\.wav/],
    [path.join(TMP, "notes.wav"), "#practise", /^The reference is not a WAV file/],
    ["/etc/passwd", "#record-compare", /outside the folders it serves/],
    [path.join(EXAMPLE, "reference.wav"), "#compare", /^Record first/],
  ];
  for (const [reference, button, expected] of cases) {
    await page.fill("#reference", reference);
    await clearError(page);
    await page.click(button);
    assert.match(await errorText(page), expected, reference + " " + button);
    await waitIdle(page);
    assert.equal(await page.isDisabled("#practise"), false);
  }

  // A length outside what the control holds is refused by the field.
  await page.fill("#rec-time", "99");
  await page.dispatchEvent("#rec-time", "change");
  assert.match(await errorText(page), /1 to 43/);
  assert.equal(await page.$eval("#rec-time", (e) => e.validity.valid), false);
  assert.equal(await page.evaluate(() => kelpixControl.recTime), 5);
  await page.fill("#rec-time", "0");
  await page.dispatchEvent("#rec-time", "change");
  assert.equal(await page.evaluate(() => kelpixControl.recTime), 5);
  await page.fill("#rec-time", "43");
  await page.dispatchEvent("#rec-time", "change");
  await page.waitForFunction(() => kelpixControl.recTime.then((v) => v === 43));
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("no sound device: playing and recording say which device failed and what to do", async () => {
  const broken = await startKelpixServe(["--folder", EXAMPLE], { KELPIX_ALSA_DEVICE: "kelpix-no-such-device" });
  try {
    const ctx = await browser.newContext({ viewport: { width: 1000, height: 1400 } });
    const page = await openPractice(broken.address, ctx);
    await page.fill("#reference", path.join(EXAMPLE, "reference.wav"));
    await page.click("#practise");
    assert.match(await errorText(page), /^no sound output: [^]*"kelpix-no-such-device"[^]*KELPIX_ALSA_DEVICE=NAME/);
    await waitIdle(page);
    await clearError(page);
    await page.click("#record-compare");
    assert.match(await errorText(page), /^no sound input: [^]*"kelpix-no-such-device"/);
    await waitIdle(page);
    assert.deepEqual(page.errors, []);
    await ctx.close();
  } finally {
    assert.equal(await stopKelpixServe(broken), 0, broken.log);
  }
});

test("calls without the page's token, and calls from another site, are refused", async () => {
  const page = await openPractice();
  const { id, token } = await page.evaluate(() => ({ id: kelpixControl.page, token: kelpixControl._token }));
  const call = JSON.stringify({ kind: "put", name: "recTime", args: [31] });
  const json = { "Content-Type": "application/json" };
  const host = new URL(origin).host;
  assert.equal((await rawPost(`/api/pages/${id}/call`, { ...json, Host: host }, call)).status, 403);
  assert.equal((await rawPost(`/api/pages/${id}/call`,
    { ...json, Host: host, "X-Kelpix-Token": token, Origin: filesOrigin }, call)).status, 403);
  assert.equal((await rawPost(`/api/pages/${id}/call`,
    { ...json, Host: "attacker.test:" + new URL(origin).port, "X-Kelpix-Token": token }, call)).status, 403);

  // Another site open in the same browser, even one that knows the token.
  const other = await context.newPage();
  await other.goto(`${filesOrigin}/attack.html#${origin},${id},${token}`);
  await other.waitForFunction(() => document.title === "done");
  const results = await other.evaluate(() => window.results);
  assert.equal(results.create, "blocked");
  assert.equal(results["put-json"], "blocked");
  assert.equal(await page.evaluate(() => kelpixControl.recTime), 5);
  await other.close();
  await page.close();
});

test("two pages get two independent controls, and a page that is gone releases its own", async () => {
  const first = await openPractice();
  const second = await openPractice();
  const a = await first.evaluate(() => ({ id: kelpixControl.page, token: kelpixControl._token }));
  const b = await second.evaluate(() => ({ id: kelpixControl.page, token: kelpixControl._token }));
  assert.notEqual(a.id, b.id);
  assert.notEqual(a.token, b.token);
  await first.evaluate(() => kelpixControl.setProperty("colorBG", 0x123456));
  assert.equal(await first.evaluate(() => kelpixControl.colorBG), 0x123456);
  assert.equal(await second.evaluate(() => kelpixControl.colorBG), 0xffffff);
  // Each page's picture is its own control's.
  await first.waitForFunction(() => {
    const img = document.querySelector("#kelpix img");
    const c = document.createElement("canvas");
    c.width = img.naturalWidth; c.height = img.naturalHeight;
    const g = c.getContext("2d");
    g.drawImage(img, 0, 0);
    const [r, gr, b] = g.getImageData(2, 2, 1, 1).data;
    return r === 0x56 && gr === 0x34 && b === 0x12;
  });

  const host = new URL(origin).host;
  const call = JSON.stringify({ kind: "get", name: "recTime" });
  const ask = (p) => rawPost(`/api/pages/${p.id}/call`,
    { "Content-Type": "application/json", Host: host, "X-Kelpix-Token": p.token }, call);
  assert.equal((await ask(b)).status, 200);
  await second.close({ runBeforeUnload: false });
  // Released when the page goes (or at the latest when its stream has been gone a while).
  const deadline = Date.now() + 15000;
  while ((await ask(b)).status !== 403 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 200));
  assert.equal((await ask(b)).status, 403);
  assert.equal((await ask(a)).status, 200);
  await first.close();
});

test("a page opened without the server's token gets no control", async () => {
  const withToken = await openPractice();
  // The token leaves the address shown; a reload still has it.
  assert.equal(withToken.url(), origin + "/");
  await withToken.reload();
  await withToken.waitForSelector("body[data-ready='1']", { timeout: 20000 });
  await withToken.close();

  const page = await context.newPage();
  await page.goto(origin + "/");
  await page.waitForFunction(() => /token/.test(document.querySelector("#status").textContent));
  assert.equal(await page.evaluate(() => window.kelpixControl), undefined);
  const host = new URL(origin).host;
  const create = JSON.stringify({ url: origin + "/" });
  assert.equal((await rawPost("/api/pages", { "Content-Type": "application/json", Host: host }, create)).status, 403);
  // The page's info needs the server's token as well.
  assert.equal((await fetch(origin + "/api/info")).status, 403);
  const info = await fetch(origin + "/api/info", { headers: { "X-Kelpix-Token": serverToken } });
  assert.equal(info.status, 200);
  const body = await info.json();
  assert.equal(body.lessons[0].sentences.length, 2);
  assert.equal(body.recording.maxSeconds, 43);
  await page.close();
});

// Connections that misbehave on purpose, held open until `end()`.
function slowClients(count) {
  const sockets = [];
  for (let i = 0; i < count; i++) {
    const s = net.connect(Number(new URL(origin).port), "127.0.0.1");
    s.on("error", () => {});
    s.write("GET / HTTP/1.1\r\nHost: " + new URL(origin).host + "\r\n");
    sockets.push(s);
  }
  return { end: () => sockets.forEach((s) => s.destroy()) };
}

test("two pages at once: one's long comparison and another's attacks leave the other page working", async () => {
  const long = await openPractice();
  const other = await openPractice();
  const ids = await Promise.all([long, other].map((p) => p.evaluate(() => ({ id: kelpixControl.page, token: kelpixControl._token }))));
  await long.fill("#reference", filesOrigin + "/reference.wav");
  // Long enough to outlast the rest; Stop ends it.
  await long.fill("#rec-time", "43");
  await long.dispatchEvent("#rec-time", "change");
  await long.click("#record-compare");
  await waitForLog(long, "Recording against");

  // Meanwhile: slow clients, deep JSON, a FIFO, a path outside the served
  // folders, and a call that names the other page's window.
  const slow = slowClients(40);
  const host = new URL(origin).host;
  const post = (p, body) => rawPost(`/api/pages/${p.id}/call`,
    { "Content-Type": "application/json", Host: host, "X-Kelpix-Token": p.token }, body);
  const deep = '{"kind":"call","name":"GetVersion","args":' + "[".repeat(200000) + "]".repeat(200000) + "}";
  assert.equal((await post(ids[0], deep)).status, 413);
  const fifo = path.join(TMP, "fifo.wav");
  execFileSync("mkfifo", [fifo]);
  const call = (p, name, args) => post(p, JSON.stringify({ kind: "call", name, args })).then((r) => JSON.parse(r.body));
  for (const reference of [fifo, "/etc/passwd", path.join(TMP, "*")]) {
    const reply = await call(ids[0], "DoCompareWave", [reference]);
    assert.equal(reply.ok, false, reference);
    assert.match(reply.error.message, /not a file in the folders|wildcards/);
  }
  assert.equal((await call(ids[0], "DoExitApp", ["Kelpix page " + ids[1].id])).ok, true);

  // The other page loads, and its control plays a local reference and
  // scores its own attempt while the first one still records.
  const started = Date.now();
  const index = await fetch(origin + "/");
  assert.equal(index.status, 200);
  assert.ok(Date.now() - started < 1000, "GET / took " + (Date.now() - started) + " ms");
  await other.fill("#reference", path.join(EXAMPLE, "reference.wav"));
  await other.click("#play");
  await waitForLog(other, "EndPlay");
  await other.fill("#rec-time", "3");
  await other.dispatchEvent("#rec-time", "change");
  await other.click("#record-compare");
  await waitForLog(other, "Recording against");
  await speak(path.join(EXAMPLE, "attempt.wav"));
  await waitForLog(other, "ResultPitch", 30000);
  const otherScore = Number(await other.getAttribute("#score", "data-value"));
  assert.ok(otherScore > 0, "the other page's score: " + otherScore);
  assert.equal(await long.evaluate(() => document.querySelector("#score").dataset.value), undefined,
    "the long comparison is still going");

  await long.click("#stop");
  await waitForLog(long, "ResultPitch", 30000);
  const longScore = Number(await long.getAttribute("#score", "data-value"));
  assert.ok(longScore > 0, "the long comparison's score: " + longScore);
  slow.end();
  assert.deepEqual(other.errors, []);
  assert.deepEqual(long.errors, []);
  await long.close();
  await other.close();
});
