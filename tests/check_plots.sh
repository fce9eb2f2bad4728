#!/usr/bin/env bash
# The documentation's pictures and a few more, drawn by `plughost plot` and
# checked in a real browser: docs/plots/make_plots.sh draws them from the
# fresh build, each must equal its committed copy in docs/images/, and each
# is rendered (headless Chromium, else rsvg-convert) and checked against
# values from `plughost eval`: not blank, the curve where the values are,
# a failing stretch shaded and named.
# Usage: check_plots.sh PLUGHOST PLUGIN_DIR OUT_DIR USER_PLUGIN [KIT_PLUGIN]
set -euo pipefail
plughost=$1 plugins=$2 out=$3 user=$4 kit=${5:-}
repo=$(cd "$(dirname "$0")/.." && pwd)
render=$repo/tests/check_svg_render.py

mkdir -p "$out"
rm -f "$out"/*.svg "$out"/*.csv
"$repo/docs/plots/make_plots.sh" --plughost "$plughost" --plugins "$plugins" --out "$out" >/dev/null

status=0
fail() { echo "FAIL: $*"; status=1; }
for svg in "$out"/*.svg; do
  name=$(basename "$svg")
  cmp -s "$svg" "$repo/docs/images/$name" ||
    fail "docs/images/$name is not what plughost plot draws now (run docs/plots/make_plots.sh)"
done

plugin() { echo "$plugins/PLUG_$1_v1.so"; }
# check NAME LIBRARY [OPTIONS...]: plots NAME.svg over a sweep, evaluates
# the same sweep, and checks the picture against it.
check() {
  local name=$1 library=$2
  shift 2
  local options=("$@")
  "$plughost" plot "$library" "${options[@]}" -o "$out/$name.svg" >/dev/null ||
    { fail "plughost plot $name"; return; }
  local sweep=()
  for ((i = 0; i < ${#options[@]}; i++)); do
    [[ ${options[i]} == --log ]] && { ((i++)); continue; }
    sweep+=("${options[i]}")
  done
  # The values where the points do not fail (eval stops at a failing row).
  "$plughost" eval "$library" "${sweep[@]}" >"$out/$name.csv" 2>/dev/null || true
  python3 "$render" "$out/$name.svg" "$out/$name.csv" || status=1
}

check helium "$(plugin heliumHeatCap)" --sweep 0:20:400
check helium_log "$(plugin heliumHeatCap)" --sweep 0.5:20:400 --log xy
check ratio_step "$(plugin ratioStep)" --set reference=1 --sweep -4:4:400
check band_relax "$(plugin bandRelax)" --set target=1 --set prev=0 --set halfWidth=0.5 \
  --set wTarget=0.2 --set wBand=0.8 --sweep -10:10:400
check user_plugin "$user" --set c=2 --set v=1 --sweep 0:1000:300
[[ -z $kit ]] || check kit_example "$kit" --set mass=3 --sweep -50:50:300

# A sweep across negative temperatures: the stretch below 0 fails, shaded and
# named; the curve above it is checked against the values from 0 on.
"$plughost" plot "$(plugin heliumHeatCap)" --sweep -2:5:701 -o "$out/helium_failing.svg" >/dev/null
"$plughost" eval "$(plugin heliumHeatCap)" --sweep 0:5:300 >"$out/helium_failing.csv"
python3 "$render" "$out/helium_failing.svg" "$out/helium_failing.csv" \
  --failure "-2:-0.01:T is negative!" || status=1
# The fallback renderer, where it is installed, on the same picture.
if command -v rsvg-convert >/dev/null; then
  PLUG_SVG_RENDERER=rsvg-convert python3 "$render" "$out/helium_failing.svg" \
    "$out/helium_failing.csv" --failure "-2:-0.01:T is negative!" || status=1
fi
# ... and a picture without it must be found wanting.
if python3 "$render" "$out/helium.svg" "$out/helium_failing.csv" \
  --failure "-2:-0.01:T is negative!" >/dev/null; then
  fail "the render check finds a failing stretch where none is drawn"
fi
# The check itself must see a wrong picture: helium's curve is not ratio step's.
if python3 "$render" "$out/helium.svg" "$out/ratio_step.csv" >/dev/null; then
  fail "the render check accepts helium's picture for ratio step's values"
fi
exit $status
