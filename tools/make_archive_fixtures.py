#!/usr/bin/env python3
"""Writes the archive test fixtures into OUTDIR.

    make_archive_fixtures.py OUTDIR [--song FILE] [--patch FILE]
    make_archive_fixtures.py --seeds DIR


Always: payload.bin (mixed text, runs and noise) and the same bytes in every
LHA method and header level (lha/<method>-<level>.lzh), in every imploding
variant (implode.zip), as a zip with data descriptors (descriptor.zip), and
in Zip64 archives (zip64.zip, zip64-streamed.zip, zip64-bare.zip).
With --song and --patch: both files inside every archive kind the program
reads (songs.tar, songs.tgz, songs.zip, songs-implode.zip, songs-<method>.lzh,
songs.mime), under the names song.mid and inst/patch.pat.  --seeds writes
small inputs for tests/fuzz/archive_fuzz.cpp (a first byte chooses the kind)."""

import argparse
import base64
import binascii
import gzip
import io
import os
import quopri
import random
import shutil
import struct
import sys
import tarfile
import zipfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import archive_codecs as ac  # noqa: E402

LHA_METHODS = ['-lh0-', '-lh1-', '-lh2-', '-lh3-', '-lh4-', '-lh5-', '-lh6-', '-lh7-', '-lzs-',
               '-lz5-', '-lz4-']


def payload():
    rnd = random.Random(20240611)
    text = b''.join(b'line %d: the quick brown fox jumps over the lazy dog\n' % i
                    for i in range(300))
    noise = bytes(rnd.getrandbits(8) for _ in range(40000))
    runs = b''.join(bytes([rnd.getrandbits(8)]) * rnd.randint(1, 300) for _ in range(60))
    # Long-range repeats reach far back into the dictionary.
    return text + noise + runs + text[:9000] + noise[:2000] + bytes(range(256)) * 4


class Unseekable(io.RawIOBase):
    def __init__(self):
        self.buffer = bytearray()

    def writable(self):
        return True

    def write(self, b):
        self.buffer += b
        return len(b)


def write(path, data):
    with open(path, 'wb') as f:
        f.write(data)


def binhex_encode(name, data):
    """BinHex 4.0: header, data fork, empty resource fork, each with its
    CRC-CCITT, run-length coded (0x90 escapes), written in the 64-character
    alphabet in lines of 64 (hexbin of macutils reads them back)."""
    def crc(b):
        return binascii.crc_hqx(b, 0).to_bytes(2, 'big')
    header = bytes([len(name)]) + name + b'\0' + b'Midi' + b'TVOD' + b'\x01\x00'
    header += len(data).to_bytes(4, 'big') + (0).to_bytes(4, 'big')
    raw = header + crc(header) + data + crc(data) + crc(b'')
    rle = bytearray()
    i = 0
    while i < len(raw):
        b = raw[i]
        run = 1
        while i + run < len(raw) and raw[i + run] == b and run < 255:
            run += 1
        rle.append(b)
        if b == 0x90:
            rle.append(0)
        if run >= 3:
            rle += bytes([0x90, run])
            i += run
        else:
            i += 1
    alphabet = b'!"#$%&\'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr'
    bits = 0
    nbits = 0
    chars = bytearray()
    for b in rle:
        bits = (bits << 8) | b
        nbits += 8
        while nbits >= 6:
            nbits -= 6
            chars.append(alphabet[(bits >> nbits) & 63])
    if nbits:
        chars.append(alphabet[(bits << (6 - nbits)) & 63])
    stream = b':' + bytes(chars) + b':'
    lines = [stream[i:i + 64] for i in range(0, len(stream), 64)]
    return b'(This file must be converted with BinHex 4.0)\n\n' + b'\n'.join(lines) + b'\n'


def uuencode(name, data):
    out = bytearray(b'begin 644 ' + name + b'\n')
    for i in range(0, len(data), 45):
        out += binascii.b2a_uu(data[i:i + 45])
    out += b'`\nend\n'
    return bytes(out)


