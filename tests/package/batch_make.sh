#!/bin/sh
# The make rule that the README shows for a folder of figures
# (docs/figures.mk), run with GNU make on the batch's figures: make -j8
# converts them all; after a figure is touched only that one is converted
# again; a figure that fails makes make fail and leaves no PDF that make
# takes as up to date, and one that never ends is ended by the time limit
# and fails so too; SIGINT to make's process group during make -j8 leaves
# no partial PDF and no temporary file or folder, and reaches a conversion
# under the time limit.
. "$TESTS/cli/lib.sh"
. "$TESTS/package/figures.sh"

env --default-signal=INT true 2>/dev/null || {
    echo "FAIL: env --default-signal is needed (coreutils 8.31 or later)" >&2
    exit 1
}
PATH="$(dirname "$BBOXPDF"):$PATH"
TMPDIR="$SCRATCH/tmp"
export PATH TMPDIR
mkdir "$TMPDIR"
cd "$SCRATCH" || exit 1

make_figures figures quotes
mkdir docs
cp "$TESTS/../docs/figures.mk" docs/

# The README's command, as printed there, from a folder that has the
# source's docs/figures.mk (a copy, so that no run writes to the source).
grep '^    cp docs/figures.mk ' "$TESTS/../README.md" | sed 's/^    //' > make-recipe
[ "$(wc -l < make-recipe)" -eq 1 ] || fail "README.md does not print one make command: [$(cat make-recipe)]"
# The manual page prints the rule for .eps; the file must have it as printed.
awk '/^\.Bd -literal/ { on = 1; next } /^\.Ed/ { on = 0 } on && /^quote = / { q = 1 } on && q' \
    "$TESTS/../man/bboxpdf.1" | sed 's/\\e/\\/g' > man-rule
[ -s man-rule ] || fail "the manual page prints no make rule"
while IFS= read -r line; do
    [ -z "$line" ] || grep -qxF -- "$line" docs/figures.mk ||
        fail "the manual page's make rule has a line docs/figures.mk lacks: [$line]"
done < man-rule

# No run leaves a private folder in TMPDIR or a temporary file beside the
# PDFs.
no_leftovers() {
    left=$(find "$TMPDIR" figures -name 'bboxpdf.*' -o -name '.bboxpdf.*')
    [ -z "$left" ] || fail "$1: left behind: $left"
}
# make's own lines: the commands it ran, less the time limit before them.
conversions() { sed -n 's/^timeout --foreground [0-9]* bboxpdf /bboxpdf /p' make.out | sort; }
# The commands the Makefile runs for these PDFs (names in figures/).
commands_for() {
    for pdf in "$@"; do
        for figure in "figures/${pdf%.pdf}".*; do
            case $figure in *.eps | *.ps | *.epsi | *.epi | *.ai) break ;; esac
        done
        q=$(printf %s "${figure#figures/}" | sed "s/'/'\\\\''/g")
        p=$(printf %s "$pdf" | sed "s/'/'\\\\''/g")
        printf "bboxpdf '%s' '%s'\n" "$q" "$p"
    done | sort
}
all_pdfs() { cut -f 1 figures.expected | sed 's|^figures/||'; }

# 1. make -j8 converts every figure: the README's command.
sh make-recipe > make.out 2>&1
status=$?
[ $status -eq 0 ] || fail "make -j8: status $status: $(cat make.out)"
check_pages "make -j8" figures
# shellcheck disable=SC2046
commands_for $(all_pdfs) > want
conversions | cmp -s want - || fail "make -j8 ran [$(conversions)], expected [$(cat want)]"
no_leftovers "make -j8"
(cd figures && make -q) || fail "make -q: the PDFs are not up to date after make -j8"

