#!/bin/bash
# Ghostscript's peak memory with and without -dNOGC, on figures that
# allocate without end: strings, arrays and dictionaries made and dropped in
# loops of millions, outside any save and inside one that is restored only at
# the end, the same in global VM, and a path of a million segments. -dNOGC
# only skips the collection at the end of Ghostscript's start-up; these show
# whether the collector still runs while a figure is interpreted, which
# bounds the peak.
#
# bboxpdf is run once with a stand-in on PATH that records the words it hands
# pstoedit; those words are then replayed with pstoedit on each figure
# (rewritten by bboxpdf, as the converter gets it), once with -dNOGC and once
# without it, under /usr/bin/time, in alternating order, ROUNDS times. Every
# run is limited to LIMIT_MIB of address space and TIMEOUT seconds, so a
# figure that grows without end still ends (and is reported as such).
#
# Prints, per figure, the median peak resident size (KiB) and time of each,
# and the difference of the peaks. Exits 1 when a run with -dNOGC fails or
# its peak is more than SLACK_MIB (default 4) above the collecting run's.
#
#   bench/nogc.sh [ROUNDS]     default 3
# Environment: BBOXPDF=path (default build-bench/bboxpdf), LIMIT_MIB
# (default 2048), TIMEOUT (default 120), SLACK_MIB (default 4),
# N (iterations of each loop, default 2000000), FIGURES="a b" (only these).
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
bboxpdf=${BBOXPDF:-$root/build-bench/bboxpdf}
rounds=${1:-3}
limit_mib=${LIMIT_MIB:-2048}
timeout_s=${TIMEOUT:-120}
slack_mib=${SLACK_MIB:-4}
n=${N:-2000000}
[ -x "$bboxpdf" ] || { echo "nogc.sh: no program at $bboxpdf (build build-bench first)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "nogc.sh: /usr/bin/time is not installed" >&2; exit 2; }
for tool in pstoedit timeout awk; do
    command -v "$tool" > /dev/null || { echo "nogc.sh: $tool is not installed" >&2; exit 2; }
done
real_pstoedit=$(command -v pstoedit)

work=$(mktemp -d "${TMPDIR:-/tmp}/nogc.XXXXXX")
trap 'rm -rf "$work"' EXIT
export LC_ALL=C
. "$here/timing.sh"

# The stand-in: records the words and the rewritten PostScript on bboxpdf's
# standard error, then runs the real pstoedit.
mkdir "$work/bin"
write_recording_converter "$work/bin/pstoedit" "$real_pstoedit"

# figure NAME BODY: an EPS whose body is BODY, one stroke at the end so the
# page is not empty.
figure() {
    printf '%%!PS-Adobe-3.0 EPSF-3.0\n%%%%BoundingBox: 100 100 200 200\n%%%%EndComments\n%s\n' "$2" > "$work/$1.eps"
    printf '0.5 setlinewidth 100 100 moveto 200 200 lineto stroke\nshowpage\n%%%%EOF\n' >> "$work/$1.eps"
}
figure strings "1 1 $n { pop 1000 string pop } for"
figure strings-save "save 1 1 $n { pop 1000 string pop } for restore"
figure arrays "1 1 $n { pop 100 array pop } for"
figure arrays-save "save 1 1 $n { pop 100 array pop } for restore"
figure dicts "1 1 $n { pop 20 dict pop } for"
figure dicts-save "save 1 1 $n { pop 20 dict dup /a 1 put pop } for restore"
figure global "true setglobal 1 1 $n { pop 1000 string pop 10 array pop } for false setglobal"
figure path "newpath 100 100 moveto 1 1 $((n / 2)) { 1000 mod 10 div 100 add 150 lineto } for 0 setlinewidth stroke"
names=${FIGURES:-strings strings-save arrays arrays-save dicts dicts-save global path}

for name in $names; do
    [ -e "$work/$name.eps" ] || { echo "nogc.sh: no figure $name" >&2; exit 2; }
done
# The words bboxpdf hands pstoedit, recorded on the first figure.
PATH="$work/bin:$PATH" "$bboxpdf" "$work/strings.eps" "$work/out.pdf" < /dev/null > "$work/err" 2>&1 ||
    { echo "nogc.sh: bboxpdf failed on the first figure:" >&2; unrecorded "$work/err" >&2; exit 2; }
read_record "$work/err" "$work/words" "$work/strings.ps" && [ -s "$work/words" ] ||
    { echo "nogc.sh: no record from the pstoedit on PATH on the first figure" >&2; exit 2; }
mapfile -t words < "$work/words"
read_tunables "$work/words"
with=() without=()
for word in "${words[@]}"; do
    case $word in
        *-dSAFER*)
            bare=$(printf '%s' "$word" | sed 's/ *-dNOGC//g')
            with+=("$bare -dNOGC") without+=("$bare") ;;
        *) with+=("$word") without+=("$word") ;;
    esac
