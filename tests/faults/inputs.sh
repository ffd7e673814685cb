# Unusual inputs through the whole program: a FIFO, files with nothing to
# draw, one 256 MiB line, and a file deleted or truncated while it is read.
. "$TESTS/cli/lib.sh"
. "$TESTS/faults/helpers.sh"
mkdir "$SCRATCH/tmp" "$SCRATCH/work"
cd "$SCRATCH/work" || exit 1

# A FIFO is read once, so a box given at the end is found in a copy.
mkfifo in.fifo
while IFS='|' read -r what first last; do
    { printf '%%!PS-Adobe-3.0 EPSF-3.0\n%s\n' "$first"
      printf '0 0 1 setrgbcolor 100 100 moveto 200 180 lineto stroke\n%s\n' "$last"; } > in.fifo &
    writer=$!
    run TMPDIR="$SCRATCH/tmp" "$BBOXPDF" in.fifo out.pdf
    wait "$writer"
    expect_status 0 "$what"
    [ "$(page_size out.pdf)" = "120 x 100" ] || fail "$what: page $(page_size out.pdf), expected 120 x 100"
    expect_no_leftovers "$SCRATCH/tmp" "$what"
    rm -f out.pdf
done <<'ROWS'
FIFO|%%BoundingBox: 90 90 210 190|%%EOF
FIFO with the box at the end|%%BoundingBox: (atend)|%%BoundingBox: 90 90 210 190
ROWS

# Nothing to draw and no box: one blank page of Ghostscript's own size.
for what in empty cr-only; do
    case $what in
    empty) : > in.eps ;;
    cr-only) head -c 4096 /dev/zero | tr '\0' '\r' > in.eps ;;
    esac
    rm -f out.pdf
    run TMPDIR="$SCRATCH/tmp" "$BBOXPDF" in.eps out.pdf
    expect_status 0 "$what input"
    expect_err "$what input"
    pages=$(pdfinfo out.pdf 2>/dev/null | sed -n 's/^Pages: *//p')
    [ "$pages" = 1 ] || fail "$what input: [$pages] pages, expected 1"
    expect_no_leftovers "$SCRATCH/tmp" "$what input"
done

# A stand-in converter that keeps only a checksum of the temporary file,
# so that a big one is not copied.
make_converter "sha256sum < \"\$8\" | record sum
pdf"

# One line of 256 MiB, then the box: the box is found after it.
SIZE=$((256 * 1024 * 1024))
long_line() {
    printf '%%!PS\n%%'
    head -c "$SIZE" /dev/zero | tr '\0' x
    printf '\n%%%%BoundingBox: 1 2 11 22\nend\n'
}
rewritten_tail() {
    printf '\n%%%%BoundingBox: 0 0 10 20\n<< /PageSize [10 20] /Install { -1 -2 translate } >> setpagedevice save pop\n%s\nend\n' "$PDFMARK_LINE"
}
want=$({ cat "$PROLOGUE"; long_line | head -c $((SIZE + 6)); rewritten_tail; } | sha256sum)
long_line > long.eps
LONG_SIZE=$(wc -c < long.eps)

rm -f "$SCRATCH/sum"
run PATH="$SCRATCH/bin:$PATH" TMPDIR="$SCRATCH/tmp" "$BBOXPDF" long.eps out.pdf
expect_status 0 "256 MiB line"
expect_err "256 MiB line"
[ "$(cat "$SCRATCH/sum" 2>/dev/null)" = "$want" ] || fail "256 MiB line: the temporary file is not the rewritten input"
expect_no_leftovers "$SCRATCH/tmp" "256 MiB line"

# Changed while being read: the program is stopped part-way through the
# file, the file changed, and the program continued. Deleting the name
# changes nothing for a file already open; a file that shrinks has lost
# what the size promised.
while IFS='|' read -r what change status; do
    [ "$(stat -c %s long.eps 2>/dev/null)" = "$LONG_SIZE" ] || long_line > long.eps
    rm -f "$SCRATCH/sum" out.pdf
    # At the lowest priority, so that a busy machine does not let the run
    # finish while the test waits for a processor.
    nice -n 19 env PATH="$SCRATCH/bin:$PATH" TMPDIR="$SCRATCH/tmp" "$BBOXPDF" long.eps out.pdf > "$SCRATCH/out" 2> "$SCRATCH/err" &
    pid=$!
    if stop_mid_read "$pid" "$SCRATCH/work/long.eps" "$LONG_SIZE"; then
        $change long.eps
        kill -CONT "$pid"
        wait "$pid"
        STATUS=$?
        take_records "$SCRATCH/err"
        expect_status "$status" "$what"
        if [ "$status" -eq 0 ]; then
            expect_err "$what"
            [ "$(cat "$SCRATCH/sum" 2>/dev/null)" = "$want" ] || fail "$what: the temporary file is not the rewritten input"
        else
            expect_err "$what" "input file long.eps cannot be read"
            [ ! -e "$SCRATCH/sum" ] || fail "$what: the converter ran"
            [ ! -e out.pdf ] || fail "$what: left out.pdf"
            [ -z "$(output_temps .)" ] || fail "$what: left $(output_temps .)"
        fi
        expect_no_leftovers "$SCRATCH/tmp" "$what"
    else
        wait "$pid"
        fail "$what: the run ended before it could be stopped part-way through the input"
    fi
done <<'ROWS'
deleted while read|rm -f|0
truncated to nothing while read|truncate -s 0|2
truncated to half while read|truncate -s 134217728|2
ROWS
rm -f long.eps

finish
