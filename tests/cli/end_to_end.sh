# Against the real pstoedit and Ghostscript: the page is the box, and the
# picture on it is Ghostscript's own rendering of the figure cropped to it.
. "$TESTS/cli/lib.sh"
: "${PGM_DIFF:?PGM_DIFF must name the image comparison tool}"
mkdir "$SCRATCH/tmp"
FIXTURES=$TESTS/fixtures
cd "$SCRATCH" || exit 1

convert() { # input output
    run TMPDIR="$SCRATCH/tmp" "$BBOXPDF" "$1" "$2"
    expect_no_leftovers "$SCRATCH/tmp" "$1"
}

page_size() {
    pdfinfo "$1" 2>/dev/null | sed -n 's/^Page size: *\([0-9.]*\) x \([0-9.]*\) pts.*/\1 \2/p'
}

# The same figure in the forms the program must read.
sed 's/$/\r/' "$FIXTURES/offset.eps" > crlf.eps
tr '\n' '\r' < "$FIXTURES/offset.eps" > cr.eps
size=$(wc -c < "$FIXTURES/offset.eps")
{
    printf '\305\320\323\306'
    printf "$(printf '\\%03o\\%03o\\%03o\\%03o' 30 0 0 0)"
    printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $((size & 255)) $((size >> 8 & 255)) 0 0)"
    printf '\0\0\0\0\0\0\0\0\0\0\0\0\377\377\0\0\0\0'
    cat "$FIXTURES/offset.eps"
    printf 'preview bytes that are no PostScript'
} > binary.eps
# Ghostscript crops only to a box given at the top.
sed 's/^%%BoundingBox: (atend)$/%%BoundingBox: 30 40 180 130/' "$FIXTURES/atend.eps" > atend-top.eps

# Text becomes outlines, which differ from Ghostscript's glyphs at the
# edges: up to 2 % of pixels may differ.
while read -r input reference width height; do
    name=$(basename "$input" .eps)
    convert "$input" "$name.pdf"
    expect_status 0 "$name"
    expect_err "$name"
    [ "$(page_size "$name.pdf")" = "$width $height" ] || fail "$name: page is $(page_size "$name.pdf"), box is $width x $height"
    pdftoppm -r 72 -gray -singlefile "$name.pdf" "$name-pdf" || fail "$name: cannot render the PDF"
    gs -q -dSAFER -dBATCH -dNOPAUSE -dEPSCrop -r72 -sDEVICE=pgmraw -dGraphicsAlphaBits=4 \
        -sOutputFile="$name-eps.pgm" "$reference" || fail "$name: Ghostscript cannot render the figure"
    "$PGM_DIFF" "$name-pdf.pgm" "$name-eps.pgm" 32 20 || fail "$name: the PDF does not show the figure"
done <<ROWS
$FIXTURES/offset.eps $FIXTURES/offset.eps 200 150
$FIXTURES/negative.eps $FIXTURES/negative.eps 110 110
$FIXTURES/atend.eps $SCRATCH/atend-top.eps 150 90
$FIXTURES/embedded.eps $FIXTURES/embedded.eps 240 160
$SCRATCH/crlf.eps $FIXTURES/offset.eps 200 150
$SCRATCH/cr.eps $FIXTURES/offset.eps 200 150
$SCRATCH/binary.eps $FIXTURES/offset.eps 200 150
$SAMPLES/sample.eps $SAMPLES/sample.eps 252 216
$FIXTURES/image-only.eps $FIXTURES/image-only.eps 80 80
$FIXTURES/empty.eps $FIXTURES/empty.eps 100 100
ROWS

# The comparison itself must tell pictures apart, or it proves nothing.
if "$PGM_DIFF" offset-pdf.pgm negative-eps.pgm 32 20 2>/dev/null; then
    fail "different pictures compare equal"
fi
sed 's/200 275 40 0 360 arc fill/200 275 20 0 360 arc fill/' "$FIXTURES/offset.eps" > smaller.eps
gs -q -dSAFER -dBATCH -dNOPAUSE -dEPSCrop -r72 -sDEVICE=pgmraw -dGraphicsAlphaBits=4 \
    -sOutputFile=smaller.pgm smaller.eps
if "$PGM_DIFF" offset-pdf.pgm smaller.pgm 32 20 2>/dev/null; then
    fail "a smaller circle compares equal"
fi

# A figure that draws nothing is one blank page of its box (rendered above),
# as Ghostscript makes it; the image-only figure (above) shows its image.
[ "$(pdfinfo empty.pdf 2>/dev/null | sed -n 's/^Pages: *//p')" = 1 ] || fail "empty: not one page"

# A PostScript error: pstoedit exits 0 all the same, but the run fails and
# the PDF Ghostscript began goes.
printf '%%!PS-Adobe-3.0 EPSF-3.0\n%%%%BoundingBox: 0 0 10 10\n0 0 moveto nosuchoperator\n' > broken.eps
convert broken.eps broken.pdf
expect_status 3 "broken"
tail -n 1 "$SCRATCH/err" | grep -qx "converter pstoedit failed" || fail "broken: [$(cat "$SCRATCH/err")]"
[ ! -e broken.pdf ] || fail "broken: left broken.pdf"

# Ghostscript may write files beside its temporary files; they stay in the
# run's private directory and go with it.
printf '%%!PS-Adobe-3.0 EPSF-3.0\n%%%%BoundingBox: 0 0 10 10\n0 0 10 10 rectfill\n' > ok.eps
convert ok.eps ok.pdf
expect_status 0 "ok"
[ -z "$(ls -A "$SCRATCH/tmp")" ] || fail "temporary directory not empty: $(ls -A "$SCRATCH/tmp")"

finish
