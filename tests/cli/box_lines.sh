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

# --- What a reader sees of the converter's pages -----------------------------
# Each page box of the PDF's must lie within the page, the CropBox must be
# the whole page when the page is the box, a landscape figure's pages must
# be turned a quarter to the right, and each page of a document of several
# must be its own box: else the run fails and the old output stays.
printf '%%!PS\n%%%%BoundingBox: 0 0 100 50\nx\n' > box.eps
printf '%%!PS\n%%%%BoundingBox: 0 0 100 50\n%%%%Orientation: Landscape\n%%%%EndComments\nx\n' > landscape.eps
printf '%%!PS\n%%%%BoundingBox: 0 0 100 50\n%%%%Pages: 2\n%%%%EndComments\n%%%%Page: 1 1\na\n%%%%Page: 2 2\n%%%%PageBoundingBox: 0 0 60 60\nb\n' > pages.ps
while IFS='|' read -r figure pages keys status; do
    what="$figure, pages with [$keys]"
    printf 'old output' > out.pdf
    stub_convert "$figure" STUB_PAGES="$pages" STUB_PAGE_KEYS="$keys"
    expect_status "$status" "$what"
    if [ "$status" = 0 ]; then
        expect_err "$what"
    else
        expect_err "$what" "converter pstoedit failed"
        [ "$(cat out.pdf)" = "old output" ] || fail "$what: the old output was changed"
    fi
done <<'ROWS'
box.eps|1|/CropBox [0 0 100 50]|0
box.eps|1|/CropBox [10 10 100 50]|3
box.eps|1|/CropBox [0 0 100 50.5]|3
box.eps|1|/TrimBox [5 5 95 45] /BleedBox [0 0 100 50] /ArtBox [1 1 99 49]|0
box.eps|1|/ArtBox [0 0 120 50]|3
box.eps|1|/BleedBox [-1 0 100 50]|3
box.eps|1|/TrimBox [10 10 10 40]|3
box.eps|1|/TrimBox (none)|3
box.eps|2|/Rotate 90|0
nobox.ps|1|/CropBox [10 10 100 100]|0
nobox.ps|1|/CropBox [0 0 700 900]|3
landscape.eps|1||3
landscape.eps|1|/Rotate 90|0
landscape.eps|2|/Rotate -270|0
landscape.eps|1|/Rotate 270|3
pages.ps|2||3
ROWS

# The first page's MediaBox as the PDF writes it ("x0 y0 x1 y1"): poppler
# shows a page of no size as a letter page.
media_box() {
    obj=$(qpdf --show-pages "$1" 2>/dev/null | sed -n 's/^page 1: \([0-9]*\) 0 R$/\1/p')
    [ -n "$obj" ] && qpdf --show-object="$obj" "$1" 2>/dev/null |
        sed -n 's/.*\/MediaBox \[ *\([-0-9. ]*[0-9]\) *\].*/\1/p'
}

# Whether the box "x0 y0 x1 y1" has a width and a height above zero.
positive_box() {
    [ -n "$1" ] && echo "$1" | awk '{ exit !($3 - $1 > 0 && $4 - $2 > 0) }'
}

# The converter's Ghostscript options (word 5), one per line.
converter_options() {
    tr '\0' '\n' < "$SCRATCH/args" | sed -n 5p | tr ' ' '\n'
}

# --- A box line that gives no box: no page of ours --------------------------
# The figure is copied as it is and Ghostscript's default page, whatever its
# size, is taken; a page fixed at the box's 0 x 0 would be no page at all.
# With the stand-in, which makes the page it is asked for, and the real one.
while IFS='|' read -r what figure; do
    printf "$figure" > figure.eps
    rm -f out.pdf
    stub_convert figure.eps
    expect_status 0 "$what"
    expect_err "$what"
    if converter_options | grep -q -- '^-dFIXEDMEDIA$\|^-dDEVICEWIDTHPOINTS=\|^-dDEVICEHEIGHTPOINTS='; then
        fail "$what: the page was fixed: $(converter_options | grep -- '-dFIXEDMEDIA\|POINTS=' | tr '\n' ' ')"
    fi
    cmp -s figure.eps "$SCRATCH/temp.ps" || fail "$what: the figure was not copied as it is"
    box=$(media_box out.pdf)
    positive_box "$box" || fail "$what: the page is [$box]"
    real="$what, real pstoedit"
    rm -f real.pdf
    run TMPDIR="$SCRATCH/tmp" "$BBOXPDF" figure.eps real.pdf
    expect_status 0 "$real"
    expect_err "$real"
    box=$(media_box real.pdf)
    positive_box "$box" || fail "$real: the page is [$box]"
done <<'ROWS'
(atend) and no box in the trailer|%%!PS-Adobe-3.0 EPSF-3.0\n%%%%BoundingBox: (atend)\n%%%%EndComments\n0 0 10 10 rectfill\n%%%%Trailer\n%%%%EOF\n
numbers that stop early|%%!PS-Adobe-3.0 EPSF-3.0\n%%%%BoundingBox: 0 0 1e3 100\n%%%%EndComments\n0 0 10 10 rectfill\n
ROWS

# --- A box of no size: refused before any work -------------------------------
# Only the box that sets the page counts, wherever it is found.
printf 'the old output, kept byte for byte\n\0\377' > old.pdf
while IFS='|' read -r what figure; do
    name="in dir/$what.eps"
    printf "$figure" > "$name"
    cp old.pdf out.pdf
    stub_convert "$name"
    expect_status 2 "$what"
    expect_err "$what" "input file $name has an empty bounding box"
    [ ! -e "$SCRATCH/args" ] || fail "$what: the converter ran"
    cmp -s old.pdf out.pdf || fail "$what: the old output was changed"
    left="$(find . "in dir" -maxdepth 1 -name '.bboxpdf.*')$(ls -A "$SCRATCH/tmp")"
    [ -z "$left" ] || fail "$what: left $left"
