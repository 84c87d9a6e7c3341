# SPDX-License-Identifier: MIT
# Draws the benchmark's two panels into one SVG. bench/report sets:
#   startup  a file of rows: "program", instructions against C and 0 (no
#            spread), wall time against C and its spread
#   sweep    a file of blocks, one a program: a "title" line, then rows of
#            name length in bytes and hyperfine's median seconds
#   output   the SVG to write;  caption  what run and machine the numbers are from
set terminal svg size 1200,520 dynamic noenhanced font "sans,12" background "white"
set output output
set multiplot layout 1,2 title caption font "sans,11"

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
plot startup using 2:3:xtic(1) title "instructions (callgrind, empty environment)" lc rgb "#3366aa", \
     "" using 4:5 title "wall time (hyperfine, the mean of two passes' medians)" lc rgb "#dd8844", \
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
plot for [i = 0:*] sweep index i using 1:2 with linespoints pointtype 7 pointsize 0.6 \
     title columnheader(1)
unset multiplot
