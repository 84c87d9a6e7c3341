#!/bin/sh
# SPDX-License-Identifier: MIT
# Fails unless every C and C++ file of the source tree is formatted as
# .clang-format says.
set -eu
top=$(CDPATH='' cd -P -- "$(dirname -- "$0")/../.." && pwd -P)
cd "$top"
files=$(scripts/list-sources | grep -E '\.(c|h|cpp|hpp)$' || true)
[ -n "$files" ] || {
    echo "no C or C++ files found" >&2
    exit 1
}
# shellcheck disable=SC2086 # the paths hold no blank: they are the tree's own
"${CLANG_FORMAT:-clang-format}" --dry-run --Werror $files
echo "clang-format: nothing to change in $(echo "$files" | wc -l) files"
