# Against the real pstoedit, Ghostscript and poppler: what the PDF keeps of
# the figure. Each fixture holds one thing that a converter has been seen to
# lose, turn or hide; the PDF must be PDF 1.5 at most, name no font, have
# pages of the box, turned only for a landscape figure, and render like
# Ghostscript's own rendering of the figure, and the run must be silent.
. "$TESTS/cli/lib.sh"
: "${PGM_DIFF:?PGM_DIFF must name the image comparison tool}"
for tool in gs pstoedit pdfinfo pdftoppm pdffonts pdfimages qpdf; do
    command -v "$tool" > /dev/null || fail "$tool is not installed (scripts/install-deps --test)"
done
mkdir "$SCRATCH/tmp"
FIXTURES=$TESTS/fixtures
cd "$SCRATCH" || exit 1

# 216 dpi: the outlines pdfwrite makes of a glyph differ from Ghostscript's
# own rendering of it along the glyph's edge, which at 72 dpi is several
# per cent of a figure made of large text; at 216 it stays under 1 %, while
# a lost glyph, clip or image is as large a share of the box as before.
DPI=216
# Poppler turns colour to grey as the plain weighted sum; Ghostscript's
# colour management differs from it by more than the tolerance on saturated
# colours, so the reference uses the plain sum too.
GS_RENDER="-q -dSAFER -dBATCH -dNOPAUSE -r$DPI -sDEVICE=pgmraw -dGraphicsAlphaBits=4 -dTextAlphaBits=4 -dUseFastColor"

convert() { # input output [environment assignments...]
    input=$1 output=$2
    shift 2
    run TMPDIR="$SCRATCH/tmp" "$@" "$BBOXPDF" "$input" "$output"
    expect_no_leftovers "$SCRATCH/tmp" "$input"
}

# One "W H" line per page, as poppler reads the PDF.
page_sizes() {
    pdfinfo -f 1 -l 1000 "$1" 2>/dev/null | sed -n 's/^Page *[0-9]* size: *\([0-9.]*\) x \([0-9.]*\) pts.*/\1 \2/p'
}

page_rotations() {
    pdfinfo -f 1 -l 1000 "$1" 2>/dev/null | sed -n 's/^Page *[0-9]* rot: *//p' | sort -u
}

# A binary PPM as a binary PGM, each pixel 0.299 R + 0.587 G + 0.114 B.
to_grey() { # ppm pgm
    # Ghostscript writes a comment line after the magic number.
    header=$(head -n 4 "$1" | grep -av '^#' | head -n 3 | tr '\n' ' ')
    set -- "$1" "$2" $header
    [ "$3" = P6 ] && [ "$6" = 255 ] || return 1
    { printf 'P5\n%s %s\n255\n' "$4" "$5"
      tail -c "$(($4 * $5 * 3))" "$1" | od -An -v -tu1 -w3 |
          LC_ALL=C awk '{ printf "%c", int(0.299 * $1 + 0.587 * $2 + 0.114 * $3 + 0.5) }'
    } > "$2"
}

# Ghostscript's rendering of the figure, one name-ref-N.pgm per page, from
# one of: crop (-dEPSCrop, the figure on its box); fixed (a fixed page of
# the box's size, for figures that set their own page: their box starts at
# the origin); peer (Ghostscript's own PDF of the figure on its box,
# rendered by poppler: Ghostscript's raster devices paint a fill made with
# .setfillconstantalpha opaque, its PDF keeps the transparency); colour (the
# figure on its box in colour, turned to grey by the plain weighted sum as
# poppler turns it: for a CIE-based or ICC-based colour Ghostscript's own grey
# goes through its colour management whatever UseFastColor says); turned
# (the figure on its box turned a quarter to the right, as a reader shows a
# landscape page).
reference() { # figure name how width height
    case $3 in
    crop)
        # shellcheck disable=SC2086
        gs $GS_RENDER -dEPSCrop -sOutputFile="$2-ref-%d.pgm" "$1" ;;
    colour)
        # shellcheck disable=SC2086
        gs $GS_RENDER -sDEVICE=ppmraw -dEPSCrop -sOutputFile="$2-ref-1.ppm" "$1" &&
            to_grey "$2-ref-1.ppm" "$2-ref-1.pgm" ;;
    fixed)
        # shellcheck disable=SC2086
        gs $GS_RENDER -dFIXEDMEDIA -dDEVICEWIDTHPOINTS="$4" -dDEVICEHEIGHTPOINTS="$5" \
            -sOutputFile="$2-ref-%d.pgm" "$1" ;;
    turned)
        set -- "$@" $(sed -n 's/^%%BoundingBox: *\([-0-9]*\) \([-0-9]*\) .*/\1 \2/p' "$1" | head -n 1)
        # shellcheck disable=SC2086
        gs $GS_RENDER -dFIXEDMEDIA -dDEVICEWIDTHPOINTS="$5" -dDEVICEHEIGHTPOINTS="$4" \
            -sOutputFile="$2-ref-%d.pgm" -c "[0 -1 1 0 0 $4] concat $((-$6)) $((-$7)) translate" -f "$1" ;;
    peer)
        gs -q -dSAFER -dBATCH -dNOPAUSE -dALLOWPSTRANSPARENCY -dEPSCrop -sDEVICE=pdfwrite \
            -sOutputFile="$2-peer.pdf" "$1" &&
            pdftoppm -r $DPI -gray -f 1 -l 1 -singlefile "$2-peer.pdf" "$2-ref-1" ;;
    esac
}

