#!/usr/bin/env python3
"""Plays every module of the corpus with Sonavyre and with the two reference
players, and tabulates which of them read each file.

usage: module_survey.py SONAVYRE OUT_DIR [--jobs N] [--peers FILE] [FOLDER...]

For every file under the FOLDERs (default: the corpus module test folders and
the corpus songs, relative to the project root) it records:
  - what Sonavyre does with the file under its own name, under a neutral
    name (`<n>.bin`) and under an Amiga-style name that says nothing true
    about most files (`mod.<n>`): played (some audio written), silent (audio written but
    every sample below the threshold) or refused, with the first message that
    names the file;
  - `openmpt123 --info`: whether it reads the file and the type it reports,
    and whether its rendering of the song (the first subsong) is silent;
  - `xmp --load-only`: whether it reads the file and the type it reports.
Files are copied to a private temporary folder first; nothing is written
beside the corpus.  The peers' answers do not change between runs of
Sonavyre, so they are kept in FILE (default OUT_DIR/peers.json) and reused.

Writes OUT_DIR/files.tsv (one line per file) and OUT_DIR/table.md (the
table per format and the files that a peer plays and Sonavyre does not).
"""
import argparse
import array
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_FOLDERS = ["../shared/corpus/modules/format-tests",
                   "../shared/corpus/modules/openmpt-tests",
                   "../shared/corpus/songs"]
PATCHES = os.path.join(ROOT, "../shared/corpus/instruments/freepats")
RATE = 8000
# openmpt123 judges silence at a higher rate: at 8 kHz its resampler leaves
# sound where two channels cancel at every usual rate (bidi_sync.xm).
PEER_RATE = 22050
SECONDS = 120
SILENCE = 8          # peak of 16-bit samples at or below this is silence
TIMEOUT = 600
LENGTH_SECONDS = 2    # lengths within this or within LENGTH_SHARE agree
LENGTH_SHARE = 0.05
NAMES = {"own": "own name", "neutral": ".bin", "amiga": "mod.n"}


def samples_of_raw(data):
    samples = array.array("h")
    samples.frombytes(data[:len(data) - len(data) % 2])
    if sys.byteorder == "big":
        samples.byteswap()
    return samples


def peak_of_raw(data):
    return max((abs(s) for s in samples_of_raw(data)), default=0)


def loud_seconds(data, rate):
    """Seconds until the last sample louder than a hundredth of the peak."""
    samples = samples_of_raw(data)
    limit = max(SILENCE, max((abs(s) for s in samples), default=0) / 100)
    for i in range(len(samples) - 1, -1, -1):
        if abs(samples[i]) > limit:
            return round((i + 1) / rate, 2)
    return 0.0


def run(command, cwd, timeout=TIMEOUT):
    try:
        done = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=timeout)
        return done.returncode, done.stdout, done.stderr
    except subprocess.TimeoutExpired:
        return None, b"", b"timeout"


def sonavyre(program, path, work):
    out = os.path.join(work, "out.raw")
    if os.path.exists(out):
        os.remove(out)
    rc, stdout, stderr = run([program, "-L", PATCHES, "-c", os.path.join(PATCHES, "freepats.cfg"),
                              "-s", str(RATE), "-OrM1", "-o", out, path], work)
    text = (stdout + stderr).decode("latin-1")
    name = os.path.basename(path)
    messages = [line for line in text.splitlines()
                if line.startswith(name + ":") or "Can't" in line or "rror" in line]
    size = os.path.getsize(out) if os.path.exists(out) else 0
    peak, loud = 0, 0.0
    if size:
        with open(out, "rb") as f:
            audio = f.read()
        peak, loud = peak_of_raw(audio), loud_seconds(audio, RATE)
    if rc is None:
        state = "timeout"
    elif size == 0:
        state = "refused"
    elif peak <= SILENCE:
        state = "silent"
    else:
        state = "played"
    return {"state": state, "rc": rc, "seconds": round(size / 2 / RATE, 1), "loud": loud,
            "peak": peak, "messages": messages}


