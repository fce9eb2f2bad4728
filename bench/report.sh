#!/usr/bin/env bash
# Runs plugin_bench and prints its results as Markdown tables: ns per point
# of the plug-in, the plain transcription and the work floor, their ratios
# against the targets (4096-point blocks); for the functions with vector
# kernels every path side by side with the memory floor; and the scaling
# from 1 to 8 threads.  Every figure is the median of the repetitions of one run, which
# are interleaved in random order so that drifts of the machine's speed
# spread over all cases alike.
#
# Usage: bench/report.sh [BUILD_DIR] [benchmark options...]   (default build/release)
#        bench/report.sh --csv FILE                            (tables of an earlier run)
# Environment: REPETITIONS (default 15), MIN_TIME in seconds (default 0.05);
#              PLUGIN_BEFORE_DIR, another build of the plug-ins to time beside.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ ${1:-} == --csv ]]; then
  csv=${2:?CSV file}
else
  build=${1:-build/release}
  [[ $# -gt 0 ]] && shift
  bench="$build/bench/plugin_bench"
  [[ -x $bench ]] || { echo "no $bench: build first (./build.sh)" >&2; exit 1; }
  csv="$build/bench/plugin_bench.csv"
  load() { cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || echo unknown; }
  model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo 2>/dev/null | head -n1)
  units=$(grep -m1 -ow -e avx2 -e avx512f -e asimd /proc/cpuinfo 2>/dev/null | sort -u | tr '\n' ' ')
  family=$(sed -n 's/^cpu family[[:space:]]*: //p' /proc/cpuinfo 2>/dev/null | head -n1)
  cpu_model=$(sed -n 's/^model[[:space:]]*: //p' /proc/cpuinfo 2>/dev/null | head -n1)
  before=$(load)
  "$bench" --benchmark_list_tests "$@" >"${csv%.csv}.order"
  "$bench" --benchmark_repetitions="${REPETITIONS:-15}" --benchmark_min_time="${MIN_TIME:-0.05}" \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
    --benchmark_out="$csv" --benchmark_out_format=csv "$@" >"$build/bench/plugin_bench.log" 2>&1
  echo "CPU: ${model:-unknown} (family ${family:-?} model ${cpu_model:-?}; ${units% }), $(grep -c '^processor' /proc/cpuinfo 2>/dev/null) CPUs; load average before $before, after $(load)" \
    >"${csv%.csv}.machine"
fi

# The machine the figures belong to (CPU, its vector units, the load before
# and after the run), kept beside the results.
machine="${csv%.csv}.machine"
[[ -f $machine ]] && { cat "$machine"; echo; }

# The benchmarks in the order they are registered, when that list is there.
order="${csv%.csv}.order"
[[ -f $order ]] || order=/dev/null

awk -F, '
  # ratio <= limit, as a table cell
  function verdict(ratio, limit) { return ratio <= limit ? "yes" : "**no**" }
  function cell(value) { return value == "" ? "–" : sprintf("%.2f", value) }
  # First file: benchmark names in their registered order.
  FILENAME == ARGV[1] {
    n = split($0, part, "/")
    if (part[1] == "threads") {
      key = part[2] "/" part[3]
      if (!(key in threadSeen)) { threadSeen[key] = 1; threadOrder[++threadCases] = key }
    } else {
      key = part[1] "/" part[2]
      if (!(key in seen)) { seen[key] = 1; order[++cases] = key }
      if (!((key, part[4]) in sizeSeen)) { sizeSeen[key, part[4]] = 1; sizes[key] = sizes[key] " " part[4] }
    }
    next
  }
  /^name,/ { for (i = 1; i <= NF; ++i) column[$i] = i; next }
  !("items_per_second" in column) { next }
  {
    name = $column["name"]; gsub(/"/, "", name)
    if (name !~ /_median$/) next
    sub(/_median$/, "", name)
    rate = $column["items_per_second"]
    if (rate == "") next
    n = split(name, part, "/")
    if (part[1] == "threads") {
      key = part[2] "/" part[3]
      if (!(key in threadSeen)) { threadSeen[key] = 1; threadOrder[++threadCases] = key }
      threads = part[n]; sub(/threads:/, "", threads)
      throughput[key, threads] = rate
      next
    }
    key = part[1] "/" part[2]
    if (!(key in seen)) { seen[key] = 1; order[++cases] = key }
    points = part[4]
    if (!((key, points) in sizeSeen)) { sizeSeen[key, points] = 1; sizes[key] = sizes[key] " " points }
    ns[key, part[3], points] = 1e9 / rate
  }
  END {
    # The vector units, narrowest first.
    units = split("sse2 avx2 avx512 neon", unit_name, " ")
    # Targets at 4096 points: plug-in / floor and plug-in / plain at most.
    floorLimit["helium"] = 1.20
    plainLimit["helium/2.17-2.5K"] = 0.70
    plainLimit["helium/4.3-15K"] = 0.70
    plainLimit["helium/15-300K"] = 0.70
    # Blocks of 1 to 15 points in the gas: plug-in / floor at most.
    smallFloorLimit["helium/15-300K"] = 1.15
    smallFloorLimit["helium/15-1e4K"] = 1.15
    plainLimit["ratio_step/random"] = 0.40
    plainLimit["ratio_step/smooth"] = 1.20
    plainLimit["band_relax/random"] = 1.05
    plainLimit["band_relax/smooth"] = 1.05

    print "| function | input | points | plug-in ns/pt | plain ns/pt | floor ns/pt | plug-in/plain | plug-in/floor | target (4096 points; gas under 16) | met |"
    print "|---|---|---:|---:|---:|---:|---:|---:|---|---|"
    for (c = 1; c <= cases; ++c) {
      key = order[c]; split(key, part, "/")
      count = split(sizes[key], list, " ")
      for (s = 1; s <= count; ++s) {
        points = list[s]
        plugin = ns[key, "plugin", points]; plain = ns[key, "plain", points]; floor = ns[key, "floor", points]
        toPlain = plain ? plugin / plain : ""; toFloor = floor ? plugin / floor : ""
        target = ""; met = ""
        if (points < 16 && key in smallFloorLimit) {
          target = "floor ≤ " smallFloorLimit[key]; met = verdict(toFloor, smallFloorLimit[key])
        }
        if (points == 4096) {
          if (part[1] in floorLimit) {
            target = "floor ≤ " floorLimit[part[1]]; met = verdict(toFloor, floorLimit[part[1]])
          }
          if (key in plainLimit) {
            target = target (target == "" ? "" : ", ") "plain ≤ " plainLimit[key]
            met = (met == "" || met == "yes") ? verdict(toPlain, plainLimit[key]) : met
          }
        }
        printf "| %s | %s | %s | %.2f | %.2f | %.2f | %s | %s | %s | %s |\n", part[1], part[2], points,
               plugin, plain, floor, cell(toPlain), cell(toFloor), target, met
      }
    }
    # The vector paths side by side, against the plug-in as it was: the
    # column "before" (PLUGIN_BEFORE_DIR) where it was timed, else the
    # scalar path (the point loop alone, compiled into the benchmark).
    header = 0
    for (c = 1; c <= cases; ++c) {
      key = order[c]; split(key, part, "/")
      if (!((key, "scalar", 4096) in ns)) continue
      if (!header) {
        header = 1
        print ""
        print "| function | input | points | plug-in | before | scalar | sse2 | avx2 | avx512 | neon | plain | floor | memory | plug-in/before | sse2/before | plug-in/plain | plug-in/memory | target | met |"
        print "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---|"
      }
      count = split(sizes[key], list, " ")
      for (s = 1; s <= count; ++s) {
        points = list[s]
        plugin = ns[key, "plugin", points]; scalar = ns[key, "scalar", points]
        before = ns[key, "before", points]; today = before ? before : scalar
        sse2 = ns[key, "sse2", points]; avx2 = ns[key, "avx2", points]; neon = ns[key, "neon", points]
        plain = ns[key, "plain", points]; floor = ns[key, "floor", points]; memory = ns[key, "memory", points]
        toScalar = today ? plugin / today : ""; sse2ToScalar = (sse2 && today) ? sse2 / today : ""
        toPlain = plain ? plugin / plain : ""; toMemory = memory ? plugin / memory : ""
        target = ""; met = ""
        if (points == 1) { target = "before ≤ 1.1"; met = verdict(toScalar, 1.1) }
        if (points == 16) { target = "before ≤ 0.5"; met = verdict(toScalar, 0.5) }
        if (points == 4096 && part[1] == "ratio_step") {
          target = "before ≤ 0.30, sse2/before ≤ 0.5"
          met = (toScalar <= 0.30 && (sse2ToScalar == "" || sse2ToScalar <= 0.5)) ? "yes" : "**no**"
        }
        if (points == 4096 && part[1] == "band_relax") {
          limit = part[2] == "random" ? 0.35 : 0.50
          target = "plain ≤ " limit " or memory ≤ 1.2"
          met = (toPlain <= limit || toMemory <= 1.2) ? "yes" : "**no**"
        }
        printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
               part[1], part[2], points, cell(plugin), cell(before), cell(scalar), cell(sse2), cell(avx2),
               cell(ns[key, "avx512", points]), cell(neon),
               cell(plain), cell(floor), cell(memory), cell(toScalar), cell(sse2ToScalar), cell(toPlain),
               cell(toMemory), target, met
      }
    }
    # Against the vector floor: each path over the floor of its own width,
    # the plug-in (the widest path this CPU runs) over the widest floor.
    header = 0
    for (c = 1; c <= cases; ++c) {
      key = order[c]; split(key, part, "/")
      widest = ""
      for (u = 1; u <= units; ++u) {
        unit = unit_name[u]
        if ((key, "floor_" unit, 4096) in ns) widest = unit
      }
      if (widest == "") continue
      if (!header) {
        header = 1
        print ""
        print "The plug-ins run their " widest " kernels here (the widest vector unit this CPU runs)."
        print ""
        print "| function | input | points | plug-in | sse2 | avx2 | avx512 | neon | floor_sse2 | floor_avx2 | floor_avx512 | floor_neon | scalar floor | plug-in/vector floor | sse2/floor_sse2 | avx2/floor_avx2 | avx512/floor_avx512 | neon/floor_neon | target | met |"
        print "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---|"
      }
      count = split(sizes[key], list, " ")
      for (s = 1; s <= count; ++s) {
        points = list[s]
        plugin = ns[key, "plugin", points]; vfloor = ns[key, "floor_" widest, points]
        toVector = vfloor ? plugin / vfloor : ""
        target = ""; met = ""
        if (points == 4096) {
          # The widest path, and AVX2 (the widest of CPUs without
          # AVX-512), within 1.15 of the floor of their own width.
          limit = 1.15
          target = "vector floor ≤ " limit; ok = toVector != "" && toVector <= limit
          for (u = 1; u <= units; ++u) {
            unit = unit_name[u]
            own[unit] = (ns[key, unit, points] && ns[key, "floor_" unit, points]) ? ns[key, unit, points] / ns[key, "floor_" unit, points] : ""
            if (unit == "avx2" && own[unit] != "" && own[unit] > limit) ok = 0
          }
          if (own["avx2"] != "") target = target ", avx2 ≤ " limit " its own"
          met = ok ? "yes" : "**no**"
        }
        for (u = 1; u <= units; ++u) {
          unit = unit_name[u]
          own[unit] = (ns[key, unit, points] && ns[key, "floor_" unit, points]) ? ns[key, unit, points] / ns[key, "floor_" unit, points] : ""
        }
        printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
               part[1], part[2], points, cell(plugin), cell(ns[key, "sse2", points]), cell(ns[key, "avx2", points]),
               cell(ns[key, "avx512", points]), cell(ns[key, "neon", points]), cell(ns[key, "floor_sse2", points]),
               cell(ns[key, "floor_avx2", points]), cell(ns[key, "floor_avx512", points]),
               cell(ns[key, "floor_neon", points]), cell(ns[key, "floor", points]), cell(toVector),
               cell(own["sse2"]), cell(own["avx2"]), cell(own["avx512"]), cell(own["neon"]), target, met
      }
    }
    # The fixed cost of a call on small blocks, in ns per call: the plug-in less
    # the formula in line, less what the identifier check adds to an empty
    # call.
    header = 0
    for (c = 1; c <= cases; ++c) {
      key = order[c]; split(key, part, "/")
      count = split(sizes[key], list, " ")
      for (s = 1; s <= count; ++s) {
        points = list[s]
        if (!((key, "inline", points) in ns) || !((key, "plugin", points) in ns)) continue
        if (!header) {
          header = 1
          print ""
          print "| function | input | points | plug-in ns/call | inline | identifier | empty | fixed cost beyond the identifier check | target | met |"
          print "|---|---|---:|---:|---:|---:|---:|---:|---|---|"
        }
        plugin = ns[key, "plugin", points] * points; inl = ns[key, "inline", points] * points
        id = ns[key, "identifier", points] * points; empty = ns[key, "empty", points] * points
        fixed = plugin - inl - (id - empty)
        printf "| %s | %s | %s | %.2f | %.2f | %.2f | %.2f | %.2f | ≤ 1 ns | %s |\n", part[1], part[2],
               points, plugin, inl, id, empty, fixed, (fixed <= 1 ? "yes" : "**no**")
      }
    }
    if (threadCases) {
      print ""
      print "| function | input | points per thread | 1 thread, Mpt/s | 8 threads, Mpt/s | scaling | target | met |"
      print "|---|---|---:|---:|---:|---:|---|---|"
      for (c = 1; c <= threadCases; ++c) {
        key = threadOrder[c]; split(key, part, "/")
        one = throughput[key, 1]; eight = throughput[key, 8]
        scaling = one ? eight / one : 0
        printf "| %s | %s | 4096 | %.0f | %.0f | %.2f | ≥ 7 | %s |\n", part[1], part[2], one / 1e6,
               eight / 1e6, scaling, (scaling >= 7 ? "yes" : "**no**")
      }
    }
  }' "$order" "$csv"
