#!/bin/sh
# A folder of figures converted in parallel, as the README shows it: with
# xargs -P, with GNU parallel's job log, and with the README's script. Every PDF must have its own
# figure's size, and exactly the inputs that fail must be reported, with
# their status.
. "$TESTS/cli/lib.sh"

PATH="$(dirname "$BBOXPDF"):$PATH"
HOME="$SCRATCH/home"    # GNU parallel keeps its state there
mkdir -p "$HOME" "$SCRATCH/figures"
export PATH HOME
cd "$SCRATCH" || exit 1

# Boxes of many sizes, some reaching below and left of the origin; each
# figure strokes its box's diagonal so that there is something to draw.
: > expected
i=0
while [ $i -lt 34 ]; do
    llx=$((i * 37 % 200 - 50)) lly=$((i * 53 % 300 - 80))
    w=$((20 + i * 11)) h=$((15 + i * 17 % 190))
    name="figures/figure $(printf %02d $i).eps"
    [ $((i % 2)) -eq 0 ] && name="figures/fig$(printf %02d $i).eps"
    cat > "$name" <<FIGURE
%!PS-Adobe-3.0 EPSF-3.0
%%BoundingBox: $llx $lly $((llx + w)) $((lly + h))
%%EndComments
newpath $llx $lly moveto $((llx + w)) $((lly + h)) lineto stroke
showpage
%%EOF
FIGURE
    printf '%s\t%s x %s pts\n' "${name%.eps}.pdf" $w $h >> expected
    i=$((i + 1))
done
# One the converter rejects, one whose binary header points past its end.
printf '%%!PS-Adobe-3.0 EPSF-3.0\n%%%%BoundingBox: 0 0 10 10\nnosuchoperator\n' > figures/broken.eps
printf '\305\320\323\306\377\377\377\177\001\000\000\000' > figures/damaged.eps
head -c 18 /dev/zero >> figures/damaged.eps
printf '2 figures/damaged.eps\n3 figures/broken.eps\n' > want_failures

# Every expected PDF is there with its page size, and no failed input left one.
check_pdfs() {
    while IFS="$(printf '\t')" read -r pdf size; do
        got=$(pdfinfo "$pdf" 2>/dev/null | sed -n 's/^Page size: *//p')
        [ "$got" = "$size" ] || fail "$1: $pdf has page [$got], expected [$size]"
    done < expected
    for pdf in figures/broken.pdf figures/damaged.pdf; do
        [ ! -e "$pdf" ] || fail "$1: $pdf was left behind"
    done
    rm -f figures/*.pdf
}

find figures -name '*.eps' -print0 |
    xargs -0 -n 1 -P 8 sh -c 'bboxpdf "$1" "${1%.eps}.pdf" || echo "$? $1"' sh \
    > failures 2> stderr
[ $? -eq 0 ] || fail "xargs: the pipeline failed"
sort failures | cmp -s want_failures - || fail "xargs: failures were [$(cat failures)]"
check_pdfs xargs

parallel --joblog jobs.log bboxpdf {} {.}.pdf ::: figures/*.eps > out 2> stderr
status=$?
[ $status -eq 2 ] || fail "parallel: status $status, expected 2 (the failed jobs)"
[ ! -s out ] || fail "parallel: something was written to standard output"
awk -F '\t' 'NR > 1 && $7 != 0 { print $7, $9 }' jobs.log | sort > failures
printf '%s\n' '2 bboxpdf figures/damaged.eps figures/damaged.pdf' \
    '3 bboxpdf figures/broken.eps figures/broken.pdf' | cmp -s - failures ||
    fail "parallel: failed jobs were [$(cat failures)]"
[ "$(awk 'NR > 1' jobs.log | wc -l)" -eq 36 ] || fail "parallel: the job log does not hold 36 jobs"
check_pdfs parallel

# The README's convert-all script, as printed there.
awk '/^    # convert-all FOLDER/ { on = 1 } on && !/^    / { exit } on { print substr($0, 5) }' \
    "$TESTS/../README.md" > convert-all
[ -s convert-all ] || fail "no convert-all script in README.md"
sh convert-all figures > out 2> stderr
status=$?
[ $status -eq 1 ] || fail "convert-all: status $status, expected 1"
[ ! -s out ] || fail "convert-all: something was written to standard output"
sed -n '/^failed (status, figure):$/,$p' stderr | tail -n +2 | sort | cmp -s want_failures - ||
    fail "convert-all: reported [$(sed -n '/^failed/,$p' stderr)]"
check_pdfs convert-all
mkdir good
mv figures/fig0*.eps good/
sh convert-all good > out 2> stderr
status=$?
[ $status -eq 0 ] || fail "convert-all on good figures: status $status ($(cat stderr))"
[ "$(ls good/*.pdf | wc -l)" -eq 5 ] || fail "convert-all on good figures: not 5 PDFs"

finish
