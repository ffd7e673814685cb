#!/bin/bash
# Times a whole conversion by bboxpdf against, on the same figures and in
# the same run:
#   pstoedit  the converter alone on the PostScript bboxpdf hands it (the
#             floor: bboxpdf cannot be faster than the converter it runs),
#   ps2pdf    Ghostscript's own cropping conversion (ps2pdf -dEPSCrop),
# for a small, a medium and a large figure, and prints the medians and the
# ratios to the floor. Exits 1 when bboxpdf's median is more than 3 % above
# the converter's for any figure.
#
# The three commands take turns, in a rotating order, round after round:
# on a shared machine the speed drifts by more than 3 % within a minute,
# and timing each command in a block of its own (as hyperfine does) turns
# that drift into a difference between the commands. Bash's EPOCHREALTIME
# reads the clock without starting a process.
#
#   bench/whole.sh [ROUNDS]      (BBOXPDF=path/to/bboxpdf, default build-bench/bboxpdf)
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
bboxpdf=${BBOXPDF:-$root/build-bench/bboxpdf}
rounds=${1:-}
[ -x "$bboxpdf" ] || { echo "whole.sh: no program at $bboxpdf (build build-bench first)" >&2; exit 2; }
for tool in pstoedit ps2pdf awk; do
    command -v "$tool" > /dev/null || { echo "whole.sh: $tool is not installed" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/whole.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Line art away from the origin: n stroked segments, a comment every 50.
vector() {
    awk -v n="$1" 'BEGIN {
        print "%!PS-Adobe-3.0 EPSF-3.0"; print "%%Creator: whole.sh"
        print "%%BoundingBox: 100 200 500 600"; print "%%EndComments"
        print "0.5 setlinewidth"
        s = 1
        for (i = 0; i < n; i++) {
            s = (s * 1103515245 + 12345) % 2147483648; x = 100 + s % 400
            s = (s * 1103515245 + 12345) % 2147483648; y = 200 + s % 400
            s = (s * 1103515245 + 12345) % 2147483648; u = 100 + s % 400
            s = (s * 1103515245 + 12345) % 2147483648; v = 200 + s % 400
            if (i % 50 == 0) printf "%% segment %d\n", i
            printf "%d %d moveto %d %d lineto stroke\n", x, y, u, v
        }
        print "showpage"; print "%%EOF"
    }'
}

# A side x side RGB picture in hexadecimal lines of 64 digits, framed by a
# stroke (pstoedit's pdf output drops images and would otherwise make an
# empty page, which bboxpdf rightly refuses).
picture() {
    awk -v n="$1" 'BEGIN {
        print "%!PS-Adobe-3.0 EPSF-3.0"; print "%%Creator: whole.sh"
        printf "%%%%BoundingBox: 100 200 %d %d\n", 100 + n / 4, 200 + n / 4
        print "%%EndComments"
        printf "gsave 100 200 translate %d %d scale\n", n / 4, n / 4
        printf "/row %d string def\n", n * 3
        printf "%d %d 8 [%d 0 0 -%d 0 %d] {currentfile row readhexstring pop} false 3 colorimage\n", n, n, n, n, n
        h = "0123456789abcdef"
        for (y = 0; y < n; y++) {
            l = ""
            for (x = 0; x < n * 3; x++) {
                c = (x * 7 + y * 3) % 256
                l = l substr(h, int(c / 16) + 1, 1) substr(h, c % 16 + 1, 1)
                if (length(l) >= 64) { print l; l = "" }
            }
            if (l != "") print l
        }
        print "grestore"
        printf "1 setlinewidth 101 201 %d %d rectstroke\n", n / 4 - 2, n / 4 - 2
        print "showpage"; print "%%EOF"
    }'
}

cp "$root/docs/sample.eps" "$work/small.eps"
vector 2000 > "$work/medium.eps"
picture 1000 > "$work/large.eps"

# A stand-in converter that keeps the PostScript bboxpdf hands it: that is
# what the real converter is then timed on.
mkdir "$work/bin"
cat > "$work/bin/pstoedit" <<'EOF'
#!/bin/sh
cp "$4" "$KEEP"
printf '%s' '%PDF-1.4 1 0 obj << /Length 9 >> stream 0 0 m S endstream 2 0 obj << /Type /Page /Contents 1 0 R >>' > "$5"
EOF
chmod +x "$work/bin/pstoedit"

export LC_ALL=C

# Microseconds since the epoch, from EPOCHREALTIME's seconds.micro form.
now() {
    local t=$EPOCHREALTIME
    echo $(( ${t%.*} * 1000000 + 10#${t#*.} ))
}

median() {
    sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

printf '%-8s %10s %12s %12s %12s %10s %10s %10s  %s\n' figure bytes bboxpdf pstoedit ps2pdf \
    bboxpdf/pe paired ps2pdf/pe target
failed=0
for figure in small medium large; do
    eps=$work/$figure.eps
    KEEP=$work/$figure.ps PATH="$work/bin:$PATH" "$bboxpdf" "$eps" "$work/stub.pdf"
    case $figure in
        small) n=${rounds:-40} ;;
        medium) n=${rounds:-20} ;;
        *) n=${rounds:-10} ;;
    esac
    commands=(
        "$bboxpdf $eps $work/a.pdf"
        "pstoedit -dt -f pdf $work/$figure.ps $work/b.pdf"
        "ps2pdf -dEPSCrop $eps $work/c.pdf"
    )
    : > "$work/times"
    for ((round = -2; round < n; round++)); do
        line=""
        for ((k = 0; k < 3; k++)); do
            c=$(( (k + round + 3) % 3 ))
            start=$(now)
            # The paths hold no spaces: mktemp's and the build's.
            ${commands[$c]} > /dev/null 2> "$work/err" ||
                { echo "whole.sh: failed: ${commands[$c]}" >&2; cat "$work/err" >&2; exit 1; }
            t[$c]=$(( $(now) - start ))
        done
        # The first two rounds only warm the caches.
        ((round < 0)) || echo "${t[0]} ${t[1]} ${t[2]}" >> "$work/times"
    done
    a=$(awk '{ print $1 }' "$work/times" | median)
    b=$(awk '{ print $2 }' "$work/times" | median)
    c=$(awk '{ print $3 }' "$work/times" | median)
    paired=$(awk '{ print $1 / $2 }' "$work/times" | median)
    verdict=$(awk -v a="$a" -v b="$b" 'BEGIN { print (a <= b * 1.03) ? "met" : "MISSED" }')
    [ "$verdict" = met ] || failed=1
    awk -v f="$figure" -v size="$(wc -c < "$eps")" -v a="$a" -v b="$b" -v c="$c" -v p="$paired" -v v="$verdict" 'BEGIN {
        printf "%-8s %10d %10.1fms %10.1fms %10.1fms %10.4f %10.4f %10.3f  %s\n", f, size, a / 1000, b / 1000, c / 1000, a / b, p, c / b, v
    }'
done
echo "medians of ${rounds:-40/20/10} rounds; bboxpdf/pe = ratio of the medians (target <= 1.03), paired = median of the rounds' ratios"
exit "$failed"
