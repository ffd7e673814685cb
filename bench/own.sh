#!/bin/bash
# Times bboxpdf's own part of a conversion: everything but the converter.
# A stand-in takes pstoedit's place on PATH: a small static program that
# copies a finished PDF of the figure (made once, by bboxpdf with the real
# pstoedit) to the name it is given last, as pstoedit would write it. What
# is left is bboxpdf's start, its filter pass, the private directory, the
# check of the PDF, the output's temporary file, its flush and rename, and
# the removals.
#
# Commands, in rotating turns round after round as in whole.sh:
#   bboxpdf   bboxpdf on the figure, with the stand-in
#   standin   the stand-in alone, in a scratch directory
#   usage     bboxpdf with no arguments (start, usage message, exit)
#   other     OTHER=path: another bboxpdf on the figure, with the stand-in
# Printed: the medians of each command's times, and `own`, the median of
# each round's difference bboxpdf - standin. After the first round the
# output must be the finished PDF byte for byte, or the script stops.
# Nothing is judged: there is no target for these figures, they show where
# the time of whole.sh's b/pe goes.
#
#   bench/own.sh [ROUNDS]        default 100
# Environment:
#   BBOXPDF=path     the program (default build-bench/bboxpdf)
#   OTHER=path       also time this bboxpdf, and print other - bboxpdf
#   FIGURES="a b"    the figures (default: logo picture; any of whole.sh's)
#   CC               the compiler for the stand-in (default cc)
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
bboxpdf=${BBOXPDF:-$root/build-bench/bboxpdf}
other=${OTHER:-}
rounds=${1:-100}
[ -x "$bboxpdf" ] || { echo "own.sh: no program at $bboxpdf (build build-bench first)" >&2; exit 2; }
[ -z "$other" ] || [ -x "$other" ] || { echo "own.sh: no program at $other (OTHER)" >&2; exit 2; }
for tool in pstoedit "${CC:-cc}" awk cmp; do
    command -v "$tool" > /dev/null || { echo "own.sh: $tool is not installed" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/own.XXXXXX")
trap 'rm -rf "$work"' EXIT
export LC_ALL=C SOURCE_DATE_EPOCH=1700000000

. "$here/figures.sh"
figures=${FIGURES:-logo picture}
for figure in $figures; do
    case " $all_figures " in *" $figure "*) ;; *) echo "own.sh: no figure $figure ($all_figures)" >&2; exit 2 ;; esac
done

mkdir "$work/bin" "$work/scratch"
cat > "$work/standin.c" <<'EOF'
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
int main(int argc, char **argv)
{
    const char *from = STANDIN_PDF;
    if (argc < 2)
        return 2;
    int in = open(from, O_RDONLY), out = open(argv[argc - 1], O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (in < 0 || out < 0)
        return 2;
    static char buffer[65536];
    ssize_t n;
    while ((n = read(in, buffer, sizeof buffer)) > 0)
        if (write(out, buffer, (size_t)n) != n)
            return 2;
    return n < 0 || close(out) != 0;
}
EOF
# Static where the C library allows it, so that its own start is short.
# The PDF's path is built in: bboxpdf passes the converter no variable of
# ours.
pdf_path="-DSTANDIN_PDF=\"$work/bin/finished.pdf\""
"${CC:-cc}" -O2 -static "$pdf_path" -o "$work/bin/pstoedit" "$work/standin.c" 2> /dev/null ||
    "${CC:-cc}" -O2 "$pdf_path" -o "$work/bin/pstoedit" "$work/standin.c"

. "$here/timing.sh"

run() {
    case $1 in
        0) PATH="$work/bin:$PATH" "$bboxpdf" "$eps" "$work/a.pdf" ;;
        1) (cd "$work/scratch" && exec "$work/bin/pstoedit" picture.ps picture.pdf) ;;
        2) "$bboxpdf" || [ $? = 1 ] ;;
        3) PATH="$work/bin:$PATH" "$other" "$eps" "$work/d.pdf" ;;
    esac < /dev/null > "$work/err" 2>&1
}
names=(bboxpdf standin usage other)
active=(0 1 2)
[ -z "$other" ] || active+=(3)

header="$(printf '%-8s %9s %9s %9s %9s' figure bboxpdf standin usage own)"
[ -z "$other" ] || header+="$(printf ' %9s %11s' other other-bbox)"
echo "$header"
for figure in $figures; do
    eps=$work/$figure.eps
    make_figure "$figure" "$eps"
    # The finished PDF, by the real converter; beside the stand-in, on PATH,
    # where the confined converter may read.
    "$bboxpdf" "$eps" "$work/bin/finished.pdf" < /dev/null > "$work/err" 2>&1 ||
        { echo "own.sh: bboxpdf failed on $figure:" >&2; cat "$work/err" >&2; exit 2; }
    : > "$work/times"
    for ((round = -2; round < rounds; round++)); do
        count=${#active[@]}
        for ((k = 0; k < count; k++)); do
            c=${active[$(( (k + round + 2 * count) % count ))]}
            start=$(now)
            run "$c" || { echo "own.sh: ${names[$c]} failed on $figure:" >&2; cat "$work/err" >&2; exit 2; }
            t[$c]=$(( $(now) - start ))
        done
        if ((round == -2)); then
            for out in a.pdf ${other:+d.pdf}; do
                cmp -s "$work/$out" "$work/bin/finished.pdf" ||
                    { echo "own.sh: $out is not the converter's PDF on $figure" >&2; exit 2; }
            done
        fi
        ((round < 0)) || echo "${t[0]} ${t[1]} ${t[2]} ${t[3]:-0}" >> "$work/times"
    done
    ms() { awk "{ print ($1) / 1000 }" "$work/times" | median; }
    line="$(printf '%-8s %7.2fms %7.2fms %7.2fms %7.2fms' "$figure" "$(ms '$1')" "$(ms '$2')" "$(ms '$3')" "$(ms '$1 - $2')")"
    [ -z "$other" ] || line+="$(printf ' %7.2fms %9.2fms' "$(ms '$4')" "$(ms '$4 - $1')")"
    echo "$line"
done
echo "medians of $rounds rounds after 2 warm-up rounds, in ms; own: median of each round's bboxpdf - standin"
[ -z "$other" ] || echo "other: $other; other-bbox: median of each round's difference"
