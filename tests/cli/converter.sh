# The converter step against a stand-in pstoedit: the words it gets, the
# temporary file it reads, and how each way it can end is reported.
. "$TESTS/cli/lib.sh"
make_stub
mkdir "$SCRATCH/tmp" "$SCRATCH/work"
cd "$SCRATCH/work" || exit 1
printf '%%!PS\r\n%%%%BoundingBox: 72 100 540 700\r\nbody\r\n%%%%EOF' > in.eps
printf '%%!PS\r\n%%%%BoundingBox: 0 0 468 600\n<< /PageSize [468 600] >> setpagedevice\ngsave -72 -100 translate\nbody\r\n%%%%EOF\ngrestore\n' > "$SCRATCH/want.ps"

convert() {
    rm -f "$SCRATCH/args" "$SCRATCH/temp.ps"
    run PATH="$STUB_PATH" TMPDIR="$SCRATCH/tmp" "$@" "$BBOXPDF" in.eps "$output"
}

# pstoedit puts the names it gets into PostScript and a shell command, so it
# runs in the private directory on names of the program's own; the PDF then
# goes to the output path, whatever bytes that holds.
printf '%s\n' -dt -f pdf picture.ps picture.pdf > "$SCRATCH/want_words"
printf '%s' '%PDF-1.4 1 0 obj << /Length 9 >> stream 0 0 m S endstream 2 0 obj << /Type /Page /Contents 1 0 R >>' \
    > "$SCRATCH/want.pdf"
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

# The PDF is written through to the output path, as a converter writing
# there would: into a link's target, over an older file, to a device.
printf 'old and longer than the new PDF, which must replace all of it.......................................' > target.pdf
ln -s target.pdf link.pdf
output=link.pdf
convert
expect_status 0 "output through a link"
cmp -s "$SCRATCH/want.pdf" target.pdf || fail "output through a link: target is [$(cat target.pdf)]"
[ -L link.pdf ] || fail "output through a link: the link was replaced"
output=/dev/null
convert
expect_status 0 "output /dev/null"
expect_err "output /dev/null"
output=missing/out.pdf
convert
expect_status 3 "output in a missing directory"
expect_err "output in a missing directory" "converter pstoedit failed"
expect_no_leftovers "$SCRATCH/tmp" "output in a missing directory"

# How the converter ended, and what the run makes of it.
output=out.pdf
no_page='%PDF-1.4 1 0 obj << /Type /Pages /Kids [] /Count 0 >> endobj'
while IFS='|' read -r what setting existed status message; do
    rm -f "$output"
    [ "$existed" = yes ] && printf 'old' > "$output"
    convert "$setting"
    expect_status "$status" "$what"
    if [ -n "$message" ]; then expect_err "$what" "$message"; else expect_err "$what"; fi
    expect_no_leftovers "$SCRATCH/tmp" "$what"
    if [ "$existed" = yes ] && [ "$status" -ne 0 ]; then
        [ "$(cat "$output")" = old ] || fail "$what: the older file was changed"
    elif [ "$status" -eq 0 ]; then
        cmp -s -- "$SCRATCH/want.pdf" "$output" || fail "$what: not the converter's PDF"
    else
        [ ! -e "$output" ] || fail "$what: a failed conversion left $output"
    fi
done <<ROWS
success|STUB_STATUS=0|no|0|
failure|STUB_STATUS=1|no|3|converter pstoedit failed
failure keeps an older file|STUB_STATUS=2|yes|3|converter pstoedit failed
killed by a signal|STUB_STATUS=KILL|no|3|converter pstoedit failed
no page|STUB_PDF=$no_page|no|3|converter pstoedit made no page
no page keeps an older file|STUB_PDF=$no_page|yes|3|converter pstoedit made no page
no output at all|STUB_PDF=|no|3|converter pstoedit made no page
page with nothing drawn|STUB_PDF=/Length 0 >> stream endstream /Type /Page /Contents 1 0 R|no|3|converter pstoedit made no page
content but no page|STUB_PDF=/Length 10 /Type /Pages /Count 0|no|3|converter pstoedit made no page
not on PATH|PATH=$SCRATCH/nowhere|no|3|converter pstoedit cannot be started
ROWS

# The PDF is read back in pieces: keys that straddle two of them count.
for pad in 31980 31990 31995 31999 32000 32001; do
    convert STUB_PDF="$(printf "%${pad}s/Type /Page /Length 3 ")"
    expect_status 0 "keys after $pad bytes"
    expect_err "keys after $pad bytes"
done

# The temporary file cannot be removed when the converter has put a
# directory in its place; the private directory still goes.
cat > "$SCRATCH/bin/pstoedit" <<STUB
#!/bin/sh
rm -f "\$4" && mkdir "\$4"
printf '/Type /Page /Length 3 ' > "\$5"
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
# run cleans up and ends by the same signal.
for signal in INT:2 TERM:15 HUP:1; do
    sig=${signal%:*}
    cat > "$SCRATCH/bin/pstoedit" <<STUB
#!/bin/sh
printf 'partial' > "\$5"
sleep 30 &
echo \$! > "$SCRATCH/child"
kill -$sig \$PPID
wait
STUB
    rm -f "$output"
    convert
    expect_status $((128 + ${signal#*:})) "interrupted by $sig"
    expect_err "interrupted by $sig" "interrupted"
    expect_no_leftovers "$SCRATCH/tmp" "interrupted by $sig"
    [ ! -e "$output" ] || fail "interrupted by $sig: left $output"
    sleep 0.2
    ! running "$(cat "$SCRATCH/child")" || fail "interrupted by $sig: converter's child still runs"
done

finish