# A JPEG photograph of 400 x 300 pixels, made by Ghostscript, in a figure
# that decodes it with DCTDecode.
gs -q -dSAFER -dBATCH -dNOPAUSE -g400x300 -r72 -sDEVICE=jpeg -sOutputFile=photo.jpg - <<'PS' || fail "cannot make the JPEG"
<< /ShadingType 3 /ColorSpace /DeviceRGB /Coords [150 120 10 200 150 200]
   /Function << /FunctionType 2 /Domain [0 1] /C0 [1 0.8 0.2] /C1 [0.1 0.2 0.7] /N 1 >>
   /Extend [true true] >> shfill
/Helvetica-Bold findfont 60 scalefont setfont 30 100 moveto (Photo) show
showpage
PS
{
    printf '%%!PS-Adobe-3.0 EPSF-3.0\n%%%%BoundingBox: 20 30 420 330\n%%%%EndComments\n'
    printf '/DeviceRGB setcolorspace 20 30 translate 400 300 scale\n'
    printf '<< /ImageType 1 /Width 400 /Height 300 /BitsPerComponent 8 /Decode [0 1 0 1 0 1]\n'
    printf '   /ImageMatrix [400 0 0 -300 0 300]\n'
    printf '   /DataSource currentfile /ASCIIHexDecode filter /DCTDecode filter >> image\n'
    od -An -v -tx1 photo.jpg
    printf '>\n%%%%EOF\n'
} > jpeg.eps

# As dvips writes it, the figure that sets its own page ends with showpage.
awk '/^%%EOF$/ { print "showpage" } { print }' "$FIXTURES/letter-page.eps" > letter-page-showpage.eps
# The same figures drawn away from the origin, their boxes moved with them:
# the figure's own setpagedevice, and every showpage, reset the coordinates
# that put the box at the origin. Their references are the figures above.
awk '/^%%BoundingBox:/ { print "%%BoundingBox: 72 72 252 192"; next }
     /^%%EndSetup$/ { print; print "72 72 translate"; next } { print }' \
    letter-page-showpage.eps > letter-page-offset.eps
awk '/^%%BoundingBox:/ { print "%%BoundingBox: 100 50 300 150"; next }
     /^%%Page:/ { print; print "100 50 translate"; next } { print }' "$FIXTURES/pages.ps" > pages-offset.ps

# figure | reference | box width and height | pages | what else to check |
# the figure the reference is made from, when not the figure itself:
#   flate: every image kept without loss (Flate, not JPEG);
#   cmyk: the content stream still sets these CMYK colours;
#   jpeg: the photograph passed through, its bytes unchanged;
#   prints: the figure's own printing goes to standard error, in order.
while IFS='|' read -r figure how width height pages check original; do
    name=$(basename "$figure")
    name=${name%.*}
    convert "$figure" "$name.pdf"
    expect_status 0 "$name"
    if [ "$check" = prints ]; then
        expect_err "$name" "a line the figure prints" "and another one"
    else
        expect_err "$name"
    fi
    [ -s "$name.pdf" ] || { fail "$name: no PDF"; continue; }

    version=$(pdfinfo "$name.pdf" 2>/dev/null | sed -n 's/^PDF version: *//p')
    awk -v v="$version" 'BEGIN { exit !(v != "" && v + 0 <= 1.5) }' || fail "$name: PDF version [$version]"
    want=$(awk -v w="$width" -v h="$height" -v n="$pages" 'BEGIN { for (i = 0; i < n; i++) print w, h }')
    [ "$(page_sizes "$name.pdf")" = "$want" ] || fail "$name: pages [$(page_sizes "$name.pdf")], want $pages of $width x $height"
    turn=0
    [ "$how" = turned ] && turn=90
    [ "$(page_rotations "$name.pdf")" = $turn ] || fail "$name: pages turned [$(page_rotations "$name.pdf")], not $turn"
    fonts=$(pdffonts "$name.pdf" 2>&1) || fail "$name: pdffonts cannot read the PDF"
    [ "$(printf '%s\n' "$fonts" | sed 1,2d)" = "" ] || fail "$name: names fonts [$fonts]"

    reference "${original:-$figure}" "$name" "$how" "$width" "$height" > /dev/null ||
        fail "$name: Ghostscript cannot render the figure"
    page=1
    while [ "$page" -le "$pages" ]; do
        pdftoppm -r $DPI -gray -f "$page" -l "$page" -singlefile "$name.pdf" "$name-pdf-$page" ||
            fail "$name: cannot render page $page"
        "$PGM_DIFF" "$name-pdf-$page.pgm" "$name-ref-$page.pgm" 32 20 ||
            fail "$name: page $page does not show the figure"
        page=$((page + 1))
    done
    [ ! -e "$name-ref-$page.pgm" ] || fail "$name: Ghostscript made more than $pages pages"

    case $check in
    flate | jpeg)
        images=$(pdfimages -list "$name.pdf" 2>/dev/null | sed 1,2d)
        [ -n "$images" ] || fail "$name: no image in the PDF"
        encodings=$(printf '%s\n' "$images" | awk '{ print $9 }' | sort -u)
        ;;
    esac
    case $check in
    flate)
        [ "$encodings" = image ] || fail "$name: images encoded as [$encodings]" ;;
    cmyk)
        qpdf --qdf --object-streams=disable "$name.pdf" "$name-qdf.pdf" || fail "$name: qpdf cannot read the PDF"
        for operator in '0 1 0 0 k' '1 0 0 0.5 K'; do
            grep -a -q -x "$operator" "$name-qdf.pdf" || fail "$name: no [$operator] in the content"
        done
        ;;
    jpeg)
        [ "$encodings" = jpeg ] || fail "$name: images encoded as [$encodings]"
        pdfimages -j "$name.pdf" "$name-image" || fail "$name: pdfimages cannot extract the image"
        # pdfwrite ends the data with one more end-of-image marker.
        head -c "$(wc -c < photo.jpg)" "$name-image-000.jpg" 2>/dev/null | cmp -s - photo.jpg ||
            fail "$name: the JPEG data was not passed through"
        ;;
    esac
