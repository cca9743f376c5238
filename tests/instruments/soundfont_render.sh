#!/usr/bin/env bash
# Songs played from SoundFonts, through the program:
#  1. generated fonts give the levels and pans their attenuation and pan
#     generators ask for (0.4 dB a unit of attenuation, constant-power pan),
#     the pitches their tuning asks for, and a linear attack;
#  2. every corpus MIDI file renders with the General MIDI bank: not silent,
#     about as long as the song, without sustained clipping; -idvvv shows how
#     the presets were made;
#  3. with the configuration build.sh writes beside the program, a song plays
#     with no options at all.
# Parts 1 and 2 run a copy of the program from a directory without that
# configuration, so that only the configuration given counts.
set -euo pipefail

program=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
corpus=$root/../shared/corpus
command -v sox >/dev/null || { echo "sox is needed"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/home"
cp "$program" "$work/bin/sonavyre"
bare=$work/bin/sonavyre
export HOME=$work/home
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

# ---- 1. Levels and pans of a generated font --------------------------------
# Presets 0..5 play one after another, each for one second with one second of
# silence after it: centre, attenuation 956, attenuation 1000,
# pan -500, pan 500, and attenuation 480.
python3 - "$work" "$root/tools" <<'EOF'
import json, subprocess, sys
work, tools = sys.argv[1], sys.argv[2]
gens = [{}, {"initialAttenuation": 956}, {"initialAttenuation": 1000}, {"pan": -500},
        {"pan": 500}, {"initialAttenuation": 480}]
font = {"samples": [{"name": "dc", "wave": "constant", "value": 8192, "frames": 4000,
                     "loop": [100, 3900]}],
        "instruments": [{"name": "I%d" % i, "layers": [dict(g, sampleModes=1, sampleID=0)]}
                        for i, g in enumerate(gens)],
        "presets": [{"name": "P%d" % i, "preset": i, "bank": 0, "layers": [{"instrument": i}]}
                    for i in range(len(gens))]}
with open(work + "/levels.json", "w") as f:
    json.dump(font, f)
subprocess.check_call([sys.executable, tools + "/make_sf2.py", work + "/levels.json",
                       work + "/levels.sf2"])

def vlq(v):
    out = [v & 0x7F]
    v >>= 7
    while v:
        out.insert(0, 0x80 | (v & 0x7F))
        v >>= 7
    return bytes(out)

events = b""
for p in range(len(gens)):
    events += vlq(0 if p == 0 else 480) + bytes([0xC0, p])
    events += vlq(0) + bytes([0x90, 60, 127])
    events += vlq(480) + bytes([0x80, 60, 0])
events += vlq(480) + bytes([0xFF, 0x2F, 0])
# 480 ticks a quarter note at 60 bpm: 480 ticks are one second.
tempo = bytes([0x00, 0xFF, 0x51, 3, 0x0F, 0x42, 0x40])
track = tempo + events
smf = b"MThd" + (6).to_bytes(4, "big") + (0).to_bytes(2, "big") + (1).to_bytes(2, "big") + \
    (480).to_bytes(2, "big") + b"MTrk" + len(track).to_bytes(4, "big") + track
with open(work + "/levels.mid", "wb") as f:
    f.write(smf)
EOF
printf 'soundfont %s\n' "$work/levels.sf2" >"$work/levels.cfg"
if ! "$bare" -c "$work/levels.cfg" -Ow -s 44100 -EFreverb=0 -EFchorus=0 -o "$work/levels.wav" \
    "$work/levels.mid" >"$work/levels.log" 2>&1; then
  fail "levels: the program failed"; cat "$work/levels.log"
else
  # RMS of each channel over 0.3..0.8 s of note p (notes start every 2 s).
  level() { # preset channel(1 left, 2 right)
    sox "$work/levels.wav" -n remix "$2" trim "$(($1 * 2)).3" 0.5 stat 2>&1 |
      awk '/RMS +amplitude/ { print $3 }'
  }
  verdict=$(awk -v c1="$(level 0 1)" -v c2="$(level 0 2)" -v a1="$(level 1 1)" \
      -v s1="$(level 2 1)" -v s2="$(level 2 2)" -v l1="$(level 3 1)" -v l2="$(level 3 2)" \
      -v r1="$(level 4 1)" -v r2="$(level 4 2)" -v m1="$(level 5 1)" 'BEGIN {
    if (c1 < 0.01) { printf "centre note silent (%f)\n", c1; exit }
    if (c1 / c2 < 0.99 || c1 / c2 > 1.01) { printf "centre not centred: %f %f\n", c1, c2; exit }
    want = 10 ^ (-0.4 * 956 / 200)
    if (a1 / c1 < 0.95 * want || a1 / c1 > 1.05 * want) { printf "attenuation 956: %f of centre, not %f\n", a1 / c1, want; exit }
    want = 10 ^ (-0.4 * 1000 / 200)
    if (s1 / c1 < 0.9 * want || s1 / c1 > 1.1 * want) { printf "attenuation 1000: %f of centre, not %f\n", s1 / c1, want; exit }
    if (l2 > 0.0001 || l1 / c1 < 1.38 || l1 / c1 > 1.45) { printf "pan -500: left %f right %f\n", l1, l2; exit }
    if (r1 > 0.0001 || r2 / c1 < 1.38 || r2 / c1 > 1.45) { printf "pan 500: left %f right %f\n", r1, r2; exit }
    want = 10 ^ (-0.4 * 480 / 200)
    if (m1 / c1 < 0.95 * want || m1 / c1 > 1.05 * want) { printf "attenuation 480: %f, not %f\n", m1 / c1, want; exit }
    print "ok"
  }')
  [ "$verdict" = ok ] && echo "ok   levels and pans" || fail "levels: $verdict"
fi

# ---- 1b. Pitches of a 440 Hz sine recorded at key 69 ------------------------
# Notes 69 and 81 on: the plain sample, +50 cents of pitch correction,
# coarseTune +12, and overridingRootKey 57.
python3 - "$work" "$root/tools" <<'EOF'
import json, subprocess, sys
work, tools = sys.argv[1], sys.argv[2]
sine = {"wave": "sine", "frames": 44100, "period": 44100 / 440, "loop": [0, 44100], "key": 69}
gens = [(0, {}), (1, {}), (0, {"coarseTune": 12}), (0, {"overridingRootKey": 57})]
font = {"samples": [dict(sine, name="sine"), dict(sine, name="sharp", correction=50)],
        "instruments": [{"name": "I%d" % i, "layers": [dict(g, sampleModes=1, sampleID=s)]}
                        for i, (s, g) in enumerate(gens)],
        "presets": [{"name": "P%d" % i, "preset": i, "bank": 0, "layers": [{"instrument": i}]}
                    for i in range(len(gens))]}
with open(work + "/pitch.json", "w") as f:
    json.dump(font, f)
subprocess.check_call([sys.executable, tools + "/make_sf2.py", work + "/pitch.json",
                       work + "/pitch.sf2"])
for p in range(len(gens)):
    for note in (69, 81):
        track = bytes([0x00, 0xFF, 0x51, 3, 0x0F, 0x42, 0x40, 0x00, 0xC0, p, 0x00, 0x90, note, 100,
                       0x83, 0x60, 0x80, note, 0, 0x00, 0xFF, 0x2F, 0])
        smf = b"MThd" + (6).to_bytes(4, "big") + (0).to_bytes(2, "big") + (1).to_bytes(2, "big") + \
            (480).to_bytes(2, "big") + b"MTrk" + len(track).to_bytes(4, "big") + track
        with open("%s/pitch-%d-%d.mid" % (work, p, note), "wb") as f:
            f.write(smf)
EOF
printf 'soundfont %s\n' "$work/pitch.sf2" >"$work/pitch.cfg"
pitch_ok=1
for want in "0 69 440" "0 81 880" "1 69 452.9" "1 81 905.8" "2 69 880" "2 81 1760" "3 69 880" \
    "3 81 1760"; do
  read -r p note hz <<<"$want"
  "$bare" -c "$work/pitch.cfg" -Ow -s 44100 -EFreverb=0 -EFchorus=0 -o "$work/pitch.wav" \
    "$work/pitch-$p-$note.mid" >/dev/null 2>&1 || true
  got=$(sox "$work/pitch.wav" -n remix 1 trim 0.2 0.5 stat 2>&1 | awk '/Rough +frequency/ { print $3 }')
  if ! awk -v g="${got:-0}" -v w="$hz" 'BEGIN { exit !(g > 0.99 * w && g < 1.01 * w) }'; then
    fail "pitch of preset $p note $note: ${got:-none} Hz, not $hz"; pitch_ok=0
  fi
done
[ "$pitch_ok" = 1 ] && echo "ok   pitches from key, correction, coarse tune and root key"

# ---- 1c. A two-second attack --------------------------------------------------
# attackVolEnv 1200 timecents: the amplitude rises linearly over 2 s, so at
# 1 s it is half the sustain level (sustainVolEnv 0: the peak), held from 2 s.
python3 - "$work" "$root/tools" <<'EOF'
import json, subprocess, sys
work, tools = sys.argv[1], sys.argv[2]
font = {"samples": [{"name": "dc", "wave": "constant", "value": 8192, "frames": 4000,
                     "loop": [100, 3900]}],
        "instruments": [{"name": "Slow", "layers": [{"attackVolEnv": 1200, "sampleModes": 1,
                                                     "sampleID": 0}]}],
        "presets": [{"name": "Slow", "preset": 0, "bank": 0, "layers": [{"instrument": 0}]}]}
with open(work + "/attack.json", "w") as f:
    json.dump(font, f)
subprocess.check_call([sys.executable, tools + "/make_sf2.py", work + "/attack.json",
                       work + "/attack.sf2"])
track = bytes([0x00, 0xFF, 0x51, 3, 0x0F, 0x42, 0x40, 0x00, 0xC0, 0, 0x00, 0x90, 60, 127,
               0x8F, 0x00, 0x80, 60, 0, 0x00, 0xFF, 0x2F, 0])  # held 1920 ticks: 4 s
smf = b"MThd" + (6).to_bytes(4, "big") + (0).to_bytes(2, "big") + (1).to_bytes(2, "big") + \
    (480).to_bytes(2, "big") + b"MTrk" + len(track).to_bytes(4, "big") + track
with open(work + "/attack.mid", "wb") as f:
    f.write(smf)
EOF
printf 'soundfont %s\n' "$work/attack.sf2" >"$work/attack.cfg"
"$bare" -c "$work/attack.cfg" -Ow -s 44100 -EFreverb=0 -EFchorus=0 -o "$work/attack.wav" \
  "$work/attack.mid" >/dev/null 2>&1 || true
at() { sox "$work/attack.wav" -n remix 1 trim "$1" 0.02 stat 2>&1 | awk '/RMS +amplitude/ { print $3 }'; }
verdict=$(awk -v half="$(at 0.99)" -v full="$(at 3.0)" -v late="$(at 2.2)" 'BEGIN {
  want = 0.5
  if (!(full > 0.01)) { printf "no sound (%s)\n", full; exit }
  if (half / full < 0.95 * want || half / full > 1.05 * want) { printf "at 1 s %f of the sustain level, not %f\n", half / full, want; exit }
  if (late / full < 0.97 || late / full > 1.03) { printf "at 2.2 s %f of the sustain level\n", late / full; exit }
  print "ok"
}')
[ "$verdict" = ok ] && echo "ok   attack time" || fail "attack: $verdict"

# ---- 2. The corpus with the General MIDI bank -------------------------------
bank=$corpus/instruments
if [ -f "$bank/sf_GMbank.cfg" ] && [ -d "$corpus/songs/midi" ]; then
  songs=("$corpus"/songs/midi/*.mid)
  case "${SONAVYRE_BINARY_DIR:-}" in
    *asan*) songs=("${songs[@]:0:3}") ;;
  esac
  render_one() { # song, output
    "$bare" -c "$bank/sf_GMbank.cfg" -L "$bank" -Ow -s 44100 -EFreverb=0 -idvv -o "$2" "$1" \
      >"$2.log" 2>&1
  }
  export -f render_one
  export bare bank
  printf '%s\n' "${songs[@]}" | nl -nln -w1 -s' ' |
    xargs -P "$(nproc)" -L1 bash -c 'render_one "$1" "'"$work"'/$0.wav"' || true
  index=0
  for song in "${songs[@]}"; do
    index=$((index + 1))
    wav=$work/$index.wav
    name=$(basename "$song")
    if [ ! -s "$wav" ]; then fail "$name: no output"; cat "$wav.log"; continue; fi
    expected=$(sed -n 's/.* supported events, \([0-9]*\) samples.*/\1/p' "$wav.log" | head -1)
    stat_out=$(sox "$wav" -n stat 2>&1)
    stats_out=$(sox "$wav" -n stats 2>&1)
    frames=$(awk '/Samples read/ { print $3 / 2 }' <<<"$stat_out")
    rms=$(awk '/RMS +amplitude/ { print $3 }' <<<"$stat_out")
    peak=$(awk '/Pk lev dB/ { print $4 }' <<<"$stats_out")
    peak_count=$(awk '/Pk count/ { print $3 }' <<<"$stats_out")
    verdict=$(awk -v f="$frames" -v e="${expected:-0}" -v rms="$rms" -v pk="$peak" \
        -v pc="$peak_count" 'BEGIN {
      if (e <= 0) { print "no song length reported"; exit }
      if (f < 0.9 * e || f > e + 7 * 44100) { printf "length %d frames for a song of %d\n", f, e; exit }
      if (rms < 0.001) { printf "silent (RMS %f)\n", rms; exit }
      n = pc; if (pc ~ /k$/) n = pc * 1000; if (pc ~ /M$/) n = pc * 1000000
      if (pk >= -0.01 && n > 0.001 * 2 * f) { printf "clipping: %s samples at full scale\n", pc; exit }
      print "ok"
    }')
    if [ "$verdict" = ok ]; then
      echo "ok   $name: $frames frames, RMS $rms, peak $peak dB"
    else
      fail "$name: $verdict"
    fi
  done

  # How the presets were made, at -idvvv.
  song=${songs[0]}
  "$bare" -c "$bank/sf_GMbank.cfg" -L "$bank" -Ow -idvvv -o "$work/detail.wav" "$song" \
    >"$work/detail.log" 2>&1 || true
  made=$(grep -c '^SF make inst pridx=' "$work/detail.log" || true)
  loaded=$(grep -c '^Loading SF Tonebank\|^Loading SF Drumset' "$work/detail.log" || true)
  if [ "$made" -gt 1000 ] && [ "$loaded" -gt 0 ]; then
    echo "ok   -idvvv: $made presets keys made, $loaded instruments loaded"
  else
    fail "-idvvv shows $made 'SF make inst' and $loaded 'Loading SF' lines"
  fi
else
  echo "corpus not found: General MIDI bank renders skipped"
fi

# ---- 3. The default configuration -----------------------------------------
if [ -f "$(dirname "$program")/SONAVYRE.CFG" ] && [ -d "$corpus/songs/midi" ]; then
  song=$(ls "$corpus"/songs/midi/*.mid | head -1)
  if "$program" -Ow -o "$work/default.wav" "$song" >"$work/default.log" 2>&1 &&
      [ "$(sox "$work/default.wav" -n stat 2>&1 | awk '/RMS +amplitude/ { print ($3 > 0.001) }')" = 1 ]; then
    echo "ok   the default configuration plays $(basename "$song")"
  else
    fail "the default configuration: $(tail -3 "$work/default.log")"
  fi
else
  echo "no SONAVYRE.CFG beside the program: the default configuration is not checked"
fi

[ "$failures" -eq 0 ]
