#!/usr/bin/env python3
"""Writes a directory of hostile and damaged input files.

Usage: make_hostile.py OUTDIR

OUTDIR gets:
  songs/*.mid        damaged or hostile Standard MIDI Files, one fault each,
                     and bomb.mid.gz, a small gzip file that inflates past
                     what a reader takes in whole (patches/bomb.pat.gz too)
  songs/list.m3u     a play list of every song (names relative to OUTDIR),
                     itself, and a "command |" line
  patches/*.pat      damaged GUS patches
  fonts/*.sf2        damaged SoundFonts
  hostile.cfg        a configuration that names the patches (programs 0..n of
                     bank 0 and drum set 0) and the fonts (SoundFont
                     elements, bank 255 among them, and "soundfont" lines)
  bad.cfg            out-of-range banks, drum sets and maps (each an error)
  nested/n0.cfg      the head of a "source" chain 60 files deep (past the
                     nesting limit)
  loop.cfg           a file that sources itself twice and through "opt -c"
  lists/l0.m3u       the head of sixteen play lists that each name the next
                     one eight times
  pcm/*              damaged files to play in place of the synthesis (-M)
  MANIFEST           one line per song: its name and the fault it carries

Every song is small; the faults are in the sizes and counts the files claim.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import make_patch  # noqa: E402
import make_sf2  # noqa: E402
from smf import (control, end_of_track, meta, meta_text, note_off, note_on,  # noqa: E402
                 program, smf_file, sysex, tempo, track_chunk, u16, u32, vlq)


def notes(channel=0, count=4, length=48):
    events = []
    for i in range(count):
        events.append((0, note_on(channel, 60 + i, 100)))
        events.append((length, note_off(channel, 60 + i)))
    return events


def plain_track(extra=()):
    return [(0, program(0, 0))] + list(extra) + notes() + [(0, end_of_track())]


def raw_smf(fmt, ntracks, division, body, header_length=6):
    return b"MThd" + u32(header_length) + u16(fmt) + u16(ntracks) + u16(division) + body


def songs():
    out = {}
    good = track_chunk(plain_track())

    out["track_length_huge"] = (
        "track length 0xFFFFFFF0",
        raw_smf(0, 1, 96, b"MTrk" + u32(0xFFFFFFF0) + good[8:]))
    out["header_length_huge"] = (
        "header length 0xFFFFFFF0",
        b"MThd" + u32(0xFFFFFFF0) + u16(0) + u16(1) + u16(96) + good)
    out["division_zero"] = ("division 0", smf_file(0, 0, [plain_track()]))
    out["division_smpte_zero"] = ("SMPTE division with 0 ticks a frame",
                                  smf_file(0, 0xE700, [plain_track()]))
    out["tracks_65535"] = ("65535 tracks claimed, one present",
                           raw_smf(1, 0xFFFF, 96, good))
    out["tracks_zero"] = ("no tracks", raw_smf(1, 0, 96, b""))
    out["truncated"] = ("cut in the middle of an event", smf_file(0, 96, [plain_track()])[:-7])
    out["delta_huge"] = (
        "deltas of 0x0FFFFFFF ticks at tempo 0xFFFFFF",
        smf_file(0, 1, [[(0, tempo(0xFFFFFF))]
                        + [(0x0FFFFFFF, note_on(0, 60, 100)) for _ in range(40)]
                        + [(0, end_of_track())]]))
    out["tempo_zero"] = ("tempo 0, then notes",
                         smf_file(0, 96, [[(0, tempo(0))] + plain_track()]))
    out["tempo_short"] = ("tempo meta event with one data byte",
                          smf_file(0, 96, [[(0, meta(0x51, [7]))] + plain_track()]))
    out["meta_length_huge"] = (
        "meta event claiming 0x0FFFFFFF bytes",
        smf_file(0, 96, [[(0, bytes([0xFF, 0x01]) + vlq(0x0FFFFFFF) + b"text")]]))
    out["sysex_length_huge"] = (
        "SysEx claiming 0x0FFFFFFF bytes",
        smf_file(0, 96, [[(0, bytes([0xF0]) + vlq(0x0FFFFFFF) + b"\x41\x10")]]))
    out["vlq_runaway"] = (
        "a delta whose continuation bit never ends",
        smf_file(0, 96, [[(0, note_on(0, 60, 100))]])[:-4] + b"\xff" * 64)
    out["running_status_first"] = (
        "data bytes before any status",
        smf_file(0, 96, [[(0, bytes([0x40, 0x40]))] + plain_track()]))
    out["bank_select_all"] = (
        "bank select 127/127 and drum bank changes on every channel",
        smf_file(0, 96, [[(0, control(c, 0, 127)) for c in range(16)]
                         + [(0, control(c, 32, 127)) for c in range(16)]
                         + [(0, program(c, 127)) for c in range(16)]
                         + [(0, note_on(c, 127, 127)) for c in range(16)]
                         + [(960, end_of_track())]]))
    out["many_texts"] = (
        "40000 text events (past the text table)",
        smf_file(0, 96, [[(0, meta_text(0x01, "t%d" % i)) for i in range(40000)]
                         + [(0, end_of_track())]]))
    out["many_events"] = (
        "600000 note events (past the event limit)",
        smf_file(0, 96, [[(0, note_on(0, 60, 1)), (0, note_on(0, 60, 0))] * 300000
                         + [(0, end_of_track())]]))
    out["pitch_and_rpn"] = (
        "RPN bend range 127, tuning extremes, pitch wheel at both ends",
        smf_file(0, 96, [[(0, control(0, 101, 0)), (0, control(0, 100, 0)),
                          (0, control(0, 6, 127)), (0, control(0, 101, 0)),
                          (0, control(0, 100, 2)), (0, control(0, 6, 0)),
                          (0, bytes([0xE0, 0x7F, 0x7F]))] + notes()
                         + [(0, bytes([0xE0, 0, 0]))] + notes() + [(0, end_of_track())]]))
    gs_bad = bytes([0x41, 0x10, 0x42, 0x12, 0x40, 0x7F, 0x7F, 0x7F, 0x7F, 0xF7])
    out["sysex_gs_bad"] = (
        "GS SysEx with a bad address and checksum, and a SysEx without F7",
        smf_file(0, 96, [[(0, sysex(gs_bad)), (0, sysex(b"\x7e\x7f\x09"))] + plain_track()]))
    out["riff_huge"] = (
        "RIFF RMID wrapper claiming 0xFFFFFFF0 bytes",
        b"RIFF" + (0xFFFFFFF0).to_bytes(4, "little") + b"RMIDdata"
        + (0xFFFFFFF0).to_bytes(4, "little") + smf_file(0, 96, [plain_track()]))
    every = []
    for p in range(42):
        every += [(0, program(0, p)), (0, note_on(0, 60, 100)), (24, note_off(0, 60))]
    for k in range(35, 50):
        every += [(0, note_on(9, k, 100)), (24, note_off(9, k))]
    out["every_instrument"] = ("programs 0..41 and drums 35..49: every damaged instrument",
                               smf_file(0, 96, [every + [(0, end_of_track())]]))
    out["not_midi"] = ("no known header at all", b"\x00" * 64)
    out["empty"] = ("an empty file", b"")
    return out


def patches():
    out = {}
    ok = make_patch.sample_bytes(frames=400, loop=(100, 300))
    out["sample_count_past_data"] = make_patch.patch_bytes([ok], wave_count=200)
    out["size_huge"] = make_patch.patch_bytes([make_patch.sample_bytes(frames=400, size=0x7FFFFFF0)])
    out["loop_end_before_start"] = make_patch.patch_bytes(
        [make_patch.sample_bytes(frames=400, loop_bytes=(700, 100), mode=0x65)])
    out["loop_past_end"] = make_patch.patch_bytes(
        [make_patch.sample_bytes(frames=400, loop_bytes=(100, 0x7FFFFFF0), mode=0x65)])
    out["rate_zero"] = make_patch.patch_bytes(
        [make_patch.sample_bytes(frames=400, rate=0, root=0, low=0, high=0)])
    out["zero_frames"] = make_patch.patch_bytes([make_patch.sample_bytes(values=[])])
    out["truncated"] = make_patch.patch_bytes([ok], truncate=300)
    out["instruments_zero"] = make_patch.patch_bytes([ok], instruments=0, layers=0)
    out["pingpong_reverse_odd"] = make_patch.patch_bytes(
        [make_patch.sample_bytes(frames=401, bits=16, loop_bytes=(3, 801), mode=0x7D)])
    out["bad_magic"] = make_patch.patch_bytes([ok], magic="GF1PATCH999")
    return out


def sine_sample(**extra):
    s = {"name": "sine", "wave": "sine", "frames": 2000, "period": 100}
    s.update(extra)
    return s


def font(samples, instruments=None, presets=None, **damage):
    d = {"samples": samples,
         "instruments": instruments or [{"name": "I", "layers": [{"sampleModes": 1, "sampleID": 0}]}],
         "presets": presets or [{"name": "P", "preset": 0, "bank": 0,
                                 "layers": [{"instrument": 0}]}]}
    d.update(damage)
    return make_sf2.build_font(d)


def fonts():
    out = {}
    out["chunk_size_huge"] = font([sine_sample()], sizes={"sdta": 0xFFFFFFF0})
    out["pdta_size_huge"] = font([sine_sample()], sizes={"pdta": 0xFFFFFFF0})
    out["sample_end_before_start"] = font(
        [sine_sample()], patches=[{"chunk": "shdr", "record": 0, "field": "end", "value": 0},
                                  {"chunk": "shdr", "record": 0, "field": "start", "value": 1500}])
    out["sample_past_data"] = font(
        [sine_sample()], patches=[{"chunk": "shdr", "record": 0, "field": "end",
                                   "value": 0x7FFFFFF0}])
    out["loop_end_before_start"] = font([sine_sample(loop=[1500, 100])])
    out["bank_255"] = font(
        [sine_sample()],
        presets=[{"name": "B255", "preset": 0, "bank": 255, "layers": [{"instrument": 0}]},
                 {"name": "B65535", "preset": 255, "bank": 65535, "layers": [{"instrument": 0}]},
                 {"name": "Drum", "preset": 0, "bank": 128, "layers": [{"instrument": 0}]}])
    out["instrument_index_bad"] = font(
        [sine_sample()], presets=[{"name": "P", "preset": 0, "bank": 0,
                                   "layers": [{"instrument": 999}]}])
    out["sample_index_bad"] = font(
        [sine_sample()], instruments=[{"name": "I", "layers": [{"sampleID": 999}]}])
    out["bags_backwards"] = font(
        [sine_sample()], patches=[{"chunk": "pbag", "record": 1, "field": "gen", "value": 0},
                                  {"chunk": "pbag", "record": 0, "field": "gen", "value": 60000}])
    out["rate_zero"] = font([sine_sample(rate=0)])
    out["offsets_huge"] = font(
        [sine_sample()], instruments=[{"name": "I", "layers": [
            {"startAddrsCoarseOffset": 32767, "endAddrsCoarseOffset": -32768,
             "startloopAddrsCoarseOffset": 32767, "sampleModes": 3, "sampleID": 0}]}])
    out["truncated"] = font([sine_sample()], truncate=300)
    out["rom_only"] = font([{"name": "rom", "rom": True, "start": 0, "end": 500}])
    return out


def gzip_bomb(path, head, zero_bytes):
    """A gzip file of `head` and then `zero_bytes` zero bytes (a few hundred
    kilobytes on disk for hundreds of megabytes inflated)."""
    import zlib
    os.makedirs(os.path.dirname(path), exist_ok=True)
    z = zlib.compressobj(9, zlib.DEFLATED, 31)
    block = bytes(1 << 20)
    with open(path, "wb") as f:
        f.write(z.compress(head))
        for _ in range(zero_bytes >> 20):
            f.write(z.compress(block))
        f.write(z.flush())


BOMB_BYTES = 300 << 20  # past what a reader takes in whole


CONFIG_HEAD = """# Names every damaged patch and font of this directory.
dir {root}/patches
dir {root}/fonts
bank 0
"""


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("latin-1"))


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    root = os.path.abspath(argv[1])
    manifest = []
    song_names = []
    for name, (fault, data) in sorted(songs().items()):
        write(os.path.join(root, "songs", name + ".mid"), data)
        manifest.append("%s.mid\t%s" % (name, fault))
        song_names.append(name + ".mid")
    pats = sorted(patches().items())
    for name, data in pats:
        write(os.path.join(root, "patches", name + ".pat"), data)
    sf2s = sorted(fonts().items())
    for name, data in sf2s:
        write(os.path.join(root, "fonts", name + ".sf2"), data)

    lines = [CONFIG_HEAD.format(root=root)]
    program_number = 0
    for name, _ in pats:
        lines.append("%d %s.pat" % (program_number, name))
        program_number += 1
    for name, _ in sf2s:
        lines.append("%d %%font %s.sf2 0 0" % (program_number, name))
        program_number += 1
    lines.append("%d %%font bank_255.sf2 255 0" % program_number)
    lines.append("%d bomb.pat.gz" % (program_number + 1))
    lines.append("drumset 0")
    for i, (name, _) in enumerate(pats):
        lines.append("%d %s.pat" % (35 + i, name))
    lines.append("%d %%font bank_255.sf2 128 0 60" % (35 + len(pats)))
    for name, _ in sf2s:
        lines.append("soundfont %s.sf2 order=%d" % (name, len(name) % 2))
    write(os.path.join(root, "hostile.cfg"), "\n".join(lines) + "\n")

    depth = 60
    for i in range(depth):
        write(os.path.join(root, "nested", "n%d.cfg" % i),
              "source %s/nested/n%d.cfg\n" % (root, i + 1) if i + 1 < depth else "bank 0\n")
    write(os.path.join(root, "bad.cfg"),
          "bank 255\ndrumset 255\nbank 0\n0 %font x.sf2 255\nmap sc55 255 0 0 0\n")
    loop = os.path.join(root, "loop.cfg")
    write(loop, "source {0}\nsource {0}\nopt -c {0}\nopt -c {0}\n".format(loop))

    # Every song, by name and by "@" list, the list itself, and a line that
    # would run a command if play-list lines could.
    marker = os.path.join(root, "command-ran")
    write(os.path.join(root, "songs", "list.m3u"),
          "\n".join(["songs/" + n for n in song_names]
                    + ["songs/list.m3u", "@songs/list.m3u", "touch %s |" % marker]) + "\n")
    gzip_bomb(os.path.join(root, "songs", "bomb.mid.gz"),
              smf_file(0, 96, [plain_track()])[:-4] + b"\x7f\xff\xff\xff", BOMB_BYTES)
    manifest.append("bomb.mid.gz\t%d MiB of zeros in a small gzip file" % (BOMB_BYTES >> 20))
    gzip_bomb(os.path.join(root, "patches", "bomb.pat.gz"),
              make_patch.patch_bytes([make_patch.sample_bytes(frames=400)]), BOMB_BYTES)
    # Lists that name the next list eight times each, sixteen deep: no loop,
    # but 8^16 openings if nothing counts them.
    for i in range(16):
        nxt = "@lists/l%d.m3u" % (i + 1) if i < 15 else "songs/empty.mid"
        write(os.path.join(root, "lists", "l%d.m3u" % i), (nxt + "\n") * 8)
    write(os.path.join(root, "MANIFEST"), "\n".join(manifest) + "\n")
    # Files played in place of the synthesis (-M): shorter than any header,
    # and an AIFF without its sound chunk.
    write(os.path.join(root, "pcm", "short.wav"), b"RIF")
    write(os.path.join(root, "pcm", "nossnd.aiff"), b"FORM\xff\xff\xff\xf0AIFF" + b"\x7f" * 300)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
