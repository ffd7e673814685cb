# A temporary directory whose name would run a command. pstoedit starts
# Ghostscript through a shell, with a file in its TMPDIR (the run's private
# directory) inside double quotes, so a name with $( ), backquotes or a
# double quote runs a command; and it names that directory in a PostScript
# string, unescaped, so a name with parentheses becomes PostScript, which
# may open a %pipe%. Whatever directory the run takes instead, no X may
# appear and the PDF must be right.
. "$TESTS/cli/lib.sh"
. "$TESTS/faults/helpers.sh"
mkdir "$SCRATCH/work" "$SCRATCH/fallback"
cd "$SCRATCH/work" || exit 1
cp "$SAMPLES/sample.eps" in.eps
for name in '$(touch X)' '`touch X`' 'q"; touch X; "' 'a;touch X|b' 'x) (%pipe%touch X) (w) file pop (' 'unbalanced (' ; do
    mkdir "$SCRATCH/$name"
    run TMPDIR="$SCRATCH/$name" TEMP="$SCRATCH/fallback" "$BBOXPDF" in.eps out.pdf
    expect_status 0 "TMPDIR [$name]"
    [ "$(page_size out.pdf)" = "252 x 216" ] || fail "TMPDIR [$name]: page $(page_size out.pdf)"
    [ -z "$(find "$SCRATCH" -name X)" ] || fail "TMPDIR [$name]: a command in the name ran"
    expect_no_leftovers "$SCRATCH/$name" "TMPDIR [$name]"
    expect_no_leftovers "$SCRATCH/fallback" "TMPDIR [$name]"
    find "$SCRATCH" -name X -exec rm -f {} +
    rm -f out.pdf
done
finish
