# Ratio step against value and against |value|/|reference| (make_plots.sh).
set terminal pngcairo size 1100,460 font "DejaVu Sans,11" linewidth 1.5
set output "ratio_step.png"
set datafile separator comma
set grid lc rgb "#dddddd"
value = "PLUG_ratioStep_v1"
set style line 1 lc rgb "#1f5fa8" lw 2
set style line 2 lc rgb "#2a9d4a" lw 2 dt 2
set style line 3 lc rgb "#b03030" lw 2 dt 3

set multiplot layout 1,2 title "PLUG\\_ratioStep\\_v1: smooth step of |value| / |reference|" font ",13"

set title "against value"
set xlabel "value"
set ylabel "result"
set xrange [-3:3]
set yrange [-0.05:1.05]
set key top right
plot "ratio_step_0.5.csv" using "value":value with lines ls 1 title "reference 0.5", \
     "ratio_step_1.csv" using "value":value with lines ls 2 title "reference 1", \
     "ratio_step_2.csv" using "value":value with lines ls 3 title "reference 2"

set title "against |value| / |reference|: one curve for every reference"
set xlabel "|value| / |reference|"
set xrange [0:1.5]
ratio(reference, v) = abs(v) / abs(reference)
plot "ratio_step_0.5.csv" using (ratio(column("reference"), column("value"))):value \
       with lines ls 1 title "reference 0.5", \
     "ratio_step_1.csv" using (ratio(column("reference"), column("value"))):value \
       with lines ls 2 title "reference 1", \
     "ratio_step_2.csv" using (ratio(column("reference"), column("value"))):value \
       with lines ls 3 title "reference 2"

unset multiplot
