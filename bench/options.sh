#!/bin/bash
# What each of Ghostscript's options in bboxpdf's words gains: the converter
# with the very words bboxpdf hands it (recorded by a stand-in on PATH, which
# sends its record through bboxpdf's standard error, as whole.sh does), against the same words with one option taken out of
# Ghostscript's options word, in paired rounds (A B, B A, ...), on one
# figure. The ratio is each pair's with / without; below 1 the option
# saves time.
#
#   bench/options.sh [ROUNDS]      default 60
# Environment:
#   BBOXPDF=path      the program (default build-bench/bboxpdf)
#   FIGURE=name       any of whole.sh's figures (default logo)
#   OPTIONS="-dA -dB" the options to take out one at a time (default
#                     -dUseFastColor=true -dWantsToUnicode=false -dNOGC)
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
bboxpdf=${BBOXPDF:-$root/build-bench/bboxpdf}
rounds=${1:-60}
figure=${FIGURE:-logo}
options=${OPTIONS:--dUseFastColor=true -dWantsToUnicode=false -dNOGC}
[ -x "$bboxpdf" ] || { echo "options.sh: no program at $bboxpdf (build build-bench first)" >&2; exit 2; }
command -v pstoedit > /dev/null || { echo "options.sh: pstoedit is not installed" >&2; exit 2; }
real_pstoedit=$(command -v pstoedit)

work=$(mktemp -d "${TMPDIR:-/tmp}/options.XXXXXX")
trap 'rm -rf "$work"' EXIT
export LC_ALL=C SOURCE_DATE_EPOCH=1700000000
. "$here/figures.sh"
. "$here/timing.sh"

eps=$work/figure.eps
case " $all_figures " in *" $figure "*) ;; *) echo "options.sh: no figure $figure ($all_figures)" >&2; exit 2 ;; esac
make_figure "$figure" "$eps"

mkdir "$work/bin" "$work/scratch"
write_recording_converter "$work/bin/pstoedit" "$real_pstoedit"
PATH="$work/bin:$PATH" "$bboxpdf" "$eps" "$work/out.pdf" < /dev/null > "$work/err" 2>&1 ||
    { echo "options.sh: bboxpdf failed on $figure:" >&2; unrecorded "$work/err" >&2; exit 2; }
read_record "$work/err" "$work/words" "$work/figure.ps" && [ -s "$work/words" ] ||
    { echo "options.sh: no record from the pstoedit on PATH on $figure" >&2; exit 2; }
mapfile -t words < "$work/words"
read_tunables "$work/words"
input='' index=''
for i in "${!words[@]}"; do
    [ "${words[$i]}" = "${words[$i]%.ps}" ] || input=${words[$i]}
    case ${words[$i]} in *-dSAFER*) index=$i ;; esac
done
[ -n "$input" ] && [ -n "$index" ] || { echo "options.sh: no .ps file or no Ghostscript options among the words" >&2; exit 2; }
cp "$work/figure.ps" "$work/scratch/$input"
output=${words[${#words[@]}-1]}

run() { # words...
    rm -f "$work/scratch/$output"
    local start
    start=$(now)
    (cd "$work/scratch" && replay_tunables && TMPDIR=. TEMP=. TMP=. exec pstoedit "$@") < /dev/null > "$work/err" 2>&1 ||
        { echo "options.sh: pstoedit failed:" >&2; cat "$work/err" >&2; exit 2; }
    echo $(( $(now) - start ))
}

printf '%-24s %10s %10s %8s %13s\n' option with without ratio '95% interval'
for option in $options; do
    case " ${words[$index]} " in *" $option "*) ;; *) echo "options.sh: $option is not among bboxpdf's options" >&2; exit 2 ;; esac
    without=("${words[@]}")
    without[$index]=$(printf ' %s ' "${words[$index]}" | sed "s/ $option / /; s/^ //; s/ \$//")
    : > "$work/times"
    for ((round = -2; round < rounds; round++)); do
        if ((round % 2)); then b=$(run "${without[@]}"); a=$(run "${words[@]}")
        else a=$(run "${words[@]}"); b=$(run "${without[@]}"); fi
        ((round < 0)) || echo "$a $b" >> "$work/times"
    done
    awk '{ print $1 / $2 }' "$work/times" | sort -g > "$work/ratios"
    printf '%-24s %8.1fms %8.1fms %8.4f %13s\n' "$option" \
        "$(awk '{ print $1 / 1000 }' "$work/times" | median)" "$(awk '{ print $2 / 1000 }' "$work/times" | median)" \
        "$(median < "$work/ratios")" \
        "$(awk '{ v[NR] = $1 } END { lo = int(NR / 2 - 0.98 * sqrt(NR)); hi = int(NR / 2 + 1 + 0.98 * sqrt(NR) + 0.999)
            if (lo < 1) lo = 1; if (hi > NR) hi = NR; printf "%.3f-%.3f", v[lo], v[hi] }' "$work/ratios")"
done
echo "figure $figure, $rounds pairs after 2 warm-up pairs; ratio: median of each pair's with / without"
