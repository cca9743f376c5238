"""The command line that the JSON-driven fixture writers (tools/make_<format>.py)
share.

    make_<format>.py DESCRIPTION.json OUT   (DESCRIPTION may be - for stdin)

A description that is a list writes one file per entry, OUT.0, OUT.1, ...
Every description may also ask for changes to the finished file:
  patch      list of [offset, [bytes...]] written over it (past its end:
             the file is lengthened with zeros first)
  truncate   the file is cut to this many bytes

The writers of fixed sets (make_<kind>_fixtures.py OUTDIR) share
write_set().
"""
import json
import os
import sys


def finish(description, data):
    """The file `data` with the description's patches and cut applied."""
    out = bytearray(data)
    for offset, values in description.get("patch", []):
        end = offset + len(values)
        if end > len(out):
            out += bytes(end - len(out))  # a patch past the end lengthens the file
        out[offset:end] = bytes(v & 0xFF for v in values)
    if "truncate" in description:
        del out[description["truncate"]:]
    return bytes(out)


def run(build, usage, example=None):
    """Reads the description named on the command line (or takes `example`
    for "--example OUT"), builds it and writes the file."""
    argv = sys.argv
    if len(argv) == 3 and argv[1] == "--example" and example is not None:
        descriptions = example
        out_name = argv[2]
    elif len(argv) == 3:
        source = sys.stdin if argv[1] == "-" else open(argv[1], encoding="utf-8")
        with source:
            descriptions = json.load(source)
        out_name = argv[2]
    else:
        sys.exit(usage)
    if isinstance(descriptions, list):
        for n, d in enumerate(descriptions):
            with open("%s.%d" % (out_name, n), "wb") as f:
                f.write(finish(d, build(d)))
    else:
        with open(out_name, "wb") as f:
            f.write(finish(descriptions, build(descriptions)))


def write_set(fixtures, usage, argv=None):
    """Writes each file of `fixtures` (name -> function giving its bytes)
    into the directory named on the command line; the exit status."""
    argv = sys.argv if argv is None else argv
    if len(argv) != 2:
        sys.stderr.write(usage)
        return 2
    os.makedirs(argv[1], exist_ok=True)
    for name, make in fixtures.items():
        with open(os.path.join(argv[1], name), "wb") as f:
            f.write(make())
    return 0
