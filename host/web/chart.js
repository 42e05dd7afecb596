// chart.js: two pitch contours on a semitone scale over time, as SVG (no
// inline styles: the page's content policy allows none).
(function (global) {
  "use strict";

  const NS = "http://www.w3.org/2000/svg";
  const H = 260, LEFT = 48, RIGHT = 12, BOTTOM = 36;
  // Colour-blind-safe pair: the reference blue, the learner orange.
  const COLOURS = { reference: "#0072b2", attempt: "#d55e00" }; // as the page passes to the control

  function el(name, attrs, text) {
    const e = document.createElementNS(NS, name);
    for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, String(v));
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // Lines broken at pauses: where points lie much further apart than usual.
  function path(points, x, y) {
    const steps = [];
    for (let i = 1; i < points.length; i++) steps.push(points[i][0] - points[i - 1][0]);
    steps.sort((a, b) => a - b);
    const gap = Math.max(0.05, 3 * (steps.length ? steps[steps.length >> 1] : 0));
    let d = "", last = -Infinity;
    for (const [t, v] of points) {
      d += (t - last > gap ? "M" : "L") + x(t).toFixed(1) + " " + y(v).toFixed(1);
      last = t;
    }
    return d;
  }

  // series: {reference: [[s, st]...], attempt: [[s, st]...]}; options:
  // {seconds: time axis length, attemptLabel}.
  function draw(svg, series, options) {
    options = options || {};
    // One unit a CSS pixel, so the labels keep their size on a narrow screen.
    const W = Math.max(300, Math.min(1000, Math.round(svg.clientWidth || 600)));
    svg.setAttribute("viewBox", `0 0 ${W} ${H}`);
    const twoRows = W < 520; // the legend's entries one under the other
    const TOP = twoRows ? 48 : 30;
    while (svg.firstChild) svg.removeChild(svg.firstChild);
    const ref = series.reference || [], att = series.attempt || [];
    const all = ref.concat(att);
    let tMax = options.seconds || 0;
    for (const [t] of all) tMax = Math.max(tMax, t);
    tMax = Math.max(1, Math.ceil(tMax));
    let lo = -6, hi = 6;
    for (const [, v] of all) { lo = Math.min(lo, Math.floor(v)); hi = Math.max(hi, Math.ceil(v)); }
    lo = Math.max(lo, -24); hi = Math.min(hi, 24);
    const x = (t) => LEFT + (t / tMax) * (W - LEFT - RIGHT);
    const y = (v) => TOP + ((hi - Math.max(lo, Math.min(hi, v))) / (hi - lo)) * (H - TOP - BOTTOM);

    svg.appendChild(el("rect", { x: 0, y: 0, width: W, height: H, fill: "#ffffff" }));
    const axes = el("g", { class: "axes", stroke: "#555", "stroke-width": 1, fill: "#333", "font-size": 11 });
    svg.appendChild(axes);
    axes.appendChild(el("line", { x1: LEFT, y1: H - BOTTOM, x2: W - RIGHT, y2: H - BOTTOM }));
    axes.appendChild(el("line", { x1: LEFT, y1: TOP, x2: LEFT, y2: H - BOTTOM }));
    const perSecond = (W - LEFT - RIGHT) / tMax; // keep the time labels apart
    const tStep = [0.5, 1, 2, 5, 10].find((st) => st * perSecond >= 40) || 10;
    for (let t = 0; t <= tMax + 1e-9; t += tStep) {
      axes.appendChild(el("line", { x1: x(t), y1: H - BOTTOM, x2: x(t), y2: H - BOTTOM + 4 }));
      axes.appendChild(el("text", { x: x(t), y: H - BOTTOM + 15, "text-anchor": "middle", stroke: "none" }, String(t)));
    }
    axes.appendChild(el("text", { x: (LEFT + W - RIGHT) / 2, y: H - 4, "text-anchor": "middle", stroke: "none" },
      "time on the reference (seconds)"));
    const vStep = hi - lo > 16 ? 6 : hi - lo > 8 ? 3 : 2;
    for (let v = Math.ceil(lo / vStep) * vStep; v <= hi; v += vStep) {
      axes.appendChild(el("line", { x1: LEFT - 4, y1: y(v), x2: LEFT, y2: y(v) }));
      if (v === 0) axes.appendChild(el("line", { x1: LEFT, y1: y(0), x2: W - RIGHT, y2: y(0), stroke: "#ccc", "stroke-dasharray": "4 3" }));
      axes.appendChild(el("text", { x: LEFT - 7, y: y(v) + 4, "text-anchor": "end", stroke: "none" }, (v > 0 ? "+" : "") + v));
    }
    axes.appendChild(el("text", { x: 12, y: (TOP + H - BOTTOM) / 2, "text-anchor": "middle", stroke: "none",
      transform: `rotate(-90 12 ${(TOP + H - BOTTOM) / 2})` }, "semitones"));

    if (ref.length) svg.appendChild(el("path", { class: "reference", d: path(ref, x, y), fill: "none", stroke: COLOURS.reference, "stroke-width": 2.5 }));
    if (att.length) svg.appendChild(el("path", { class: "attempt", d: path(att, x, y), fill: "none", stroke: COLOURS.attempt, "stroke-width": 2.5, "stroke-dasharray": options.live ? "5 2" : "none" }));

    // Legend, in words as well as colours.
    const legend = el("g", { class: "legend", "font-size": 12, fill: "#222" });
    const entries = [["reference", "reference (blue)"], ["attempt", options.attemptLabel || "your voice (orange)"]];
    let lx = LEFT + 4, ly = 14;
    for (const [key, label] of entries) {
      legend.appendChild(el("line", { x1: lx, y1: ly, x2: lx + 22, y2: ly, stroke: COLOURS[key], "stroke-width": 3 }));
      legend.appendChild(el("text", { x: lx + 28, y: ly + 4 }, label));
      if (twoRows) ly += 17;
      else lx += 40 + label.length * 6.5;

    }
    svg.appendChild(legend);
    svg.dataset.reference = String(ref.length);
    svg.dataset.attempt = String(att.length);
    svg.dataset.mode = options.live ? "live" : att.length ? "final" : "reference";
  }

  global.KelpixChart = { draw, COLOURS };
})(window);
