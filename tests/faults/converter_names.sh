# Names that reach pstoedit, which puts them where they can run a command.
# It starts Ghostscript through a shell with a file in its TMPDIR (the run's
# private directory) inside double quotes, so a temporary directory whose
# name has $( ), backquotes or a double quote runs a command. And it writes
# the input and output names into PostScript strings unescaped, so a name
# with parentheses becomes PostScript, which may open a %pipe%, and one
# with an unbalanced parenthesis breaks the conversion. Whatever the program
# does about them, no X may appear and the PDF must be right.
. "$TESTS/cli/lib.sh"
. "$TESTS/faults/helpers.sh"
mkdir "$SCRATCH/work" "$SCRATCH/tmp" "$SCRATCH/fallback"
cd "$SCRATCH/work" || exit 1
cp "$SAMPLES/sample.eps" in.eps

# Each name as the temporary directory, where TEMP offers a way out, and
# as the output.
while IFS= read -r name; do
    mkdir "$SCRATCH/$name"
    run TMPDIR="$SCRATCH/$name" TEMP="$SCRATCH/fallback" "$BBOXPDF" in.eps out.pdf
    expect_status 0 "TMPDIR [$name]"
    [ "$(page_size out.pdf)" = "252 x 216" ] || fail "TMPDIR [$name]: page $(page_size out.pdf)"
    [ -z "$(find "$SCRATCH" -name X)" ] || fail "TMPDIR [$name]: a command in the name ran"
    expect_no_leftovers "$SCRATCH/$name" "TMPDIR [$name]"
    expect_no_leftovers "$SCRATCH/fallback" "TMPDIR [$name]"
    find "$SCRATCH" -name X -exec rm -f {} +
    rm -f out.pdf

    run TMPDIR="$SCRATCH/tmp" "$BBOXPDF" in.eps "$name.pdf"
    expect_status 0 "output [$name.pdf]"
    [ "$(page_size "$name.pdf")" = "252 x 216" ] || fail "output [$name.pdf]: page $(page_size "$name.pdf")"
    [ -z "$(find "$SCRATCH" -name X)" ] || fail "output [$name.pdf]: a command in the name ran"
    expect_no_leftovers "$SCRATCH/tmp" "output [$name.pdf]"
    find "$SCRATCH" -name X -exec rm -f {} +
    rm -f -- "$name.pdf"
done <<'ROWS'
$(touch X)
`touch X`
q"; touch X; "
x) (%pipe%touch X) (w) file pop (
smile :)
a\)
ROWS
finish
