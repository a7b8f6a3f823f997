#!/usr/bin/env bash
# Renders a report page to a PNG with a headless Chromium (installed from Debian if missing):
#   bash scripts/screenshot-html.sh PAGE.html OUT.png [WIDTHxHEIGHT]
# For the screenshots in docs/screenshots; not part of the tests.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 PAGE.html OUT.png [WIDTHxHEIGHT]" >&2; exit 2; }
bash "$(dirname "$0")/deps.sh" chromium fonts-dejavu-core
page=$(realpath -- "$1")
out=$(realpath -m -- "$2")
size=${3:-1280x720}
profile=$(mktemp -d /tmp/quilmark-chromium.XXXXXX)
trap 'rm -rf "$profile"' EXIT
chromium --headless=new --no-sandbox --disable-gpu --hide-scrollbars \
    --user-data-dir="$profile" --window-size="${size/x/,}" \
    --screenshot="$out" "file://$page" 2>/dev/null
echo "$out"
