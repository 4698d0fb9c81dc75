#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The manual page has the sections a reader looks for, both forms of the
# synopsis, and renders without a warning with groff and with man at the
# widths of common terminals.
set -euo pipefail
page=${1:?usage: check_man_page.sh PAGE}
# A locale every Debian system has, so that man has nothing to say about it.
export LC_ALL=C.UTF-8

status=0
for section in NAME SYNOPSIS DESCRIPTION OPTIONS '"EXIT STATUS"' ENVIRONMENT FILES; do
    grep -qx "\.SH $section" "$page" || { echo "no section $section"; status=1; }
done
text=$(MANWIDTH=80 man -l "$page" 2>/dev/null)
synopsis=$(sed -n '/^SYNOPSIS/,/^DESCRIPTION/p' <<<"$text")
for form in 'bgrm \[OPTIONS\] INPUT\.\.\.' 'bgrm serve \[OPTIONS\]'; do
    grep -q "$form" <<<"$synopsis" || { echo "the synopsis lacks: $form"; status=1; }
done

warnings=$(groff -ww -man -z -Tutf8 "$page" 2>&1)
for width in 60 80 120; do warnings+=$(MANWIDTH=$width man --warnings -l "$page" 2>&1 >/dev/null); done
if [[ -n $warnings ]]; then
    echo "$warnings"
    status=1
fi
exit $status
