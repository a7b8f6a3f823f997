#!/usr/bin/env bash
# Installs what building and checking the Debian package needs on Debian 12, beside what the
# build needs: the manual page and icon renderers, dpkg-shlibdeps, and the checkers that the
# package round trip runs.
set -euo pipefail
exec bash "$(dirname "$0")/deps.sh" \
    pandoc librsvg2-bin \
    dpkg-dev file \
    lintian desktop-file-utils appstream man-db
