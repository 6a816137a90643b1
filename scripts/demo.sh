#!/usr/bin/env bash
# The demo. For now it shows the library's version record through the tool.
set -euo pipefail
build=${1:-build}
"$build/vtapa" version