done <<'ROWS'
0 0 0 0|%%!PS-Adobe-3.0 EPSF-3.0\n%%%%BoundingBox: 0 0 0 0\n%%%%EndComments\n0 0 10 10 rectfill\n
100 100 50 50|%%!PS-Adobe-3.0 EPSF-3.0\n%%%%BoundingBox: 100 100 50 50\n%%%%EndComments\n0 0 10 10 rectfill\n
10 10 10 200|%%!PS-Adobe-3.0 EPSF-3.0\n%%%%BoundingBox: 10 10 10 200\n%%%%EndComments\n0 0 10 10 rectfill\n
atend given 5 5 5 9|%%!PS-Adobe-3.0 EPSF-3.0\n%%%%BoundingBox: (atend)\n%%%%EndComments\n0 0 10 10 rectfill\n%%%%Trailer\n%%%%BoundingBox: 5 5 5 9\n
only 20 20 10 30 in the trailer|%%!PS-Adobe-3.0 EPSF-3.0\n0 0 10 10 rectfill\n%%%%Trailer\n%%%%BoundingBox: 20 20 10 30\n
ROWS

# --- The picture on the box page, with the real pstoedit ---------------------
# Rendered beside Ghostscript's own rendering of the figure as it should
# be (a stray grestore taken out, the box moved to the header); that
# rendering must show something, or a blank page would match a blank one.
sed '/the one too many/d' "$FIXTURES/stray-grestore.eps" > stray-grestore-ref.eps
sed 's/^%%Creator: .*/%%BoundingBox: 30 40 180 130/' "$FIXTURES/trailer-box.eps" > trailer-box-ref.eps
while read -r name reference width height; do
    rm -f "$name.pdf"
    run TMPDIR="$SCRATCH/tmp" "$BBOXPDF" "$FIXTURES/$name.eps" "$name.pdf"
    expect_status 0 "$name"
    expect_err "$name"
    expect_no_leftovers "$SCRATCH/tmp" "$name"
    box=$(media_box "$name.pdf")
    [ "$box" = "0 0 $width $height" ] || fail "$name: the page is [$box], the box is $width x $height"
    pdftoppm -r 72 -gray -singlefile "$name.pdf" "$name-pdf" || fail "$name: cannot render the PDF"
    gs -q -dSAFER -dBATCH -dNOPAUSE -dEPSCrop -r72 -sDEVICE=pgmraw -dGraphicsAlphaBits=4 \
        -sOutputFile="$name-ref.pgm" "$reference" || fail "$name: Ghostscript cannot render the figure"
    ink=$(tail -c $((width * height)) "$name-ref.pgm" | tr -d '\377' | wc -c)
    [ "$ink" -gt $((width * height / 2)) ] || fail "$name: the reference shows little ($ink pixels)"
    "$PGM_DIFF" "$name-pdf.pgm" "$name-ref.pgm" 32 20 || fail "$name: the PDF does not show the figure"
done <<ROWS
stray-grestore stray-grestore-ref.eps 200 150
trailer-box trailer-box-ref.eps 150 90
ROWS

# --- The page kept whatever the figure does to its graphics state -----------
# Each figure resets its coordinates, or goes back past its own graphics
# states, or replaces a page procedure, before it draws; Ghostscript draws
# each whole on its box. The reference is the same figure without that
# line, which fills its box at least half with ink.
figure_with() { # line of PostScript: a figure whose box is not at the origin
    printf '%%!PS-Adobe-3.0 EPSF-3.0\n%%%%BoundingBox: 100 200 300 350\n%%%%EndComments\n%s\n' "$1"
    printf '0.8 setgray 100 200 200 150 rectfill\n'
    printf '0 setgray 4 setlinewidth 110 210 moveto 290 340 lineto 290 210 lineto closepath stroke\n'
    printf '0.3 setgray 150 300 30 0 360 arc fill\n%%%%EOF\n'
}
figure_with '' > state-ref.eps
gs -q -dSAFER -dBATCH -dNOPAUSE -dEPSCrop -r72 -sDEVICE=pgmraw -dGraphicsAlphaBits=4 \
    -sOutputFile=state-ref.pgm state-ref.eps || fail "graphics state: Ghostscript cannot render the figure"
ink=$(tail -c $((200 * 150)) state-ref.pgm | tr -d '\377' | wc -c)
[ "$ink" -gt $((200 * 150 / 2)) ] || fail "graphics state: the reference shows little ($ink pixels)"
while IFS='|' read -r name line; do
    figure_with "$line" > "$name.eps"
    rm -f "$name.pdf"
    run TMPDIR="$SCRATCH/tmp" "$BBOXPDF" "$name.eps" "$name.pdf"
    expect_status 0 "$name"
    expect_err "$name"
    expect_no_leftovers "$SCRATCH/tmp" "$name"
    box=$(media_box "$name.pdf")
    [ "$box" = "0 0 200 150" ] || fail "$name: the page is [$box], the box is 200 x 150"
    pdftoppm -r 72 -gray -singlefile "$name.pdf" "$name-pdf" || fail "$name: cannot render the PDF"
    "$PGM_DIFF" "$name-pdf.pgm" state-ref.pgm 32 20 || fail "$name: the PDF does not show the whole figure"
done <<'ROWS'
initgraphics|initgraphics
initmatrix|initmatrix
defaultmatrix|matrix defaultmatrix setmatrix
grestoreall|grestoreall
two stray grestores|grestore grestore
own BeginPage|<< /BeginPage { pop } >> setpagedevice
ROWS

finish
