#!/usr/bin/env bash
# docs/sonavyre.1 is in step with "sonavyre -h": every option (by its letter
# and its long spelling), output mode, interface and WRD tracer the usage
# text lists has its entry in the manual page, and every option the page
# describes is one the program has.  The page renders without warnings.
set -u
program=$1
page=docs/sonavyre.1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
command -v groff >/dev/null || { echo "SKIP: groff is not installed"; exit 0; }

warnings=$(groff -man -ww -z "$page" 2>&1)
[ -z "$warnings" ] || fail "groff warnings: $warnings"

"$program" -h >"$work/usage" 2>&1 || fail "-h failed"
# The rendered page, tags at the left margin of their paragraphs.
MANWIDTH=200 groff -man -Tutf8 -P-cbou "$page" 2>/dev/null | sed 's/\xe2\x80\x90/-/g' >"$work/page"
# section NAME: the lines of one section of the rendered page.
section() { awk -v s="$1" '/^[A-Z]/ { on = ($0 == s) } on' "$work/page"; }
# The tags of a section: "-X", "-Ox", "--name", from the tag lines.
tags() { section "$1" | grep -E '^       -' | sed -E 's/^ +//; s/[ ,].*//; s/=.*//'; }

# The option letters of the usage text, then the mode letters of each list.
awk '/^Options:/ { on = 1; next } /^$/ { on = 0 } on && /^  -[^ -]/ { print substr($1, 1, 2) }' \
  "$work/usage" | sort -u >"$work/usage-options"
tags OPTIONS | grep -E '^-[^-]$' | sort -u >"$work/page-options"
diff "$work/usage-options" "$work/page-options" >"$work/diff" ||
  fail "options: usage text (<) and manual page (>) differ: $(cat "$work/diff")"

# The long spellings: the usage text's list and the page's tags.
awk '/^Long options/ { on = 1; next } /^$/ { on = 0 } on && /^  --/ { print $1 }' "$work/usage" |
  sed 's/=.*//' | sort -u >"$work/usage-long"
[ -s "$work/usage-long" ] || fail "the usage text lists no long options"
section OPTIONS | grep -E '^       -' | grep -oE -- '--[a-z][a-z-]*' | sort -u >"$work/page-long"
diff "$work/usage-long" "$work/page-long" >"$work/diff" ||
  fail "long options: usage text (<) and manual page (>) differ: $(cat "$work/diff")"

for list in "O:OUTPUT MODES" "i:INTERFACES" "W:WRD TRACERS"; do
  letter=${list%%:*}
  name=${list#*:}
  grep -E "^  -$letter[^ ] " "$work/usage" | awk '{ print $1 }' | sort >"$work/usage-list"
  tags "$name" | grep -E "^-$letter" | sort >"$work/page-list"
  diff "$work/usage-list" "$work/page-list" >"$work/diff" ||
    fail "$name: usage text (<) and manual page (>) differ: $(cat "$work/diff")"
done
echo PASS
