# A converter's output that cannot be read to its end: whatever came after
# a failed read, the report of a failure among it, is lost, so the run
# fails (status 3), the old output is kept and the converter is ended. A
# read that an interruption cut short is only made again. Each read that
# the program makes of the converter's output, found in a first run under
# strace, is made to fail in a run of its own; strace follows the program
# alone, so that pstoedit's and Ghostscript's own reads are untouched.
. "$TESTS/cli/lib.sh"
. "$TESTS/faults/helpers.sh"
command -v strace > /dev/null || { echo "strace is not installed" >&2; exit 1; }
if ! strace -o /dev/null true 2>/dev/null; then
    echo "SKIP: strace cannot trace here" >&2
    finish
fi
# LeakSanitizer cannot work under a tracer (in a build with the sanitizers).
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
export ASAN_OPTIONS
mkdir "$SCRATCH/tmp" "$SCRATCH/work"
cd "$SCRATCH/work" || exit 1
cp "$SAMPLES/sample.eps" good.eps
# Draws, then fails: only the converter's last line tells.
cp "$TESTS/fixtures/error-after-drawing.eps" fails.eps

# The numbers, among the program's reads, of those made on its end of the
# converter's pipe, until it is closed (a pipe made while it is open, the
# one the converter's start reports through, is not that pipe).
pipe_reads() { # figure
    env TMPDIR="$SCRATCH/tmp" strace -o "$SCRATCH/trace" -e trace=read,pipe2,close "$BBOXPDF" "$1" traced.pdf \
        > /dev/null 2>&1
    rm -f traced.pdf
    awk '/^pipe2\(\[/ && pipe == "" { split($0, fds, /[][, ]+/); pipe = fds[2] }
         /^close\(/ { split($0, words, /[()]/); if (words[2] == pipe) pipe = "" }
         /^read\(/ { n++; split($0, words, /[(,]/); if (pipe != "" && words[2] == pipe) print n }' "$SCRATCH/trace"
}

while IFS='|' read -r figure error status; do
    reads=$(pipe_reads "$figure")
    [ -n "$reads" ] || { fail "$figure: no read of the converter's output was seen"; continue; }
    for n in $reads; do
        what="$figure, read $n of the converter's output failing with $error"
        printf 'old\n' > out.pdf
        # The trace itself is not wanted: only the fault.
        run TMPDIR="$SCRATCH/tmp" strace -o /dev/null -e trace=read -e inject=read:error="$error":when="$n" \
            "$BBOXPDF" "$figure" out.pdf
        expect_status "$status" "$what"
        if [ "$status" -eq 0 ]; then
            [ "$(page_size out.pdf)" = "252 x 216" ] || fail "$what: page [$(page_size out.pdf)]"
        else
            expect_last_err "$what" "converter pstoedit failed"
            [ "$(cat out.pdf)" = old ] || fail "$what: the old output was not kept"
        fi
        [ -z "$(output_temps .)" ] || fail "$what: left $(output_temps .)"
        expect_no_leftovers "$SCRATCH/tmp" "$what"
        expect_no_converters "$SCRATCH/tmp" "$what"
    done
done <<'ROWS'
good.eps|EIO|3
fails.eps|EIO|3
good.eps|EINTR|0
good.eps|EAGAIN|0
ROWS

finish
