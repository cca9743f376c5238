#!/usr/bin/env python3
"""Writes the songs the screen tests play into a directory.

    tools/make_screen_fixtures.py OUTDIR

karaoke.kar   a karaoke file (format 1): the @KMIDI track, then a lyrics
              track whose lines begin at 1, 4 and 7 seconds ("/Morning
              comes", "/over the hill", "/Evening falls"), under a held
              piano chord ten seconds long (program 0, volume 100, expression
              120, pan 32 set once at the start).
held_chord.mid  only that chord, a minute long.
sjis_title.mid  a song whose sequence name is Japanese in Shift-JIS
              ("夜明けのスキャット"), euc_title.mid the same in EUC-JP, and
              latin1_title.mid one in Latin-1 ("Café Élégant").
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixture_main  # noqa: E402
from smf import (control, end_of_track, meta, meta_text, note_off, note_on,  # noqa: E402
                 program, smf_file, tempo)

TICKS = 480           # per quarter note
SECOND = 2 * TICKS    # at 120 beats a minute

JAPANESE_TITLE = "夜明けのスキャット"
LATIN1_TITLE = "Café Élégant"


def chord_track(seconds, channel=0):
    """A held C major chord of the given length, then the end: one program,
    volume, expression and pan at the start and nothing else that a screen
    shows."""
    events = [(0, program(channel, 0)), (0, control(channel, 7, 100)),
              (0, control(channel, 11, 120)), (0, control(channel, 10, 32))]
    for note in (60, 64, 67):
        events.append((0, note_on(channel, note, 90)))
    events.append((seconds * SECOND, note_off(channel, 60)))
    events += [(0, note_off(channel, 64)), (0, note_off(channel, 67)), (0, end_of_track())]
    return events


def karaoke():
    conductor = [(0, tempo(500000)), (0, end_of_track())]
    header = [(0, meta_text(1, "@KMIDI KARAOKE FILE")), (0, end_of_track())]
    lines = [(1, ["/Morning ", "comes"]), (4, ["/over ", "the ", "hill"]),
             (7, ["/Evening ", "falls"])]
    lyrics = [(0, meta_text(1, "@LENGL")), (0, meta_text(1, "@TMorning Song"))]
    at = 0
    for second, words in lines:
        for i, word in enumerate(words):
            tick = second * SECOND + i * TICKS // 4
            lyrics.append((tick - at, meta_text(1, word)))
            at = tick
    lyrics.append((0, end_of_track()))
    return smf_file(1, TICKS, [conductor, header, lyrics, chord_track(10)])


def titled(title_bytes):
    conductor = [(0, meta(3, title_bytes)), (0, tempo(500000)), (0, end_of_track())]
    return smf_file(1, TICKS, [conductor, chord_track(3)])


FIXTURES = {
    "karaoke.kar": karaoke,
    "held_chord.mid": lambda: smf_file(0, TICKS, [[(0, tempo(500000))] + chord_track(60)]),
    "sjis_title.mid": lambda: titled(JAPANESE_TITLE.encode("shift_jis")),
    "euc_title.mid": lambda: titled(JAPANESE_TITLE.encode("euc_jp")),
    "latin1_title.mid": lambda: titled(LATIN1_TITLE.encode("latin-1")),
}


def main(argv):
    return fixture_main.write_set(FIXTURES, __doc__, argv)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
