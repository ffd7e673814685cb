#!/bin/bash
# Do two builds make PDFs that look the same? Converts every figure under
# tests/fixtures and every figure of bench/figures.sh (labels and clips,
# text under clips in colour, too) with both, renders every page of both
# PDFs with pdftoppm at 150 dpi in grey (PGM) and in colour (PPM) and
# compares the images byte for byte, every channel of every pixel. For a
# change to Ghostscript's options that must not change one pixel.
#
# Prints one line per figure: both exit statuses, whether the PDFs are the
# same bytes (with SOURCE_DATE_EPOCH set, as a packager would), the pages,
# and whether every rendering is the same. Exits 1 when a figure converts
# with one build and not the other, or any rendering differs.
#
#   bench/renderings.sh OLD_BBOXPDF [NEW_BBOXPDF]   (new: build-bench/bboxpdf)
# Environment:
#   MORE="dir ..."   also every .eps and .ps figure in these directories
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
old=${1:?usage: renderings.sh OLD_BBOXPDF [NEW_BBOXPDF]}
new=${2:-$root/build-bench/bboxpdf}
for program in "$old" "$new"; do
    [ -x "$program" ] || { echo "renderings.sh: no program at $program" >&2; exit 2; }
done
for tool in pdftoppm pdfinfo cmp; do
    command -v "$tool" > /dev/null || { echo "renderings.sh: $tool is not installed" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/renderings.XXXXXX")
trap 'rm -rf "$work"' EXIT
export LC_ALL=C SOURCE_DATE_EPOCH=1700000000

. "$here/figures.sh"
mkdir "$work/figures"
for figure in $all_figures labels clips; do make_figure "$figure" "$work/figures/bench-$figure.eps"; done
cp "$root"/tests/fixtures/*.eps "$root"/tests/fixtures/*.ps "$work/figures/"
for dir in ${MORE:-}; do
    for eps in "$dir"/*.eps "$dir"/*.ps; do
        [ ! -e "$eps" ] || cp "$eps" "$work/figures/more-$(basename "$eps")"
    done
done

failed=0
printf '%-26s %4s %4s %9s %5s  %s\n' figure old new 'same PDF' pages renderings
for eps in "$work"/figures/*; do
    name=$(basename "$eps")
    s_old=0 s_new=0
    "$old" "$eps" "$work/old.pdf" < /dev/null > /dev/null 2>&1 || s_old=$?
    "$new" "$eps" "$work/new.pdf" < /dev/null > /dev/null 2>&1 || s_new=$?
    if [ "$s_old" != 0 ] || [ "$s_new" != 0 ]; then
        verdict="not converted"
        [ "$s_old" = "$s_new" ] || { verdict="DIFFERENT STATUS"; failed=1; }
        printf '%-26s %4s %4s %9s %5s  %s\n' "$name" "$s_old" "$s_new" - - "$verdict"
        rm -f "$work/old.pdf" "$work/new.pdf"
        continue
    fi
    same_pdf=no
    cmp -s "$work/old.pdf" "$work/new.pdf" && same_pdf=yes
    pages=$(pdfinfo "$work/new.pdf" 2>/dev/null | sed -n 's/^Pages: *//p')
    [ "$pages" = "$(pdfinfo "$work/old.pdf" 2>/dev/null | sed -n 's/^Pages: *//p')" ] || pages=DIFFERENT
    verdict=same
    for kind in -gray ""; do
        rm -f "$work"/o-* "$work"/n-*
        # shellcheck disable=SC2086
        pdftoppm -r 150 $kind "$work/old.pdf" "$work/o" && pdftoppm -r 150 $kind "$work/new.pdf" "$work/n" ||
            { verdict="CANNOT RENDER"; break; }
        for image in "$work"/o-*; do
            twin=$work/n-${image#"$work"/o-}
            cmp -s "$image" "$twin" || verdict="DIFFERENT ($(basename "$twin"))"
        done
        [ "$(ls "$work"/o-* | wc -l)" = "$(ls "$work"/n-* | wc -l)" ] || verdict="DIFFERENT PAGE COUNT"
    done
    [ "$verdict" = same ] || failed=1
    printf '%-26s %4s %4s %9s %5s  %s\n' "$name" 0 0 "$same_pdf" "$pages" "$verdict"
done
echo "old: $old"
echo "new: $new"
echo "renderings: pdftoppm -r 150, grey PGM and colour PPM of every page, compared byte for byte"
exit "$failed"
