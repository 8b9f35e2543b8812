#!/usr/bin/env bash
# Fails when a C++ source of the tree differs from what clang-format makes of
# it with the repository's .clang-format. Fix with:
#   git ls-files '*.cpp' '*.cc' '*.h' '*.hpp' | xargs clang-format -i
set -euo pipefail
cd "$(dirname "$0")/.."
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t sources < <(git ls-files --cached --others --exclude-standard \
    '*.cpp' '*.cc' '*.h' '*.hpp')
else
  mapfile -t sources < <(find audio-helper addons tests -type f \
    \( -name '*.cpp' -o -name '*.cc' -o -name '*.h' -o -name '*.hpp' \))
fi
existing=()
for f in "${sources[@]}"; do [ -f "$f" ] && existing+=("$f"); done
clang-format --dry-run -Werror "${existing[@]}"
echo "format: ${#existing[@]} C++ sources match .clang-format"
