# SPDX-License-Identifier: MIT
# Draws the benchmark's two panels into one SVG.
# Usage: gnuplot -c cost.gp STARTUP SWEEP OUTPUT CAPTION
#   STARTUP  a file of rows: "program", instructions against C three times
#            (the bar, and no interval), wall time against C, its interval's
#            low and high ends
#   SWEEP    a file of blocks, one for each program: a "title" line, then
#            rows of name length in bytes and median seconds
#   OUTPUT   the SVG to write;  CAPTION  what run and machine the figures are from
# bench/report passes them as arguments, which gnuplot reads as strings only.
set terminal svg size 1200,520 dynamic noenhanced font "sans,12" background "white"
set output ARG3
set multiplot layout 1,2 title ARG4 font "sans,11"

set title "Start-up: a short dialogue, as a ratio to C (stdio, gcc's defaults)"
set style data histograms
set style histogram errorbars gap 1 lw 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set logscale y
set yrange [0.1:*]
set ytics format "%g"
set grid ytics
set xtics rotate by -30 left
set key top left
plot ARG1 using 2:3:4:xtic(1) title "instructions (callgrind, bare environment)" lc rgb "#3366aa", \
     "" using 5:6:7 title "wall time (the median, and its 95% interval)" lc rgb "#dd8844", \
     1 with lines dashtype 2 lc rgb "#555555" notitle

unset style
set style data linespoints
unset xtics
set xtics nomirror
unset yrange
set title "Time per name length, log-log"
set logscale xy
set xlabel "name length"
set ylabel "median wall time per dialogue, seconds"
set xtics ("1 KiB" 1024, "16 KiB" 16384, "256 KiB" 262144, "4 MiB" 4194304, "64 MiB" 67108864)
set format y "%g"
set key top left
plot for [i = 0:*] ARG2 index i using 1:2 with linespoints pointtype 7 pointsize 0.6 \
     title columnheader(1)
unset multiplot