done <<ROWS
$FIXTURES/gray-image.eps|crop|160|120|1|flate
$FIXTURES/colour-image.eps|crop|160|120|1|flate
$FIXTURES/clip.eps|crop|120|100|1|
$FIXTURES/text.eps|crop|240|70|1|
$FIXTURES/symbol.eps|crop|120|80|1|
$FIXTURES/ashow.eps|crop|230|60|1|
$FIXTURES/shfill.eps|crop|200|100|1|
$FIXTURES/cmyk.eps|crop|160|100|1|cmyk
$FIXTURES/icc-image.eps|colour|160|120|1|flate
$FIXTURES/cie-fill.eps|colour|180|100|1|
$FIXTURES/separation-shading.eps|crop|200|100|1|
$FIXTURES/vertical-text.eps|crop|100|200|1|
$FIXTURES/landscape.eps|turned|100|200|1|
$FIXTURES/fill-alpha.eps|peer|160|100|1|
$FIXTURES/pattern.eps|peer|160|100|1|
$FIXTURES/letter-page.eps|fixed|180|120|1|
$SCRATCH/letter-page-showpage.eps|fixed|180|120|1|
$SCRATCH/letter-page-offset.eps|fixed|180|120|1||$SCRATCH/letter-page-showpage.eps
$SCRATCH/pages-offset.ps|fixed|200|100|3||$FIXTURES/pages.ps
$SCRATCH/jpeg.eps|crop|400|300|1|jpeg
$FIXTURES/pages.ps|fixed|200|100|3|
$FIXTURES/prints.eps|crop|100|50|1|prints
ROWS

# A PostScript error after the figure has drawn: pstoedit exits 0 and only
# its report of Ghostscript's status tells; the PDF Ghostscript left goes.
convert "$FIXTURES/error-after-drawing.eps" error.pdf
expect_status 3 "error after drawing"
[ ! -s "$SCRATCH/out" ] || fail "error after drawing: wrote to standard output"
tail -n 1 "$SCRATCH/err" | grep -qx "converter pstoedit failed" || fail "error after drawing: [$(cat "$SCRATCH/err")]"
sed '$d' "$SCRATCH/err" | grep -q '^Error: /undefined in nosuchoperator' ||
    fail "error after drawing: Ghostscript's message did not come first: [$(cat "$SCRATCH/err")]"
[ ! -e error.pdf ] || fail "error after drawing: left error.pdf"

# Reproducible for packagers: with SOURCE_DATE_EPOCH, Ghostscript dates the
# PDF then, and two runs give the same bytes.
for figure in "$FIXTURES/text.eps" "$FIXTURES/colour-image.eps" "$SCRATCH/jpeg.eps" "$FIXTURES/pages.ps" \
    "$FIXTURES/fill-alpha.eps"; do
    name=$(basename "$figure")
    name=${name%.*}
    for round in 1 2; do
        convert "$figure" "$name-$round.pdf" SOURCE_DATE_EPOCH=946684800
        expect_status 0 "$name, run $round with SOURCE_DATE_EPOCH"
    done
    date=$(pdfinfo -isodates "$name-1.pdf" 2>/dev/null | sed -n 's/^CreationDate: *//p')
    [ "$date" = 2000-01-01T00:00:00Z ] || fail "$name: dated [$date] with SOURCE_DATE_EPOCH=946684800"
    cmp -s "$name-1.pdf" "$name-2.pdf" || fail "$name: two runs with SOURCE_DATE_EPOCH differ"
done

finish
