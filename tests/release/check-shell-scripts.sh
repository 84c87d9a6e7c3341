#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs shellcheck on every shell script of the source tree, found by its first
# line, and fails on any finding, or on a disable directive that gives no
# reason in a comment of its own.
set -eu
top=$(CDPATH='' cd -- "$(dirname -- "$0")/../.." && pwd)
cd "$top"
scripts=$(scripts/list-sources | while IFS= read -r path; do
    case $(head -n 1 "$path") in
    '#!/bin/sh'* | '#!/bin/bash'* | '#!/bin/dash'* | '#!/usr/bin/env sh'* | '#!/usr/bin/env bash'*)
        printf '%s\n' "$path"
        ;;
    esac
done)
[ -n "$scripts" ] || {
    echo "no shell scripts found" >&2
    exit 1
}
# shellcheck disable=SC2086 # one word a path
unexplained=$(grep -nE '^[[:space:]]*# shellcheck disable=' $scripts | grep -vE 'disable=[A-Z0-9,]+ # .' || true)
if [ -n "$unexplained" ]; then
    printf 'a shellcheck disable without its reason:\n%s\n' "$unexplained" >&2
    exit 1
fi
# shellcheck disable=SC2086 # one word a path
shellcheck --external-sources $scripts
echo "shellcheck: nothing to report in $(echo "$scripts" | wc -l) scripts"
