#!/usr/bin/env python3
"""Writes GUS (GF1) patch files with chosen header fields and waveforms.

Each --sample adds one waveform, described by comma-separated key=value pairs:

  wave=sine|square|saw|constant|silence   shape (default sine)
  values=V/V/...      exact sample values in the sample's own resolution
                      (8-bit: -128..127, 16-bit: -32768..32767); replaces wave
  freq=HZ             waveform frequency (default 440)
  root=HZ             root frequency written to the header (default freq)
  rate=HZ             sample rate (default 44100)
  frames=N            length in sample frames (default 1000)
  amp=X               peak level as a fraction of full scale (default 0.5)
  bits=8|16           data width (default 16)
  unsigned=0|1        unsigned data (default 0, signed)
  quantize=8          16-bit data with 8-bit resolution (value8 << 8), so it
                      equals the same wave written with bits=8
  reverse=0|1         store the data backwards and set the reverse bit; the
                      loop is given forward and written mirrored
  loop=S:E            loop start and end in frames; sets the loop bit
  loop_bytes=S:E      loop fields written as given, in bytes (no loop bit)
  fractions=S:E       loop fractions in 1/16 sample (0..15 each)
  pingpong=0|1        ping-pong loop bit
  sustain=0|1         sustain bit (default: 1 when looping)
  envelope=0|1        envelope bit (default 1)
  mode=N              the whole mode byte (overrides the bits above)
  env_rates=R/R/R/R/R/R     six envelope rate bytes
  env_offsets=O/O/O/O/O/O   six envelope offset bytes
  tremolo=SWEEP/RATE/DEPTH, vibrato=SWEEP/RATE/DEPTH   LFO bytes (default 0)
  pan=0..15           panning (default 7)
  low=HZ, high=HZ     key range of the sample (default 8.176 .. 12543.854)
  size=N              waveform size field, in bytes, written as given (the
                      data written stays what the other keys describe)
  name=TEXT           wave name (7 bytes)

Examples:
  make_patch.py out.pat --sample wave=sine,freq=261.626,loop=0:1000
  make_patch.py out.pat --macbinary --sample bits=8,unsigned=1,values=0/127/-128
  make_patch.py out.pat --instruments 2 --sample wave=constant

The functions patch_bytes() and sample_bytes() build the same bytes for use
from other scripts.
"""

import argparse
import array
import math
import struct
import sys

MODE_16BIT = 0x01
MODE_UNSIGNED = 0x02
MODE_LOOP = 0x04
MODE_PINGPONG = 0x08
MODE_REVERSE = 0x10
MODE_SUSTAIN = 0x20
MODE_ENVELOPE = 0x40

# A plain attack-decay-sustain-release shape (rates: 6-bit mantissa and
# 2-bit range; offsets: levels 0..255).
DEFAULT_ENV_RATES = (63, 40, 20, 10, 63, 63)
DEFAULT_ENV_OFFSETS = (245, 240, 235, 230, 10, 10)


def fixed_text(text, size):
    data = text.encode("latin-1")[:size]
    return data + bytes(size - len(data))


def milli_hz(hz):
    return int(round(float(hz) * 1000))


def wave_values(shape, frames, freq, rate, amp):
    """Real values in -1..1 for each frame."""
    out = []
    step = freq / rate if rate else 0.0  # a rate of 0 is a fault to write, not to draw
    for i in range(frames):
        phase = (i * step) % 1.0
        if shape == "sine":
            x = math.sin(2 * math.pi * phase)
        elif shape == "square":
            x = 1.0 if phase < 0.5 else -1.0
        elif shape == "saw":
            x = 2.0 * phase - 1.0
        elif shape == "constant":
            x = 1.0
        elif shape == "silence":
            x = 0.0
        else:
            raise ValueError("unknown wave shape: " + shape)
        out.append(x * amp)
    return out


def quantized(xs, bits, quantize):
    if bits == 8:
        return [max(-128, min(127, int(round(x * 127)))) for x in xs]
    if quantize == 8:
        return [max(-128, min(127, int(round(x * 127)))) << 8 for x in xs]
    return [max(-32768, min(32767, int(round(x * 32767)))) for x in xs]


def encode(values, bits, unsigned):
    if bits == 8:
        return bytes(((v + 128) if unsigned else v) & 0xFF for v in values)
    flip = 0x8000 if unsigned else 0
    words = array.array("H", ((v & 0xFFFF) ^ flip for v in values))
    if sys.byteorder == "big":
        words.byteswap()
    return words.tobytes()


