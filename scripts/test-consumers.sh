#!/usr/bin/env bash
# Installs the consumers the settings tests drive, each only when missing. A consumer that
# cannot be installed is not an error here: its test reports itself skipped, with the reason.
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
for package in "${CONSUMER_PACKAGES[@]}"; do
  (set -e; ensure_packages "$package") ||
    echo "test-consumers: $package could not be installed; the tests that need it will be skipped"
done
# Debian's nodejs comes without npm; NodeSource's carries its own.
if command -v node > /dev/null && ! command -v npm > /dev/null; then
  (set -e; ensure_packages npm) ||
    echo "test-consumers: npm could not be installed; the pkcs11js test will be skipped"
fi
exit 0
