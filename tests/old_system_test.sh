#!/usr/bin/env bash
# Runs the Linux x86-64 release archive on a system older than the one it is
# built on: a minimal Debian 11 (glibc 2.31) made with debootstrap and
# entered with chroot.  There the archive is unpacked, plughost runs info,
# check, eval and demo on the three plug-ins (and on a few broken fixtures,
# for its child processes), and a C host compiled there with that system's
# gcc dlopens each plug-in.  Every run must give the same bytes, status
# included, as the same command on this system: plughost prints every
# number in the shortest form that reads back to the same bits, the C host
# prints the bits.
#
# The Debian 11 tree is kept between runs outside the build and the clone,
# in $PLUG_OLD_SYSTEM_CACHE (default /var/cache/plug_functions/debian11-ARCH),
# and made again when missing or incomplete, from the Debian mirror that
# this machine's apt uses.  Needs root (debootstrap, chroot, mount); skipped,
# with the reason, when not root, not x86-64, or when the tree is not there
# yet and the mirror cannot be reached.  Mounts only /proc in the tree
# (plughost starts its children through /proc/self/exe) and always unmounts it.
# Usage: old_system_test.sh BUILD_DIR    (a Linux x86-64 build, e.g. build/ci)
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: old_system_test.sh BUILD_DIR}" && pwd)
suite=bullseye # Debian 11
packages=gcc,libc6-dev
started=$SECONDS

skip() {
  echo "old system test SKIPPED: $*"
  exit 0
}
die() {
  echo "old system test FAILED: $*"
  exit 1
}

[[ $(uname -m) == x86_64 ]] || skip "the release archive under test is the x86-64 one"
[[ $(id -u) -eq 0 ]] || skip "debootstrap, chroot and mount need root"
arch=$(dpkg --print-architecture)
cache=${PLUG_OLD_SYSTEM_CACHE:-/var/cache/plug_functions/debian11-$arch}
# What the tree was made with; a tree with another (or no) stamp is made again.
stamp="debootstrap --variant=minbase --include=$packages $suite"

# The Debian archive this machine's apt uses: the first URI of an enabled
# "deb" source of this system's own release with the main component, from
# /etc/apt/sources.list and sources.list.d, one-line or deb822 format.
apt_mirror() {
  local codename file
  # shellcheck source=/dev/null
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [[ -n $codename ]] || return 0
  {
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [[ -f $file ]] || continue
      sed -e 's/#.*//' "$file" | awk -v release="$codename" '
        $1 == "deb" {
          i = 2
          if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
          if ($(i + 1) != release) next
          for (j = i + 2; j <= NF; j++) if ($j == "main") { print $i; next }
        }'
    done
    for file in /etc/apt/sources.list.d/*.sources; do
      [[ -f $file ]] || continue
      sed -e '/^[[:space:]]*#/d' "$file" | awk -v release="$codename" '
        BEGIN { RS = ""; FS = "\n" }
        {
          delete field
          for (n = 1; n <= NF; n++) {
            key = $n; sub(/:.*/, "", key); key = tolower(key)
            value = $n; sub(/^[^:]*:[[:space:]]*/, "", value)
            field[key] = " " value " "
          }
          if (field["enabled"] ~ / no /) next
          if (field["types"] !~ / deb / || field["components"] !~ / main /) next
          if (index(field["suites"], " " release " ") == 0) next
          split(field["uris"], uri, " ")
          print uri[1]
        }'
    done
  } | grep -E '^(https?|ftp|file):' | head -n1 | sed 's:/*$::'
}

# Removes a tree made here; refuses while anything is mounted inside it.
remove_tree() {
  local tree=$1
  [[ -e $tree ]] || return 0
  if findmnt -rn -o TARGET | grep -q "^$tree/"; then
    die "$tree still has file systems mounted in it"
  fi
  rm -rf --one-file-system "$tree"
}

mkdir -p "$(dirname "$cache")"
exec 9>"$cache.lock" # one run at a time uses the tree
flock 9

# A run that was killed may have left /proc mounted.
if mountpoint -q "$cache/proc" 2>/dev/null; then umount "$cache/proc"; fi

