#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs the benchmark's quick mode and checks the shape of what it reports,
# never the speeds, which are the machine's: every table has its rows and
# every cell a number, and the SVG is drawn.
set -eu
top=$(CDPATH='' cd -- "$(dirname -- "$0")/../.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$top/bench/run" --quick --svg "$scratch/cost.svg" >"$scratch/report"
cat "$scratch/report"

# The data rows of the table under a heading, one a line.
rows() {
    awk -v heading="## $1" '
        index($0, heading) == 1 { inside = 1; next }
        inside && /^## / { exit }
        inside && /^\| / && !/^\| (program|name) \|/ { print }' "$scratch/report"
}
# Fails unless the table has ROWS rows of COLUMNS numbers after the first cell.
expect() {
    found=$(rows "$1" | awk -F' [|] ' -v columns="$3" '{
        n = 0
        for (i = 2; i <= NF; i++) { cell = $i; sub(/ \|$/, "", cell); if (cell ~ /^[0-9]+(\.[0-9]+)?(e-?[0-9]+)?$/) n++ }
        if (n == columns) good++
    } END { print good + 0 }')
    [ "$found" -eq "$2" ] || {
        echo "bench check: '$1' has $found complete rows of $3 numbers, not $2" >&2
        exit 1
    }
}
peers=8
sweep_peers=7
quick_lengths=2
expect "Start-up" "$peers" 7
expect "Time per name length" "$quick_lengths" "$sweep_peers"
expect "Peak memory per name length" "$quick_lengths" "$sweep_peers"
expect "At the longest name" "$sweep_peers" 2
grep -q '</svg>' "$scratch/cost.svg" || {
    echo "bench check: no SVG drawn" >&2
    exit 1
}
echo "bench check: every table has its rows, and the SVG is drawn"
