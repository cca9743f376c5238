#!/usr/bin/python3
"""Judges how tracker modules sound: renders each module with the players
named and with openmpt123 (the reference), and compares every render with the
reference's: the 50 ms loudness envelope (correlation), the pitch (cents), the
left/right balance, the level and the length.

usage: module_judge.py [options] PATH...      (PATH: module files or folders)

  --player LABEL=PROGRAM   a Sonavyre binary to judge (repeatable)
  --xmp                    judge xmp's renders too (label "xmp")
  --jobs N                 renders at once (default 8)
  --cache DIR              keeps the reference renders (default
                           /tmp/module-judge-cache)
  --tsv FILE               writes every figure as tab-separated lines
  --effects-off            renders Sonavyre with -EFreverb=0 -EFchorus=0
                           -EFdelay=0

openmpt123 plays the first subsong only (--subsong 0): by default it goes on
with every part of the order list that the song never reaches, which neither
the trackers nor the other players play.  Sonavyre renders at 44.1 kHz
with its default options and an empty configuration: modules send no
reverb or chorus of their own, so that is dry, as the trackers mix, and at
the level a user hears.  Renders are cut at twice the reference's length
plus 30 s (a song that does not end there counts as far too long).  Needs
Debian's python3-numpy.

One line per render: the module, the player, then
  len    seconds until the render last is loud, candidate/reference
  lag    ms by which the candidate starts later than the reference (from
         the onsets, or the envelopes when a render has none)
  env    correlation of the 50 ms loudness envelopes (1 is the same shape)
  cents  pitch offset of the whole song (positive: the candidate is higher)
  off    share of loud windows whose own pitch is off by more than 50 cents
  bal    mean difference of the left/right balance over loud windows
         (balance: (L - R) / (L + R) of the window's amplitudes, -1..1)
  dB     median level difference over loud windows
  clip   clipped samples of the candidate (the reference's in brackets)
and the verdict: ok, or the figures that are off.  A reference whose loudest
50 ms window stays below -50 dBFS counts as silent (test cases whose
channels cancel leave such a residue): the candidate must be silent too, and
the other figures are not taken.  A summary per folder
and player follows.
"""
import argparse
import concurrent.futures
import hashlib
import math
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

RATE = 44100
WINDOW = RATE // 20          # 50 ms
MODULE_SUFFIXES = {
    ".mod", ".xm", ".s3m", ".it", ".669", ".amf", ".dsm", ".far", ".gdm", ".imf",
    ".med", ".mmd0", ".mmd1", ".mtm", ".stm", ".stx", ".ult", ".uni", ".okt",
}

# Verdict limits.
MIN_ENVELOPE_CORRELATION = 0.90
MAX_CENTS = 10.0
MAX_OFF_SHARE = 0.10
MAX_BALANCE = 0.15
SILENT = 10 ** (-50 / 20)    # loudest 50 ms window of a silent render


def is_module(path):
    return os.path.splitext(path)[1].lower() in MODULE_SUFFIXES


def wav_frames(data):
    """Stereo float frames of a 16-bit PCM WAV held in bytes; a data chunk
    whose size field was never filled in runs to the end."""
    if len(data) < 12 or data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        return np.zeros((0, 2), dtype=np.float32)
    pos = 12
    channels = 2
    while pos + 8 <= len(data):
        kind = data[pos:pos + 4]
        size = int.from_bytes(data[pos + 4:pos + 8], "little")
        body = pos + 8
        if kind == b"fmt ":
            channels = int.from_bytes(data[body + 2:body + 4], "little")
        elif kind == b"data":
            end = len(data) if size in (0, 0xFFFFFFFF) or body + size > len(data) else body + size
            raw = data[body:end]
            raw = raw[:len(raw) // (2 * channels) * 2 * channels]
            pcm = np.frombuffer(raw, dtype="<i2").astype(np.float32) / 32768.0
            pcm = pcm.reshape(-1, channels)
            if channels == 1:
                pcm = np.repeat(pcm, 2, axis=1)
            return pcm[:, :2]
        pos = body + size + (size & 1)
    return np.zeros((0, 2), dtype=np.float32)


def run_capped(command, cap_bytes, timeout):
    """Runs a command that writes a WAV file to standard output and keeps at
    most cap_bytes of it."""
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          stdin=subprocess.DEVNULL) as p:
        chunks = []
        total = 0
        try:
            while total < cap_bytes:
                chunk = p.stdout.read(min(1 << 20, cap_bytes - total))
                if not chunk:
                    break
                chunks.append(chunk)
                total += len(chunk)
        finally:
            p.kill()
            p.wait(timeout)
    return b"".join(chunks)