if [[ ! -f $cache/.plug_functions_tree || $(cat "$cache/.plug_functions_tree") != "$stamp" ]]; then
  mirror=$(apt_mirror)
  [[ -n $mirror ]] || skip "no Debian mirror found in this machine's apt sources, and no Debian 11 tree in $cache"
  wget -q -T 30 -t 2 -O /dev/null "$mirror/dists/$suite/Release" ||
    skip "the Debian archive ($mirror) cannot be reached, and no Debian 11 tree in $cache"
  "$source_dir/scripts/install-deps.sh" debootstrap
  echo "making the Debian 11 tree in $cache (once; kept for later runs)"
  new=$cache.new
  remove_tree "$new"
  remove_tree "$cache"
  made=$SECONDS
  if ! debootstrap --variant=minbase --include="$packages" "$suite" "$new" "$mirror" \
    >"$cache.log" 2>&1; then
    tail -n 30 "$cache.log"
    die "debootstrap (log: $cache.log)"
  fi
  echo "$stamp" >"$new/.plug_functions_tree"
  mv "$new" "$cache"
  echo "Debian 11 tree made in $((SECONDS - made)) s"
fi
root=$cache

# The archive of this build: made again when older than what it holds.
archive=$(find "$build/packages" -maxdepth 1 -name '*-linux-x86_64.tar.gz' 2>/dev/null | head -n1 || true)
if [[ -z $archive ]] ||
  [[ -n $(find "$build/plughost" "$build/plugins" -newer "$archive" -print -quit) ]]; then
  (cd "$build" && cpack >cpack.log 2>&1) || die "cpack (log: $build/cpack.log)"
  archive=$(find "$build/packages" -maxdepth 1 -name '*-linux-x86_64.tar.gz' | head -n1)
fi
[[ -n $archive ]] || die "no Linux x86-64 release archive in $build/packages"

faults=(missing_eval crash_in_init crash_in_eval exit_at_load hang_in_eval missing_dependency)
for fault in "${faults[@]}"; do
  [[ -f $build/tests/fixtures/broken_$fault.so ]] ||
    die "$build/tests/fixtures/broken_$fault.so missing (a build with the tests)"
done

