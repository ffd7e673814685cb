#!/bin/bash
# Times bboxpdf on text documents (or any figures given) against
# ps2pdf -dEPSCrop, and an older bboxpdf when OLD_BBOXPDF is set, in
# rotating turns round after round, as whole.sh does; prints for each
# document the median time of each command, the median of the rounds' own
# ratios to ps2pdf, and the PDFs' sizes. Not judged: text is drawn as
# outlines, which costs many times what ps2pdf's embedded fonts do.
#
#   bench/documents.sh FILE...    (ROUNDS=n, default 5)
# How the documents of performance.md are made:
#   enscript listing  . bench/figures.sh; make_figure listing listing.eps
#   highlighted       enscript -q -Ecpp --color -o hl.ps src/convert.cpp
#   a2ps              git show 9c5ab81:src/bbox.cpp > bbox.cpp   (the filter before it was split)
#                     a2ps -q --columns=2 -o a2ps.ps bbox.cpp
#   groff             zcat /usr/share/man/man1/ls.1.gz | groff -man -Tps -P-l > ls.ps
#                     zcat /usr/share/man/man1/bash.1.gz | groff -man -Tps > bash.ps
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
bboxpdf=${BBOXPDF:-$root/build-bench/bboxpdf}
old=${OLD_BBOXPDF:-}
rounds=${ROUNDS:-5}
[ $# -gt 0 ] || { echo "usage: documents.sh FILE..." >&2; exit 2; }
[ -x "$bboxpdf" ] || { echo "documents.sh: no program at $bboxpdf" >&2; exit 2; }
[ -z "$old" ] || [ -x "$old" ] || { echo "documents.sh: no program at $old (OLD_BBOXPDF)" >&2; exit 2; }
command -v ps2pdf > /dev/null || { echo "documents.sh: ps2pdf is not installed" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/documents.XXXXXX")
trap 'rm -rf "$work"' EXIT
export LC_ALL=C
. "$here/timing.sh"

names=(bboxpdf ps2pdf old)
active=(0 1)
[ -z "$old" ] || active+=(2)
run() {
    case $1 in
        0) "$bboxpdf" "$doc" "$work/0.pdf" ;;
        1) ps2pdf -dEPSCrop "$doc" "$work/1.pdf" ;;
        2) "$old" "$doc" "$work/2.pdf" ;;
    esac < /dev/null > "$work/err" 2>&1
}
for doc in "$@"; do
    : > "$work/times"
    count=${#active[@]}
    for ((round = -1; round < rounds; round++)); do
        t=(0 0 0)
        for ((k = 0; k < count; k++)); do
            c=${active[$(( (k + round + 2 * count) % count ))]}
            start=$(now)
            run "$c" || { echo "documents.sh: ${names[$c]} failed on $doc:" >&2; cat "$work/err" >&2; exit 2; }
            t[$c]=$(( $(now) - start ))
        done
        # The first round only warms the caches.
        ((round < 0)) || echo "${t[0]} ${t[1]} ${t[2]}" >> "$work/times"
    done
    med() { awk -v k="$1" '{ print $k }' "$work/times" | median; }
    line=$(printf '%s: bboxpdf %.3f s, %.2f x ps2pdf, %d B; ps2pdf %.3f s, %d B' "$(basename "$doc")" \
        "$(med 1 | awk '{ print $1 / 1e6 }')" "$(awk '{ print $1 / $2 }' "$work/times" | median)" \
        "$(wc -c < "$work/0.pdf")" "$(med 2 | awk '{ print $1 / 1e6 }')" "$(wc -c < "$work/1.pdf")")
    if [ -n "$old" ]; then
        line+=$(printf '; old %.3f s, %.2f x ps2pdf, %d B' "$(med 3 | awk '{ print $1 / 1e6 }')" \
            "$(awk '{ print $3 / $2 }' "$work/times" | median)" "$(wc -c < "$work/2.pdf")")
    fi
    echo "$line"
done
