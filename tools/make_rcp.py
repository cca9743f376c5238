#!/usr/bin/env python3
"""A small writer of Recomposer song files for test fixtures.

Two layouts: "rcp" (RCP and R36 files, 4-byte events: command, step, gate
or value a, velocity or value b) and "g36" (G18 and G36 files, 6-byte
events: command, value b, 16-bit step, 16-bit gate whose low byte is value
a).  All numbers are little-endian.  Whether a file is R36 or G18 is told by
its name only, so name the output accordingly.

    from make_rcp import song, track, note, rest, loop_start, loop_end
    data = song("rcp", title="Song", tempo=120, timebase=48,
                tracks=[track(channel=0, events=[note(60, 48, 24), rest(24)])])

Events are made by the helpers below; every helper takes `step` (ticks to
the next event) where the command advances time.  Tracks not given are
written as switched-off tracks, so a file always holds as many tracks as its
header says.

Run as a script to write the named fixtures of the reader tests:

    tools/make_rcp.py OUTDIR
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixture_main  # noqa: E402

RCP_ID = b"RCM-PC98V2.0(C)COME ON MUSIC"
G36_ID = b"COME ON MUSIC RECOMPOSER RCP3.0"
RCP_TRACK_HEADER = 44
G36_TRACK_HEADER = 46


def fixed(data, size, fill=b" "):
    if isinstance(data, str):
        data = data.encode("latin-1")
    data = bytes(data)[:size]
    return data + fill * (size - len(data))


class Event:
    """One stored event: command, step, gate (a) and velocity (b)."""

    def __init__(self, command, step=0, gate=0, b=0):
        self.command, self.step, self.gate, self.b = command, step, gate, b

    def encode(self, layout):
        if layout == "rcp":
            return bytes([self.command, self.step & 0xFF, self.gate & 0xFF, self.b & 0xFF])
        return bytes([self.command, self.b & 0xFF, self.step & 0xFF, (self.step >> 8) & 0xFF,
                      self.gate & 0xFF, (self.gate >> 8) & 0xFF])


class Raw:
    """Bytes written as they are (padded with zeros to whole events)."""

    def __init__(self, *data):
        self.data = bytes(data)

    def encode(self, layout):
        size = 4 if layout == "rcp" else 6
        pad = (-len(self.data)) % size
        return self.data + bytes(pad)


class Carried:
    """A command followed by "2ndEvent" (0xF7) events carrying `data`:
    2 bytes each in the 4-byte layout, 5 in the 6-byte layout.  With
    `own` the command event carries the first bytes itself (comments)."""

    def __init__(self, command, data, step=0, a=0, b=0, own=False):
        self.command, self.data, self.step, self.a, self.b = command, bytes(data), step, a, b
        self.own = own

    def encode(self, layout):
        per = 2 if layout == "rcp" else 5
        data = self.data
        if self.own:
            first, data = fixed(data[:per], per, b"\0"), data[per:]
            if layout == "rcp":
                out = Event(self.command, self.step, first[0], first[1]).encode(layout)
            else:
                out = bytes([self.command]) + first
        else:
            out = Event(self.command, self.step, self.a, self.b).encode(layout)
        for i in range(0, len(data), per):
            chunk = fixed(data[i:i + per], per, b"\0")
            if layout == "rcp":
                out += bytes([0xF7, 0]) + chunk
            else:
                out += bytes([0xF7]) + chunk
        return out


class SameMeasure:
    """Repeat the measure that starts at event `index` of this track."""

    def __init__(self, index=None, raw=None):
        self.index, self.raw = index, raw

    def encode(self, layout, kind=None):
        if layout == "rcp":
            offset = self.raw if self.raw is not None else RCP_TRACK_HEADER + 4 * self.index
            return Event(0xFC, 0, offset & 0xFF, (offset >> 8) & 0xFF).encode(layout)
        if self.raw is not None:
            gate = self.raw
        elif kind == "g18":
            gate = G36_TRACK_HEADER + 6 * self.index  # gate - (gate + 2) % 6
        else:
            gate = 48 + self.index                    # gate x 6 - 242
        return Event(0xFC, 0, gate).encode(layout)


def note(key, step, gate, velocity=100):
    return Event(key, step, gate, velocity)


def rest(step):
    """A note of no length: nothing sounds, time passes."""
    return Event(0, step, 0, 0)


def control(number, value, step=0):
    return Event(0xEB, step, number, value)


def program(number, step=0):
    return Event(0xEC, step, number)


def bank_program(number, bank, step=0):
    return Event(0xE2, step, number, bank)


def channel_pressure(value, step=0):
    return Event(0xEA, step, value)


def key_pressure(key, value, step=0):
    return Event(0xED, step, key, value)


def pitch_bend(low, high, step=0):
    return Event(0xEE, step, low, high)


def tempo_change(ratio64, graduation=0, step=0):
    """The song's tempo times ratio64 / 64."""
    return Event(0xE7, step, ratio64, graduation)


