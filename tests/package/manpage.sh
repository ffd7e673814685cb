#!/bin/sh
# The manual page formats without a warning under both formatters that
# man(1) may use.
. "$TESTS/cli/lib.sh"

page="$TESTS/../man/bboxpdf.1"
[ -f "$page" ] || fail "no manual page at $page"

mandoc -Tlint -W warning "$page" > "$SCRATCH/mandoc" 2>&1 ||
    fail "mandoc: $(cat "$SCRATCH/mandoc")"
groff -ww -z -mandoc "$page" > "$SCRATCH/groff" 2>&1
[ ! -s "$SCRATCH/groff" ] || fail "groff: $(cat "$SCRATCH/groff")"

# Every section a reader looks for is there.
for section in NAME SYNOPSIS DESCRIPTION ENVIRONMENT "EXIT STATUS" EXAMPLES "SEE ALSO" BUGS; do
    grep -qx "\.Sh $section" "$page" || fail "no $section section"
done

finish
