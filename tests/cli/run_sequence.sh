# Messages and exit statuses of runs that stop before the converter.
. "$TESTS/cli/lib.sh"
make_stub
mkdir "$SCRATCH/tmp"
printf '%%!PS\n%%%%BoundingBox: 0 0 10 10\n' > "$SCRATCH/ok.eps"

# Each stops before the converter: nothing may be started or left behind.
check_stopped() {
    [ ! -e "$SCRATCH/args" ] || fail "$1: the converter ran"
    rm -f "$SCRATCH/args"
    expect_no_leftovers "$SCRATCH/tmp" "$1"
    [ ! -e "$SCRATCH/out.pdf" ] || fail "$1: an output file was made"
}

for args in "" "$SCRATCH/ok.eps" "$SCRATCH/ok.eps $SCRATCH/out.pdf extra"; do
    # shellcheck disable=SC2086
    run PATH="$STUB_PATH" TMPDIR="$SCRATCH/tmp" "$BBOXPDF" $args
    expect_status 1 "usage with [$args]"
    expect_err "usage with [$args]" "usage: $BBOXPDF file.eps file.pdf"
    check_stopped "usage with [$args]"
done

mkdir "$SCRATCH/a dir"
for input in "$SCRATCH/missing.eps" "$SCRATCH/a dir" "$SCRATCH/*.eps" ""; do
    run PATH="$STUB_PATH" TMPDIR="$SCRATCH/tmp" "$BBOXPDF" "$input" "$SCRATCH/out.pdf"
    expect_status 2 "input [$input]"
    expect_err "input [$input]" "input file $input not found"
    check_stopped "input [$input]"
done

# Every message is one line: a name with a control byte is shown with it
# escaped (a newline as \n, any other as \ooo, a backslash doubled); any
# other name byte for byte. Each row: the name, and the name as the message
# shows it, both in printf's escapes.
mkdir "$SCRATCH/names"
while IFS='|' read -r given shown; do
    name=$(printf "${given}x")
    name=${name%x}
    shown=$(printf "${shown}x")
    shown=${shown%x}
    for where in input output usage; do
        case $where in
        input)
            run PATH="$STUB_PATH" TMPDIR="$SCRATCH/tmp" "$BBOXPDF" "$SCRATCH/names/$name" "$SCRATCH/out.pdf"
            want_status=2 want="input file $SCRATCH/names/$shown not found" ;;
        output)
            run PATH="$STUB_PATH" TMPDIR="$SCRATCH/tmp" "$BBOXPDF" "$SCRATCH/ok.eps" "$SCRATCH/no-dir/$name"
            want_status=3 want="output file $SCRATCH/no-dir/$shown cannot be written" ;;
        usage)
            ln -s "$BBOXPDF" "$SCRATCH/names/$name"
            run PATH="$STUB_PATH" TMPDIR="$SCRATCH/tmp" "$SCRATCH/names/$name"
            rm -f "$SCRATCH/names/$name"
            want_status=1 want="usage: $SCRATCH/names/$shown file.eps file.pdf" ;;
        esac
        expect_status "$want_status" "$where named [$given]"
        expect_err "$where named [$given]" "$want"
        check_stopped "$where named [$given]"
    done
done <<'ROWS'
a\nb.eps|a\\nb.eps
line end\n|line end\\n
a\tb\rc.eps|a\\011b\\015c.eps
\033[31mred.eps|\\033[31mred.eps
a\177b.eps|a\\177b.eps
back\\slash.eps|back\\slash.eps
back\\slash\nand line.eps|back\\\\slash\\nand line.eps
caf\303\251.eps|caf\303\251.eps
ROWS

# Even root cannot make a directory in /proc.
run PATH="$STUB_PATH" TMPDIR=/proc "$BBOXPDF" "$SCRATCH/ok.eps" "$SCRATCH/out.pdf"
expect_status 2 "temporary directory /proc"
expect_err "temporary directory /proc" "temporary file /proc/bboxpdf.XXXXXX/picture.ps cannot be opened"
check_stopped "temporary directory /proc"

# A DOS binary header whose PostScript section lies outside the file.
header() { # offset length, little-endian, then padding to 30 bytes
    printf '\305\320\323\306'
    for v in "$1" "$2"; do
        printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $((v & 255)) $((v >> 8 & 255)) $((v >> 16 & 255)) $((v >> 24 & 255)))"
    done
    printf '\0\0\0\0\0\0\0\0\0\0\0\0\0\0\377\377\377\377\377\377\377\377\377\377\377\377\377\377\377\377\377\377' | head -c 18
}
for bad in "30 1000" "4 10" "4000000000 10"; do
    # shellcheck disable=SC2086
    { header $bad; cat "$SCRATCH/ok.eps"; } > "$SCRATCH/damaged.eps"
    run PATH="$STUB_PATH" TMPDIR="$SCRATCH/tmp" "$BBOXPDF" "$SCRATCH/damaged.eps" "$SCRATCH/out.pdf"
    expect_status 2 "binary header $bad"
    expect_err "binary header $bad" "input file $SCRATCH/damaged.eps has a damaged binary header"
    check_stopped "binary header $bad"
done

# A sound header: only its PostScript section reaches the converter.
size=$(wc -c < "$SCRATCH/ok.eps")
{ header 30 "$size"; cat "$SCRATCH/ok.eps"; printf 'TIFF preview bytes'; } > "$SCRATCH/binary.eps"
run PATH="$STUB_PATH" TMPDIR="$SCRATCH/tmp" "$BBOXPDF" "$SCRATCH/binary.eps" "$SCRATCH/out.pdf"
expect_status 0 "binary header"
expect_err "binary header"
printf '%%!PS\n%%%%BoundingBox: 0 0 10 10\n<< /PageSize [10 10] /Install { -0 -0 translate } >> setpagedevice save pop\n%s\n' "$PDFMARK_LINE" > "$SCRATCH/want.ps"
cmp -s "$SCRATCH/want.ps" "$SCRATCH/temp.ps" || fail "binary header: temporary file was [$(cat "$SCRATCH/temp.ps")]"

# Input through a pipe, with its box at the end: read ahead from a copy.
printf '%%!PS\n%%%%BoundingBox: (atend)\nbody\n%%%%BoundingBox: 5 5 25 45\n' > "$SCRATCH/atend.eps"
run PATH="$STUB_PATH" TMPDIR="$SCRATCH/tmp" sh -c 'cat "$1" | "$2" /dev/stdin "$3"' sh "$SCRATCH/atend.eps" "$BBOXPDF" "$SCRATCH/out.pdf"
expect_status 0 "pipe"
expect_err "pipe"
printf '%%!PS\n%%%%BoundingBox: 0 0 20 40\n<< /PageSize [20 40] /Install { -5 -5 translate } >> setpagedevice save pop\n%s\nbody\n%%%%BoundingBox: 5 5 25 45\n' "$PDFMARK_LINE" > "$SCRATCH/want.ps"
cmp -s "$SCRATCH/want.ps" "$SCRATCH/temp.ps" || fail "pipe: temporary file was [$(cat "$SCRATCH/temp.ps")]"
expect_no_leftovers "$SCRATCH/tmp" "pipe"

finish