def channel_change(value, step=0):
    """value 1..32 plays on channel value - 1; 0 turns the channel off."""
    return Event(0xE6, step, value)


def user_exclusive(n, a=0, b=0, step=0):
    return Event(0x90 + n, step, a, b)


def channel_exclusive(pattern, a=0, b=0, step=0):
    return Carried(0x98, pattern, step, a, b)


def comment(text):
    if isinstance(text, str):
        text = text.encode("latin-1")
    return Carried(0xF6, text, own=True)


def roland_base(high, middle):
    return Event(0xDD, 0, high, middle)


def roland_device(device, model):
    return Event(0xDF, 0, device, model)


def roland_parameter(address, value, step=0):
    return Event(0xDE, step, address, value)


def yamaha_base(high, middle):
    return Event(0xD0, 0, high, middle)


def yamaha_device(device, model):
    return Event(0xD2, 0, device, model)


def yamaha_parameter(address, value, step=0):
    return Event(0xD1, step, address, value)


def loop_start():
    return Event(0xF9)


def loop_end(count):
    """Plays the section `count` times (0xFF, or 0xFFFF in the 6-byte layout:
    once)."""
    return Event(0xF8, count)


def same_measure(index):
    return SameMeasure(index)


def measure_end():
    return Event(0xFD)


def end_of_track():
    return Event(0xFE)


def track(events=(), channel=0, key=0, time_offset=0, mode=0, name="", number=1, size=None):
    """A track description; `size` overrides the stored track size."""
    return dict(events=list(events), channel=channel, key=key, time_offset=time_offset,
                mode=mode, name=name, number=number, size=size)


def encode_track(t, layout, kind):
    body = b""
    for e in t["events"]:
        body += e.encode(layout, kind) if isinstance(e, SameMeasure) else e.encode(layout)
    head = bytes([t["number"] & 0xFF, 0, t["channel"] & 0xFF, t["key"] & 0xFF,
                  t["time_offset"] & 0xFF, t["mode"] & 0xFF]) + fixed(t["name"], 36)
    if layout == "rcp":
        size = t["size"] if t["size"] is not None else 2 + len(head) + len(body)
        return bytes([size & 0xFF, (size >> 8) & 0xFF]) + head + body
    size = t["size"] if t["size"] is not None else 4 + len(head) + len(body)
    return bytes([size & 0xFF, (size >> 8) & 0xFF, (size >> 16) & 0xFF, (size >> 24) & 0xFF]) \
        + head + body


def song(kind="rcp", title="", memo="", tempo=120, timebase=48, numerator=4, denominator=4,
         key=0, bias=0, track_count=18, tracks=(), exclusives=(), pad=True):
    """A whole file.  `kind` is "rcp", "r36" (4-byte layout) or "g18", "g36"
    (6-byte layout).  `exclusives` are up to eight user exclusive templates
    (24 bytes each; shorter ones are filled with 0xF7)."""
    layout = "rcp" if kind in ("rcp", "r36") else "g36"
    templates = b""
    for i in range(8):
        pattern = bytes(exclusives[i]) if i < len(exclusives) else b""
        templates += fixed(b"", 24) + fixed(pattern, 24, b"\xF7")
    tracks = list(tracks)
    if pad:
        tracks += [track(channel=0xFF)] * max(0, track_count - len(tracks))
    if layout == "rcp":
        header = fixed(RCP_ID, 32) + fixed(title, 64) + fixed(memo, 336) + bytes(16)
        header += bytes([timebase & 0xFF, tempo, numerator, denominator, key, bias & 0xFF])
        header += bytes(32) + bytes([track_count, (timebase >> 8) & 0xFF]) + bytes(30 + 512)
        assert len(header) == 1030
    else:
        header = fixed(G36_ID, 32) + fixed(title, 64) + bytes(64) + fixed(memo, 360)
        header += bytes([track_count, 0, timebase & 0xFF, (timebase >> 8) & 0xFF, tempo, 0,
                         numerator, denominator, key, bias & 0xFF]) + bytes(262 + 2048)
        assert len(header) == 2840
    return header + templates + b"".join(encode_track(t, layout, kind) for t in tracks)