# 2. Nothing to do, then one figure touched: that one is converted again,
# and no other PDF is written.
(cd figures && make -j8) > make.out 2>&1 || fail "make -j8 again: $(cat make.out)"
[ -z "$(conversions)" ] || fail "make -j8 with nothing to do ran [$(conversions)]"
for figure in "it's-02.epsi" fig05.ps; do
    touch marker
    touch "figures/$figure"
    (cd figures && make -j8) > make.out 2>&1 || fail "make -j8 after touching $figure: $(cat make.out)"
    pdf="${figure%.*}.pdf"
    commands_for "$pdf" > want
    conversions | cmp -s want - || fail "after touching $figure make ran [$(conversions)], expected [$(cat want)]"
    written=$(find figures -name '*.pdf' -newer marker)
    [ "$written" = "figures/$pdf" ] || fail "after touching $figure these PDFs were written: [$written]"
done
check_pages "after touching" figures

# 3. Failing figures: two new ones, and a converted one whose figure turns
# bad. make fails; no PDF of theirs is taken as up to date, and the old
# PDF of the one that turned bad is left as it was.
make_failing figures
cp figures/fig04.pdf old04.pdf
cp figures/fig04.eps fig04.eps
printf '%%!PS-Adobe-3.0 EPSF-3.0\n%%%%BoundingBox: 0 0 10 10\nnosuchoperator\n' > figures/fig04.eps
touch marker
(cd figures && make -j8) > make.out 2>&1
status=$?
[ $status -eq 2 ] || fail "make -j8 with failing figures: status $status, expected 2: $(cat make.out)"
for pdf in broken.pdf damaged.pdf; do
    [ ! -e "figures/$pdf" ] || fail "failing figures: figures/$pdf was made"
done
cmp -s old04.pdf figures/fig04.pdf || fail "failing figures: the old fig04.pdf was changed"
for pdf in broken.pdf damaged.pdf fig04.pdf; do
    (cd figures && make -q "$pdf") && fail "failing figures: make takes $pdf as up to date"
done
written=$(find figures -name '*.pdf' -newer marker)
[ -z "$written" ] || fail "failing figures: PDFs were written: $written"
no_leftovers "failing figures"
# With -k, as the README says, make goes on past them: every other figure
# whose PDF is missing is converted, and make fails all the same. One job
# at a time, the failing figures come first (broken, damaged), and make
# without -k would stop there.
rm figures/fig00.pdf figures/fig05.pdf figures/fig35.pdf
(cd figures && make -k) > make.out 2>&1
status=$?
[ $status -eq 2 ] || fail "make -k with failing figures: status $status, expected 2: $(cat make.out)"
for pdf in fig00.pdf fig05.pdf fig35.pdf; do
    [ -s "figures/$pdf" ] || fail "make -k with failing figures: figures/$pdf was not made"
done
for pdf in broken.pdf damaged.pdf; do
    [ ! -e "figures/$pdf" ] || fail "make -k with failing figures: figures/$pdf was made"
done
cmp -s old04.pdf figures/fig04.pdf || fail "make -k with failing figures: the old fig04.pdf was changed"
no_leftovers "make -k with failing figures"
rm figures/broken.eps figures/damaged.ai
cp fig04.eps figures/fig04.eps
(cd figures && make -j8) > make.out 2>&1 || fail "make -j8 after the failing figures: $(cat make.out)"

# 3a. A figure that never ends, with the test's time limit of LIMIT
# seconds given as the README says: make ends, fails with timeout's 124
# for it, makes no PDF of it that it takes as up to date, and leaves
# nothing behind and nothing running.
make_forever figures
printf 'cd figures && make -j8 TIME_LIMIT=%s\n' "$LIMIT" > make-limited
within_bound make-limited
cat out err > make.out
[ $status -eq 2 ] || fail "figure that never ends: make's status $status, expected 2: $(cat make.out)"
grep -q '\[Makefile:[0-9]*: forever\.pdf\] Error 124$' make.out ||
    fail "figure that never ends: make does not report timeout's 124 for forever.pdf: $(cat make.out)"
