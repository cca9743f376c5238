"""A small Standard MIDI File writer for test fixtures.

A track is a list of (delta, bytes) pairs: the delta time in ticks and the
raw bytes that follow it (status and data, a meta event, a SysEx event).
Nothing is added: a track ends with end_of_track() only when you put it there.

    from smf import smf_file, note_on, note_off, meta_text, end_of_track
    data = smf_file(0, 480, [[(0, note_on(0, 60, 100)), (480, note_off(0, 60)),
                              (0, end_of_track())]])
"""


def vlq(value):
    """A variable-length quantity (up to 28 bits in four bytes)."""
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.insert(0, 0x80 | (value & 0x7F))
        value >>= 7
    return bytes(out)


def u16(v):
    return bytes([(v >> 8) & 0xFF, v & 0xFF])


def u32(v):
    return bytes([(v >> 24) & 0xFF, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF])


def track_chunk(events):
    body = b"".join(vlq(delta) + bytes(data) for delta, data in events)
    return b"MTrk" + u32(len(body)) + body


def smf_file(fmt, division, tracks, header_length=6):
    """Header chunk and the tracks in order.  `division` is the raw 16-bit
    value (ticks per quarter note, or 0x8000 | SMPTE bytes)."""
    header = u16(fmt) + u16(len(tracks)) + u16(division)
    header += bytes(max(0, header_length - 6))
    return b"MThd" + u32(header_length) + header + b"".join(track_chunk(t) for t in tracks)


def meta(kind, data):
    data = bytes(data)
    return bytes([0xFF, kind]) + vlq(len(data)) + data


def meta_text(kind, text):
    return meta(kind, text.encode("latin-1"))


def tempo(microseconds):
    return meta(0x51, [(microseconds >> 16) & 0xFF, (microseconds >> 8) & 0xFF, microseconds & 0xFF])


def time_signature(numerator, exponent, clocks=24, notes32=8):
    return meta(0x58, [numerator, exponent, clocks, notes32])


def end_of_track():
    return bytes([0xFF, 0x2F, 0x00])


def sysex(after_f0):
    """0xF0, the length, then the bytes after 0xF0 (they should end in 0xF7)."""
    after_f0 = bytes(after_f0)
    return bytes([0xF0]) + vlq(len(after_f0)) + after_f0


def note_on(channel, note, velocity):
    return bytes([0x90 | channel, note, velocity])


def note_off(channel, note, velocity=64):
    return bytes([0x80 | channel, note, velocity])


def program(channel, number):
    return bytes([0xC0 | channel, number])


def control(channel, controller, value):
    return bytes([0xB0 | channel, controller, value])
