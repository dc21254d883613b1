#!/bin/sh
# The shared library exports exactly the documented functions: no more, no less.
set -eu
lib=$1
expected=$2
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TtWwDdBbRrVvi]$/ {print $3}' | sed 's/@.*//' | sort -u)
if [ "$actual" = "$(sort -u "$expected")" ]; then
  echo "exports match: $(echo "$actual" | wc -l) functions"
  exit 0
fi
echo "exported symbols differ from $expected:"
echo "$actual" | diff "$expected" - || true
exit 1