# The fixtures of the reader tests.  At 48 ticks a quarter note and 120 beats
# a minute, a test that loads at 9600 Hz sees 100 samples a tick.

GS_RESET = [0x41, 0x10, 0x42, 0x12, 0x83, 0x40, 0x00, 0x7F, 0x00, 0x84]


def f_header(kind):
    return song(kind, title="Sample Song  ", memo="A short memo", tempo=100, timebase=96,
                numerator=3, denominator=8,
                exclusives=[GS_RESET],
                tracks=[track([note(60, 96, 48)], name="Piano"), track([note(64, 96, 48)])])


def f_notes():
    """Gates shorter and longer than steps, a gate of 0, a note struck again
    while it sounds, and a note still sounding at the end of the track."""
    return song(tracks=[track([
        note(60, 10, 5),      # 0..5
        note(62, 10, 0),      # nothing; time 10 -> 20
        note(64, 0, 30),      # 20..
        note(67, 10, 5),      # 20..25
        note(64, 10, 15),     # 30: 64 sounds on to 45, no second note-on
        note(72, 0, 40),      # 40..80, after the end of the track
        end_of_track(),
    ])])


def f_two_tracks():
    """The second track is transposed by +12 (and the play bias -2) and
    starts 10 ticks early; the third is muted and the fourth is off."""
    return song(bias=-2, tracks=[
        track([note(60, 48, 24), note(62, 48, 24)]),
        track([note(48, 10, 15), note(50, 10, 20)], channel=1, key=12, time_offset=-10),
        track([note(50, 10, 10)], channel=2, mode=1),
        track([note(52, 10, 10)], channel=0xFF)])


def f_loops(kind):
    forever = 0xFF if kind == "rcp" else 0xFFFF
    return song(kind, tracks=[track([
        loop_start(), note(60, 10, 5), loop_end(3),       # three passes
        loop_start(), note(62, 10, 5), loop_end(forever), # once
        loop_start(), loop_start(), note(64, 10, 5), loop_end(2), note(65, 10, 5),
        loop_end(2),                                      # 64 64 65 64 64 65
        loop_end(2),                                      # misplaced
        note(67, 10, 5)])])


def f_long_loop():
    """A loop of 254 passes over 255 ticks: after 600 seconds it stops."""
    return song(tracks=[track([loop_start(), note(60, 255, 1), loop_end(254), note(62, 10, 5)])])


def f_deep_loops():
    """Seventeen nested loops: the innermost is ignored, the one around it
    plays twice, the others once."""
    events = [loop_start() for _ in range(17)] + [note(60, 10, 5), loop_end(3), loop_end(2)]
    events += [loop_end(1) for _ in range(15)] + [note(62, 10, 5)]
    return song(tracks=[track(events)])


def f_same_measure(kind):
    """Events 0-2 are a measure; the same-measure command at event 4 plays
    it again, and event 6 refers to event 4, which refers on to event 0."""
    return song(kind, tracks=[track([
        note(60, 10, 5), note(62, 10, 5), measure_end(),
        note(64, 10, 5),
        same_measure(0),
        note(65, 10, 5),
        same_measure(4),
        note(67, 10, 5)])])


def f_same_measure_odd():
    """A target of 47 is read as 44 (the first event)."""
    return song(tracks=[track([note(60, 10, 5), measure_end(), SameMeasure(raw=47),
                               note(62, 10, 5)])])


def f_same_measure_bad():
    """Targets before the first event and past the end, and two commands
    that refer to each other."""
    return song(tracks=[track([
        SameMeasure(raw=40), SameMeasure(raw=400),
        note(60, 10, 5), same_measure(4), same_measure(3), note(62, 10, 5)])])


def f_endless():
    """Sixteen nested loops of 254 passes around a note of no step: reading
    it out would never end."""
    events = [loop_start() for _ in range(16)] + [note(60, 0, 10)]
    events += [loop_end(254) for _ in range(16)] + [note(62, 10, 5)]
    return song(tracks=[track(events), track([note(64, 10, 5)])])


def f_exclusives(kind):
    """A user exclusive (GS reset), a channel exclusive carried by 2nd events
    (GS master volume with value a), a Roland parameter before and after its
    base and device are set."""
    master_volume = [0x41, 0x10, 0x42, 0x12, 0x83, 0x40, 0x00, 0x04, 0x80, 0x84]
    return song(kind, exclusives=[[0x7E], GS_RESET], tracks=[track([
        user_exclusive(1, step=1),
        channel_exclusive(master_volume, a=64, step=1),
        roland_parameter(0x10, 0x22, step=1),
        roland_base(0x40, 0x00), roland_device(0x10, 0x42),
        roland_parameter(0x04, 127, step=1),
        roland_parameter(0x04, 127, step=1),
        note(60, 10, 5)])])


