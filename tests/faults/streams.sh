# The standard streams a run is given. Closed ones (a daemon, cron) are not
# taken by the files the run opens, so that what the figure prints never
# lands in the PDF. A standard error that nobody reads holds the converter,
# as any full pipe does, but never keeps a signal from ending the run at
# once. Real pstoedit and Ghostscript.
. "$TESTS/cli/lib.sh"
. "$TESTS/faults/helpers.sh"
mkdir "$SCRATCH/tmp" "$SCRATCH/work"
cd "$SCRATCH/work" || exit 1
cp "$TESTS/fixtures/prints.eps" .
eps() { # name body
    printf '%%!PS-Adobe-3.0 EPSF-3.0\n%%%%BoundingBox: 0 0 10 10\n%s\n%%%%EOF\n' "$2" > "$1"
}
eps flood.eps '{ (a line that the figure prints, and prints again\n) print } loop'
eps loop.eps '{} loop'
eps small.eps '0 0 moveto 10 10 lineto stroke'
# A megabyte of lines, far more than the pipes hold, then the page; or the
# page, then an error, which only the converter's report tells.
eps talks.eps '1 1 20000 { pop (a line that the figure prints, and prints again\n) print } for
0 0 moveto 10 10 lineto stroke'
eps talks-fails.eps '1 1 20000 { pop (a line that the figure prints, and prints again\n) print } for
0 0 moveto 10 10 lineto stroke no-such-operator'

# --- Closed standard streams ----------------------------------------------
while IFS='|' read -r what closed; do
    rm -f out.pdf
    eval "env TMPDIR='$SCRATCH/tmp' '$BBOXPDF' prints.eps out.pdf $closed"
    STATUS=$?
    take_records "$SCRATCH/err"
    [ "$STATUS" -eq 0 ] || fail "$what: status $STATUS"
    [ "$(head -c 5 out.pdf 2>/dev/null)" = "%PDF-" ] ||
        fail "$what: the output begins [$(head -c 40 out.pdf 2>/dev/null | tr '\n' ' ')]"
    [ "$(page_size out.pdf)" = "100 x 50" ] || fail "$what: page [$(page_size out.pdf)]"
    expect_no_leftovers "$SCRATCH/tmp" "$what"
    [ -z "$(output_temps .)" ] || fail "$what: left $(output_temps .)"
done <<'ROWS'
standard output and error closed|>&- 2>&-
standard input and error closed|<&- 2>&-
ROWS

# --- A standard error that fails ---------------------------------------------
# Every write to it fails: what the converter says is still read, so that it
# never blocks, and still seen, so that a failing figure still fails.
while IFS='|' read -r what figure stream status; do
    rm -f out.pdf "$SCRATCH/status"
    : > "$SCRATCH/err"
    if [ "$stream" = full ]; then
        timeout 60 env TMPDIR="$SCRATCH/tmp" "$BBOXPDF" "$figure" out.pdf 2> /dev/full
        echo $? > "$SCRATCH/status"
    else
        # The reader is gone before the run starts: the FIFO's one reader
        # is closed once the run's end is open.
        rm -f readerless
        mkfifo readerless
        exec 5<> readerless 6> readerless 5<&-
        timeout 60 env TMPDIR="$SCRATCH/tmp" "$BBOXPDF" "$figure" out.pdf 2>&6 > /dev/null
        echo $? > "$SCRATCH/status"
        exec 6>&-
    fi
    STATUS=$(cat "$SCRATCH/status")
    expect_status "$status" "$what"
    if [ "$status" -eq 0 ]; then
        [ "$(page_size out.pdf)" = "10 x 10" ] || fail "$what: page [$(page_size out.pdf)]"
    else
        [ ! -e out.pdf ] || fail "$what: left out.pdf"
    fi
    expect_no_leftovers "$SCRATCH/tmp" "$what"
    [ -z "$(output_temps .)" ] || fail "$what: left $(output_temps .)"
done <<'ROWS'
a full disk, a figure that prints a megabyte|talks.eps|full|0
a full disk, a figure that prints, then fails|talks-fails.eps|full|3
a pipe without reader, a figure that prints a megabyte|talks.eps|pipe|0
a pipe without reader, a figure that prints, then fails|talks-fails.eps|pipe|3
ROWS

# --- A standard error that is never read ------------------------------------
# A FIFO that a reader holds open and never reads: filled by the figure's
# own flood of output, or full before the run starts, by another writer,
# so that only the run's "interrupted" is left to write. timeout's SIGTERM
# must end the run at once, while the reader still holds the FIFO.
mkfifo stalled
while IFS='|' read -r what figure filled; do
    rm -f out.pdf
    sleep 300 < stalled &
    reader=$!
    filler=""
    if [ "$filled" = yes ]; then
        head -c 200000 /dev/zero > stalled &
        filler=$!
    fi
    (exec env TMPDIR="$SCRATCH/tmp" timeout 2 "$BBOXPDF" "$figure" out.pdf 2> stalled > "$SCRATCH/out") &
    run=$!
    wait "$run"
    STATUS=$?
    kill "$reader" $filler 2>/dev/null
    take_records "$SCRATCH/err"
    wait "$reader" $filler 2>/dev/null
    expect_status 124 "$what"
    [ ! -s "$SCRATCH/out" ] || fail "$what: wrote to standard output"
    [ ! -e out.pdf ] || fail "$what: left out.pdf"
    [ -z "$(output_temps .)" ] || fail "$what: left $(output_temps .)"
    expect_no_leftovers "$SCRATCH/tmp" "$what"
    expect_no_converters "$SCRATCH/tmp" "$what"
done <<'ROWS'
filled by a figure that prints without end|flood.eps|no
full before the run, a figure that never ends|loop.eps|yes
ROWS

# The line that says why the run failed, the first thing the run has to
# write (the converter failed without a word), on a standard error full
# before the run: the run is held there, but SIGTERM ends it at once, by
# that signal, leaving nothing.
# A stand-in that fails without a word (not even a record).
printf '#!/bin/sh\nexit 1\n' > "$SCRATCH/bin/pstoedit"
chmod 755 "$SCRATCH/bin/pstoedit"
CONVERTER_PATH="$SCRATCH/bin:$PATH"
rm -f out.pdf
sleep 300 < stalled &
reader=$!
head -c 200000 /dev/zero > stalled &
filler=$!
(exec env PATH="$CONVERTER_PATH" TMPDIR="$SCRATCH/tmp" "$BBOXPDF" small.eps out.pdf 2> stalled > "$SCRATCH/out") &
run=$!
what="the failure's line held"
# Held once the converter has been and gone (the run has no child left)
# and the run itself waits in the kernel for the full pipe to take its
# line (in poll, which lets signals through, or in the write).
held() {
    [ -z "$(ps -o pid= --ppid "$run")" ] || return 1
    case $(cat "/proc/$run/wchan" 2>/dev/null) in *poll* | *pipe_write) return 0 ;; esac
    return 1
}
while running "$run" && ! held; do
    sleep 0.05
done
kill -TERM "$run" 2>/dev/null
wait "$run"
STATUS=$?
kill "$reader" "$filler" 2>/dev/null
take_records "$SCRATCH/err"
wait "$reader" "$filler" 2>/dev/null
expect_status 143 "$what"
[ ! -s "$SCRATCH/out" ] || fail "$what: wrote to standard output"
[ ! -e out.pdf ] || fail "$what: left out.pdf"
[ -z "$(output_temps .)" ] || fail "$what: left $(output_temps .)"
expect_no_leftovers "$SCRATCH/tmp" "$what"

finish
