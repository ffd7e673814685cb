# Box lines that give no page, boxes of no size, figures that could undo
# their page or draw before their box line, and converter reports that hide
# a failure: a run that ends with 0 has the right PDF, and any other leaves
# the output as it was. With the stand-in pstoedit, and with the real one
# where the picture is in question.
. "$TESTS/cli/lib.sh"
: "${PGM_DIFF:?PGM_DIFF must name the image comparison tool}"
make_stub
FIXTURES=$TESTS/fixtures
mkdir "$SCRATCH/tmp" "$SCRATCH/work" "$SCRATCH/work/in dir"
cd "$SCRATCH/work" || exit 1

stub_convert() { # input, then environment settings for the stand-in
    input=$1
    shift
    rm -f "$SCRATCH/args" "$SCRATCH/temp.ps"
    run PATH="$STUB_PATH" TMPDIR="$SCRATCH/tmp" "$@" "$BBOXPDF" "$input" out.pdf
    expect_no_leftovers "$SCRATCH/tmp" "$input"
}

printf '%%!PS\n0 0 10 10 rectfill\n' > nobox.ps

# --- pstoedit's report of a failure after a partial line ---------------------
# "...Return status N" with N other than 0 fails the run wherever it stands
# in its line, also when a read of the converter's output ends inside it,
# and after a start of it that breaks off.
finished='PostScript/PDF Interpreter finished. Return status'
# The program reads the converter's output 4096 bytes at a time.
pad=$(printf '%4090s' '' | tr ' ' x)
while IFS='|' read -r what say; do
    rm -f out.pdf
    stub_convert nobox.ps STUB_SAY="$say"
    expect_status 3 "$what"
    expect_err "$what" "$say" "converter pstoedit failed"
    [ ! -e out.pdf ] || fail "$what: left out.pdf"
done <<ROWS
after a partial line|working...$finished 256 executed command : gs -q
across a read|$pad$finished 1
after a start that breaks off|PostScript/PostScript/PDF Interpreter finished. Return status 256
ROWS

# The same with the real pstoedit: the figure's words come out as
# Ghostscript exits, after its own messages.
rm -f out.pdf
run TMPDIR="$SCRATCH/tmp" "$BBOXPDF" "$FIXTURES/partial-line-error.eps" out.pdf
expect_status 3 "partial line, then an error"
[ "$(tail -n 1 "$SCRATCH/err")" = "converter pstoedit failed" ] || fail "partial line, then an error: [$(tail -n 3 "$SCRATCH/err")]"
grep -q "working\.\.\.$finished [1-9]" "$SCRATCH/err" || fail "partial line, then an error: pstoedit's line did not follow the figure's words"
[ ! -e out.pdf ] || fail "partial line, then an error: left out.pdf"
expect_no_leftovers "$SCRATCH/tmp" "partial line, then an error"

# --- A page of no size from the converter -----------------------------------
# Whatever the filter did, a PDF whose page has no size is no conversion.
while read -r box; do
    printf 'old output' > out.pdf
    stub_convert nobox.ps STUB_BOX="$box"
    expect_status 3 "a converter's page of $box"
    expect_err "a converter's page of $box" "converter pstoedit failed"
    [ "$(cat out.pdf)" = "old output" ] || fail "a converter's page of $box: the old output was changed"
done <<'ROWS'
0 0
0 100
100 -5
ROWS

finish
