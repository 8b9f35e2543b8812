#!/usr/bin/env bash
# Proves that the build's thread-safety analysis is live: compiles a source
# that touches guarded fields without their lock (one of its own, one of the
# dispatch runtime's core, the sound server connection's context under the
# client library's main-loop lock), with the flags the helper is built with,
# and expects exactly those diagnostics.
#   thread_safety.sh COMPILER SOURCE_ROOT FLAGS...
set -uo pipefail
compiler=$1 root=$2
shift 2
output=$("$compiler" -std=c++20 -fsyntax-only -I"$root" "$@" \
  "$root/checks/thread_safety_violation.cpp" 2>&1)
status=$?
if [ "$status" -ne 0 ] && grep -q "requires holding mutex 'mu_'" <<<"$output" &&
  grep -q "requires holding mutex 'runtimeMu'" <<<"$output" &&
  grep -q "requires holding mutex 'connection->lock_'" <<<"$output" &&
  grep -q 'Wthread-safety' <<<"$output"; then
  echo "thread safety: unguarded accesses are compile errors"
  exit 0
fi
echo "thread safety: the analysis did not reject every unguarded access (status $status):" >&2
echo "$output" >&2
exit 1
