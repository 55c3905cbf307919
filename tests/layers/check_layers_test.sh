#!/usr/bin/env bash
# check_layers_test.sh ROOT: scripts/check_layers.sh passes on a copy of the
# sources and fails, naming the fault, on each fault injected into it.
set -uo pipefail
root=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# fresh: a clean copy of what the check reads.
fresh() {
  rm -rf "$work/tree" && mkdir -p "$work/tree"
  cp -r "$root/src" "$root/siblings" "$root/scripts" "$work/tree/"
}

# expect RC TEXT: runs the check on the copy; its code must be RC and, for a
# failure, its output must hold TEXT.
expect() {
  local output rc
  output=$(bash "$work/tree/scripts/check_layers.sh" - 2>&1)
  rc=$?
  if [ "$rc" != "$1" ] || [[ "$output" != *"$2"* ]]; then
    echo "FAIL ($3): wanted exit $1 and \"$2\", got exit $rc:" >&2
    echo "$output" >&2
    failures=$((failures + 1))
  fi
}

fresh
expect 0 "layers hold" "the sources as they are"

# Fault, file it goes into, line, what the check must say.
while IFS='|' read -r what file line says; do
  fresh
  sed -i "1i $line" "$work/tree/$file"
  expect 1 "$says" "$what"
done <<'CASES'
bottom layer includes logging|src/platform/win_api.h|#include "logging/logger.h"|src/platform/win_api.h (vorbel_platform_base) includes logging/logger.h
logging includes the locks above it|src/logging/logger.cpp|#include "platform/task_pool.h"|src/logging/logger.cpp (vorbel_logging) includes platform/task_pool.h
platform includes the component|src/platform/task_pool.h|#include "bus/bus.h"|(vorbel_platform) includes bus/bus.h
parlo includes the logging binding|siblings/parlo/bus_impl.cpp|#include "logging/logger.h"|siblings/parlo/bus_impl.cpp includes src/logging/logger.h
parlo includes the other library's interface|siblings/parlo/exports.cpp|#include "gateway/parlo_ipc/parlo_ipc.h"|includes src/gateway/parlo_ipc/parlo_ipc.h
parlo_ipc includes the component by a relative path|siblings/parlo_ipc/connection.cpp|#include "../../src/registry/build.h"|includes src/registry/build.h
scribo includes the locks above the bottom|siblings/scribo/scribo.cpp|#include <platform/callback_list.h>|includes src/platform/callback_list.h
CASES

# A stand-in the check knows nothing about is refused, not waved through.
fresh
mkdir -p "$work/tree/siblings/newlib"
echo '#include "platform/handles.h"' >"$work/tree/siblings/newlib/a.cpp"
expect 1 "siblings/newlib has no entry" "an unknown stand-in"

if [ "$failures" -gt 0 ]; then
  echo "$failures case(s) failed" >&2
  exit 1
fi
echo "all cases passed"