def mime_message(parts):
    """parts: (headers, body) pairs of a multipart/mixed message."""
    out = bytearray(b'From: test@example.org\nSubject: songs\nMIME-Version: 1.0\n'
                    b'Content-Type: multipart/mixed;\n boundary="=-=sep=-="\n\n'
                    b'This is a multi-part message.\n')
    for headers, body in parts:
        out += b'--=-=sep=-=\n' + headers + b'\n' + body
        if not body.endswith(b'\n'):
            out += b'\n'
    out += b'--=-=sep=-=--\nepilogue\n'
    return bytes(out)


def zip64_archives(data):
    """Zip64 archives of data and a short text: sizes in the Zip64 extra
    field (a writer that forces it); streamed, with descriptors of 8-byte
    sizes and an end record that points to the Zip64 end record; and that
    streamed archive without the Zip64 end records, as some streaming
    writers leave them out."""
    plain = io.BytesIO()
    with zipfile.ZipFile(plain, 'w') as z:
        info = zipfile.ZipInfo('deflated.bin')
        info.compress_type = zipfile.ZIP_DEFLATED
        with z.open(info, 'w', force_zip64=True) as f:
            f.write(data)
        info = zipfile.ZipInfo('stored.txt')
        info.compress_type = zipfile.ZIP_STORED
        with z.open(info, 'w', force_zip64=True) as f:
            f.write(b'second member\n')
    sink = Unseekable()
    with zipfile.ZipFile(sink, 'w', zipfile.ZIP_DEFLATED) as z:
        with z.open('streamed.bin', 'w', force_zip64=True) as f:
            f.write(data)
        with z.open('second.txt', 'w', force_zip64=True) as f:
            f.write(b'second member\n')
    streamed = bytearray(sink.buffer)
    end = streamed.rfind(b'PK\x05\x06')
    count, size, offset = struct.unpack_from('<HII', streamed, end + 10)
    # Only the directory's offset marked as held elsewhere, and no record
    # that holds it.
    bare = bytearray(streamed)
    struct.pack_into('<I', bare, end + 16, 0xFFFFFFFF)
    # The end record as a writer leaves it when the directory needs Zip64.
    struct.pack_into('<HHII', streamed, end + 8, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF)
    locator = struct.pack('<IIQI', 0x07064B50, 0, end, 1)
    record = struct.pack('<IQHHIIQQQQ', 0x06064B50, 44, 45, 45, 0, 0, count, count, size, offset)
    return (plain.getvalue(), bytes(streamed[:end] + record + locator + streamed[end:]),
            bytes(bare))


def lz5_preset_tokens():
    """-lz5- items that copy from the preset dictionary (and from where
    LArc's output starts, 0xFEE), with the bytes they give."""
    ring = bytearray(4096)
    p = 18
    for i in range(256):
        ring[p:p + 13] = bytes([i]) * 13
        p += 13
    for i in range(256):
        ring[p] = i
        ring[p + 256] = 255 - i
        p += 1
    p += 256 + 128
    ring[p:p + 110] = b' ' * 110
    items = [(18, 0xFEE), 0x41, (17, 65 * 13), (18, 18 * 13 + 3), (10, 3328 + 40), (18, 3328 + 600),
             (18, 4000), 0x42]
    out = bytearray()
    loc = 0
    for t in items:
        if isinstance(t, int):
            ring[loc] = t
            out.append(t)
            loc = (loc + 1) & 0xFFF
            continue
        length, addr = t
        for k in range(length):
            b = ring[(addr + 18 + k) & 0xFFF]
            ring[loc] = b
            out.append(b)
            loc = (loc + 1) & 0xFFF
    return items, bytes(out)


