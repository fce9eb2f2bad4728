# Band relax hysteresis loops: x driven by a triangle wave, prev fed back
# from the previous output (make_plots.sh).
set terminal pngcairo size 1100,500 font "DejaVu Sans,11" linewidth 1.5
set output "band_relax.png"
set datafile separator comma
set grid lc rgb "#dddddd"
value = "PLUG_bandRelax_v1"
set style line 1 lc rgb "#1f5fa8" lw 2
set style line 2 lc rgb "#b03030" lw 2
set style line 9 lc rgb "#999999" dt 2 lw 1

set multiplot layout 1,2 title "PLUG\\_bandRelax\\_v1: x a triangle wave between -2 and 2, prev = previous result, target 0" font ",13"

set xlabel "x"
set ylabel "result"
set xrange [-2.2:2.2]
set yrange [-2.2:2.2]
set size ratio -1
set key top left

set title "no blend: wTarget 0, wBand 1"
plot x with lines ls 9 title "result = x", \
     "band_relax_0.5_0_1.csv" using "x":value with lines ls 1 title "halfWidth 0.5", \
     "band_relax_1_0_1.csv" using "x":value with lines ls 2 title "halfWidth 1"

set title "blend 1/50 per point: wTarget 1, wBand 49"
plot x with lines ls 9 title "result = x", \
     "band_relax_0.5_1_49.csv" using "x":value with lines ls 1 title "halfWidth 0.5", \
     "band_relax_1_1_49.csv" using "x":value with lines ls 2 title "halfWidth 1"

unset multiplot
