#!/bin/sh
# cmake --install puts the program and its manual page where a prefix
# expects them, and the installed program converts the sample.
. "$TESTS/cli/lib.sh"

build=$(dirname "$BBOXPDF")
prefix="$SCRATCH/prefix"
cmake --install "$build" --prefix "$prefix" > "$SCRATCH/install.log" 2>&1 ||
    fail "cmake --install: $(tail -5 "$SCRATCH/install.log")"

[ -x "$prefix/bin/bboxpdf" ] || fail "no $prefix/bin/bboxpdf"
[ -f "$prefix/share/man/man1/bboxpdf.1" ] || fail "no share/man/man1/bboxpdf.1"
cmp -s "$prefix/share/man/man1/bboxpdf.1" "$TESTS/../man/bboxpdf.1" ||
    fail "the installed manual page differs from man/bboxpdf.1"

# Called by name along PATH, as a user calls it.
PATH="$prefix/bin:$PATH"
for args in "--help" "--version" "" "-h docs/sample.eps out.pdf"; do
    # shellcheck disable=SC2086
    run bboxpdf $args
    expect_status 1 "bboxpdf $args"
    expect_err "bboxpdf $args" "usage: bboxpdf file.eps file.pdf"
done

run bboxpdf "$SAMPLES/sample.eps" "$SCRATCH/sample.pdf"
expect_status 0 "installed program on the sample"
size=$(pdfinfo "$SCRATCH/sample.pdf" 2>/dev/null | sed -n 's/^Page size: *//p')
[ "$size" = "252 x 216 pts" ] || fail "sample page is [$size], expected 252 x 216 pts"

finish
