#!/usr/bin/env python3
"""Writes a song with a WRD script beside it, for the program's WRD tests.

    tools/make_wrd_fixtures.py OUTDIR

OUTDIR/song.mid: format 0, 480 ticks a quarter note, 120 bpm, 4/4; one bar
(two seconds) of quarter notes on program 0.
OUTDIR/song.wrd: a start-up, a line wait of a quarter note, two text lines
around a colour command, a remark and a fade.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from smf import (end_of_track, note_off, note_on, program, smf_file, tempo,  # noqa: E402
                 time_signature)

SCRIPT = (
    "@STARTUP(0);\n"
    "@WMODE(23);\n"
    "Hello from the script\n"
    "@COLOR(2):a remark\n"
    "Second line\n"
    "@FADE(0,15,0)\n"
)


def song():
    track = [(0, tempo(500000)), (0, time_signature(4, 2)), (0, program(0, 0))]
    for i in range(4):
        track += [(0, note_on(0, 60 + 2 * i, 100)), (480, note_off(0, 60 + 2 * i))]
    track.append((0, end_of_track()))
    return smf_file(0, 480, [track])


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "song.mid"), "wb") as f:
        f.write(song())
    with open(os.path.join(out, "song.wrd"), "wb") as f:
        f.write(SCRIPT.encode("ascii"))


if __name__ == "__main__":
    main()
