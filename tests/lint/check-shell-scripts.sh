#!/bin/sh
# SPDX-License-Identifier: MIT
# Usage: check-shell-scripts.sh [--planted FILE]
# Runs shellcheck on every shell file of the source tree and fails on any
# finding, or on a disable directive that gives no reason in a comment of its
# own. A shell file is one whose first line starts a shell, one whose name
# ends in .sh, or one that a script sources (named in a "# shellcheck source="
# directive), whether or not it has a first line of its own.
# With --planted FILE it checks itself instead: in a copy of the tree, with a
# fault added to the end of FILE, the check must fail and name FILE.
set -eu
top=$(CDPATH='' cd -P -- "$(dirname -- "$0")/../.." && pwd -P)
self=tests/lint/check-shell-scripts.sh

if [ "${1-}" = --planted ] && [ $# -eq 2 ]; then
    planted=$2
    copy=$(mktemp -d)
    trap 'rm -rf "$copy"' EXIT
    (cd "$top" && scripts/list-sources | tar -cf - -T -) | tar -xf - -C "$copy"
    [ -f "$copy/$planted" ] || {
        echo "check-shell-scripts: no $planted in the source tree" >&2
        exit 1
    }
    # Unquoted words that a blank in a path would split: shellcheck's SC2086.
    # shellcheck disable=SC2016 # the fault is written as it stands
    printf '%s\n' 'planted_fault() { cd $1; rm -rf $2/*; }' >>"$copy/$planted"
    if (cd "$copy" && sh "$self") >"$copy/.said" 2>&1; then
        echo "check-shell-scripts: a fault added to $planted passes the check" >&2
        exit 1
    fi
    grep -q "In $planted line .*:" "$copy/.said" || {
        echo "check-shell-scripts: the check failed, but did not name $planted:" >&2
        cat "$copy/.said" >&2
        exit 1
    }
    echo "check-shell-scripts: a fault added to $planted is found"
    exit 0
elif [ $# -ne 0 ]; then
    echo "usage: check-shell-scripts.sh [--planted FILE]" >&2
    exit 2
fi

cd "$top"
sources=$(scripts/list-sources)
scripts=$(
    {
        printf '%s\n' "$sources" | while IFS= read -r path; do
            case $path in
            *.sh) printf '%s\n' "$path" ;;
            *)
                case $(head -n 1 "$path") in
                '#!/bin/sh'* | '#!/bin/bash'* | '#!/bin/dash'* | '#!/usr/bin/env sh'* | '#!/usr/bin/env bash'*)
                    printf '%s\n' "$path"
                    ;;
                esac
                ;;
            esac
        done
        # The files the scripts source, relative to the top of the tree.
        printf '%s\n' "$sources" | while IFS= read -r path; do
            sed -n 's/^[[:space:]]*# shellcheck source=\([^ ]*\).*/\1/p' "$path"
        done
    } | LC_ALL=C sort -u
)
[ -n "$scripts" ] || {
    echo "check-shell-scripts: no shell files found" >&2
    exit 1
}
for script in $scripts; do
    [ -f "$script" ] || {
        echo "check-shell-scripts: $script is sourced, but there is no such file" >&2
        exit 1
    }
done
# shellcheck disable=SC2086 # the paths hold no blank: they are the tree's own
unexplained=$(grep -nE '^[[:space:]]*# shellcheck disable=' $scripts | grep -vE 'disable=[A-Z0-9,]+ # .' || true)
if [ -n "$unexplained" ]; then
    printf 'check-shell-scripts: a shellcheck disable without its reason:\n%s\n' "$unexplained" >&2
    exit 1
fi
# shellcheck disable=SC2086 # the paths hold no blank: they are the tree's own
shellcheck --external-sources $scripts
echo "shellcheck: nothing to report in $(echo "$scripts" | wc -l) shell files"
