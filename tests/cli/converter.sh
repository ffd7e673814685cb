# The converter step against a stand-in pstoedit: the words it gets, the
# temporary file it reads, and how each way it can end is reported.
. "$TESTS/cli/lib.sh"
make_stub
mkdir "$SCRATCH/tmp" "$SCRATCH/work"
cd "$SCRATCH/work" || exit 1
printf '%%!PS\r\n%%%%BoundingBox: 72 100 540 700\r\nbody\r\n%%%%EOF' > in.eps
printf '%%!PS\r\n%%%%BoundingBox: 0 0 468 600\n<< /PageSize [468 600] /Install { -72 -100 translate } >> setpagedevice save pop\n%s\nbody\r\n%%%%EOF' "$PDFMARK_LINE" > "$SCRATCH/want.ps"

# The pages in a PDF, as poppler reads it.
page_count() {
    pdfinfo "$1" 2>/dev/null | sed -n 's/^Pages: *//p'
}

convert() {
    rm -f "$SCRATCH/args" "$SCRATCH/temp.ps"
    run PATH="$STUB_PATH" TMPDIR="$SCRATCH/tmp" "$@" "$BBOXPDF" in.eps "$output"
}

# pstoedit puts the names it gets into PostScript and a shell command, so it
# runs in the private directory on names of the program's own; the PDF then
# goes to the output path, whatever bytes that holds. Ghostscript is told
# to keep the page of the box whatever the figure asks for.
options='-dSAFER -dALLOWPSTRANSPARENCY -dNoOutputFonts -dAutoRotatePages=/None -dCompatibilityLevel=1.5'
options="$options -dAutoFilterColorImages=false -dColorImageFilter=/FlateEncode"
options="$options -dAutoFilterGrayImages=false -dGrayImageFilter=/FlateEncode"
options="$options -dUseFastColor=true -dWantsToUnicode=false -dNOGC"
printf '%s\n' -q -dt -dontloadplugins -psarg "$options -dFIXEDMEDIA -dDEVICEWIDTHPOINTS=468 -dDEVICEHEIGHTPOINTS=600" \
    -f gs:pdfwrite picture.ps picture.pdf > "$SCRATCH/want_words"
sh "$TESTS/cli/make_pdf.sh" 468 600 > "$SCRATCH/want.pdf"
newline='
'
for output in "plain.pdf" "with blank.pdf" "it's.pdf" '"quoted".pdf' "a>b.pdf" "a|b.pdf" "a;b.pdf" \
    '$(touch pwned).pdf' '`touch pwned`.pdf' "*.pdf" "new${newline}line.pdf" "$(printf 'caf\303\251 \377.pdf')" \
    "x) (%pipe%touch pwned) (w) file pop (.pdf" "-leading.pdf" "--" "-"; do
    convert
    expect_status 0 "output [$output]"
    expect_err "output [$output]"
    tr '\0' '\n' < "$SCRATCH/args" > "$SCRATCH/got_words"
    cmp -s "$SCRATCH/want_words" "$SCRATCH/got_words" || fail "output [$output]: words [$(cat "$SCRATCH/got_words")]"
    cmp -s "$SCRATCH/want.ps" "$SCRATCH/temp.ps" || fail "output [$output]: temporary file differs"
    cmp -s "$SCRATCH/want.pdf" "./$output" || fail "output [$output]: not the converter's PDF"
    [ ! -e pwned ] || fail "output [$output]: a shell ran part of the name"
    case "$(cat "$SCRATCH/child_dir")" in
    "$(cd "$SCRATCH/tmp" && pwd -P)"/bboxpdf.??????) ;;
    *) fail "output [$output]: converter ran in $(cat "$SCRATCH/child_dir")" ;;
    esac
    [ "$(cat "$SCRATCH/child_tmpdir")" = . ] || fail "converter TMPDIR was $(cat "$SCRATCH/child_tmpdir")"
    expect_no_leftovers "$SCRATCH/tmp" "output [$output]"
    rm -f -- "$output"
