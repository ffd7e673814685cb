#!/bin/bash
# Do the text forms draw what the plain operators would? Converts each
# figure twice with one build: as it is, and with the forms turned off
# from the start (a text rendering mode set and reset after the header
# turns them off for good, as tests/cli/text_forms.sh does). Renders every
# page of both PDFs in colour with Ghostscript and with poppler and
# compares them channel by channel: a glyph one device pixel away from
# where the plain operator puts it, or in another colour, differs by more
# than LEVELS in some sample; the anti-aliasing of a form's numbers,
# rounded elsewhere than the page's, never does at 600 dpi.
#
# Prints one line per page: how many forms the PDF uses, and for each
# renderer the samples that differ by more than LEVELS (0: the same
# picture). Exits 1 when any sample of Ghostscript's rendering differs.
#
#   bench/twins.sh FIGURE...    (BBOXPDF: the program, default build-bench/bboxpdf)
# Environment: DPI (default 600), LEVELS (default 128), FIGURES=1 for the
#   figures of figures.sh that hold text (plot, listing, labels, clips)
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
bboxpdf=${BBOXPDF:-$root/build-bench/bboxpdf}
dpi=${DPI:-600}
levels=${LEVELS:-128}
[ -x "$bboxpdf" ] || { echo "twins.sh: no program at $bboxpdf" >&2; exit 2; }
for tool in gs pdftoppm pdfinfo qpdf c++; do
    command -v "$tool" > /dev/null || { echo "twins.sh: $tool is not installed" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/twins.XXXXXX")
trap 'rm -rf "$work"' EXIT
export LC_ALL=C
c++ -O2 -o "$work/pgm_diff" "$root/tests/pgm_diff.cpp"

figures=("$@")
if [ "${FIGURES:-}" = 1 ]; then
    . "$here/figures.sh"
    for figure in plot listing labels clips; do
        make_figure "$figure" "$work/bench-$figure.eps"
        figures+=("$work/bench-$figure.eps")
    done
fi
[ ${#figures[@]} -gt 0 ] || { echo "usage: twins.sh FIGURE... (or FIGURES=1)" >&2; exit 2; }

# differing A B: the samples of A and B that differ by more than LEVELS.
differing() {
    local said
    if said=$("$work/pgm_diff" "$1" "$2" "$levels" 0 2>&1); then echo 0; else echo "${said%% *}"; fi
}

failed=0
printf '%-24s %4s %6s %10s %10s\n' figure page forms gs poppler
for eps in "${figures[@]}"; do
    name=$(basename "$eps")
    sed '/^%%EndComments/a 1 .settextrenderingmode 0 .settextrenderingmode' "$eps" > "$work/plain.ps"
    grep -q '^1 .settextrenderingmode 0 .settextrenderingmode$' "$work/plain.ps" ||
        { echo "twins.sh: $name has no %%EndComments line" >&2; exit 2; }
    if ! "$bboxpdf" "$eps" "$work/forms.pdf" < /dev/null > /dev/null 2>&1 ||
        ! "$bboxpdf" "$work/plain.ps" "$work/plain.pdf" < /dev/null > /dev/null 2>&1; then
        printf '%-24s %s\n' "$name" "not converted"
        continue
    fi
    uses=$(qpdf --qdf --object-streams=disable "$work/forms.pdf" - 2>/dev/null | grep -a -c ' Do Q$' || true)
    pages=$(pdfinfo "$work/forms.pdf" 2>/dev/null | sed -n 's/^Pages: *//p')
    for ((page = 1; page <= pages; page++)); do
        for pdf in forms plain; do
            gs -q -dSAFER -dBATCH -dNOPAUSE -r"$dpi" -sDEVICE=ppmraw -dGraphicsAlphaBits=4 \
                -dFirstPage=$page -dLastPage=$page -sOutputFile="$work/$pdf-gs.ppm" "$work/$pdf.pdf" > /dev/null 2>&1
            pdftoppm -r "$dpi" -f $page -l $page -singlefile "$work/$pdf.pdf" "$work/$pdf-pp"
        done
        gs_count=$(differing "$work/forms-gs.ppm" "$work/plain-gs.ppm")
        pp_count=$(differing "$work/forms-pp.ppm" "$work/plain-pp.ppm")
        [ "$gs_count" = 0 ] || failed=1
        printf '%-24s %4d %6s %10s %10s\n' "$name" "$page" "$uses" "$gs_count" "$pp_count"
        uses=
    done
done
echo "bboxpdf: $bboxpdf; $dpi dpi, colour, samples differing by more than $levels levels in a channel"
exit "$failed"