def render_reference(module, cache):
    with open(module, "rb") as f:
        key = hashlib.sha1(f.read()).hexdigest()
    target = os.path.join(cache, "openmpt-s0-" + key + ".wav")
    if not os.path.exists(target):
        with tempfile.TemporaryDirectory() as tmp:
            copy = os.path.join(tmp, "m" + os.path.splitext(module)[1].lower())
            shutil.copyfile(module, copy)
            out = os.path.join(tmp, "out.wav")
            subprocess.run(["openmpt123", "--batch", "--quiet", "--samplerate", str(RATE),
                            "--no-float", "--subsong", "0", "--force", "-o", out, copy],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
            if os.path.exists(out):
                shutil.move(out, target + ".part")
                os.replace(target + ".part", target)
    if not os.path.exists(target):
        return None
    with open(target, "rb") as f:
        return wav_frames(f.read())


def file_key(path):
    with open(path, "rb") as f:
        return hashlib.sha1(f.read()).hexdigest()


def cached(cache, key, make):
    """The WAV bytes kept under key, made by make() when missing."""
    target = os.path.join(cache, key + ".wav")
    if not os.path.exists(target):
        data = make()
        with open(target + ".part", "wb") as f:
            f.write(data)
        os.replace(target + ".part", target)
    with open(target, "rb") as f:
        return wav_frames(f.read())


def render_sonavyre(program, module, seconds, empty_config, cache, effects_off):
    options = ["-EFreverb=0", "-EFchorus=0", "-EFdelay=0"] if effects_off else []
    def make():
        cap = 44 + int(seconds * RATE) * 4
        command = [program, "-c", empty_config, "-s", str(RATE), "-Ow", *options, "-id",
                   "-o", "-", module]
        return run_capped(command, cap, 600)
    key = file_key(program)[:16] + ("-dry-" if effects_off else "-fx-") + file_key(module)
    return cached(cache, key, make)


def render_xmp(module, seconds, cache):
    def make():
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "out.wav")
            subprocess.run(["xmp", "--norc", "-q", "-f", str(RATE), "-t",
                            str(int(seconds) + 1), "-d", "wav", "-o", out, module],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
            if not os.path.exists(out):
                return b""
            with open(out, "rb") as f:
                return f.read()
    return cached(cache, "xmp-" + file_key(module), make)


# ---- Figures -----------------------------------------------------------------

def window_rms(x, hop):
    n = len(x) // hop
    if n == 0:
        return np.zeros((0, 2))
    x = x[:n * hop].reshape(n, hop, 2).astype(np.float64)
    return np.sqrt(np.mean(x * x, axis=1))


def loudness(rms):
    return np.sqrt(np.mean(rms * rms, axis=1)) if len(rms) else np.zeros(0)


def onset(x):
    """The first sample at most 40 dB below the render's peak, or None."""
    if len(x) == 0:
        return None
    level = np.abs(x).max(axis=1)
    peak = level.max()
    if peak <= 0:
        return None
    return int(np.argmax(level > peak * 10 ** (-40 / 20)))


def start_lag(ref, cand):
    """Samples by which cand starts later than ref (within 300 ms either
    way): the difference of their onsets; when either has none, the best
    match of the 5 ms envelopes of their first 30 seconds.  (Envelopes that
    hardly move match about as well at any lag, so the onsets come first.)"""
    a0, b0 = onset(ref[:30 * RATE]), onset(cand[:30 * RATE])
    if a0 is not None and b0 is not None and abs(b0 - a0) <= 0.3 * RATE:
        return b0 - a0
    hop = RATE // 200
    a = loudness(window_rms(ref[:30 * RATE], hop))
    b = loudness(window_rms(cand[:30 * RATE], hop))
    if len(a) < 10 or len(b) < 10 or a.max() <= 0 or b.max() <= 0:
        return 0
    n = max(len(a), len(b)) + 400
    fa = np.fft.rfft(a - a.mean(), 2 * n)
    fb = np.fft.rfft(b - b.mean(), 2 * n)
    c = np.fft.irfft(np.conj(fa) * fb, 2 * n)
    lags = np.concatenate([c[:61], c[-60:]])  # lag 0..60, then -60..-1
    k = int(np.argmax(lags))
    lag = k if k <= 60 else k - 121
    return lag * hop


def shift(x, samples):
    if samples > 0:
        return x[samples:]
    if samples < 0:
        return np.concatenate([np.zeros((-samples, 2), dtype=x.dtype), x])
    return x


def end_time(env):
    if len(env) == 0 or env.max() <= 0:
        return 0.0
    loud = np.nonzero(env > env.max() * 10 ** (-45 / 20))[0]
    return (loud[-1] + 1) * WINDOW / RATE


class Spectra:
    """Log-frequency spectra (one bin a cent, 80 Hz to 10 kHz) of 186 ms
    windows every 50 ms."""
    FFT = 8192
    LOW, HIGH = 80.0, 10000.0

    def __init__(self):
        self.bins = int(1200 * math.log2(self.HIGH / self.LOW))
        freqs = self.LOW * 2 ** (np.arange(self.bins) / 1200)
        pos = freqs * self.FFT / RATE
        self.index = np.floor(pos).astype(int)
        self.frac = pos - self.index
        self.hann = np.hanning(self.FFT).astype(np.float32)

    def of(self, mono, frames):
        out = np.zeros((len(frames), self.bins), dtype=np.float32)
        for k in range(0, len(frames), 256):
            block = frames[k:k + 256]
            seg = np.zeros((len(block), self.FFT), dtype=np.float32)
            for j, w in enumerate(block):
                start = w * WINDOW + WINDOW // 2 - self.FFT // 2
                lo, hi = max(start, 0), min(start + self.FFT, len(mono))
                if hi > lo:
                    seg[j, lo - start:hi - start] = mono[lo:hi]
            mag = np.abs(np.fft.rfft(seg * self.hann, axis=1))
            s = mag[:, self.index] * (1 - self.frac) + mag[:, self.index + 1] * self.frac
            db = 20 * np.log10(s + 1e-9)
            floor = db.max(axis=1, keepdims=True) - 40
            v = np.maximum(db - floor, 0)
            v -= v.mean(axis=1, keepdims=True)
            norm = np.linalg.norm(v, axis=1, keepdims=True)
            out[k:k + len(block)] = v / np.maximum(norm, 1e-9)
        return out


SPECTRA = None


def pitch_offsets(ref, cand, windows):
    """The song's pitch offset in cents and the share of windows whose own
    offset is more than 50 cents off."""
    global SPECTRA
    if SPECTRA is None:
        SPECTRA = Spectra()
    if len(windows) == 0:
        return float("nan"), float("nan")
    if len(windows) > 2400:
        windows = windows[np.linspace(0, len(windows) - 1, 2400).astype(int)]
    a = SPECTRA.of(ref.mean(axis=1), windows)
    b = SPECTRA.of(cand.mean(axis=1), windows)
    n = 1 << (SPECTRA.bins * 2 - 1).bit_length()
    total = np.zeros(n)
    per = []
    for k in range(0, len(windows), 256):
        fa = np.fft.rfft(a[k:k + 256], n, axis=1)
        fb = np.fft.rfft(b[k:k + 256], n, axis=1)
        c = np.fft.irfft(np.conj(fa) * fb, n, axis=1)  # c[s]: b shifted up by s
        total += c.sum(axis=0)
        near = np.concatenate([c[:, n - 700:], c[:, :701]], axis=1)
        best = np.argmax(near, axis=1) - 700
        strong = near.max(axis=1) > 0.3
        per.extend(best[strong].tolist())
    span = 3700
    curve = np.concatenate([total[n - span:], total[:span + 1]])
    k = int(np.argmax(curve))
    offset = float(k - span)
    if 0 < k < len(curve) - 1:
        y0, y1, y2 = curve[k - 1], curve[k], curve[k + 1]
        d = y0 - 2 * y1 + y2
        if d != 0:
            offset += 0.5 * (y0 - y2) / d
    if not per:
        return offset, float("nan")
    per = np.array(per)
    return offset, float(np.mean(np.abs(per - 0) > 50))


def envelope_score(er, ec, loud):
    """The correlation of the two envelopes; for a reference whose loudness
    hardly moves (a held tone) correlation says nothing, and the score is
    one less the mean difference of the envelopes, the candidate's brought
    to the reference's level, relative to the reference's mean."""
    if er.std() > 0.1 * er.mean():
        return float(np.corrcoef(er, ec)[0, 1]) if ec.std() > 0 else 0.0
    gain = float(np.median(ec[loud] / er[loud])) if len(loud) else 0.0
    if gain <= 0:
        return 0.0
    return max(0.0, 1.0 - float(np.mean(np.abs(ec / gain - er))) / er.mean())


def compare(ref, cand):
    figures = {}
    lag = start_lag(ref, cand)
    figures["lag"] = lag * 1000.0 / RATE
    cand = shift(cand, lag)
    r = window_rms(ref, WINDOW)
    c = window_rms(cand, WINDOW)
    er, ec = loudness(r), loudness(c)
    figures["len_ref"] = end_time(er)
    figures["len"] = end_time(ec)
    figures["clip"] = int(np.sum(np.abs(cand) >= 32767 / 32768))
    figures["clip_ref"] = int(np.sum(np.abs(ref) >= 32767 / 32768))
    n = max(len(er), len(ec))
    er = np.pad(er, (0, n - len(er)))
    ec = np.pad(ec, (0, n - len(ec)))
    r = np.pad(r, ((0, n - len(r)), (0, 0)))
    c = np.pad(c, ((0, n - len(c)), (0, 0)))
    quiet = 10 ** (-60 / 20)
    # A reference that stays below -50 dBFS is silent (the residue of
    # channels meant to cancel): the candidate passes by being silent too.
    if n == 0 or er.max() < SILENT:
        figures["env"] = 1.0 if n == 0 or ec.max() < SILENT else 0.0
        figures.update(cents=float("nan"), off=float("nan"), bal=float("nan"),
                       db=float("nan"))
        return figures
    loud = np.nonzero((er > er.max() * 10 ** (-30 / 20)) & (ec > quiet))[0]
    figures["env"] = envelope_score(er, ec, loud)
    if len(loud):
        figures["db"] = float(np.median(20 * np.log10(ec[loud] / er[loud])))
        br = (r[loud, 0] - r[loud, 1]) / np.maximum(r[loud, 0] + r[loud, 1], 1e-12)
        bc = (c[loud, 0] - c[loud, 1]) / np.maximum(c[loud, 0] + c[loud, 1], 1e-12)
        figures["bal"] = float(np.mean(np.abs(bc - br)))
    else:
        figures["db"] = figures["bal"] = float("nan")
    m = min(len(ref), len(cand)) // WINDOW
    figures["cents"], figures["off"] = pitch_offsets(ref, cand, loud[loud < m - 1])
    return figures


def verdict(f):
    bad = []
    if f.get("failed"):
        return "no render"
    if f["env"] < MIN_ENVELOPE_CORRELATION:
        bad.append("env")
    if not math.isnan(f["cents"]) and abs(f["cents"]) > MAX_CENTS:
        bad.append("pitch")
    if not math.isnan(f["off"]) and f["off"] > MAX_OFF_SHARE:
        bad.append("off")
    if not math.isnan(f["bal"]) and f["bal"] > MAX_BALANCE:
        bad.append("balance")
    if abs(f["len"] - f["len_ref"]) > max(0.5, 0.05 * f["len_ref"]):
        bad.append("length")
    return "ok" if not bad else "FAIL " + ",".join(bad)


# ---- Running -----------------------------------------------------------------

def judge_one(module, players, use_xmp, cache, empty_config, effects_off):
    ref = render_reference(module, cache)
    if ref is None or len(ref) == 0:
        return module, None, {}
    seconds = 2 * len(ref) / RATE + 30
    results = {}
    for label, program in players:
        cand = render_sonavyre(program, module, seconds, empty_config, cache, effects_off)
        results[label] = compare(ref, cand) if len(cand) else {"failed": True}
    if use_xmp:
        cand = render_xmp(module, seconds, cache)
        results["xmp"] = compare(ref, cand) if len(cand) else {"failed": True}
    return module, len(ref) / RATE, results


def fmt(v, spec):
    return "-" if v is None or (isinstance(v, float) and math.isnan(v)) else format(v, spec)


def line(name, label, f):
    if f.get("failed"):
        return f"{name}\t{label}\tno render"
    return (f"{name}\t{label}\tlen {fmt(f['len'], '.2f')}/{fmt(f['len_ref'], '.2f')}"
            f"\tlag {fmt(f['lag'], '.0f')}\tenv {fmt(f['env'], '.3f')}"
            f"\tcents {fmt(f['cents'], '+.1f')}\toff {fmt(f['off'], '.2f')}"
            f"\tbal {fmt(f['bal'], '.3f')}\tdB {fmt(f['db'], '+.1f')}"
            f"\tclip {f['clip']}({f['clip_ref']})\t{verdict(f)}")


def folder_of(module):
    parts = os.path.abspath(module).split(os.sep)
    return "/".join(parts[-3:-1])


def median(values):
    values = [v for v in values if v is not None and not math.isnan(v)]
    return float(np.median(values)) if values else float("nan")


def main():
    parser = argparse.ArgumentParser(add_help=True)
    parser.add_argument("paths", nargs="+")
    parser.add_argument("--player", action="append", default=[])
    parser.add_argument("--xmp", action="store_true")
    parser.add_argument("--jobs", type=int, default=8)
    parser.add_argument("--cache", default="/tmp/module-judge-cache")
    parser.add_argument("--tsv")
    parser.add_argument("--effects-off", action="store_true")
    args = parser.parse_args()
    players = []
    for p in args.player:
        label, _, program = p.partition("=")
        if not program:
            label, program = os.path.basename(p), p
        players.append((label, os.path.abspath(program)))
    if not players and not args.xmp:
        parser.error("nothing to judge: give --player or --xmp")

    modules = []
    for p in args.paths:
        if os.path.isdir(p):
            modules += sorted(os.path.join(p, n) for n in os.listdir(p)
                              if is_module(n) and os.path.isfile(os.path.join(p, n)))
        else:
            modules.append(p)
    os.makedirs(args.cache, exist_ok=True)
    tmp = tempfile.mkdtemp()
    empty = os.path.join(tmp, "empty.cfg")
    open(empty, "w").close()

    rows = []
    with concurrent.futures.ProcessPoolExecutor(args.jobs) as pool:
        futures = [pool.submit(judge_one, m, players, args.xmp, args.cache, empty,
                               args.effects_off) for m in modules]
        for fut in futures:
            module, length, results = fut.result()
            name = os.path.join(os.path.basename(os.path.dirname(module)),
                                os.path.basename(module))
            if length is None:
                print(f"{name}\t-\tthe reference player does not play it", flush=True)
                continue
            for label, f in results.items():
                text = line(name, label, f)
                print(text, flush=True)
                rows.append((folder_of(module), label, f, text))
    shutil.rmtree(tmp, ignore_errors=True)
    if args.tsv:
        with open(args.tsv, "w") as out:
            for _, _, _, text in rows:
                out.write(text + "\n")

    labels = [l for l, _ in players] + (["xmp"] if args.xmp else [])
    print()
    print("folder\tplayer\tpassing\tmedian env\tmedian |cents|\tmedian bal\tclipping")
    for folder in sorted({r[0] for r in rows}):
        for label in labels:
            fs = [r[2] for r in rows if r[0] == folder and r[1] == label]
            if not fs:
                continue
            good = sum(1 for f in fs if verdict(f) == "ok")
            live = [f for f in fs if not f.get("failed")]
            print(f"{folder}\t{label}\t{good}/{len(fs)}"
                  f"\t{fmt(median([f['env'] for f in live]), '.3f')}"
                  f"\t{fmt(median([abs(f['cents']) for f in live]), '.1f')}"
                  f"\t{fmt(median([f['bal'] for f in live]), '.3f')}"
                  f"\t{sum(1 for f in live if f['clip'] > 0)}")


if __name__ == "__main__":
    main()
