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

"$bboxpdf" "$docs/sample.eps" "$work/sample.pdf" 2> "$work/err" || {
    cat "$work/err" >&2
    exit 1
}
pdftoppm -png -r 72 -singlefile "$work/sample.pdf" "$docs/sample-after"
