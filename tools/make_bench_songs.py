#!/usr/bin/env python3
"""Writes the songs of the benchmarks into a directory.

    tools/make_bench_songs.py OUTDIR [--list N]

heavy.mid: heavy polyphony, 60 seconds of 213 held notes on 15 tone
channels (pads, strings, organs, choirs: looping samples) re-struck as new
chords every four seconds, so that releases overlap the next chord, with a
drum pattern on channel 10; it wants -p 256.
one_note.mid: one piano note of half a second (start-up measurements).
voices_N.mid (N = 16, 64, 256, 1024): N notes held together on the 15 tone
channels (looping samples), for the cost of a voice at each count: 20
seconds at 256 notes and more, longer below (320 seconds at 16), so that
every count renders about as many voice-samples and the start-up weighs
alike; they want -p N or more.
list/short_NNNN.mid (with --list N): N different songs of one second, four
short notes each on the same three programs, for play lists of many songs
(whatever grows with the list is not the instruments).
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from smf import (control, end_of_track, note_off, note_on, program, smf_file,  # noqa: E402
                 tempo)

DIVISION = 480          # ticks per quarter note; 120 bpm: 960 ticks a second
SECOND = 960
PROGRAMS = [48, 49, 50, 19, 16, 52, 53, 88, 89, 90, 91, 94, 95, 44, 45]
TONE_CHANNELS = [c for c in range(16) if c != 9]


def timed(events):
    """(absolute tick, order, bytes) -> (delta, bytes), in time order."""
    events.sort(key=lambda e: (e[0], e[1]))
    out, last = [], 0
    for tick, _, data in events:
        out.append((tick - last, data))
        last = tick
    return out


def heavy():
    events = [(0, 0, tempo(500000))]
    for i, ch in enumerate(TONE_CHANNELS):
        events.append((0, 0, program(ch, PROGRAMS[i])))
        events.append((0, 0, control(ch, 7, 90)))
        events.append((0, 0, control(ch, 10, (i * 9) % 128)))
    chords = 15
    for k in range(chords):
        start = k * 4 * SECOND
        for i, ch in enumerate(TONE_CHANNELS):
            count = 14 + (1 if i < 3 else 0)      # 15 x 14 + 3 = 213 notes
            base = 36 + (i * 5 + k * 7) % 24
            for n in range(count):
                note = base + (n * 7 + (n // 3) * 2) % 60
                velocity = 60 + (n * 13 + k * 5) % 60
                events.append((start, 2, note_on(ch, note, velocity)))
                events.append((start + 4 * SECOND - 1, 1, note_off(ch, note)))
    for beat in range(chords * 8):
        t = beat * SECOND // 2
        for note in ((36, 42) if beat % 2 == 0 else (38, 42)):
            events.append((t, 2, note_on(9, note, 100)))
            events.append((t + SECOND // 4, 1, note_off(9, note)))
    end = chords * 4 * SECOND + 2 * SECOND
    track = timed(events) + [(end - max(e[0] for e in events), end_of_track())]
    return smf_file(0, DIVISION, [track])


def one_note():
    track = [(0, tempo(500000)), (0, program(0, 0)), (0, note_on(0, 60, 100)),
             (SECOND // 2, note_off(0, 60)), (0, end_of_track())]
    return smf_file(0, DIVISION, [track])


def voices(count):
    held = 20 * max(1, 256 // count)
    events = [(0, 0, tempo(500000))]
    for i, ch in enumerate(TONE_CHANNELS):
        events.append((0, 0, program(ch, PROGRAMS[i])))
        events.append((0, 0, control(ch, 7, 90)))
    for n in range(count):
        ch = TONE_CHANNELS[n % len(TONE_CHANNELS)]
        note = 24 + (n // len(TONE_CHANNELS)) % 88
        start = (n * 7) % SECOND  # spread over the first second
        events.append((start, 2, note_on(ch, note, 70 + n % 50)))
        events.append((held * SECOND, 1, note_off(ch, note)))
    end = (held + 2) * SECOND
    track = timed(events) + [(end - max(e[0] for e in events), end_of_track())]
    return smf_file(0, DIVISION, [track])


def short(index):
    events = [(0, 0, tempo(500000))]
    for n in range(4):
        ch = n % 3
        events.append((0, 0, program(ch, (0, 24, 48)[ch])))
        note = 40 + (index * 5 + n * 11) % 48
        events.append((n * SECOND // 4, 2, note_on(ch, note, 90)))
        events.append((n * SECOND // 4 + SECOND // 4, 1, note_off(ch, note)))
    end = SECOND
    track = timed(events) + [(end - max(e[0] for e in events), end_of_track())]
    return smf_file(0, DIVISION, [track])


def main(argv):
    songs = 0
    if len(argv) == 4 and argv[2] == "--list":
        songs = int(argv[3])
        argv = argv[:2]
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    os.makedirs(argv[1], exist_ok=True)
    made = [("heavy.mid", heavy), ("one_note.mid", one_note)]
    made += [("voices_%d.mid" % n, lambda n=n: voices(n)) for n in (16, 64, 256, 1024)]
    for name, make in made:
        with open(os.path.join(argv[1], name), "wb") as f:
            f.write(make())
    if songs:
        os.makedirs(os.path.join(argv[1], "list"), exist_ok=True)
        for i in range(songs):
            with open(os.path.join(argv[1], "list", "short_%04d.mid" % i), "wb") as f:
                f.write(short(i))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
