#!/bin/sh
# Renders the README's before/after pictures of docs/sample.eps: the figure
# where it stands on a US letter page (the page's edge drawn in grey), and
# the PDF that bboxpdf makes of it, on its tight page. Run from anywhere;
# BBOXPDF names the program to use (default: build/bboxpdf).
set -eu
docs=$(cd "$(dirname "$0")" && pwd)
bboxpdf=${BBOXPDF:-$docs/../build/bboxpdf}
work=$(mktemp -d "${TMPDIR:-/tmp}/bboxpdf-pictures.XXXXXX")
trap 'rm -rf "$work"' EXIT

gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=png16m -r72 -g612x792 \
    -sOutputFile="$docs/sample-before.png" \
    -c '0.6 setgray 1 setlinewidth 0.5 0.5 611 791 rectstroke' -f "$docs/sample.eps"

# A good figure converts without a word, on a page of its box.
"$bboxpdf" "$docs/sample.eps" "$work/sample.pdf" 2> "$work/err" && [ ! -s "$work/err" ] || {
    echo "bboxpdf did not convert docs/sample.eps cleanly:" >&2
    cat "$work/err" >&2
    exit 1
}
want=$(awk '$1 == "%%BoundingBox:" { print $4 - $2 " x " $5 - $3 " pts"; exit }' "$docs/sample.eps")
page=$(pdfinfo "$work/sample.pdf" | sed -n 's/^Page size: *//p')
[ "$page" = "$want" ] || {
    echo "the PDF's page is $page, not the box's $want" >&2
    exit 1
}
pdftoppm -png -r 72 -singlefile "$work/sample.pdf" "$docs/sample-after"
echo "docs/sample-after.png: the PDF's page of $page"
