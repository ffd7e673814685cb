#!/bin/sh
# A folder of figures converted in parallel with the recipes of the README
# and the manual page, taken from them as printed (both must print the same
# ones): xargs -P, GNU parallel with --tag and its job log, and the README's
# convert-all script. The figures are named .eps, .ps, .epsi, .epi and .ai, some
# in a folder with a dot in its name; every figure must get a PDF of its own
# size named after it less its suffix, and nothing else may get one;
# exactly the figures that fail must be reported, with their status, and
# with --tag every message line must name its figure. One figure never ends:
# the recipes' time limit must end its run, the batch must end, the figure
# must be reported (timeout's 124, the job log's -1), and its run must leave
# no converter running and no file behind.
. "$TESTS/cli/lib.sh"
. "$TESTS/package/figures.sh"

PATH="$(dirname "$BBOXPDF"):$PATH"
HOME="$SCRATCH/home"    # GNU parallel keeps its state there
TMPDIR="$SCRATCH/tmp"   # where the runs' private folders go
mkdir -p "$HOME" "$TMPDIR" "$SCRATCH/figures/v1.2"
export PATH HOME TMPDIR
cd "$SCRATCH" || exit 1
TAB=$(printf '\t')

# --- The recipes, from the README and the manual page ---------------------------
# Every README code block (four spaces in) and every literal display of the
# manual page that starts with "find figures".
awk '/^    find figures/ && !on { n++; on = 1 }
     on && !/^    / { on = 0 }
     on { print substr($0, 5) > ("readme-recipe-" n) }' "$TESTS/../README.md"
awk '/^\.Bd -literal/ { start = 1; next }
     start && /^find figures/ { n++; on = 1 }
     { start = 0 }
     /^\.Ed/ { on = 0 }
     on { gsub(/\\e/, "\\"); print > ("man-recipe-" n) }' "$TESTS/../man/bboxpdf.1"
[ "$(ls readme-recipe-* 2>/dev/null | sed 's/^readme/man/')" = "$(ls man-recipe-* 2>/dev/null)" ] ||
    fail "README.md and the manual page do not have the same number of batch recipes"
for recipe in readme-recipe-*; do
    [ -f "$recipe" ] || { fail "no batch recipe in README.md"; break; }
    cmp -s "$recipe" "man-recipe-${recipe#readme-recipe-}" ||
        fail "README.md and the manual page differ in batch recipe ${recipe#readme-recipe-}: [$(cat "$recipe")]"
done
xargs_recipe=$(grep -l 'xargs' readme-recipe-* | head -1)
parallel_recipe=$(grep -l -- '--tag' readme-recipe-* | xargs grep -L -- '--sshlogin' | head -1)
[ -n "$xargs_recipe" ] || fail "no xargs recipe in README.md"
[ -n "$parallel_recipe" ] || fail "no GNU parallel recipe with --tag in README.md"
# The --sshlogin recipe needs other machines; it is not run here.

# --- The figures ---------------------------------------------------------------
# Boxes of many sizes, some reaching below and left of the origin, named
# with blanks, and with dots in a folder's name.
: > expected
i=0
while [ $i -lt 36 ]; do
    case $((i % 3)) in
    0) base="figures/fig$(printf %02d $i)" ;;
    1) base="figures/figure $(printf %02d $i)" ;;
    2) base="figures/v1.2/plot.$(printf %02d $i)" ;;
    esac
    write_figure $i "$base" expected
    i=$((i + 1))
done
# One with a PostScript error, one whose binary header points past its end,
# and files that are no figures.
printf '%%!PS-Adobe-3.0 EPSF-3.0\n%%%%BoundingBox: 0 0 10 10\n0 0 5 5 rectfill nosuchoperator\n' > figures/broken.ai
printf '\305\320\323\306\377\377\377\177\001\000\000\000' > figures/damaged.eps
head -c 18 /dev/zero >> figures/damaged.eps
printf 'notes\n' > figures/notes.txt
printf '%%!PS\n' > figures/v1.2/README
make_forever figures
printf '2 figures/damaged.eps\n3 figures/broken.ai\n124 figures/forever.eps\n' | sort > want_failures

# Every expected PDF is there with its page size, and no other.
check_pdfs() {
    while IFS="$TAB" read -r pdf size; do
        got=$(pdfinfo "$pdf" 2>/dev/null | sed -n 's/^Page size: *//p')
        [ "$got" = "$size" ] || fail "$1: $pdf has page [$got], expected [$size]"
    done < expected
    cut -f 1 expected | sort > want_pdfs
    extra=$(find figures -name '*.pdf' | sort | comm -13 want_pdfs - | tr '\n' ' ')
    [ -z "$extra" ] || fail "$1: made [$extra] beyond the figures' PDFs"
    find figures -name '*.pdf' -exec rm -f {} +
    left=$(find figures "$TMPDIR" -name '.bboxpdf.*' -o -name 'bboxpdf.*')
    [ -z "$left" ] || fail "$1: left behind: [$left]"
    left=$(converters_in "$TMPDIR")
    [ -z "$left" ] || fail "$1: still running: [$(ps -o pid=,args= -p "$(echo $left | tr ' ' ,)")]"
}

