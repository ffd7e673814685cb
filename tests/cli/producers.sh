# Figures as real producers write them (tests/fixtures/make-producer-figures.sh
# made them): graphviz's CropBox of its own, cairo's pages of three sizes
# with a box of their own each (also with a blank page and an empty document
# box), matplotlib's landscape figure (also given in a trailer after a
# document never closed), a document with one landscape page as PyX writes
# them. Against the
# real pstoedit, Ghostscript and poppler: every page is its box, what a
# reader sees of it (the CropBox) is all of it, it is turned only for the
# landscape figure and the landscape page, and it shows the whole picture
# upright.
. "$TESTS/cli/lib.sh"
: "${PGM_DIFF:?PGM_DIFF must name the image comparison tool}"
for tool in gs pdfinfo pdftoppm qpdf; do
    command -v "$tool" > /dev/null || fail "$tool is not installed (scripts/install-deps --test)"
done
mkdir "$SCRATCH/tmp"
FIXTURES=$TESTS/fixtures
cd "$SCRATCH" || exit 1

# Each page's "MediaBox CropBox rotation" as poppler reads them.
page_boxes() {
    pdfinfo -box -f 1 -l 1000 "$1" 2>/dev/null | awk '
        $1 == "Page" && $3 == "MediaBox:" { media[$2] = $4 " " $5 " " $6 " " $7 }
        $1 == "Page" && $3 == "CropBox:" { crop[$2] = $4 " " $5 " " $6 " " $7 }
        $1 == "Page" && $3 == "rot:" { rot[$2] = $4; n = $2 }
        END { for (i = 1; i <= n; i++) print media[i] " | " crop[i] " | " rot[i] }'
}

# The reference for a page: Ghostscript's own PDF of the figure on the
# figure's own page, turned as the figure says, cut to the page's box
# (llx lly urx ury) by poppler.
reference() { # peer.pdf page turn llx lly urx ury out
    if [ "$3" = 90 ]; then
        qpdf --rotate=+90 "$1" turned.pdf || return 1
        pdftoppm -r 72 -gray -f "$2" -l "$2" -singlefile -x "$5" -y "$4" -W $(($7 - $5)) -H $(($6 - $4)) \
            turned.pdf "$8"
    else
        # poppler renders the MediaBox; graphviz's CropBox is in the peer too.
        height=$(pdfinfo -box -f "$2" -l "$2" "$1" | awk '$3 == "MediaBox:" { printf "%d", $7 }')
        pdftoppm -r 72 -gray -f "$2" -l "$2" -singlefile -x "$4" -y $((height - $7)) -W $(($6 - $4)) \
            -H $(($7 - $5)) "$1" "$8"
    fi
}

# pages-setup-state.ps: pages of their own boxes drawn with the scale, grey
# and lines its setup set, which each page's save and restore keep.
#
# The cairo figure again, as a figure that takes setpagedevice away from
# its own code, as some do to keep their page sizes out: the pages must
# still be their boxes.
awk '{ print } /^%%EndComments/ { print "/setpagedevice { pop } def" }' "$FIXTURES/cairo-pages.ps" \
    > cairo-no-setpagedevice.ps
#
# The cairo figure with a blank page first, as R's cairo_ps(onefile = TRUE)
# writes one: an empty box of its own, and a document box of no width (the
# union with it). The drawn pages are their own boxes, the blank page keeps
# the page the converter has (fixed to the first drawn page's box).
awk '/^%%BoundingBox:/ { print "%%BoundingBox: 0 18 0 158"; next }
     /^%%Page: 1 1/ { print "%%Page: 1 1\n%%BeginPageSetup\n%%PageBoundingBox: 0 0 0 0\n200 100 cairo_set_page_size\n%%EndPageSetup\nshowpage" }
     { print }' "$FIXTURES/cairo-pages.ps" > cairo-blank-page.ps
#
# The matplotlib figure with its box and orientation given (atend), in a
# trailer that a %%BeginDocument never closed has taken in: both are read
# from that trailer, and the figure is turned upright.
awk '/^%%Orientation:/ { print "%%Orientation: (atend)"; next }
     /^%%BoundingBox:/ { print "%%BoundingBox: (atend)"; next }
     { print }
     /^%%EndProlog/ { print "%%BeginDocument: pasted.eps" }
     END { print "%%Trailer\n%%BoundingBox: 234 288 378 504\n%%Orientation: Landscape\n%%EOF" }' \
    "$FIXTURES/matplotlib-landscape.eps" > matplotlib-open-document.eps

# figure | each page's turn (one for all) | each page's box in the figure's
# own coordinates, ';' between pages
while IFS='|' read -r figure turns boxes; do
    name=$(basename "$figure")
    name=${name%.*}
    run TMPDIR="$SCRATCH/tmp" "$BBOXPDF" "$figure" "$name.pdf"
    expect_status 0 "$name"
    expect_err "$name"
    expect_no_leftovers "$SCRATCH/tmp" "$name"
    [ -s "$name.pdf" ] || { fail "$name: no PDF"; continue; }

    # The turn of page N.
    turn_of() {
        printf '%s\n' "$turns" | tr ';' '\n' | awk -v n="$1" 'NR == n || NR == 1 { t = $0 } NR == n { exit } END { print t }'
    }
    page=1
    want=$(printf '%s\n' "$boxes" | tr ';' '\n' | while read -r llx lly urx ury; do
        size="0.00 0.00 $((urx - llx)).00 $((ury - lly)).00"
        echo "$size | $size | $(turn_of $page)"
        page=$((page + 1))
    done)
    [ "$(page_boxes "$name.pdf")" = "$want" ] ||
        fail "$name: pages [$(page_boxes "$name.pdf")], want [$want]"

    gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -dAutoRotatePages=/None -sOutputFile="$name-peer.pdf" \
        "$figure" || fail "$name: Ghostscript cannot make its own PDF of the figure"
    page=1
    for box in $(printf '%s\n' "$boxes" | tr ' ;' ',\n'); do
        # shellcheck disable=SC2046
        reference "$name-peer.pdf" $page "$(turn_of $page)" $(echo "$box" | tr ',' ' ') "$name-ref-$page" ||
            fail "$name: no reference for page $page"
        pdftoppm -r 72 -gray -f $page -l $page -singlefile "$name.pdf" "$name-pdf-$page" ||
            fail "$name: cannot render page $page"
        "$PGM_DIFF" "$name-pdf-$page.pgm" "$name-ref-$page.pgm" 32 20 ||
            fail "$name: page $page does not show the whole picture upright"
        page=$((page + 1))
    done
done <<ROWS
$FIXTURES/graphviz-ps2.ps|0|36 36 170 224
$FIXTURES/cairo-pages.ps|0|10 10 190 90;10 10 110 230;10 10 290 140
$SCRATCH/cairo-no-setpagedevice.ps|0|10 10 190 90;10 10 110 230;10 10 290 140
$SCRATCH/cairo-blank-page.ps|0|10 10 190 90;10 10 190 90;10 10 110 230;10 10 290 140
$FIXTURES/pages-setup-state.ps|0|0 0 200 100;0 0 100 200
$FIXTURES/matplotlib-landscape.eps|90|234 288 378 504
$FIXTURES/page-orientation.ps|0;90|0 0 200 100;0 0 100 200
$SCRATCH/matplotlib-open-document.eps|90|234 288 378 504
ROWS

finish
