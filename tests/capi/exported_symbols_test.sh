#!/usr/bin/env bash
# The shared library exports exactly the functions velqa_c.h declares, under
# the soname libvelqa.so.1.
set -euo pipefail
library=$1
header=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

grep -oE 'VELQA_C_API [^(]*[^a-z_](velqa_[a-z0-9_]+)\(' "$header" |
  grep -oE 'velqa_[a-z0-9_]+\($' | tr -d '(' | sort >"$work/declared"
# Defined dynamic symbols, without their version suffix and the version node.
nm -D --defined-only "$library" | awk '$2 != "A" { print $3 }' | sed 's/@.*//' | sort >"$work/exported"
test -s "$work/declared"
if ! diff -u "$work/declared" "$work/exported"; then
  echo "exported symbols differ from the declarations in $header (- declared, + exported)"
  exit 1
fi
soname=$(objdump -p "$library" | awk '$1 == "SONAME" { print $2 }')
test "$soname" = libvelqa.so.1 || { echo "soname is '$soname', not libvelqa.so.1"; exit 1; }
echo "$(wc -l <"$work/exported") symbols exported, soname $soname"