def make_lha_variants(out, data):
    """Header levels and variants the Unix LHA does not write, each holding
    `data` as dir/payload.bin (lhasa reads them all back)."""
    lha = os.path.join(out, 'lha')
    os.makedirs(lha, exist_ok=True)
    member = [('dir/payload.bin', '-lh5-', data)]
    write(os.path.join(lha, 'level3.lzh'), ac.lha_archive(member, 3))
    write(os.path.join(lha, 'os9.lzh'), ac.lha_archive(member, 2, os_id=b'K',
                                                         os9_short_length=True))
    # 64-bit sizes: the 32-bit fields hold only the low bits (here: wrong).
    packed = ac.lha_compress('-lh5-', data)
    header = bytearray(ac.lha_header('-lh5-', b'dir/payload.bin', len(packed), len(data),
                                     ac.crc16(data), 2,
                                     exts=[ac.size64_ext(len(packed), len(data))]))
    struct.pack_into('<II', header, 7, 0x10, 0x20)
    write(os.path.join(lha, 'size64.lzh'), bytes(header) + packed + b'\0')
    mac = ac.macbinary_header(b'payload.bin', len(data)) + data
    write(os.path.join(lha, 'maclha.lzh'),
          ac.lha_archive([('dir/payload.bin', '-lh5-', mac), ('dir/plain.bin', '-lh5-', data)],
                         1, os_id=b'm'))
    write(os.path.join(lha, 'pmarc.lzh'),
          ac.lha_archive([('dir/payload.bin', '-pm0-', data, data),
                          ('packed.bin', '-pm2-', data, b'\x55' * 100)], 0))
    items, preset_bytes = lz5_preset_tokens()
    write(os.path.join(lha, 'lz5-preset.bin'), preset_bytes)
    write(os.path.join(lha, 'lz5-preset.lzh'),
          ac.lha_archive([('lz5-preset.bin', '-lz5-', preset_bytes,
                           ac.encode_lz5(preset_bytes, items))], 0))


def make_zip_variants(out, data):
    """Zip archives with bytes in front (a stub), between members, and with
    members this reader cannot decode beside ones it can."""
    members = [('payload.bin', 8, 0, data, zlib_raw(data)),
               ('second.txt', 0, 0, b'second member\n', b'second member\n')]
    plain = ac.zip_archive(members)
    stub = b'#!/bin/sh\necho self-extracting stub\nexit 0\n' + bytes(range(256)) * 3
    write(os.path.join(out, 'zip-stub.zip'), stub + plain)
    unsupported = ac.zip_archive([
        ('shrunk.bin', 1, 0, data[:100], b'\x11' * 60),
        ('bzip2.bin', 12, 0, data[:100], b'BZh9' + b'\x22' * 60),
        ('secret.bin', 8, 1, data[:100], b'\x33' * 60),
        ('payload.bin', 8, 0, data, zlib_raw(data))])
    write(os.path.join(out, 'zip-methods.zip'), unsupported)


def make_tar_variants(out, data):
    """A pax size record with a header size of 0 (as for members past the
    header's 8 GiB), a long name and a hard link to it."""
    long_name = 'a-directory-with-a-long-name/' * 4 + 'payload.bin'
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode='w', format=tarfile.PAX_FORMAT) as t:
        info = tarfile.TarInfo(long_name)
        info.size = len(data)
        info.pax_headers = {'size': str(len(data))}
        t.addfile(info, io.BytesIO(data))
        link = tarfile.TarInfo('linked/' + 'x' * 120 + '.bin')
        link.type = tarfile.LNKTYPE
        link.linkname = long_name
        t.addfile(link)
        after = tarfile.TarInfo('after.txt')
        after.size = 14
        t.addfile(after, io.BytesIO(b'second member\n'))
    tar = bytearray(buffer.getvalue())
    # The member's ustar header: after the pax header block and its data.
    for offset in range(0, len(tar), 512):
        block = tar[offset:offset + 512]
        if block[156:157] == b'0' and block[0:1] != b'\0':
            tar[offset + 124:offset + 136] = b'00000000000\0'
            tar[offset + 148:offset + 156] = b' ' * 8
            checksum = sum(tar[offset:offset + 512])
            tar[offset + 148:offset + 156] = b'%06o\0 ' % checksum
            break
    write(os.path.join(out, 'pax-size.tar'), bytes(tar))


