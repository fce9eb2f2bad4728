#!/usr/bin/env bash
# Draws the documentation's plots from the built plug-ins: every value comes
# from `plughost eval`, the script only chooses the inputs and draws.
#
#   docs/plots/make_plots.sh [--plughost FILE] [--plugins DIR] [--out DIR] [BUILD_DIR]
#
# BUILD_DIR (default build/release) holds plughost and plugins/ unless
# --plughost and --plugins say otherwise; the PNGs go to --out (default
# docs/images).  Needs gnuplot with the pngcairo terminal (Debian:
# gnuplot-nox).
set -euo pipefail

usage() { sed -n 's/^#   //p' "$0" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
plughost=
plugins=
out_dir=$repo/docs/images
while [[ $# -gt 0 ]]; do
  case $1 in
    --plughost) [[ $# -ge 2 ]] || usage; plughost=$2; shift 2 ;;
    --plugins) [[ $# -ge 2 ]] || usage; plugins=$2; shift 2 ;;
    --out) [[ $# -ge 2 ]] || usage; out_dir=$2; shift 2 ;;
    -h|--help) usage ;;
    -*) usage ;;
    *) break ;;
  esac
done
[[ $# -le 1 ]] || usage
build_dir=${1:-$repo/build/release}
plughost=${plughost:-$build_dir/plughost}
plugins=${plugins:-$build_dir/plugins}

[[ -x $plughost ]] || { echo "make_plots: $plughost is not an executable (build first)" >&2; exit 2; }
[[ -d $plugins ]] || { echo "make_plots: no plug-in folder $plugins" >&2; exit 2; }
command -v gnuplot >/dev/null || { echo "make_plots: gnuplot not found (Debian: gnuplot-nox)" >&2; exit 2; }
gnuplot -e 'set terminal' 2>&1 | grep -qw pngcairo ||
  { echo "make_plots: gnuplot lacks the pngcairo terminal" >&2; exit 2; }
mkdir -p "$out_dir"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

plugin() { echo "$plugins/PLUG_$1_v1.so"; }

# Helium: one sweep per branch of the fits, so that the jumps between the
# fits show as gaps instead of steep lines.  A lower boundary belongs to the
# branch below it, so each sweep after the first starts just above it.
{
  block=0
  for range in 0:2.17:400 2.1700001:2.5:200 2.5000001:4.3:400 4.3000001:15:1200 15.000001:20:200; do
    # One header line for the file; a blank line between blocks breaks the curve.
    ((block == 0)) || echo
    "$plughost" eval "$(plugin heliumHeatCap)" --sweep "$range" | tail -n +$((block == 0 ? 1 : 2))
    block=$((block + 1))
  done
} >"$work/helium.csv"

# Ratio step: value swept across both signs for a few references.
for reference in 0.5 1 2; do
  "$plughost" eval "$(plugin ratioStep)" --set reference="$reference" --sweep -3:3:601 \
    >"$work/ratio_step_$reference.csv"
done

# Band relax: x runs a triangle wave 0 -> 2 -> -2 -> 2 -> -2 -> 2 in steps of
# 0.02, and prev is fed back from the previous output.
awk 'BEGIN {
  print "x"
  steps = 100                          # per unit of amplitude 2, i.e. 0.02
  for (i = 0; i <= 9 * steps; i++) {   # 0 .. +A .. -A .. +A .. -A .. +A
    k = (i + steps) % (4 * steps)      # phase, starting at x = 0 rising
    k = k < 2 * steps ? k - steps : 3 * steps - k
    print 2 * k / steps
  }
}' >"$work/triangle.csv"
for half_width in 0.5 1; do
  for weights in 0:1 1:49; do
    "$plughost" eval "$(plugin bandRelax)" - --set target=0 --set halfWidth="$half_width" \
      --set wTarget="${weights%:*}" --set wBand="${weights#*:}" --feedback prev=0 \
      <"$work/triangle.csv" >"$work/band_relax_${half_width}_${weights/:/_}.csv"
  done
done

# gnuplot runs in the work folder and reads and writes plain file names only.
for plot in helium_heat_cap ratio_step band_relax; do
  (cd "$work" && gnuplot "$here/$plot.gp")
  mv "$work/$plot.png" "$out_dir/$plot.png"
  echo "wrote $out_dir/$plot.png"
done
