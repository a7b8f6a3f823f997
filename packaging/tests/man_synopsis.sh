#!/usr/bin/env bash
# Each manual page's SYNOPSIS as man shows it: one form of the command a line, each line starting
# with the program's name and naming it once (two forms written on consecutive lines of the
# Markdown, without a blank line between them, make one paragraph and so one line), and
# man --warnings silent. Rendered as packaging/CMakeLists.txt renders the pages.
#   man_synopsis.sh PANDOC PAGE.1.md...
set -euo pipefail
pandoc=$1
shift
work=$(mktemp -d -t qm-man.XXXXXX)
trap 'rm -rf "$work"' EXIT
status=0
for source in "$@"; do
    program=$(basename "$source" .1.md)
    "$pandoc" --standalone --from markdown --to man --output "$work/page.1" "$source"
    # Wide enough that no form of the command is wrapped.
    MANWIDTH=400 man --warnings -l "$work/page.1" 2>"$work/err" >"$work/text"
    if [ -s "$work/err" ]; then
        echo "$source: man --warnings: $(cat "$work/err")"
        status=1
    fi
    awk '/^SYNOPSIS/ {on = 1; next} /^[^ ]/ {on = 0} on && NF' "$work/text" >"$work/synopsis"
    [ -s "$work/synopsis" ] || { echo "$source: no SYNOPSIS"; status=1; }
    while read -r line; do
        first=${line%% *}
        count=$(grep -o -- "$program" <<<"$line" | wc -l)
        if [ "$first" != "$program" ] || [ "$count" -ne 1 ]; then
            echo "$source: a SYNOPSIS line that is not one form of $program: $line"
            status=1
        fi
    done <"$work/synopsis"
    echo "$program: $(wc -l <"$work/synopsis") forms in the SYNOPSIS"
done
exit "$status"