# The same folder name outside and inside the tree, so that outputs naming
# a file (info, check, demo) are the same text on both systems.
work=$(mktemp -d /tmp/plug-old-system.XXXXXX)
mounted=0
cleanup() {
  if [[ $mounted -eq 1 ]]; then umount "$root/proc" || umount -l "$root/proc"; fi
  rm -rf "$work" "${root:?}$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mkdir -p "$root$work"
mount -t proc proc "$root/proc" || die "cannot mount /proc in $root"
mounted=1

# here CMD... runs on this system, old CMD... in the tree; both with the
# same small environment.
here() { env -i PATH=/usr/bin:/bin HOME=/tmp LC_ALL=C PLUGHOST_TIME_LIMIT=10 "$@"; }
old() { chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/tmp LC_ALL=C PLUGHOST_TIME_LIMIT=10 "$@"; }

echo "this system: $(here getconf GNU_LIBC_VERSION); the tree: $(old getconf GNU_LIBC_VERSION)"
[[ $(old getconf GNU_LIBC_VERSION) == "glibc 2.31" ]] || die "the tree is not glibc 2.31"

# Unpacked with each system's own tar; inputs and fixtures beside it.
for side in "" "$root"; do
  cp "$archive" "$side$work/"
  mkdir -p "$side$work/inputs" "$side$work/fixtures" "$side$work/out"
  printf 'reference,value\n2,0.5\n2,1\n-4,3\n1e-300,1e-301\n3,-2.9999999999999996\n0,0\n7,1e308\n0,nan\n' \
    >"$side$work/inputs/pairs.csv"
  printf 'T\n3\n-1\n5\n' >"$side$work/inputs/negative.csv"
  for fault in "${faults[@]}"; do
    cp "$build/tests/fixtures/broken_$fault.so" "$side$work/fixtures/"
  done
  cp "$source_dir/tests/old_system_host.c" "$side$work/"
done
name=$(basename "$archive" .tar.gz)
here tar -xzf "$work/$name.tar.gz" -C "$work"
old tar -xzf "$work/$name.tar.gz" -C "$work"
package=$work/$name
plugins=$package/lib/plug_functions/plugins
plughost=$package/bin/plughost

passed=0
failed=0
# same NAME [<INPUT] CMD...: stdout, stderr and status equal on both systems.
same() {
  local name=$1 input=/dev/null
  shift
  if [[ $1 == \<* ]]; then
    input=${1#<}
    shift
  fi
  local a="$work/out/$name.here" b="$root$work/out/$name.old" status
  status=0
  here "$@" <"$input" >"$a.out" 2>"$a.err" || status=$?
  echo "status $status" >>"$a.err"
  status=0
  old "$@" <"$input" >"$b.out" 2>"$b.err" || status=$?
  echo "status $status" >>"$b.err"
  if cmp -s "$a.out" "$b.out" && cmp -s "$a.err" "$b.err"; then
    passed=$((passed + 1))
    echo "PASS  $name ($(wc -l <"$a.out") lines, $(tail -n1 "$a.err"))"
  else
    failed=$((failed + 1))
    echo "FAIL  $name: this system (<) and Debian 11 (>) differ"
    diff "$a.out" "$b.out" | head -n 20 || true
    diff "$a.err" "$b.err" | head -n 20 || true
  fi
}
# expect NAME STATUS: the last run of NAME ended with STATUS (on both
# systems, since they were the same).
expect() {
  if [[ $(tail -n1 "$work/out/$1.here.err") != "status $2" ]]; then
    failed=$((failed + 1))
    echo "FAIL  $1 ended with $(tail -n1 "$work/out/$1.here.err"), not status $2"
  fi
}

for id in PLUG_heliumHeatCap_v1 PLUG_ratioStep_v1 PLUG_bandRelax_v1; do
  same "info.$id" "$plughost" info "$plugins/$id.so"
  expect "info.$id" 0
  same "check.$id" "$plughost" check "$plugins/$id.so"
  expect "check.$id" 0
done
# Every helium branch and the pow calls, a million points.
same eval.helium.sweep "$plughost" eval "$plugins/PLUG_heliumHeatCap_v1.so" --sweep 0:30:1000001
expect eval.helium.sweep 0
same eval.helium.negative "<$work/inputs/negative.csv" "$plughost" eval "$plugins/PLUG_heliumHeatCap_v1.so"
expect eval.helium.negative 1
same eval.ratio "$plughost" eval "$plugins/PLUG_ratioStep_v1.so" "$work/inputs/pairs.csv"
expect eval.ratio 1 # a NaN value with a zero reference
# -o goes through stat (identity with the input) and a rename.
same eval.ratio.output "$plughost" eval "$plugins/PLUG_ratioStep_v1.so" --block 2 \
  "$work/inputs/pairs.csv" -o "$work/out/ratio.csv"
expect eval.ratio.output 1
same eval.ratio.output-file cat "$work/out/ratio.csv"
same eval.ratio.output-is-input "$plughost" eval "$plugins/PLUG_ratioStep_v1.so" \
  "$work/inputs/pairs.csv" -o "$work/inputs/pairs.csv"
expect eval.ratio.output-is-input 2
same eval.band.hysteresis "$plughost" eval "$plugins/PLUG_bandRelax_v1.so" --sweep -3:3:20001 \
  --set target=0.25 --set halfWidth=0.75 --set wTarget=0.125 --set wBand=0.875 --feedback prev=0
expect eval.band.hysteresis 0
same demo "$plughost" demo
expect demo 0
# Libraries without eval or that crash in init (the rules that need eval
# are found from a table that a constructor makes), children that crash,
# end the process or hang, and a library that needs a missing one.
same check.missing-eval "$plughost" check "$work/fixtures/broken_missing_eval.so"
expect check.missing-eval 1
same check.crash-in-init "$plughost" check "$work/fixtures/broken_crash_in_init.so"
expect check.crash-in-init 1
same eval.crash "$plughost" eval "$work/fixtures/broken_crash_in_eval.so" --sweep 1:2:2
expect eval.crash 3
same info.exit-at-load "$plughost" info "$work/fixtures/broken_exit_at_load.so"
expect info.exit-at-load 3
same eval.hang env PLUGHOST_TIME_LIMIT=1 "$plughost" eval "$work/fixtures/broken_hang_in_eval.so" \
  --sweep 1:2:2
expect eval.hang 3
same info.missing-dependency "$plughost" info "$work/fixtures/broken_missing_dependency.so"
expect info.missing-dependency 2

# A C host built on each system with its own compiler and C library.
flags=(-std=c99 -O2 -Wall -Wextra -Werror -I"$package/include")
here cc "${flags[@]}" "$work/old_system_host.c" -o "$work/old_system_host" -ldl
old cc "${flags[@]}" "$work/old_system_host.c" -o "$work/old_system_host" -ldl
same c-host "$work/old_system_host" "$plugins"
expect c-host 0

echo "old system test: $passed runs agree, $failed differ or failed; Debian 11 (glibc 2.31) against $(here getconf GNU_LIBC_VERSION), $((SECONDS - started)) s"
[[ $failed -eq 0 ]]
