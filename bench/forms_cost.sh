#!/bin/bash
# What the text forms (src/text_forms.ps) cost a figure that never shows a
# glyph twice in the same way: 40 000 glyphs, each in a rotation of its
# own (text along a path, map labels), so that no form is ever made. The
# converter runs with bboxpdf's words on the PostScript bboxpdf hands it,
# and on the same PostScript with the text forms cut out (the figure
# converted as without them), in turns, round after round; each run's peak
# resident size (/usr/bin/time's %M: the largest process, Ghostscript) and
# wall time are taken, and the medians of the rounds' own ratios are
# judged: at most 1.05 for both. The PDFs' sizes are printed.
#
# The words are recorded as whole.sh records them: a stand-in on PATH
# says them and the PostScript on bboxpdf's standard error, then runs the
# real pstoedit; that run is not timed.
#
#   bench/forms_cost.sh [ROUNDS]   default 7
# Environment:
#   BBOXPDF=path   the program (default build-bench/bboxpdf); the text forms
#                  as written ahead of every figure are read from the
#                  generated/text_forms.ps of its build directory
#   GLYPHS=n       the number of glyphs (default 40000)
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
bboxpdf=${BBOXPDF:-$root/build-bench/bboxpdf}
rounds=${1:-7}
glyphs=${GLYPHS:-40000}
[ -x "$bboxpdf" ] || { echo "forms_cost.sh: no program at $bboxpdf (build build-bench first)" >&2; exit 2; }
prelude=$(dirname "$bboxpdf")/generated/text_forms.ps
[ -s "$prelude" ] || { echo "forms_cost.sh: no $prelude beside the program" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "forms_cost.sh: /usr/bin/time is not installed" >&2; exit 2; }
real_pstoedit=$(command -v pstoedit) || { echo "forms_cost.sh: pstoedit is not installed" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/forms_cost.XXXXXX")
trap 'rm -rf "$work"' EXIT
export LC_ALL=C SOURCE_DATE_EPOCH=1700000000

. "$here/timing.sh"
mkdir "$work/bin"
write_recording_converter "$work/bin/pstoedit" "$real_pstoedit"

# Each glyph on a grid of 200 a row, turned by 0.009 degrees more than
# the one before.
{
    printf '%%!PS-Adobe-3.0 EPSF-3.0\n%%%%BoundingBox: 0 0 600 %d\n%%%%EndComments\n' $(( (glyphs / 200 + 1) * 3 ))
    printf '/Helvetica findfont 6 scalefont setfont\n'
    printf '0 1 %d { /i exch def gsave i 200 mod 3 mul i 200 idiv 3 mul translate\n' $((glyphs - 1))
    printf '  i 0.009 mul rotate 0 0 moveto (a) show grestore } bind for\n'
    printf 'showpage\n%%%%EOF\n'
} > "$work/rotated.eps"

PATH="$work/bin:$PATH" "$bboxpdf" "$work/rotated.eps" "$work/bboxpdf.pdf" < /dev/null > "$work/err" 2>&1 ||
    { echo "forms_cost.sh: bboxpdf failed:" >&2; unrecorded "$work/err" >&2; exit 2; }
read_record "$work/err" "$work/words" "$work/forms.ps" && [ -s "$work/words" ] && [ -s "$work/forms.ps" ] ||
    { echo "forms_cost.sh: no record from the pstoedit on PATH with a .ps file" >&2; exit 2; }
size=$(wc -c < "$prelude")
head -c "$size" "$work/forms.ps" | cmp -s - "$prelude" ||
    { echo "forms_cost.sh: the PostScript handed over does not start with $prelude" >&2; exit 2; }
tail -c +$((size + 1)) "$work/forms.ps" > "$work/plain.ps"
mapfile -t words < "$work/words"
read_tunables "$work/words"
input=
for word in "${words[@]}"; do [ "$word" = "${word%.ps}" ] || input=$word; done
output=${words[${#words[@]}-1]}

# run KIND: the converter on KIND.ps under its name in bboxpdf's words;
# appends "peak-KiB microseconds" to KIND.times and keeps the PDF.
run() {
    rm -rf "$work/scratch"
    mkdir "$work/scratch"
    cp "$work/$1.ps" "$work/scratch/$input"
    local start end
    start=$(now)
    (cd "$work/scratch" && replay_tunables && TMPDIR=. TEMP=. TMP=. exec /usr/bin/time -f '%M' -o "$work/peak" \
        pstoedit "${words[@]}") < /dev/null > "$work/err" 2>&1 ||
        { echo "forms_cost.sh: the converter failed on $1.ps:" >&2; cat "$work/err" >&2; exit 2; }
    end=$(now)
    if grep -q '^PostScript/PDF Interpreter finished. Return status [1-9]' "$work/err"; then
        echo "forms_cost.sh: Ghostscript failed on $1.ps:" >&2; cat "$work/err" >&2; exit 2
    fi
    cp "$work/scratch/$output" "$work/$1.pdf"
    echo "$(tail -n 1 "$work/peak") $((end - start))" >> "$work/$1.times"
}

: > "$work/forms.times"
: > "$work/plain.times"
for ((round = 0; round < rounds; round++)); do
    if ((round % 2)); then run plain; run forms; else run forms; run plain; fi
done
paste -d ' ' "$work/forms.times" "$work/plain.times" > "$work/pairs"
med() { awk -v k="$1" '{ print $k }' "$work/pairs" | median; }
peak=$(awk '{ print $1 / $3 }' "$work/pairs" | median)
time=$(awk '{ print $2 / $4 }' "$work/pairs" | median)
forms_uses=$(grep -a -c ' Do Q$' <(qpdf --qdf --object-streams=disable "$work/forms.pdf" - 2>/dev/null) || true)
printf '%-8s %12s %12s %10s %10s\n' run 'peak KiB' 'time ms' 'PDF bytes' 'uses'
printf '%-8s %12s %12s %10s %10s\n' forms "$(med 1)" "$(( $(med 2 | cut -d. -f1) / 1000 ))" "$(wc -c < "$work/forms.pdf")" "$forms_uses"
printf '%-8s %12s %12s %10s\n' plain "$(med 3)" "$(( $(med 4 | cut -d. -f1) / 1000 ))" "$(wc -c < "$work/plain.pdf")"
verdict=met
awk -v p="$peak" -v t="$time" 'BEGIN { exit !(p <= 1.05 && t <= 1.05) }' || verdict=MISSED
printf 'forms/plain, medians of %d rounds: peak %.3f, time %.3f (target 1.05 each): %s\n' "$rounds" "$peak" "$time" "$verdict"
[ "$verdict" = met ]