def openmpt(path, work):
    rc, stdout, stderr = run(["openmpt123", "--info", path], work, 60)
    text = (stdout + stderr).decode("latin-1")
    match = re.search(r"^Type\.+: (.*)$", text, re.M)
    if not match:
        return {"reads": False, "type": "", "silent": None, "loud": None}
    rc, audio, _ = run(["openmpt123", "--batch", "--quiet", "--subsong", "0", "--samplerate", str(PEER_RATE),
                        "--channels", "1", "--no-float", "--dither", "0", "--end-time",
                        str(SECONDS), "--stdout", path], work, TIMEOUT)
    return {"reads": True, "type": match.group(1).strip(), "silent": peak_of_raw(audio) <= SILENCE,
            "loud": loud_seconds(audio, PEER_RATE)}


def xmp(path, work):
    rc, stdout, stderr = run(["xmp", "--norc", "--load-only", path], work, 60)
    text = (stdout + stderr).decode("latin-1")
    match = re.search(r"^Module type\s*: (.*)$", text, re.M)
    return {"reads": bool(match), "type": match.group(1).strip() if match else ""}


def survey_one(job):
    index, relative, program, peers_known = job
    source = os.path.join(ROOT, relative)
    work = tempfile.mkdtemp(prefix="survey%d_" % index, dir=job_root)
    try:
        name = os.path.basename(relative)
        own = os.path.join(work, name)
        neutral = os.path.join(work, "%d.bin" % index)
        amiga = os.path.join(work, "mod.%d" % index)
        for copy in (own, neutral, amiga):
            shutil.copyfile(source, copy)
        record = {"file": relative, "size": os.path.getsize(source)}
        record["own"] = sonavyre(program, own, work)
        record["neutral"] = sonavyre(program, neutral, work)
        record["amiga"] = sonavyre(program, amiga, work)
        if peers_known is not None:
            record["openmpt"], record["xmp"] = peers_known["openmpt"], peers_known["xmp"]
        else:
            record["openmpt"] = openmpt(own, work)
            record["xmp"] = xmp(own, work)
        return record
    finally:
        shutil.rmtree(work, ignore_errors=True)


def format_of(relative):
    base = os.path.basename(relative).lower()
    for prefix in ("mod.", "okt.", "med.", "xm.", "s3m.", "it."):
        if base.startswith(prefix):
            return prefix[:-1]
    if "." in base:
        extension = base.rsplit(".", 1)[1]
        return "mmd" if extension.startswith("mmd") else extension
    return "(none)"