done

# A link stays a link and its target gets the PDF; a device is written.
printf 'old and longer than the new PDF' > target.pdf
ln -s target.pdf link.pdf
output=link.pdf
convert
expect_status 0 "output through a link"
cmp -s "$SCRATCH/want.pdf" target.pdf || fail "output through a link: target is [$(head -c 40 target.pdf)]"
[ -L link.pdf ] || fail "output through a link: the link was replaced"
output=/dev/null
convert
expect_status 0 "output /dev/null"
expect_err "output /dev/null"
output=missing/out.pdf
convert
expect_status 3 "output in a missing directory"
expect_err "output in a missing directory" "output file missing/out.pdf cannot be written"
[ ! -e "$SCRATCH/args" ] || fail "output in a missing directory: the converter ran"
expect_no_leftovers "$SCRATCH/tmp" "output in a missing directory"

# How the converter ended, what it wrote and what it said, and what the run
# makes of it. Its own messages come first, unchanged; the lines expected
# on standard error are separated by ';'.
output=out.pdf
finished='PostScript/PDF Interpreter finished. Return status'
# The program reads the converter's output 4096 bytes at a time.
pad=$(printf '%4090s' '' | tr ' ' x)
while IFS='|' read -r what setting existed status messages; do
    rm -f "$output"
    [ "$existed" = yes ] && printf 'old' > "$output"
    rm -f "$SCRATCH/args" "$SCRATCH/temp.ps"
    case $setting in
    STUB_STATUS=STOP)
        run_on_record stop-me 'stop_standin stop-me STOP' PATH="$STUB_PATH" TMPDIR="$SCRATCH/tmp" "$setting" \
            "$BBOXPDF" in.eps "$output" ;;
    *) convert "$setting" ;;
    esac
    expect_status "$status" "$what"
    (IFS=';'; set -f; expect_err "$what" $messages; exit "$FAILURES") || FAILURES=$((FAILURES + 1))
    expect_no_leftovers "$SCRATCH/tmp" "$what"
    if [ "$existed" = yes ] && [ "$status" -ne 0 ]; then
        [ "$(cat "$output")" = old ] || fail "$what: the older file was changed"
    elif [ "$status" -eq 0 ]; then
        [ "$(page_count "$output")" -ge 1 ] || fail "$what: not the converter's PDF"
    else
        [ ! -e "$output" ] || fail "$what: a failed conversion left $output"
    fi
done <<ROWS
success|STUB_STATUS=0|no|0|
failure|STUB_STATUS=1|no|3|converter pstoedit failed
failure keeps an older file|STUB_STATUS=2|yes|3|converter pstoedit failed
killed by a fault|STUB_STATUS=FAULT|no|3|converter pstoedit failed
stopped|STUB_STATUS=STOP|no|3|converter pstoedit failed
Ghostscript failed, pstoedit exited 0|STUB_SAY=$finished 256 executed command : gs -q|no|3|$finished 256 executed command : gs -q;converter pstoedit failed
Ghostscript could not be run|STUB_SAY=$finished -1 executed command : gs|no|3|$finished -1 executed command : gs;converter pstoedit failed
the line after a full read of the pipe|STUB_SAY=$pad\\n$finished 256|no|3|$pad;$finished 256;converter pstoedit failed
Ghostscript succeeded and says so|STUB_SAY=$finished 0 executed command : gs -dX=1|no|0|$finished 0 executed command : gs -dX=1
the line after other words on its line|STUB_SAY=note: $finished 1|no|3|note: $finished 1;converter pstoedit failed
the line without a line end: ours has its own|STUB_SAY=$finished 256\\c|no|3|$finished 256;converter pstoedit failed
no page|STUB_PAGES=0|no|3|converter pstoedit made no page
no page keeps an older file|STUB_PAGES=0|yes|3|converter pstoedit made no page
several pages of the box|STUB_PAGES=3|no|0|
a page of another size|STUB_BOX=612 792|no|3|converter pstoedit failed
a page of another size keeps an older file|STUB_BOX=468 599|yes|3|converter pstoedit failed
not a PDF|STUB_PDF=%PDF-1.4 1 0 obj << /Type /Page >>|no|3|converter pstoedit failed
no output at all|STUB_PDF=|no|3|converter pstoedit failed
not on PATH|PATH=$SCRATCH/nowhere|no|3|converter pstoedit cannot be started
ROWS

