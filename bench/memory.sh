#!/bin/sh
# Peak resident memory of bboxpdf on a figure of 1 GiB whose box is in the
# trailer ((atend)) and which holds a line of 256 MiB, read from a file and
# from a pipe (which bboxpdf spools to a file first), next to the same shape
# at 1 MiB. A stand-in converter takes pstoedit's place, so that what is
# measured is bboxpdf and not Ghostscript; it reports on its standard error
# (which bboxpdf passes on: the converter runs confined, where it may write
# only in the private directory and read nothing in /proc) the head and the
# size of the figure it was handed, to check that it was the whole
# rewritten figure (the PostScript bboxpdf writes ahead of every figure,
# then the figure with the page lines first), and its parent, bboxpdf. The script
# then reads bboxpdf's own peak (VmHWM) once the filter's work is done and
# bboxpdf has loaded libqpdf, which it does as soon as the converter has
# started: bboxpdf must be asleep, waiting for the converter, with its peak
# the same at two looks 0.02 s apart (and libqpdf in its maps, where they can
# be read: not by another user than root while the converter runs); read
# earlier, the peak would depend on how far the loading had gone, and so on
# how long the stand-in took to get there. Only then does the stand-in,
# which waits for a file beside it, write its PDF and end.
# /usr/bin/time's figure is the peak of bboxpdf and the stand-in, whichever
# is larger, over the whole run.
#
# Exits 1 when a peak reaches 16 MiB or the 1 GiB runs need more than 1 MiB
# above the 1 MiB run: memory must not grow with the input.
#
#   bench/memory.sh
# Environment: BBOXPDF=path (default build-bench/bboxpdf), PROLOGUE=path:
# the PostScript bboxpdf writes ahead of every figure, as it writes it
# (default generated/text_forms.ps in the program's build directory).
set -eu

here=$(cd "$(dirname "$0")" && pwd)
bboxpdf=${BBOXPDF:-$(dirname "$here")/build-bench/bboxpdf}
[ -x "$bboxpdf" ] || { echo "memory.sh: no program at $bboxpdf (build build-bench first)" >&2; exit 2; }
prologue=${PROLOGUE:-$(dirname "$bboxpdf")/generated/text_forms.ps}
[ -r "$prologue" ] || { echo "memory.sh: no prologue at $prologue (PROLOGUE)" >&2; exit 2; }
prologue_size=$(wc -c < "$prologue")
[ -x /usr/bin/time ] || { echo "memory.sh: /usr/bin/time is not installed" >&2; exit 2; }

base=${TMPDIR:-/tmp}
# The input, the spooled copy and the temporary file: 3 GiB at once.
free_kib=$(df -Pk "$base" | awk 'NR == 2 { print $4 }')
[ "$free_kib" -gt $((4 * 1024 * 1024)) ] ||
    { echo "memory.sh: less than 4 GiB free in $base" >&2; exit 2; }

work=$(mktemp -d "$base/memory.XXXXXX")
trap 'rm -rf "$work"' EXIT

GiB=1073741824
MiB=1048576
long_line=$((256 * MiB))

# A figure of total bytes: (atend) in the header, short drawing lines, the
# long line of hexadecimal digits, more drawing lines, the box in the trailer.
figure() {
    total=$1 line=$2
    {
        printf '%%!PS-Adobe-3.0 EPSF-3.0\n%%%%BoundingBox: (atend)\n%%%%EndComments\n'
        yes '160 232 moveto 220 400 lineto stroke' | head -c $(( (total - line) / 2 ))
        printf '\n<'
        head -c "$line" /dev/zero | tr '\0' 'f'
        printf '>\n'
        yes '% a comment between drawing lines' | head -c $(( (total - line) / 2 - 200 ))
        printf '%%%%Trailer\n%%%%BoundingBox: 10 20 300 400\n%%%%EOF\n'
    }
}

atend_line='%%BoundingBox: (atend)
'
# What the filter must make of it: the (atend) line becomes the page lines.
page_lines='%%BoundingBox: 0 0 290 380
<< /PageSize [290 380] /Install { -10 -20 translate } >> setpagedevice save pop
userdict /pdfmark { dup /PAGE eq 1 index /PAGES eq or { counttomark 1 roll ] mark 1 index 0 get 3 -1 roll 1 2 2 index length 1 sub { 1 index exch 2 getinterval aload pop 1 index dup /CropBox eq 1 index /TrimBox eq or 1 index /BleedBox eq or exch /ArtBox eq or { pop pop } { 3 -1 roll } ifelse } for pop counttomark -1 roll } if systemdict /pdfmark get exec } bind put'

page_line_count=$(printf '%s\n' "$page_lines" | wc -l)

# A one-page PDF of the box's size (290 x 380), with a correct
# cross-reference table, so that it passes bboxpdf's check of the PDF.
pdf_stub() {
    awk 'BEGIN {
        o[1] = "<< /Type /Catalog /Pages 2 0 R >>"
        o[2] = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"
        o[3] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 290 380] /Contents 4 0 R >>"
        o[4] = "<< /Length 13 >>\nstream\n0 0 m 1 1 l S\nendstream"
        at = 0; s = "%PDF-1.4\n"; at += length(s); printf "%s", s
        for (i = 1; i <= 4; i++) {
            x[i] = at; s = i " 0 obj\n" o[i] "\nendobj\n"; at += length(s); printf "%s", s
        }
        printf "xref\n0 5\n0000000000 65535 f \n"
        for (i = 1; i <= 4; i++) printf "%010d 00000 n \n", x[i]
        printf "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n", at
    }'
}

