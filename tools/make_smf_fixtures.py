#!/usr/bin/env python3
"""Writes the SMF fixtures of the reader tests into a directory.

    tools/make_smf_fixtures.py OUTDIR
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixture_main  # noqa: E402
from smf import (end_of_track, meta_text, note_off, note_on, program, smf_file,  # noqa: E402
                 tempo, time_signature)


def s1():
    """Format 1, 480 ticks: a conductor track and four notes after a
    two-second lead-in."""
    conductor = [(0, meta_text(3, "Test Song")), (0, tempo(500000)),
                 (0, time_signature(4, 2, 24, 8)), (3840, end_of_track())]
    notes = [(0, program(0, 0))]
    delta = 1920
    for note in (60, 64, 67, 72):
        notes += [(delta, note_on(0, note, 100)), (480, note_off(0, note, 64))]
        delta = 0
    notes.append((0, end_of_track()))
    return smf_file(1, 480, [conductor, notes])


def macbinary(data):
    """The same file behind a 128-byte MacBinary header."""
    return bytes(128) + data


def truncated(data, keep):
    return data[:keep]


FIXTURES = {
    "s1.mid": lambda: s1(),
    "s1_macbinary.mid": lambda: macbinary(s1()),
    "s1_double_macbinary.mid": lambda: macbinary(macbinary(s1())),
    "s1_cut.mid": lambda: truncated(s1(), len(s1()) - 10),
}


def main(argv):
    return fixture_main.write_set(FIXTURES, __doc__, argv)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