[ ! -e figures/forever.pdf ] || fail "figure that never ends: figures/forever.pdf was made"
(cd figures && make -q forever.pdf) && fail "figure that never ends: make takes forever.pdf as up to date"
no_leftovers "figure that never ends"
left=$(staying $(converters_in "$TMPDIR"))
[ -z "$left" ] || fail "figure that never ends: still running: $left"

# 3b. Ctrl-C reaches a conversion under the time limit: SIGINT to make's
# process group while the figure that never ends converts, with the
# README's 60 seconds, ends make at once (130), and leaves nothing behind
# and nothing running. Were bboxpdf out of make's group, make would wait
# for the limit, and end with timeout's failure instead. The signal comes
# once the figure converts (a converter runs in the temporary directory).
(cd figures && exec setsid env --default-signal=INT make -j8) > make.out 2>&1 &
pid=$!
while running "$pid" && [ -z "$(converters_in "$TMPDIR")" ]; do sleep 0.01; done
[ -n "$(converters_in "$TMPDIR")" ] || fail "Ctrl-C: the figure that never ends did not start converting"
kill -INT "-$pid"
wait "$pid"
status=$?
[ $status -eq 130 ] || fail "Ctrl-C: make's status $status, expected 130: $(cat make.out)"
[ ! -e figures/forever.pdf ] || fail "Ctrl-C: figures/forever.pdf was made"
no_leftovers "Ctrl-C"
left=$(staying $(converters_in "$TMPDIR"))
[ -z "$left" ] || fail "Ctrl-C: still running: $left"

# 4. SIGINT to make's process group while make -j8 converts: every PDF
# there is whole, nothing is left behind, and make converts the rest next
# time. The figure that never ends is among them, so that make is still
# converting when the signal comes, once the first PDF, or more, is there.
for after in 1 8 24; do
    what="SIGINT after $after PDFs"
    rm -f figures/*.pdf
    (cd figures && exec setsid env --default-signal=INT make -j8) > make.out 2>&1 &
    pid=$!
    while running "$pid" && [ "$(find figures -name '*.pdf' | wc -l)" -lt "$after" ]; do sleep 0.01; done
    if running "$pid"; then
        pgid=$(ps -o pgid= -p "$pid" | tr -d ' ')
        [ "$pgid" = "$pid" ] || fail "$what: make is not in a process group of its own"
        kill -INT "-$pid"
    else
        fail "$what: make ended with the figure that never ends"
    fi
    wait "$pid"
    status=$?
    # A timeout that the signal meets before it has started its command
    # exits 130 instead of dying by the signal; GNU make 4.3, reaping that
    # job while it handles its own SIGINT, then stops with "wait: No child
    # processes" and status 2. bboxpdf's own end by the signal is checked
    # by the platform and interruption tests.
    if [ $status -eq 2 ] && grep -q 'wait: No child processes' make.out; then
        :
    else
        [ $status -eq 130 ] || fail "$what: make's status $status, expected 130: $(cat make.out)"
    fi
    for pdf in figures/*.pdf; do
        [ -e "$pdf" ] || continue
        size=$(awk -F '\t' -v pdf="$pdf" '$1 == pdf { print $2 }' figures.expected)
        got=$(pdfinfo "$pdf" 2>/dev/null | sed -n 's/^Page size: *//p')
        [ "$got" = "$size" ] || fail "$what: $pdf is not whole: page [$got], expected [$size]"
    done
    no_leftovers "$what"
    left=$(staying $(converters_in "$TMPDIR"))
    [ -z "$left" ] || fail "$what: still running: $left"
    mv figures/forever.eps .
    (cd figures && make -j8) > make.out 2>&1 || fail "make -j8 after $what: $(cat make.out)"
    check_pages "make -j8 after $what" figures
    mv forever.eps figures/
done
rm figures/forever.eps

finish
