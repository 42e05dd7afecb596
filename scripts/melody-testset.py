#!/usr/bin/env python3
"""Generates the melody match's test set: WAV files and a manifest.

    melody-testset.py OUTDIR --contour-tool PATH [--subset N]

Three kinds of material, each reference with a same-melody and an
other-melody attempt under one change (manifest.tsv: kind, change,
reference, same, other):
  synthesised  espeak-ng sentences as statement and as question; the attempt
               in another voice, at another rate and pitch level
  real         recordings of real speakers shipped by Debian (the prompts of
               asterisk-core-sounds-en-wav, alsa-utils' channel names); the
               other melody is the contour mirrored about its median with
               sox's bend, the same melody passes through bend as well
  imitation    a synthetic voice saying the same words, bent along the real
               speaker's contour or along its mirror
Changes: slower, faster, higher and lower voice, the voice moved to 60 and
to 500 Hz, noise, a hesitation pause,
other rates, stereo, 24-bit, float, mu-law. Nothing is regenerated when
OUTDIR holds a set made by this same script with the same options.
"""
import argparse
import concurrent.futures
import hashlib
import math
import os
import subprocess
import sys
import tempfile

SENTENCES = [
    "you are coming home",
    "the train leaves at nine",
    "she bought a new red car",
    "we will meet them in the garden tomorrow",
    "this is the right way to the station",
    "he has finished all his work",
]
# (reference voice, attempt voice): levels from a low man to a high woman.
# Each pair keeps one language variant: en and en-us have intonations of their own.
VOICE_PAIRS = [
    ("-v en+m3 -p 35", "-v en+f4 -p 70 -s 150"),
    ("-v en+f3", "-v en+m1 -p 25 -s 190"),
    ("-v en-us+f2", "-v en-us+m7 -p 50 -s 140"),
]
ASTERISK = "/usr/share/asterisk/sounds/en_US_f_Allison"
REAL_PROMPTS = [
    ("all-circuits-busy-now", "all circuits are busy now"),
    ("please-try-call-later", "please try your call again later"),
    ("conf-locked", "this conference is locked"),
    ("conf-onlyperson", "you are currently the only person in this conference"),
    ("conf-now-muted", "you are now muted"),
    ("conf-now-unmuted", "you are now unmuted"),
    ("something-terribly-wrong", "something is terribly wrong"),
    ("sorry-youre-having-problems", "i'm sorry you're having problems"),
    ("vm-msgsaved", "your message has been saved"),
    ("vm-tooshort", "your message is too short"),
    ("pls-hold-while-try", "please hold while i try that extension"),
    ("number-not-answering", "the number is not answering"),
    ("check-number-dial-again", "please check the number and dial again"),
    ("cannot-complete-as-dialed", "your call cannot be completed as dialed"),
    ("tt-weasels", "weasels have eaten our phone system"),
    ("dir-welcome", "welcome to the directory"),
]
ALSA = "/usr/share/sounds/alsa"
ALSA_PROMPTS = [(n, n.replace("_", " ").lower()) for n in
                ["Front_Center", "Front_Left", "Front_Right", "Rear_Center", "Rear_Left",
                 "Rear_Right", "Side_Left", "Side_Right"]]
IMITATION_VOICES = ["-v en-us+m3 -s 165", "-v en+f4 -s 150", "-v en-us+f3 -s 180"]

# name: (sox output options, sox effects); "pause" and "noise" are built apart.
CHANGES = {
    "none": (["-r", "16000", "-b", "16", "-c", "1"], []),
    "slower": (["-r", "16000", "-b", "16", "-c", "1"], ["tempo", "-s", "0.75"]),
    "faster": (["-r", "16000", "-b", "16", "-c", "1"], ["tempo", "-s", "1.3"]),
    "higher": (["-r", "22050", "-b", "16", "-c", "1"], ["pitch", "600"]),
    "lower": (["-r", "22050", "-b", "16", "-c", "1"], ["pitch", "-400"]),
    # The voice moved to a median of 60 or 500 Hz, the ends of the range served,
    # from voices at most MAX_MOVE_CENTS away (further, the shift no longer
    # sounds like a voice: those attempts are left out).
    "deepest": (["-r", "22050", "-b", "16", "-c", "1"], ["pitch-to", "60"]),
    "highest": (["-r", "22050", "-b", "16", "-c", "1"], ["pitch-to", "500"]),
    "noise": (["-r", "16000", "-b", "16", "-c", "1"], []),
    "pause": (["-r", "16000", "-b", "16", "-c", "1"], []),
    "48k-stereo": (["-r", "48000", "-b", "16", "-c", "2"], []),
    "44k-stereo-24bit": (["-r", "44100", "-b", "24", "-c", "2"], []),
    "96k-float": (["-r", "96000", "-e", "floating-point", "-b", "32", "-c", "1"], []),
    "8k-mulaw": (["-r", "8000", "-e", "mu-law", "-b", "8", "-c", "1"], []),
}
MAX_MOVE_CENTS = 1800
IMITATION_CHANGES = ["none", "slower", "faster", "higher", "lower", "deepest", "highest", "48k-stereo"]


