#!/usr/bin/env bash
# Runs the documentation's plot script against a fresh build and checks that
# each PNG is there, decodes, and holds a drawing rather than a blank page.
# Usage: check_plots.sh PLUGHOST PLUGIN_DIR OUT_DIR
set -euo pipefail
plughost=$1 plugins=$2 out=$3
repo=$(cd "$(dirname "$0")/.." && pwd)

plots=(helium_heat_cap ratio_step band_relax)
mkdir -p "$out"
for plot in "${plots[@]}"; do rm -f "$out/$plot.png"; done
"$repo/docs/plots/make_plots.sh" --plughost "$plughost" --plugins "$plugins" --out "$out"
cd "$out"

status=0
fail() { echo "FAIL: $*"; status=1; }
for plot in "${plots[@]}"; do
  png=$plot.png
  [[ -s $png ]] || { fail "$plot.png not written"; continue; }
  [[ $(head -c 8 "$png" | od -An -tx1 | tr -d ' \n') == 89504e470d0a1a0a ]] ||
    { fail "$plot.png is not a PNG"; continue; }
  # gnuplot decodes the image to one "x y red green blue alpha i" line per
  # pixel; it runs in OUT_DIR and sees plain file names only.
  pixels=$plot.pixels
  gnuplot -e "set table '$pixels'; plot '$png' binary filetype=png with rgbimage; unset table" ||
    { fail "$plot.png does not decode"; continue; }
  read -r width height colours inked < <(awk '
    $7 == "i" { w = $1 + 1 > w ? $1 + 1 : w; h = $2 + 1 > h ? $2 + 1 : h
                colour[$3 " " $4 " " $5] = 1; n++
                if ($3 + $4 + $5 < 720) ink++ }
    END { c = 0; for (k in colour) c++; printf "%d %d %d %d\n", w, h, c, n ? 1000 * ink / n : 0 }
  ' "$pixels")
  rm -f "$pixels"
  echo "$plot.png: ${width}x$height, $colours colours, $((inked / 10)).$((inked % 10))% drawn"
  ((width >= 600 && height >= 400)) || fail "$plot.png is only ${width}x$height"
  # Background, text and at least one curve colour, plus anti-aliasing shades.
  ((colours >= 16)) || fail "$plot.png has only $colours colours"
  # A blank page has no ink; a page flooded with one colour has too much.
  ((inked >= 10 && inked <= 500)) || fail "$plot.png has $((inked / 10)).$((inked % 10))% drawn"
done
exit $status
