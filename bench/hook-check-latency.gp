# hook-check latency against the number of agents and of pending messages.
#   gnuplot -e "data='DIR'" -e "output='FILE.png'" bench/hook-check-latency.gp
# DIR holds the files that bench/report.py writes: x, median ms, floor ms.
set terminal pngcairo size 1200,480 font ",10"
set output output
set multiplot layout 1,2 title "hook-check latency (median of repetitions)"
set logscale x
set logscale y
set grid
set key top left
set ylabel "ms"
set format x "%.0s%c"

set title "against the number of agents"
set xlabel "agent directories"
plot data."/first_lookup.dat" using 1:2 with linespoints title "first lookup (no cache)", \
     data."/warm_cache.dat" using 1:2 with linespoints title "warm cache (one entry per agent)", \
     data."/warm_cache.dat" using 1:3 with lines dashtype 2 title "floor (no-op program)"

set title "against the number of pending messages"
set xlabel "pending messages in the spool"
plot data."/pending.dat" using 1:2 with linespoints title "one hook-check", \
     data."/pending.dat" using 1:3 with lines dashtype 2 title "floor (no-op program)"

unset multiplot