def make_payload_fixtures(out):
    data = payload()
    write(os.path.join(out, 'payload.bin'), data)
    os.makedirs(os.path.join(out, 'lha'), exist_ok=True)
    for method in LHA_METHODS:
        packed = ac.lha_compress(method, data)
        for level in (0, 1, 2):
            archive = ac.lha_archive([('dir/payload.bin' if level else 'payload.bin', method,
                                       data, packed)], level)
            write(os.path.join(out, 'lha', '%s-%d.lzh' % (method.strip('-'), level)), archive)
    make_lha_variants(out, data)
    write(os.path.join(out, 'lha', 'lh3-fixed.lzh'),
          ac.lha_archive([('payload.bin', '-lh3-', data, ac.encode_lh3(data, fixed_positions=True))], 0))
    # Enough matches to make the adaptive trees of -lh2- rebuild both.
    rnd = random.Random(7)
    words = [bytes(rnd.choice(b'abcdefghij') for _ in range(5)) for _ in range(64)]
    many = b''.join(rnd.choice(words) + bytes([rnd.choice(b' ,.;')]) for _ in range(60000))
    write(os.path.join(out, 'many-matches.bin'), many)
    write(os.path.join(out, 'lha', 'lh2-many.lzh'),
          ac.lha_archive([('many-matches.bin', '-lh2-', many)], 1))
    members = []
    for large in (True, False):
        for literal in (True, False):
            packed, flags = ac.encode_implode(data, large, literal)
            members.append(('v%d.bin' % ((0 if large else 1) | (0 if literal else 2)),
                            6, flags, data, packed))
    write(os.path.join(out, 'implode.zip'), ac.zip_archive(members))
    # Matches whose source lies before the first byte: they copy zeros.
    early = []
    for large, literal in ((True, True), (False, False)):
        tokens = [(5, 100), 97, 98, 99, (4, 3000)]
        plain = b'\0' * 5 + b'abc' + b'\0' * 4
        packed, flags = ac.encode_implode(plain, large, literal, tokens=tokens)
        early.append(('early%d.bin' % (0 if literal else 3), 6, flags, plain, packed))
    write(os.path.join(out, 'implode-early.zip'), ac.zip_archive(early))
    sink = Unseekable()
    with zipfile.ZipFile(sink, 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr('streamed.bin', data)
        z.writestr('second.txt', b'second member\n')
    write(os.path.join(out, 'descriptor.zip'), bytes(sink.buffer))
    make_zip_variants(out, data)
    make_tar_variants(out, data)
    plain64, streamed64, bare64 = zip64_archives(data)
    write(os.path.join(out, 'zip64.zip'), plain64)
    write(os.path.join(out, 'zip64-streamed.zip'), streamed64)
    write(os.path.join(out, 'zip64-bare.zip'), bare64)


def make_corpus_fixtures(out, song_path, patch_path):
    song = open(song_path, 'rb').read()
    patch = open(patch_path, 'rb').read()
    files = [('song.mid', song), ('inst/patch.pat', patch)]

    def add_tar(t):
        for name, data in files:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))

    with tarfile.open(os.path.join(out, 'songs.tar'), 'w', format=tarfile.USTAR_FORMAT) as t:
        add_tar(t)
    with tarfile.open(os.path.join(out, 'songs.tgz'), 'w:gz') as t:
        add_tar(t)
    with zipfile.ZipFile(os.path.join(out, 'songs.zip'), 'w') as z:
        z.writestr(zipfile.ZipInfo('inst/'), b'')
        z.writestr('song.mid', song, compress_type=zipfile.ZIP_DEFLATED)
        z.writestr('inst/patch.pat', patch, compress_type=zipfile.ZIP_STORED)
    members = []
    for i, (name, data) in enumerate(files):
        packed, flags = ac.encode_implode(data, i == 0, i == 0)
        members.append((name, 6, flags, data, packed))
    write(os.path.join(out, 'songs-implode.zip'), ac.zip_archive(members))
    for method in ['-lh5-', '-lh6-', '-lh1-', '-lz5-']:
        archive = ac.lha_archive([(n, method, d) for n, d in files], level=2)
        write(os.path.join(out, 'songs-%s.lzh' % method.strip('-')), archive)

    inner = io.BytesIO()
    with zipfile.ZipFile(inner, 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr('zipped.mid', song)
    gz = gzip.compress(song)
    parts = [
        (b'Content-Type: text/plain\n', b'Hello, here are the files.\n'),
        (b'Content-Type: audio/midi; name="song.mid"\n'
         b'Content-Transfer-Encoding: base64\n',
         base64.encodebytes(song)),
        (b'Content-Type: application/octet-stream\n'
         b'Content-Disposition: attachment; filename="inst/patch.pat"\n'
         b'Content-Transfer-Encoding: base64\n',
         base64.encodebytes(patch)),
        (b'Content-Type: audio/midi; name="quoted.mid"\n'
         b'Content-Transfer-Encoding: quoted-printable\n',
         quopri.encodestring(song)),
        (b'Content-Type: application/octet-stream; name="uu.mid"\n'
         b'Content-Transfer-Encoding: x-uuencode\n',
         uuencode(b'uu.mid', song)),
        (b'Content-Type: application/octet-stream\n', uuencode(b'sniffed.mid', song)),
        (b'Content-Type: application/mac-binhex40; name="hqx.mid"\n',
         binhex_encode(b'hqx.mid', song)),
        (b'Content-Type: application/gzip; name="packed.mid.gz"\n'
         b'Content-Transfer-Encoding: base64\n',
         base64.encodebytes(gz)),
        (b'Content-Type: application/zip; name="inner.zip"\n'
         b'Content-Transfer-Encoding: base64\n',
         base64.encodebytes(inner.getvalue())),
    ]
    write(os.path.join(out, 'songs.mime'), mime_message(parts))


def make_seeds(out):
    os.makedirs(out, exist_ok=True)
    small = b''.join(b'seed line %d of the fuzz data\n' % i for i in range(12))
    small += bytes(range(48)) + b'\x90' * 16
    small = small[:len(small) // 16 * 16]
    tar = io.BytesIO()
    with tarfile.open(fileobj=tar, mode='w', format=tarfile.USTAR_FORMAT) as t:
        info = tarfile.TarInfo('dir/a.mid')
        info.size = len(small)
        t.addfile(info, io.BytesIO(small))
    write(os.path.join(out, 'tar'), b'\x00' + tar.getvalue()[:2048])
    write(os.path.join(out, 'tgz'), b'\x01' + gzip.compress(tar.getvalue()))
    members = [('stored.mid', 0, 0, small, small),
               ('deflated.mid', 8, 0, small, zlib_raw(small))]
    for large, literal in ((True, True), (False, False)):
        packed, flags = ac.encode_implode(small, large, literal)
        members.append(('imploded%d.mid' % flags, 6, flags, small, packed))
    zip_bytes = ac.zip_archive(members)
    write(os.path.join(out, 'zip'), b'\x02' + zip_bytes)
    write(os.path.join(out, 'zip64'), b'\x02' + zip64_archives(small)[1])
    lzh = ac.lha_archive([('a/lh5.mid', '-lh5-', small), ('lh1.mid', '-lh1-', small),
                          ('lzs.mid', '-lzs-', small), ('dir', '-lhd-', b'')], level=1)
    lzh += ac.lha_archive([('lz5.mid', '-lz5-', small), ('lh6.mid', '-lh6-', small)], level=2)
    write(os.path.join(out, 'lzh'), b'\x03' + lzh)
    parts = [
        (b'Content-Type: application/zip; name="in.zip"\nContent-Transfer-Encoding: base64\n',
         base64.encodebytes(zip_bytes[:600] if len(zip_bytes) > 600 else zip_bytes)),
        (b'Content-Type: text/plain; name="q.txt"\nContent-Transfer-Encoding: quoted-printable\n',
         quopri.encodestring(small[:200])),
        (b'Content-Type: application/octet-stream\n', uuencode(b'u.mid', small[:100])),
        (b'Content-Type: application/mac-binhex40\n', binhex_encode(b'h.mid', small[:100])),
        (b'Content-Type: application/gzip; name="g.mid.gz"\nContent-Transfer-Encoding: base64\n',
         base64.encodebytes(gzip.compress(small[:100]))),
    ]
    write(os.path.join(out, 'mime'), b'\x04' + mime_message(parts))
    declared = bytes([0, len(small) // 16])
    for index, method in enumerate(['-lh0-', '-lh1-', '-lh3-', '-lh4-', '-lh5-', '-lzs-',
                                    '-lz5-', '-lh6-']):
        number = ['-lh0-', '-lh1-', '-lh2-', '-lh3-', '-lh4-', '-lh5-', '-lzs-', '-lz5-',
                  '-lz4-', '-lhd-', '-lh6-'].index(method)
        write(os.path.join(out, 'lha-raw-%d' % index),
              b'\x05' + bytes([number]) + declared + ac.lha_compress(method, small))
    for variant, (large, literal) in enumerate(((True, True), (False, True), (True, False),
                                                (False, False))):
        packed, _ = ac.encode_implode(small, large, literal)
        write(os.path.join(out, 'implode-raw-%d' % variant),
              b'\x06' + bytes([variant]) + declared + packed)
    write(os.path.join(out, 'uu'), b'\x07\x04' + uuencode(b'x', small[:90]))
    write(os.path.join(out, 'base64'), b'\x07\x01' + base64.encodebytes(small[:90]))
    write(os.path.join(out, 'quoted'), b'\x07\x02' + quopri.encodestring(small[:90]))
    write(os.path.join(out, 'binhex'), b'\x07\x03' + binhex_encode(b'x', small[:90]))
    write(os.path.join(out, 'pattern'), b'\x08[!a-c]*\\x41?.mid\x00dAx.mid')
    # Header levels and variants past the common ones, small.
    variants = os.path.join(out, 'variants')
    os.makedirs(variants, exist_ok=True)
    make_lha_variants(variants, small)
    for name in ('level3', 'os9', 'size64', 'maclha', 'pmarc', 'lz5-preset'):
        with open(os.path.join(variants, 'lha', name + '.lzh'), 'rb') as f:
            write(os.path.join(out, 'lzh-' + name), b'\x03' + f.read())
    write(os.path.join(out, 'lzh-lh7'), b'\x03' + ac.lha_archive([('lh7.mid', '-lh7-', small)], 2))
    write(os.path.join(out, 'lha-raw-lh7'), b'\x05\x0b' + declared + ac.lha_compress('-lh7-', small))
    make_zip_variants(variants, small)
    make_tar_variants(variants, small)
    for name, kind in (('zip-stub.zip', b'\x02'), ('zip-methods.zip', b'\x02'),
                       ('pax-size.tar', b'\x00')):
        with open(os.path.join(variants, name), 'rb') as f:
            write(os.path.join(out, name.split('.')[0]), kind + f.read())
    shutil.rmtree(variants)
    mail = [
        (b'Content-Type: audio/midi; name*0="long"; name*1*=%2Dname.mid\n'
         b'Content-Transfer-Encoding: base64\n', base64.encodebytes(small[:120])),
        (b'Content-Type: text/plain\nContent-Transfer-Encoding: 7bit\n',
         b'text first\n' + uuencode(b'u7.mid', small[:80])),
        (b'Content-Type: text/plain\n',
         b'begin-base64 644 b.mid\n' + base64.encodebytes(small[:90]) + b'====\n'),
        (b'Content-Type: audio/midi; filename*=UTF-8\'\'caf%C3%A9.mid\n'
         b'Content-Transfer-Encoding: base64\n', base64.encodebytes(small[:60])[:40] + b'*\n'),
    ]
    write(os.path.join(out, 'mime-2231'), b'\x04' + mime_message(mail))


def zlib_raw(data):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('out', nargs='?')
    parser.add_argument('--song')
    parser.add_argument('--patch')
    parser.add_argument('--seeds')
    args = parser.parse_args()
    if args.seeds:
        make_seeds(args.seeds)
        return
    os.makedirs(args.out, exist_ok=True)
    make_payload_fixtures(args.out)
    if args.song and args.patch:
        make_corpus_fixtures(args.out, args.song, args.patch)


if __name__ == '__main__':
    main()
