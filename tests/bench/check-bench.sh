#!/bin/sh
# SPDX-License-Identifier: MIT
# Usage: check-bench.sh quick|committed
# The benchmark's tools and its committed page, never its speeds, which are
# the machine's:
#   quick      bench/run --quick, given a relative RESULTS and a flag in
#              DEB_CXXFLAGS_APPEND that holds a $(...), measures every peer,
#              running nothing the flag says, and bench/report finds every
#              figure it needs in what the
#              run wrote; its --check passes that page and fails it with one
#              figure changed; a results folder whose machine.json holds
#              gnuplot commands, under a path with a quote, renders without
#              running them
#   committed  every figure of bench/README.md, and every headline figure of
#              the top README, is the one bench/report gives from the newest
#              committed results; skipped where there are none, as in the
#              source tarball, which leaves them out
set -eu
top=$(CDPATH='' cd -P -- "$(dirname -- "$0")/../.." && pwd -P)
aspect=${1-}
script_name="bench check"
# shellcheck source=scripts/common.sh
. "$top/scripts/common.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

case $aspect in
quick)
    # With a flag, which the compiler takes, that a shell evaluating
    # dpkg-buildflags' output would run (make reads it as an empty variable).
    marker=$scratch/ran
    # shellcheck disable=SC2016 # the flag is what it says
    (cd "$scratch" && DEB_CXXFLAGS_APPEND='-DGREETINGS_BENCH=$(touch${IFS}'"$marker"')' \
        "$top/bench/run" --quick results >/dev/null)
    [ ! -e "$marker" ] || die "bench/run ran a command that a flag of dpkg-buildflags held"
    results=$scratch/results
    [ -f "$results/machine.json" ] || die "bench/run --quick results wrote no $results/machine.json"
    "$top/bench/report" "$results" --markdown "$scratch/quick.md" --svg "$scratch/quick.svg"
    cat "$scratch/quick.md"
    grep -q '</svg>' "$scratch/quick.svg" || die "no SVG drawn from the quick run"

    "$top/bench/report" "$results" --check "$scratch/quick.md" >/dev/null
    # The first count of instructions in the start-up table, one more.
    awk -F' [|] ' '!done && /^[|] greetings: / { $2 = $2 + 1; done = 1 } { print }' OFS=' | ' \
        "$scratch/quick.md" >"$scratch/edited.md"
    ! cmp -s "$scratch/quick.md" "$scratch/edited.md" || die "could not change a figure of the page"
    if "$top/bench/report" "$results" --check "$scratch/edited.md" 2>"$scratch/said"; then
        die "bench/report --check passes a page with a figure changed"
    fi
    grep -q 'the page says' "$scratch/said" ||
        die "bench/report --check failed, but said: $(cat "$scratch/said")"

    # What bench/report reads from a results folder is data, never code: a
    # CPU named so as to end gnuplot's string and run a command.
    hostile="$scratch/it's hostile"
    mkdir "$hostile"
    cp -R "$results" "$hostile/results"
    marker=$scratch/marker
    /usr/bin/python3 -c '
import json, sys
path, marker = sys.argv[1:]
with open(path) as f:
    machine = json.load(f)
machine["machine"]["cpu"] = "x\x27; system \"touch " + marker + "\"; x=\x27"
with open(path, "w") as f:
    json.dump(machine, f)
' "$hostile/results/machine.json" "$marker"
    rendered=true
    "$top/bench/report" "$hostile/results" --markdown "$hostile/page.md" --svg "$hostile/plot.svg" ||
        rendered=false
    [ ! -e "$marker" ] || die "bench/report ran a command that a results folder named"
    $rendered || die "bench/report failed on a results folder under '$hostile'"
    grep -q '</svg>' "$hostile/plot.svg" || die "no SVG drawn from a results folder under '$hostile'"
    grep -qF "system \"touch $marker\"" "$hostile/page.md" ||
        die "the page does not name the CPU as given"
    echo "bench check: the quick run reports every figure, --check finds a changed one, and a CPU" \
        "named as gnuplot commands is only a name"
    ;;

committed)
    if [ -z "$(find "$top/bench/results" -mindepth 1 -maxdepth 1 -type d ! -name '.*' 2>/dev/null)" ]; then
        skip "inherent to the source tarball: it leaves the committed benchmark results out"
    fi
    "$top/bench/report" --check "$top/bench/README.md"
    "$top/bench/report" --headlines >"$scratch/headlines"
    while IFS= read -r line; do
        grep -qF -- "$line" "$top/README.md" || die "README.md does not say: $line"
    done <"$scratch/headlines"
    grep -q '</svg>' "$top/bench/cost.svg" || die "bench/cost.svg is not a drawing"
    echo "bench check: the page's figures and the README's $(wc -l <"$scratch/headlines")" \
        "headline figures are the committed results' own"
    ;;

*)
    echo "usage: check-bench.sh quick|committed" >&2
    exit 2
    ;;
esac