def run(*cmd):
    if cmd[0] == "sox":  # repeatable: noise and any dither seeded alike on every run
        cmd = ("sox", "-R") + cmd[1:]
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def duration(path):
    return float(subprocess.run(["soxi", "-D", path], check=True, capture_output=True, text=True).stdout)


def contour(tool, path):
    """(seconds, semitones re median or None) per frame."""
    out = subprocess.run([tool, path], check=True, capture_output=True, text=True).stdout
    frames = [tuple(map(float, line.split())) for line in out.splitlines()]
    voiced = sorted(hz for _, hz in frames if hz > 0)
    if not voiced:
        raise RuntimeError(f"{path}: no voiced frames")
    median = voiced[len(voiced) // 2]
    return [(t, 12 * math.log2(hz / median) if hz > 0 else None) for t, hz in frames]


def filled(frames):
    """Contour with unvoiced frames interpolated, smoothed over 90 ms."""
    times = [t for t, _ in frames]
    known = [(i, v) for i, (_, v) in enumerate(frames) if v is not None]
    vals = [0.0] * len(frames)
    for (i0, v0), (i1, v1) in zip(known, known[1:]):
        for i in range(i0, i1 + 1):
            vals[i] = v0 + (v1 - v0) * (i - i0) / max(1, i1 - i0)
    for i in range(0, known[0][0]):
        vals[i] = known[0][1]
    for i in range(known[-1][0], len(frames)):
        vals[i] = known[-1][1]
    smooth = [sum(vals[max(0, i - 4):i + 5]) / len(vals[max(0, i - 4):i + 5]) for i in range(len(vals))]
    return times, smooth, times[known[0][0]], times[known[-1][0]]


def interp(times, vals, t):
    if t <= times[0]:
        return vals[0]
    if t >= times[-1]:
        return vals[-1]
    step = times[1] - times[0]
    i = min(int((t - times[0]) / step), len(times) - 2)
    f = (t - times[i]) / step
    return vals[i] + (vals[i + 1] - vals[i]) * f


def bend(src, dst, offset_cents, length):
    """Bends src by offset_cents(t) (piecewise linear, 40 ms steps) into dst."""
    step = 0.04
    args, prev, t, delay = [], 0.0, 0.0, 0.0
    while t + step <= length:
        cur = round(max(-1500.0, min(1500.0, offset_cents(t + step))), 1)
        if abs(cur - prev) < 0.05:  # bend refuses a change of 0: wait instead
            delay += step
        else:
            args.append(f"{delay:.3f},{cur - prev:.1f},{step}")
            prev, delay = cur, 0.0
        t += step
    run("sox", "-D", src, "-b", "16", dst, "vol", "0.5", "bend", "-f", "80", "-o", "32", *args, "gain", "-n", "-1")


class Builder:
    def __init__(self, out, tool):
        self.scratch = tempfile.TemporaryDirectory(prefix="melody-set-")
        self.out, self.tool, self.tmp = out, tool, self.scratch.name

    def path(self, name):
        return os.path.join(self.out, name)

    def speak(self, name, voice, text):
        raw = os.path.join(self.tmp, name + ".raw.wav")
        run("espeak-ng", *voice.split(), "-w", raw, text)
        run("sox", "-D", raw, "-b", "16", "-c", "1", self.path(name))
        return self.path(name)

    def change(self, src, name, change):
        opts, effects = CHANGES[change]
        dst = self.path(f"{name}.{change}.wav")
        if change == "noise":
            noise = os.path.join(self.tmp, os.path.basename(dst) + ".noise.wav")
            rate = subprocess.run(["soxi", "-r", src], check=True, capture_output=True, text=True).stdout.strip()
            run("sox", "-n", "-r", rate, "-c", "1", "-b", "16", noise, "synth", f"{duration(src):.3f}",
                "whitenoise", "vol", "0.03")
            run("sox", "-D", "-m", "-v", "1", src, "-v", "1", noise, *opts, dst)
        elif change == "pause":
            mid = duration(src) * 0.5
            run("sox", "-D", src, *opts, dst, "pad", f"0.5@{mid:.3f}")
        elif effects and effects[0] == "pitch-to":
            voiced = sorted(hz for _, hz in (map(float, line.split()) for line in subprocess.run(
                [self.tool, src], check=True, capture_output=True, text=True).stdout.splitlines()) if hz > 0)
            cents = 1200 * math.log2(float(effects[1]) / voiced[len(voiced) // 2])
            if abs(cents) > MAX_MOVE_CENTS:
                return None
            run("sox", "-D", src, *opts, dst, "pitch", f"{cents:.0f}")
        else:
            run("sox", "-D", src, *opts, dst, *effects)
        return dst

    def mirror_pair(self, src, name):
        """(same, mirrored) bends of a real recording."""
        frames = contour(self.tool, src)
        times, vals, _, _ = filled(frames)
        length = duration(src)
        same, other = self.path(name + ".kept.wav"), self.path(name + ".mirrored.wav")
        bend(src, same, lambda t: 20.0 * math.sin(2 * math.pi * 2 * t), length)
        bend(src, other, lambda t: -200.0 * interp(times, vals, t), length)
        return same, other

    def imitation_pair(self, real, mirrored, name, voice, text):
        """A synthetic voice saying text along the contour of real, and of mirrored."""
        # A nearly level voice, so the bend gives it the melody alone.
        base = self.speak(name + ".voice.wav", voice + " -m",
                          f"<speak><prosody range='10%'>{text}</prosody></speak>")
        et, ev, ea, eb = filled(contour(self.tool, base))
        length = duration(base)
        out = []
        for src, dst in ((real, name + ".imitated.wav"), (mirrored, name + ".imitated-mirror.wav")):
            rt, rv, ra, rb = filled(contour(self.tool, src))
            to_src = lambda t: ra + (t - ea) / max(1e-3, eb - ea) * (rb - ra)
            bend(base, self.path(dst), lambda t: 100.0 * (interp(rt, rv, to_src(t)) - interp(et, ev, t)), length)
            out.append(self.path(dst))
        return out


def build(out, tool, subset):
    b = Builder(out, tool)
    rows = []
    sentences = SENTENCES[:subset] if subset else SENTENCES
    real = [(os.path.join(ASTERISK, f + ".wav"), f, t) for f, t in REAL_PROMPTS]
    real += [(os.path.join(ALSA, f + ".wav"), f, t) for f, t in ALSA_PROMPTS]
    real = real[:subset] if subset else real
    changes = ["none", "slower", "48k-stereo"] if subset else list(CHANGES)
    imitation_changes = ["none"] if subset else IMITATION_CHANGES

    def synthesised(job):
        s, (pi, (rv, av)) = job
        name = f"syn{s}v{pi}"
        stmt, quest = SENTENCES[s] + ".", SENTENCES[s] + "?"
        ref_s = b.speak(name + ".ref-statement.wav", rv, stmt)
        ref_q = b.speak(name + ".ref-question.wav", rv, quest)
        att_s = b.speak(name + ".att-statement.wav", av, stmt)
        att_q = b.speak(name + ".att-question.wav", av, quest)
        out_rows = []
        for c in changes:
            cs, cq = b.change(att_s, name + ".att-statement", c), b.change(att_q, name + ".att-question", c)
            if cs is None or cq is None:
                continue
            out_rows.append(("synthesised", c, ref_s, cs, cq))
            out_rows.append(("synthesised", c, ref_q, cq, cs))
        return out_rows

    def recorded(job):
        i, (src, f, text) = job
        name = f"real{i}"
        kept, mirrored = b.mirror_pair(src, name)
        out_rows = []
        for c in changes:
            ck, cm = b.change(kept, name + ".kept", c), b.change(mirrored, name + ".mirrored", c)
            if ck is None or cm is None:
                continue
            out_rows.append(("real", c, src, ck, cm))
            out_rows.append(("real", c, mirrored, cm, ck))
        voice = IMITATION_VOICES[i % len(IMITATION_VOICES)]
        same, other = b.imitation_pair(src, mirrored, f"imit{i}", voice, text)
        for c in imitation_changes:
            cs, co = b.change(same, f"imit{i}.imitated", c), b.change(other, f"imit{i}.imitated-mirror", c)
            if cs is None or co is None:
                continue
            out_rows.append(("imitation", c, src, cs, co))
            out_rows.append(("imitation", c, mirrored, co, cs))
        return out_rows

    jobs = [(s, p) for s in range(len(sentences)) for p in enumerate(VOICE_PAIRS)]
    with b.scratch, concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        for r in pool.map(synthesised, jobs):
            rows += r
        for r in pool.map(recorded, list(enumerate(real))):
            rows += r
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out")
    ap.add_argument("--contour-tool", required=True)
    ap.add_argument("--subset", type=int, default=0, help="only the first N sentences and recordings")
    args = ap.parse_args()
    with open(__file__, "rb") as f:
        stamp = hashlib.sha256(f.read() + repr(args.subset).encode()).hexdigest()
        with open(args.contour_tool, "rb") as t:
            stamp = hashlib.sha256(stamp.encode() + t.read()).hexdigest()
    manifest, stamp_file = os.path.join(args.out, "manifest.tsv"), os.path.join(args.out, "stamp")
    if os.path.exists(manifest) and os.path.exists(stamp_file) and open(stamp_file).read() == stamp:
        print(f"test set in {args.out} is up to date")
        return 0
    os.makedirs(args.out, exist_ok=True)
    try:
        rows = build(args.out, args.contour_tool, args.subset)
    except subprocess.CalledProcessError as e:
        sys.stderr.write(f"{' '.join(e.cmd[:3])}...: {e.stderr.decode(errors='replace')}\n")
        return 1
    with open(manifest + ".new", "w") as f:
        f.write("kind\tchange\treference\tsame\tother\n")
        for r in rows:
            f.write("\t".join(r) + "\n")
    os.replace(manifest + ".new", manifest)
    with open(stamp_file, "w") as f:
        f.write(stamp)
    print(f"{len(rows)} comparisons in {manifest}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