def write_tables(records, out_dir):
    with open(os.path.join(out_dir, "files.tsv"), "w") as f:
        f.write("file\tsonavyre\tsonavyre .bin\tsonavyre mod.\tmessage\topenmpt123\topenmpt type\t"
                "xmp\txmp type\tloud seconds\topenmpt123 loud seconds\n")
        for r in records:
            om, xm = r["openmpt"], r["xmp"]
            message = (r["own"]["messages"] or r["neutral"]["messages"] or
                       r["amiga"]["messages"] or [""])[0]
            f.write("\t".join([
                r["file"], r["own"]["state"], r["neutral"]["state"], r["amiga"]["state"], message,
                ("silent" if om["silent"] else "played") if om["reads"] else "refused", om["type"],
                "read" if xm["reads"] else "refused", xm["type"], str(r["own"]["loud"]),
                str(om.get("loud"))]) + "\n")

    groups = {}
    for r in records:
        groups.setdefault(format_of(r["file"]), []).append(r)
    lines = ["| format | files | Sonavyre plays | Sonavyre plays as .bin | Sonavyre plays as mod.n | "
             "openmpt123 plays | xmp plays | a peer plays, Sonavyre not |",
             "|---|---|---|---|---|---|---|---|"]
    totals = [0] * 7
    gaps = []
    for name in sorted(groups):
        rs = groups[name]
        row = [len(rs),
               sum(r["own"]["state"] == "played" for r in rs),
               sum(r["neutral"]["state"] == "played" for r in rs),
               sum(r["amiga"]["state"] == "played" for r in rs),
               sum(r["openmpt"]["reads"] for r in rs),
               sum(r["xmp"]["reads"] for r in rs), 0]
        for r in rs:
            peer = r["openmpt"]["reads"] or r["xmp"]["reads"]
            want_sound = r["openmpt"]["reads"] and not r["openmpt"]["silent"]
            short = False
            for kind in NAMES:
                state = r[kind]["state"]
                if peer and (state not in ("played", "silent") or
                             (want_sound and state != "played")):
                    gaps.append((r, kind))
                    short = True
            row[6] += short
        totals = [a + b for a, b in zip(totals, row)]
        lines.append("| %s | %s |" % (name, " | ".join(str(v) for v in row)))
    lines.append("| all | %s |" % " | ".join(str(v) for v in totals))
    lines.append("")
    lines.append("Files that a peer reads and Sonavyre does not play (or plays silent where "
                 "openmpt123 is not silent):")
    lines.append("")
    for r, kind in gaps:
        message = (r[kind]["messages"] or [""])[0]
        lines.append("- %s (%s): %s %s; openmpt123 %s, xmp %s" % (
            r["file"], NAMES[kind], r[kind]["state"], message,
            r["openmpt"]["type"] or "refused", r["xmp"]["type"] or "refused"))
    lines.append("")
    lines.append("Songs loud for longer or shorter than in openmpt123's render (by more than "
                 "%d s and %d%%; renders end at %d s):" % (LENGTH_SECONDS, LENGTH_SHARE * 100, SECONDS))
    lines.append("")
    for r in records:
        ours, theirs = r["own"]["loud"], r["openmpt"].get("loud")
        if r["own"]["state"] != "played" or not theirs:
            continue
        ours = min(ours, SECONDS)
        if abs(ours - theirs) > max(LENGTH_SECONDS, LENGTH_SHARE * theirs):
            lines.append("- %s: %.1f s, openmpt123 %.1f s" % (r["file"], ours, theirs))
    with open(os.path.join(out_dir, "table.md"), "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    global job_root
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("sonavyre")
    parser.add_argument("out_dir")
    parser.add_argument("folders", nargs="*", default=DEFAULT_FOLDERS)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--peers")
    args = parser.parse_intermixed_args()
    program = os.path.abspath(args.sonavyre)
    os.makedirs(args.out_dir, exist_ok=True)
    peers_file = args.peers or os.path.join(args.out_dir, "peers.json")
    peers = {}
    if os.path.exists(peers_file):
        with open(peers_file) as f:
            peers = json.load(f)

    files = []
    for folder in args.folders:
        for base, _, names in os.walk(os.path.join(ROOT, folder)):
            for n in sorted(names):
                if n.startswith(("00_README", "01_TODO", "COPYING", "LICENSE")):
                    continue
                files.append(os.path.relpath(os.path.join(base, n), ROOT))
    files.sort()
    job_root = tempfile.mkdtemp(prefix="module_survey_")
    try:
        jobs = [(i, f, program, peers.get(f)) for i, f in enumerate(files)]
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            records = list(pool.map(survey_one, jobs))
    finally:
        shutil.rmtree(job_root, ignore_errors=True)
    for r in records:
        peers[r["file"]] = {"openmpt": r["openmpt"], "xmp": r["xmp"]}
    with open(peers_file, "w") as f:
        json.dump(peers, f, indent=1, sort_keys=True)
    write_tables(records, args.out_dir)
    print(open(os.path.join(args.out_dir, "table.md")).read().split("\n\n")[0])


job_root = None

if __name__ == "__main__":
    main()
