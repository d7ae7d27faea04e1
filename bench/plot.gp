# Throughput against concurrency. Called by bench/report.js with
#   -e "datafile='...'; outfile='...'; ncols=N"
# datafile: tab-separated, a header row of client names, first column the concurrency.
set terminal pngcairo size 1000,540 font "DejaVu Sans,10"
set output outfile
set datafile separator "\t"
set datafile missing "NaN"
set title "Requests per second against concurrency (HTTP/1.1 keep-alive, 5 B body, local nginx)"
set xlabel "requests in flight (= connections)"
set ylabel "requests per second (median)"
set logscale x 2
set format y "%.0s%c"
set grid
set key outside right top autotitle columnhead
plot for [i=2:ncols] datafile using 1:i with linespoints lw 2 pt 7
