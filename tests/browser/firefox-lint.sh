#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The extension as Firefox takes it: web-ext lint over browser/extension/ (from the
# lockfile of this folder) finds no error. Its one warning is by design: the manifest
# names a service worker for Chromium beside the background script Firefox runs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lint="$here/node_modules/.bin/web-ext"
[ -x "$lint" ] || { echo "no web-ext in tests/browser/node_modules: run scripts/install-deps.sh" >&2; exit 1; }
cd "$here"
exec "$lint" lint --source-dir "$here/../../browser/extension" --output text --no-config-discovery