mkdir "$work/bin" "$work/tmp"
# Beside the stand-in, where the confined converter may read.
pdf_stub > "$work/bin/stub.pdf"
# The stand-in takes the last two words as its input and output, as
# pstoedit does, and waits (up to 30 s) for the file go before it writes
# the PDF.
cat > "$work/bin/pstoedit" <<EOF
#!/bin/sh
input= output=
for word; do input=\$output output=\$word; done
{
    printf 'recorded-head: '
    head -c $((prologue_size + 1024)) "\$input" | base64 -w 0
    printf '\nrecorded-size: %s\n' "\$(wc -c < "\$input")"
    printf 'recorded-ready: %s\n' "\$PPID"
} >&2
i=0
while [ ! -e "$work/bin/go" ]; do
    [ \$i -lt 3000 ] || exit 1
    sleep 0.01
    i=\$((i + 1))
done
cp "$work/bin/stub.pdf" "\$output"
EOF
chmod +x "$work/bin/pstoedit"

# peak PID: bboxpdf's VmHWM once it sleeps, waiting for the converter, with
# libqpdf loaded: asleep at two looks 0.02 s apart with the same peak, and
# libqpdf in its maps where this process may read them. Fails after 10 s.
peak() {
    last='' i=0
    while [ $i -lt 500 ]; do
        state=$(awk '/^State:/ { print $2 }' "/proc/$1/status" 2> /dev/null) || state=
        hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$1/status" 2> /dev/null) || hwm=
        if maps=$(cat "/proc/$1/maps" 2> /dev/null); then
            case $maps in *libqpdf*) ;; *) state=loading ;; esac
        fi
        if [ "$state" = S ] && [ -n "$hwm" ]; then
            [ "$hwm" != "$last" ] || { echo "$hwm"; return 0; }
            last=$hwm
        else
            last=
        fi
        sleep 0.02
        i=$((i + 1))
    done
    return 1
}

# recorded NAME: the value of the stand-in's record NAME on bboxpdf's
# standard error.
recorded() {
    sed -n "s/^recorded-$1: //p" "$work/err"
}

failed=0
small_peak=""
printf '%-14s %12s %14s %14s %9s  %s\n' run 'input bytes' 'bboxpdf VmHWM' 'time -f %M' seconds target
measure() {
    name=$1 input=$2 via=$3
    rm -f "$work/err" "$work/ended" "$work/bin/go" "$work/out.pdf"
    : > "$work/err"
    (
        status=0
        if [ "$via" = pipe ]; then
            cat "$input" | TMPDIR=$work/tmp PATH="$work/bin:$PATH" \
                /usr/bin/time -f '%M %e' -o "$work/usage" "$bboxpdf" /dev/stdin "$work/out.pdf" 2> "$work/err" || status=$?
        else
            TMPDIR=$work/tmp PATH="$work/bin:$PATH" \
                /usr/bin/time -f '%M %e' -o "$work/usage" "$bboxpdf" "$input" "$work/out.pdf" 2> "$work/err" || status=$?
        fi
        echo "$status" > "$work/ended"
    ) &
    job=$!
    # The stand-in starts once the figure is filtered (a pipe spooled
    # first), which takes seconds at 1 GiB.
    while ! grep -q '^recorded-ready: ' "$work/err" && [ ! -e "$work/ended" ]; do sleep 0.01; done
    pid=$(recorded ready)
    own=
    [ -z "$pid" ] || own=$(peak "$pid") || own=
    touch "$work/bin/go"
    wait "$job"
    status=$(cat "$work/ended")
    [ "$status" = 0 ] ||
        { echo "memory.sh: bboxpdf failed on $name (status $status):" >&2; grep -v '^recorded-' "$work/err" >&2; exit 2; }
    [ -n "$pid" ] && [ -n "$(recorded size)" ] ||
        { echo "memory.sh: no record from the stand-in converter on $name" >&2; exit 2; }
    [ -n "$own" ] ||
        { echo "memory.sh: bboxpdf did not load libqpdf and wait for the converter within 10 s" >&2; exit 2; }
    size=$(wc -c < "$input")
    expected=$((prologue_size + size - ${#atend_line} + ${#page_lines} + 1))
    recorded head | base64 -d > "$work/head"
    tail -c +$((prologue_size + 1)) "$work/head" | sed -n "2,$((page_line_count + 1))p" > "$work/got"
    { cat "$prologue"; printf '%s\n' "$page_lines"; } > "$work/want"
    { head -c "$prologue_size" "$work/head"; cat "$work/got"; } > "$work/got.whole"
    read -r peak seconds < "$work/usage"
    verdict=met
    [ "$peak" -lt 16384 ] && [ "$own" -lt 16384 ] || verdict=MISSED
    if ! cmp -s "$work/got.whole" "$work/want" || [ "$(recorded size)" -ne "$expected" ]; then
        verdict="FAILED (the converter was not handed the rewritten figure)"
    fi
    if [ -z "$small_peak" ]; then
        small_peak=$own
    elif [ "$own" -gt $((small_peak + 1024)) ]; then
        verdict="MISSED (grows with the input)"
    fi
    [ "$verdict" = met ] || failed=1
    awk -v n="$name" -v s="$size" -v o="$own" -v p="$peak" -v t="$seconds" -v v="$verdict" \
        'BEGIN { printf "%-14s %12d %10.2f MiB %10.2f MiB %9.2f  %s\n", n, s, o / 1024, p / 1024, t, v }'
}

figure "$MiB" 65536 > "$work/small.eps"
measure "1 MiB, file" "$work/small.eps" file
rm -f "$work/small.eps"
figure "$GiB" "$long_line" > "$work/big.eps"
measure "1 GiB, file" "$work/big.eps" file
measure "1 GiB, pipe" "$work/big.eps" pipe
echo "peaks in MiB of 1024 KiB; target < 16 MiB, and bboxpdf's own no more than 1 MiB above the 1 MiB run's"
exit "$failed"