def f_commands(kind):
    return song(kind, tracks=[track([
        bank_program(5, 8, step=1),
        program(130, step=1),
        control(7, 100, step=1),
        control(10, 200, step=1),
        control(3, 1, step=1),
        channel_pressure(0x85, step=1),
        key_pressure(0x83, 0x84, step=1),
        pitch_bend(0x81, 0x82, step=1),
        tempo_change(128, step=1),
        tempo_change(0, step=1),
        tempo_change(64, 3, step=1),
        channel_change(3, step=1),
        note(60, 10, 5),
        channel_change(0, step=1),
        note(61, 10, 5),
        channel_change(40, step=1),
        Event(0xC0, 1, 2, 3),
        Event(0xE1, 1, 2, 3),
        Event(0xE5, 1, 2, 3),
        Event(0xF5, 7, 0, 0),
        Event(0xF7, 7, 0, 0),
        Event(0xC4, 7, 1, 2),
        note(62, 10, 5)])])


def f_comment(kind):
    return song(kind, tracks=[track([comment("Hello, world.  "), note(60, 10, 5),
                                     comment(""), note(62, 10, 5)])])


def f_long_comment(kind):
    """A comment of 80 characters: only the first 58 (4-byte layout) or 60
    (6-byte layout) are taken; the 2nd events left over are stray."""
    text = "".join(chr(ord("a") + i % 26) for i in range(80))
    return song(kind, tracks=[track([comment(text), note(60, 10, 5)])])


def f_noisy():
    """An unsupported command repeated 2540 times by two nested loops."""
    return song(tracks=[track([loop_start(), loop_start(), Event(0xC0, 1, 2, 3), loop_end(254),
                               loop_end(10), note(60, 10, 5)])])


def f_stop_marker():
    """E9 F0 E0 80 ends an RCP track."""
    return song(tracks=[track([note(60, 10, 5), Raw(0xE9, 0xF0, 0xE0, 0x80), note(62, 10, 5)])])


def f_busy(kind):
    """A bit of everything, for the damage tests."""
    return song(kind, title="Busy", tempo=90, exclusives=[GS_RESET], tracks=[
        track([bank_program(1, 0), control(7, 90), user_exclusive(0, step=2),
               loop_start(), note(60, 12, 30), note(64, 12, 6), loop_end(3),
               note(67, 5, 10), measure_end(), same_measure(4), comment("done"),
               tempo_change(96, step=3), channel_exclusive(GS_RESET), note(72, 24, 24),
               end_of_track()], name="One"),
        track([note(36, 6, 3), roland_base(0x40, 0), roland_parameter(0x7F, 0, step=1),
               note(38, 6, 3)], channel=9, time_offset=-3)])


FIXTURES = {
    "header.rcp": lambda: f_header("rcp"),
    "header.g36": lambda: f_header("g36"),
    "notes.rcp": f_notes,
    "tracks.rcp": f_two_tracks,
    "loops.rcp": lambda: f_loops("rcp"),
    "loops.g36": lambda: f_loops("g36"),
    "long_loop.rcp": f_long_loop,
    "deep_loops.rcp": f_deep_loops,
    "measure.rcp": lambda: f_same_measure("rcp"),
    "measure.g36": lambda: f_same_measure("g36"),
    "measure.g18": lambda: f_same_measure("g18"),
    "measure_odd.rcp": f_same_measure_odd,
    "measure_bad.rcp": f_same_measure_bad,
    "endless.rcp": f_endless,
    "exclusives.rcp": lambda: f_exclusives("rcp"),
    "exclusives.g36": lambda: f_exclusives("g36"),
    "commands.rcp": lambda: f_commands("rcp"),
    "commands.g36": lambda: f_commands("g36"),
    "comment.rcp": lambda: f_comment("rcp"),
    "comment.g36": lambda: f_comment("g36"),
    "long_comment.rcp": lambda: f_long_comment("rcp"),
    "long_comment.g36": lambda: f_long_comment("g36"),
    "noisy.rcp": f_noisy,
    "stop_marker.rcp": f_stop_marker,
    "busy.rcp": lambda: f_busy("rcp"),
    "busy.g36": lambda: f_busy("g36"),
}


def main(argv):
    return fixture_main.write_set(FIXTURES, __doc__, argv)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