# A figure without a box gets no page of ours: Ghostscript's own page,
# whatever its size, is taken as it comes.
printf '%%!PS\n0 0 10 10 rectfill\n' > nobox.ps
rm -f "$SCRATCH/args"
run PATH="$STUB_PATH" TMPDIR="$SCRATCH/tmp" "$BBOXPDF" nobox.ps out.pdf
expect_status 0 "no box"
expect_err "no box"
tr '\0' '\n' < "$SCRATCH/args" | sed -n 5p | grep -q -- '-dFIXEDMEDIA' && fail "no box: the page was fixed"
[ "$(page_count out.pdf)" = 1 ] || fail "no box: no PDF"

# The temporary file cannot be removed when the converter has put a
# directory in its place; the private directory still goes.
cat > "$SCRATCH/bin/pstoedit" <<STUB
#!/bin/sh
[ ! -r "$SCRATCH/bin/stub-settings" ] || . "$SCRATCH/bin/stub-settings"
rm -f "\$8" && mkdir "\$8"
sh "$SCRATCH/bin/make_pdf.sh" 468 600 > "\$9"
exit \${STUB_STATUS:-0}
STUB
for status in 0 1; do
    rm -f "$output"
    convert STUB_STATUS=$status
    temp=$(sed -n 's/^temporary file \(.*\) cannot be removed$/\1/p' "$SCRATCH/err")
    case "$temp" in "$SCRATCH"/tmp/bboxpdf.*/picture.ps) ;; *) fail "removal failure named [$temp]" ;; esac
    if [ $status -eq 0 ]; then
        expect_status 4 "removal failure"
        expect_err "removal failure" "temporary file $temp cannot be removed"
    else
        expect_status 3 "removal and conversion failure"
        expect_err "removal and conversion failure" "converter pstoedit failed" "temporary file $temp cannot be removed"
    fi
    expect_no_leftovers "$SCRATCH/tmp" "removal failure"
done

# Interrupted while converting: the converter and its children end, the
# run cleans up and ends by the same signal. The signal comes once the
# stand-in has started its child and said so; it then waits for it.
cat > "$SCRATCH/bin/pstoedit" <<STUB
#!/bin/sh
$RECORD_FUNCTION
printf 'partial' > "\$9"
sleep 300 &
echo started | record child
wait
STUB
for signal in INT:2 TERM:15 HUP:1; do
    sig=${signal%:*}
    rm -f "$output" "$SCRATCH/child"
    # The stand-in's child, as this test numbers it (the converter runs in
    # a PID namespace of its own): a child of the stand-in, the program's
    # child.
    run_on_record child 'pgrep -P "$(pgrep -P $RUN_PID)" > "$SCRATCH/child"; kill -$sig $RUN_PID' --default-signal PATH="$STUB_PATH" TMPDIR="$SCRATCH/tmp" "$BBOXPDF" in.eps "$output"
    expect_status $((128 + ${signal#*:})) "interrupted by $sig"
    expect_err "interrupted by $sig" "interrupted"
    expect_no_leftovers "$SCRATCH/tmp" "interrupted by $sig"
    [ ! -e "$output" ] || fail "interrupted by $sig: left $output"
    [ -s "$SCRATCH/child" ] || fail "interrupted by $sig: the converter's child never started"
    # shellcheck disable=SC2046
    [ -z "$(staying $(cat "$SCRATCH/child"))" ] || fail "interrupted by $sig: converter's child still runs"
done

finish