def sample_bytes(wave="sine", values=None, freq=440.0, root=None, rate=44100, frames=1000,
                 amp=0.5, bits=16, unsigned=False, quantize=0, reverse=False, loop=None,
                 loop_bytes=None, fractions=(0, 0), pingpong=False, sustain=None,
                 envelope=True, mode=None, env_rates=DEFAULT_ENV_RATES,
                 env_offsets=DEFAULT_ENV_OFFSETS, tremolo=(0, 0, 0), vibrato=(0, 0, 0),
                 pan=7, low=8.176, high=12543.854, size=None, name="wave"):
    """One 96-byte sample header followed by its waveform bytes."""
    if values is None:
        values = quantized(wave_values(wave, frames, float(freq), float(rate), float(amp)),
                           bits, quantize)
    values = list(values)
    frames = len(values)
    width = 2 if bits == 16 else 1
    if reverse:
        values.reverse()

    loop_start = loop_end = 0
    if loop is not None:
        start, end = loop
        if reverse:
            start, end = frames - end, frames - start
        loop_start, loop_end = start * width, end * width
    if loop_bytes is not None:
        loop_start, loop_end = loop_bytes

    if mode is None:
        mode = 0
        if bits == 16:
            mode |= MODE_16BIT
        if unsigned:
            mode |= MODE_UNSIGNED
        if loop is not None:
            mode |= MODE_LOOP
        if pingpong:
            mode |= MODE_PINGPONG
        if reverse:
            mode |= MODE_REVERSE
        if sustain if sustain is not None else loop is not None:
            mode |= MODE_SUSTAIN
        if envelope:
            mode |= MODE_ENVELOPE

    data = encode(values, bits, unsigned)
    if size is None:
        size = len(data)
    header = (fixed_text(name, 7)
              + bytes([(fractions[0] & 0x0F) | ((fractions[1] & 0x0F) << 4)])
              + struct.pack("<iiiH", size, loop_start, loop_end, int(rate) & 0xFFFF)
              + struct.pack("<III", milli_hz(low), milli_hz(high),
                            milli_hz(freq if root is None else root))
              + struct.pack("<h", 0)
              + bytes([pan & 0xFF])
              + bytes(env_rates) + bytes(env_offsets)
              + bytes(tremolo) + bytes(vibrato)
              + bytes([mode & 0xFF])
              + struct.pack("<hH", 0, 1024) + bytes(36))
    assert len(header) == 96
    return header + data


def patch_bytes(samples, instruments=1, layers=1, magic="GF1PATCH110", ident="ID#000002",
                description="made by make_patch.py", wave_count=None, macbinary=False,
                truncate=None):
    """A whole patch file from a list of sample_bytes() results."""
    count = len(samples) if wave_count is None else wave_count
    data_size = sum(len(s) for s in samples)
    header = (fixed_text(magic, 12) + fixed_text(ident, 10) + fixed_text(description, 60)
              + bytes([instruments & 0xFF])
              + bytes([14, 0])                       # voices, channels
              + struct.pack("<HHI", count & 0xFFFF, 127, data_size)
              + bytes(36)
              + struct.pack("<H", 0) + fixed_text("instrument", 16) + struct.pack("<I", data_size)
              + bytes([layers & 0xFF])
              + bytes(40)
              + bytes([0, 0]) + struct.pack("<I", data_size)
              + bytes([count & 0xFF])
              + bytes(40))
    assert len(header) == 239
    out = header + b"".join(samples)
    if macbinary:
        mac_name = b"patch.pat"
        mac = bytearray(128)
        mac[1] = len(mac_name)
        mac[2:2 + len(mac_name)] = mac_name
        mac[65:69] = b"GF1P"
        mac[83:87] = struct.pack(">I", len(out))
        out = bytes(mac) + out
    if truncate is not None:
        out = out[:truncate] if truncate >= 0 else out[:len(out) + truncate]
    return out


INT_KEYS = {"rate", "frames", "bits", "quantize", "pan", "size"}
FLOAT_KEYS = {"freq", "root", "amp", "low", "high"}
BOOL_KEYS = {"unsigned", "reverse", "pingpong", "sustain", "envelope"}
PAIR_KEYS = {"loop", "loop_bytes", "fractions"}
LIST_KEYS = {"values", "env_rates", "env_offsets", "tremolo", "vibrato"}


def parse_sample(text):
    kw = {}
    for item in filter(None, text.split(",")):
        key, _, value = item.partition("=")
        key = key.strip()
        if key in INT_KEYS:
            kw[key] = int(value, 0)
        elif key in FLOAT_KEYS:
            kw[key] = float(value)
        elif key in BOOL_KEYS:
            kw[key] = bool(int(value, 0))
        elif key in PAIR_KEYS:
            a, b = value.split(":")
            kw[key] = (int(a, 0), int(b, 0))
        elif key in LIST_KEYS:
            kw[key] = [int(v, 0) for v in value.split("/")]
        elif key == "mode":
            kw[key] = int(value, 0)
        elif key in ("wave", "name"):
            kw[key] = value
        else:
            raise SystemExit("make_patch.py: unknown sample key: " + key)
    for key, n in (("env_rates", 6), ("env_offsets", 6), ("tremolo", 3), ("vibrato", 3)):
        if key in kw and len(kw[key]) != n:
            raise SystemExit("make_patch.py: %s needs %d values" % (key, n))
    return kw


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0],
                                epilog=__doc__.split("\n", 2)[2],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("output", help="patch file to write ('-' for standard output)")
    p.add_argument("--sample", action="append", default=[], help="one waveform (see below)")
    p.add_argument("--instruments", type=int, default=1)
    p.add_argument("--layers", type=int, default=1)
    p.add_argument("--magic", default="GF1PATCH110")
    p.add_argument("--id", default="ID#000002")
    p.add_argument("--description", default="made by make_patch.py")
    p.add_argument("--wave-count", type=int, help="sample count written to the header")
    p.add_argument("--macbinary", action="store_true", help="put a MacBinary header first")
    p.add_argument("--truncate", type=int, help="keep N bytes (negative: drop the last -N)")
    args = p.parse_args(argv)

    samples = [sample_bytes(**parse_sample(s)) for s in (args.sample or ["wave=sine"])]
    data = patch_bytes(samples, instruments=args.instruments, layers=args.layers,
                       magic=args.magic, ident=args.id, description=args.description,
                       wave_count=args.wave_count, macbinary=args.macbinary,
                       truncate=args.truncate)
    if args.output == "-":
        sys.stdout.buffer.write(data)
    else:
        with open(args.output, "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
