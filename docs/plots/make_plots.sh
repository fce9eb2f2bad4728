#!/usr/bin/env bash
# Draws the documentation's pictures from the built plug-ins with
# `plughost plot`: every value and every line comes from plughost, the
# script only chooses the inputs.  The SVGs are self-contained.
#
#   docs/plots/make_plots.sh [--plughost FILE] [--plugins DIR] [--out DIR] [BUILD_DIR]
#
# BUILD_DIR (default build/release) holds plughost and plugins/ unless
# --plughost and --plugins say otherwise; the SVGs go to --out (default
# docs/images).  The build runs it as the target docs_plots; the test
# docs.plots checks that the committed pictures are what it draws from a
# fresh build.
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
mkdir -p "$out_dir"

plugin() { echo "$plugins/PLUG_$1_v1.so"; }
# plot NAME LIBRARY [OPTIONS...]: draws NAME.svg.
plot() {
  local name=$1
  shift
  "$plughost" plot "$@" -o "$out_dir/$name.svg" >/dev/null
  echo "wrote $out_dir/$name.svg"
}

# Helium over its ordinary range, the jumps at 2.17 K and 4.3 K between the fits.
plot helium_heat_cap "$(plugin heliumHeatCap)" --sweep 0:20:2001 --log y
# The same across negative temperatures: the failing stretch, shaded and named.
plot helium_heat_cap_failing "$(plugin heliumHeatCap)" --sweep -2:5:701
# Ratio step against value, one curve per reference.
plot ratio_step "$(plugin ratioStep)" --vary reference=0.5,1,2 --sweep -3:3:601
# Band relax against x for three previous values: the band of half-width 0.5
# holds prev where it can, the blend pulls a tenth of the way to the target.
plot band_relax "$(plugin bandRelax)" --vary prev=-1,0,1 --set target=0 --set halfWidth=0.5 \
  --set wTarget=0.1 --set wBand=0.9 --sweep -2:2:801
