# An output whose reader goes away before the PDF is all written: the run
# is not killed by SIGPIPE but reports the output, cleans up, and leaves
# nothing; its converter gets SIGPIPE at its default again.
. "$TESTS/cli/lib.sh"
. "$TESTS/faults/helpers.sh"
env --default-signal=PIPE true 2>/dev/null || { echo "env --default-signal is needed (coreutils 8.31 or later)" >&2; exit 1; }
# Notes whether SIGPIPE is ignored in the converter (as perl sees it at
# its start: a confined converter cannot read /proc).
make_converter "perl -e 'print((\$SIG{PIPE} // \"\") eq \"IGNORE\" ? \"ignored\" : \"default\")' | record sigpipe
cp '$SCRATCH/bin/new.pdf' \"\$PDF\""
mkdir "$SCRATCH/tmp" "$SCRATCH/work"
cd "$SCRATCH/work" || exit 1
printf '%%!PS\n%%%%BoundingBox: 0 0 10 10\n0 0 moveto 10 10 lineto stroke\n' > in.eps
# 1 MiB: far more than a pipe holds, so the reader is gone while the
# program still writes.
"$SCRATCH/bin/write-pdf" "$SCRATCH/bin/new.pdf" 10 10 1048576

# Each reader takes the program's output, and exits soon (or at once).
mkfifo out.fifo
while IFS='|' read -r what output reader; do
    rm -f "$SCRATCH/status" "$SCRATCH/sigpipe" "$SCRATCH/ran"
    # The program starts with SIGPIPE at its default, whatever the test's.
    if [ "$output" = /dev/stdout ]; then
        { env --default-signal=PIPE PATH="$CONVERTER_PATH" TMPDIR="$SCRATCH/tmp" "$BBOXPDF" in.eps /dev/stdout 2> "$SCRATCH/err"
          echo $? > "$SCRATCH/status"; } | sh -c "$reader" > "$SCRATCH/got"
    else
        # Bounded, in case the program never opens the FIFO.
        timeout 60 sh -c "exec < '$output'; $reader" > "$SCRATCH/got" &
        reader_pid=$!
        env --default-signal=PIPE PATH="$CONVERTER_PATH" TMPDIR="$SCRATCH/tmp" "$BBOXPDF" in.eps "$output" 2> "$SCRATCH/err"
        echo $? > "$SCRATCH/status"
        wait "$reader_pid"
    fi
    STATUS=$(cat "$SCRATCH/status")
    take_records "$SCRATCH/err"
    : > "$SCRATCH/out"
    expect_status 3 "$what"
    expect_err "$what" "output file $output cannot be written"
    [ -e "$SCRATCH/ran" ] || fail "$what: the converter did not run"
    # What the reader took is where the PDF starts.
    got=$(wc -c < "$SCRATCH/got")
    if [ "$reader" != true ] && { [ "$got" -eq 0 ] || ! cmp -s -n "$got" "$SCRATCH/got" "$SCRATCH/bin/new.pdf"; }; then
        fail "$what: the reader got [$(head -c 8 "$SCRATCH/got")], not the PDF's start"
    fi
    sigpipe=$(cat "$SCRATCH/sigpipe" 2>/dev/null)
    [ "$sigpipe" = default ] || fail "$what: the converter had SIGPIPE [$sigpipe], not at its default"
    expect_no_leftovers "$SCRATCH/tmp" "$what"
    [ -p out.fifo ] || fail "$what: the FIFO was replaced"
    [ -z "$(output_temps .)" ] || fail "$what: left $(output_temps .)"
done <<'ROWS'
/dev/stdout, read 8 bytes|/dev/stdout|head -c 8
/dev/stdout, never read|/dev/stdout|true
a FIFO, read 1 byte|out.fifo|head -c 1
ROWS

finish
