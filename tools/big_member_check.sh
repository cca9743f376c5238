#!/usr/bin/env bash
# tools/big_member_check.sh [BUILD_DIR] [SIZE]: an LHA archive (level 2,
# -lh0-, the 64-bit size header) holding one member of SIZE bytes (default
# 4,700,000,000: past 32 bits) in a sparse file, read back through the
# archive layer by tools/read_member.  Every byte must come out, zeros, with
# a clean end.  Not a ctest: it reads gigabytes (about 15 s); it needs the
# free space of the member only as a sparse file.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
size=${2:-4700000000}
cmake --build "$build" --target read_member -j 4 >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$root/tools" "$work/big.lzh" "$size" <<'PY'
import os, sys
sys.path.insert(0, sys.argv[1])
import archive_codecs as ac
path, size = sys.argv[2], int(sys.argv[3])
crc = 0  # CRC-16 of zeros is 0
header = ac.lha_header('-lh0-', b'big.bin', size, size, crc, 2,
                       exts=[ac.size64_ext(size, size)])
with open(path, 'wb') as f:
    f.write(header)
    f.seek(len(header) + size)
    f.write(b'\0')  # the end of the archive
PY
expected_crc=$(python3 -c "
import zlib, sys
size = int(sys.argv[1]); crc = 0; block = bytes(1 << 24)
while size:
    n = min(size, len(block)); crc = zlib.crc32(block[:n], crc); size -= n
print('%08x' % crc)" "$size")
result=$("$build/tools/read_member" "$work/big.lzh#big.bin")
echo "$result"
[ "$result" = "$size bytes, CRC-32 $expected_crc, clean end" ] || { echo "FAIL: expected $size bytes, CRC-32 $expected_crc, clean end"; exit 1; }
echo "PASS"