done
input=
for word in "${words[@]}"; do [ "$word" = "${word%.ps}" ] || input=$word; done
[ -n "$input" ] || { echo "nogc.sh: no .ps file among the words" >&2; exit 2; }

# measure K FIGURE: one replay (K: 0 without -dNOGC, 1 with), prints
# "peak-KiB microseconds status".
measure() {
    local dir=$work/run-$2-$1 start status
    rm -rf "$dir"
    mkdir "$dir"
    cp "$work/$2.ps" "$dir/$input"
    local replay
    if [ "$1" = 0 ]; then replay=("${without[@]}"); else replay=("${with[@]}"); fi
    start=$(now)
    status=0
    (cd "$dir" && ulimit -v $((limit_mib * 1024)) && replay_tunables && TMPDIR=. TEMP=. TMP=. exec /usr/bin/time -f '%M' -o "$work/peak" \
        timeout "$timeout_s" pstoedit "${replay[@]}") < /dev/null > "$work/err" 2>&1 || status=$?
    if grep -q '^PostScript/PDF Interpreter finished. Return status [1-9-]' "$work/err"; then status=3; fi
    [ -s "$dir/${words[${#words[@]}-1]}" ] || [ "$status" != 0 ] || status=4
    echo "$(tail -n 1 "$work/peak") $(( $(now) - start )) $status"
    rm -rf "$dir"
}

printf '%-13s %12s %12s %10s %9s %9s  %s\n' figure 'peak KiB' 'NOGC KiB' 'NOGC-base' 'time' 'NOGC' verdict
failed=0
for name in $names; do
    # The rewritten PostScript of this figure, as the converter gets it.
    if [ "$name" != strings ]; then
        PATH="$work/bin:$PATH" "$bboxpdf" "$work/$name.eps" "$work/out.pdf" < /dev/null > "$work/err" 2>&1 || true
        read_record "$work/err" "$work/words-$name" "$work/$name.ps" && [ -s "$work/$name.ps" ] ||
            { echo "nogc.sh: bboxpdf did not hand over $name (no record from the pstoedit on PATH)" >&2; exit 2; }
    fi
    : > "$work/base" ; : > "$work/nogc"
    bad=
    for ((round = 0; round < rounds; round++)); do
        for k in $(( round % 2 )) $(( 1 - round % 2 )); do
            read -r peak t status <<< "$(measure "$k" "$name")"
            if [ "$k" = 0 ]; then echo "$peak $t" >> "$work/base"; else echo "$peak $t" >> "$work/nogc"; fi
            [ "$status" = 0 ] || bad="$bad $( [ "$k" = 0 ] && echo base || echo NOGC ) failed ($status)"
        done
    done
    bp=$(awk '{ print $1 }' "$work/base" | median) np=$(awk '{ print $1 }' "$work/nogc" | median)
    bt=$(awk '{ print $2 }' "$work/base" | median) nt=$(awk '{ print $2 }' "$work/nogc" | median)
    verdict=$(awk -v b="$bp" -v g="$np" -v s="$slack_mib" -v bad="$bad" 'BEGIN {
        if (bad != "") print "MISSED:" bad; else if (g - b > s * 1024) print "MISSED: grows"; else print "bounded" }')
    case $verdict in MISSED*) failed=1 ;; esac
    printf '%-13s %12d %12d %10d %7.2fs %7.2fs  %s\n' "$name" "$bp" "$np" "$((np - bp))" \
        "$(awk -v t="$bt" 'BEGIN { print t / 1e6 }')" "$(awk -v t="$nt" 'BEGIN { print t / 1e6 }')" "$verdict"
done
echo "medians of $rounds runs each, loops of $n; peak: /usr/bin/time's maximum resident size (pstoedit or Ghostscript);"
echo "limit ${limit_mib} MiB of address space and ${timeout_s} s a run; bounded: NOGC's peak within ${slack_mib} MiB of the collecting run's"
exit "$failed"
