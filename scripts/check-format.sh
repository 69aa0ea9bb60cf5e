#!/usr/bin/env bash
# Checks that every C and C++ file of the project is as clang-format (.clang-format) writes it;
# tables that read better by hand say "clang-format off" around themselves. Lists the files that
# are not and fails; `clang-format -i FILE` mends one.
set -euo pipefail
cd "$(dirname "$0")/.."
if git rev-parse --is-inside-work-tree > /dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- '*.c' '*.h' '*.cpp' '*.inc')
else
  mapfile -t files < <(find common module include tools fuzz bench tests \
    \( -name '*.c' -o -name '*.h' -o -name '*.cpp' -o -name '*.inc' \) | sort)
fi
off=()
for file in "${files[@]}"; do
  clang-format --dry-run --Werror "$file" > /dev/null 2>&1 || off+=("$file")
done
if [ ${#off[@]} -gt 0 ]; then
  echo "check-format: ${#off[@]} of ${#files[@]} files are not as clang-format writes them:"
  printf '  %s\n' "${off[@]}"
  exit 1
fi
echo "check-format: ${#files[@]} files as clang-format writes them"
