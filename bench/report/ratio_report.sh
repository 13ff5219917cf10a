#!/bin/bash
# ratio_report.sh <bench build folder>: gathers the "ratio" lines of the log
# that `make bench` wrote (<folder>/bench.log), joins them with their goals
# (goals.txt beside this script, by comparison and peer, or "goal <= X" on
# the line itself) and writes
# <folder>/ratios.md (a Markdown table), <folder>/ratios.tsv and, when gnuplot
# is installed, <folder>/ratios.svg (a bar chart of the ratios with a goal).
set -euo pipefail
out=${1:-build-bench}
here=$(cd "$(dirname "$0")" && pwd)
log="$out/bench.log"
[ -f "$log" ] || { echo "ratio_report: no $log" >&2; exit 1; }

# name <TAB> ratio <TAB> goal <TAB> detail
grep -a '^ratio ' "$log" | awk -v goals="$here/goals.txt" '
  BEGIN {
    while ((getline line < goals) > 0) {
      if (line ~ /^#/ || line ~ /^[ \t]*$/) continue
      split(line, f, " ")
      goal[f[1] " " f[2]] = f[3]
    }
  }
  {
    name = $2; sub(/:$/, "", name)
    value = $3
    detail = $0; sub(/^ratio [^ ]+ [^ ]+ ?/, "", detail)
    # The peer: the word after ", " in "(tabrix <value> <unit>, <peer> ...".
    peer = ""
    if (match(detail, /, [^ ]+ /)) peer = substr(detail, RSTART + 2, RLENGTH - 3)
    base = name; sub(/\/.*/, "", base)
    g = ""
    if (match($0, /goal <= [0-9.]+/)) g = substr($0, RSTART + 8, RLENGTH - 8)
    else if ((name " " peer) in goal) g = goal[name " " peer]
    else if ((base " " peer) in goal) g = goal[base " " peer]
    else if ((name " *") in goal) g = goal[name " *"]
    else if ((base " *") in goal) g = goal[base " *"]
    printf "%s\t%s\t%s\t%s\n", name, value, g, detail
  }' > "$out/ratios.tsv"

{
  echo "| Comparison | Ratio (ours/peer) | Goal | Met | Detail |"
  echo "|---|---|---|---|---|"
  awk -F'\t' '{
    met = ""
    if ($3 != "" && $2 ~ /^[0-9.]+$/) met = ($2 + 0 <= $3 + 0) ? "yes" : "no"
    printf "| %s | %s | %s | %s | %s |\n", $1, $2, ($3 == "" ? "-" : "<= " $3), met, $4
  }' "$out/ratios.tsv"
} > "$out/ratios.md"
echo "ratio_report: $(wc -l < "$out/ratios.tsv") ratios in $out/ratios.md"

# The chart: the ratios that have a goal, each bar beside its goal.
awk -F'\t' '$3 != "" && $2 ~ /^[0-9.]+$/ { printf "\"%s\"\t%s\t%s\n", $1, $2, $3 }' \
  "$out/ratios.tsv" > "$out/ratios_goals.dat"
if ! command -v gnuplot >/dev/null; then
  echo "ratio_report: gnuplot is not installed, no chart" >&2
  exit 0
fi
if [ -s "$out/ratios_goals.dat" ]; then
  rows=$(wc -l < "$out/ratios_goals.dat")
  gnuplot <<PLOT
set terminal svg size $((300 + rows * 60)),600 dynamic font "sans,11" background "white"
set output "$out/ratios.svg"
set title "Tabrix against its peers: time ours/peer (lower is better)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set xtics rotate by -40 left noenhanced
set ylabel "ratio"
set yrange [0:*]
set grid ytics
set key top left
plot "$out/ratios_goals.dat" using 2:xtic(1) title "ratio" lc rgb "#3465a4", \
     "" using 3 title "goal" lc rgb "#cc0000"
PLOT
  echo "ratio_report: chart in $out/ratios.svg"
fi