# --- xargs ------------------------------------------------------------------------
if [ -n "$xargs_recipe" ] && short_limits "$xargs_recipe" > xargs-run; then
    within_bound xargs-run
    [ $status -eq 0 ] || fail "xargs: the pipeline failed"
    sort failures.txt | cmp -s want_failures - || fail "xargs: failures were [$(cat failures.txt)]"
    [ ! -s out ] || fail "xargs: something was written to standard output"
    grep -qx 'converter pstoedit failed' err || fail "xargs: no message for the broken figure"
    grep -qx 'interrupted' err || fail "xargs: no message for the figure that never ends"
    check_pdfs xargs
fi

# --- GNU parallel with --tag ---------------------------------------------------------
# The recipe's first command (find and parallel), then its awk line.
if [ -n "$parallel_recipe" ] && short_limits "$parallel_recipe" > parallel-limited; then
    sed '$d' parallel-limited > parallel-run
    tail -n 1 parallel-limited > parallel-failures
    grep -q '^awk ' parallel-failures || fail "parallel: the recipe does not end with its awk line"
    within_bound parallel-run
    mv err stderr
    [ $status -eq 3 ] || fail "parallel: status $status, expected 3 (the failed jobs)"
    [ ! -s out ] || fail "parallel: something was written to standard output: [$(head -c 300 out)]"
    sh parallel-failures | sort > failures
    printf '%s\n' '-1 bboxpdf figures/forever.eps figures/forever.pdf' \
        '2 bboxpdf figures/damaged.eps figures/damaged.pdf' \
        '3 bboxpdf figures/broken.ai figures/broken.pdf' | cmp -s - failures ||
        fail "parallel: failed jobs were [$(cat failures)]"
    [ "$(awk 'NR > 1' jobs.log | wc -l)" -eq 39 ] || fail "parallel: the job log does not hold 39 jobs"
    # Each message line starts with its figure's name and a tab: the damaged
    # figure's one line, and the broken one's, Ghostscript's and pstoedit's
    # lines ending with bboxpdf's own; good figures say nothing. parallel's
    # own two lines for the job it killed come untagged.
    untagged=$(grep -v -e "^figures/damaged\.eps$TAB" -e "^figures/broken\.ai$TAB" \
        -e "^figures/forever\.eps$TAB" -e '^parallel: Warning: This job was killed because it timed out:$' \
        -e '^parallel: Warning: bboxpdf figures/forever\.eps figures/forever\.pdf$' stderr)
    [ -z "$untagged" ] || fail "parallel: lines without a failed figure's name: [$untagged]"
    [ "$(sed -n "s|^figures/damaged\.eps$TAB||p" stderr)" = "input file figures/damaged.eps has a damaged binary header" ] ||
        fail "parallel: the damaged figure's lines were [$(grep '^figures/damaged' stderr)]"
    broken=$(sed -n "s|^figures/broken\.ai$TAB||p" stderr)
    printf '%s\n' "$broken" | grep -q '^Error: /undefined in nosuchoperator' ||
        fail "parallel: Ghostscript's message for the broken figure is not tagged: [$broken]"
    [ "$(printf '%s\n' "$broken" | tail -n 1)" = "converter pstoedit failed" ] ||
        fail "parallel: the broken figure's lines do not end with bboxpdf's: [$broken]"
    check_pdfs parallel
fi

# --- The README's convert-all script, as printed there -----------------------------
awk '/^    # convert-all FOLDER/ { on = 1 } on && !/^    / { exit } on { print substr($0, 5) }' \
    "$TESTS/../README.md" > convert-all
[ -s convert-all ] || fail "no convert-all script in README.md"
short_limits convert-all > convert-all-run
within_bound convert-all-run figures
mv err stderr
[ $status -eq 1 ] || fail "convert-all: status $status, expected 1"
[ ! -s out ] || fail "convert-all: something was written to standard output"
sed -n '/^failed (status, figure):$/,$p' stderr | tail -n +2 | sort | cmp -s want_failures - ||
    fail "convert-all: reported [$(sed -n '/^failed/,$p' stderr)]"
check_pdfs convert-all
mkdir good
mv figures/fig0*.* "figures/v1.2/plot.05.ps" good/
sh convert-all-run good > out 2> stderr
status=$?
[ $status -eq 0 ] || fail "convert-all on good figures: status $status ($(cat stderr))"
[ ! -s stderr ] || fail "convert-all on good figures: said [$(cat stderr)]"
[ "$(ls good/*.pdf | wc -l)" -eq 5 ] || fail "convert-all on good figures: not 5 PDFs"
[ -f good/plot.05.pdf ] || fail "convert-all on good figures: no good/plot.05.pdf"

finish
