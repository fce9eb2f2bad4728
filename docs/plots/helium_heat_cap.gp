# Volumetric heat capacity of helium against temperature (make_plots.sh).
set terminal pngcairo size 960,820 font "DejaVu Sans,11" linewidth 1.5
set output "helium_heat_cap.png"
set datafile separator comma
set grid lc rgb "#dddddd"
set key off
value = "PLUG_heliumHeatCap_v1"
set style line 1 lc rgb "#1f5fa8" lw 1.5
set style line 2 lc rgb "#b03030" dt 2 lw 1

set multiplot layout 2,1 title "PLUG\\_heliumHeatCap\\_v1: volumetric heat capacity of helium" font ",13"

set title "0 to 20 K"
set xlabel "T (K)"
set ylabel "heat capacity (J/(m^3 K))"
set logscale y
set format y "10^{%T}"
set xrange [0:20]
set yrange [1e4:3e6]
set arrow 1 from 2.17, graph 0 to 2.17, graph 1 nohead ls 2
set arrow 2 from 4.3, graph 0 to 4.3, graph 1 nohead ls 2
set label 1 "lambda point 2.17 K" at 2.3, graph 0.93 tc rgb "#b03030"
set label 2 "4.3 K: liquid to gas fit" at 4.45, graph 0.80 tc rgb "#b03030"
plot "helium.csv" using "T":value with lines ls 1

set title "1.5 to 5 K, linear scale"
unset logscale y
set format y "%g"
set ylabel "heat capacity (10^5 J/(m^3 K))"
set xrange [1.5:5]
set yrange [0:*]
set label 1 "lambda point 2.17 K" at 2.22, graph 0.93
set label 2 "4.3 K" at 4.35, graph 0.93
plot "helium.csv" using "T":(column(value) / 1e5) with lines ls 1

unset multiplot
