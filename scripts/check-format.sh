#!/usr/bin/env bash
# Fails when a tracked C or C++ source differs from what the tree's .clang-format makes of it,
# naming each such file. Run from anywhere inside the tree.
set -euo pipefail
cd "$(git rev-parse --show-toplevel)"

mapfile -t files < <(git ls-files -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
if [ ${#files[@]} -eq 0 ]; then
    exit 0
fi

unformatted=()
for f in "${files[@]}"; do
    if ! clang-format --dry-run -Werror "$f" >/dev/null 2>&1; then
        unformatted+=("$f")
    fi
done

if [ ${#unformatted[@]} -ne 0 ]; then
    echo "not formatted as .clang-format asks (run clang-format -i on them):" >&2
    printf '  %s\n' "${unformatted[@]}" >&2
    exit 1
fi
