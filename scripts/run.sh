#!/usr/bin/env bash
# Builds the installer and runs it. The installer application is not part of
# the system yet, so there is nothing to run.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
tolvar_install_deps
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/release -j "$(nproc)"
echo "The installer application is not built yet; the engine libraries and their tests are in build/release." >&2
exit 1
