#!/bin/sh
# SPDX-License-Identifier: MIT
# The benchmark, never its speeds, which are the machine's:
#   - its quick mode measures every peer, and bench/report finds every figure
#     it needs in what the tools exported;
#   - the committed page and plot are what bench/report renders from the
#     committed results, so a hand edit or a stale page fails;
#   - every headline figure of the top README is the committed results' own.
set -eu
top=$(CDPATH='' cd -- "$(dirname -- "$0")/../.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
script_name="bench check"
# shellcheck source=scripts/common.sh
. "$top/scripts/common.sh"

"$top/bench/run" --quick "$scratch/results" >/dev/null
"$top/bench/report" "$scratch/results" --markdown "$scratch/quick.md" --svg "$scratch/quick.svg"
cat "$scratch/quick.md"
grep -q '</svg>' "$scratch/quick.svg" || die "no SVG drawn from the quick run"

"$top/bench/report" --markdown "$scratch/README.md" --svg "$scratch/cost.svg"
cmp "$scratch/README.md" "$top/bench/README.md" ||
    die "bench/README.md is not what bench/report renders from the committed results"
cmp "$scratch/cost.svg" "$top/bench/cost.svg" ||
    die "bench/cost.svg is not what bench/report renders from the committed results"

"$top/bench/report" --headlines >"$scratch/headlines"
while IFS= read -r line; do
    grep -qF -- "$line" "$top/README.md" || die "README.md does not say: $line"
done <"$scratch/headlines"
echo "bench check: the quick run reports every figure; the page, the plot and the README's $(wc -l <"$scratch/headlines") headline figures match the committed results"
