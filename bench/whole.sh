#!/bin/bash
# Times a whole conversion by bboxpdf, on a spread of figures from a small
# logo to a large raster picture, against in the same run:
#   pstoedit  the converter alone, with the very words bboxpdf hands it, on
#             the very PostScript it hands it, in a scratch directory on the
#             same names, with the GLIBC_TUNABLES it hands it (the floor:
#             bboxpdf cannot beat the converter it runs);
#   ps2pdf    Ghostscript's own cropping conversion, ps2pdf -dEPSCrop, on
#             the figure itself (the peer a user compares bboxpdf with).
# Targets, on the median of the rounds' own ratios: bboxpdf at most 1.03 x
# pstoedit on every figure, and against ps2pdf at most 0.85 x on the small
# figures (logo, plot, lines, map, photo), 0.5 x on the CMYK chart and
# 1.05 x on the 6 MB picture. The listing is not judged against ps2pdf:
# its text is drawn as outlines (pstoedit's -dt, kept so that no font goes
# unembedded), which makes it many times slower and its PDF far larger
# than the peer's; the PDFs' sizes are printed. Exits 1 when a target is
# missed, 2 when something cannot be measured.
#
# The words are not written here: a stand-in on PATH records what bboxpdf
# runs and the PostScript it hands over on its standard error (timing.sh),
# then runs the real pstoedit with them. Those words are replayed for the pstoedit column,
# and with SOURCE_DATE_EPOCH set the PDF from the replay must be byte for
# byte the PDF bboxpdf wrote, or the script stops: the two columns do the
# same work.
#
# The commands take turns, in a rotating order, round after round: on a
# shared machine the speed drifts by more than 3 % within a minute, and
# timing each command in a block of its own turns that drift into a
# difference between the commands. Each round's ratio is taken between
# neighbours in time, and the median of those ratios is what is judged.
# Bash's EPOCHREALTIME reads the clock without starting a process.
#
#   bench/whole.sh [ROUNDS]      default 30 (20 for map and picture, 10 for the listing)
# Environment:
#   BBOXPDF=path     the program (default build-bench/bboxpdf)
#   OLD_BBOXPDF=path also time another bboxpdf (an older build, such as
#                    one that runs pstoedit -dt -f pdf) and print the
#                    new/old ratio; not judged
#   PLUGINS=1        also time the pstoedit words with -dontloadplugins
#                    toggled (dropped if bboxpdf passes it, else added) and
#                    print that run against the words themselves; not judged
#   FIGURES="a b"    only these figures (logo plot lines map photo picture
#                    cmyk listing)
#   TIMES=dir        keep each round's times in microseconds in
#                    dir/FIGURE.times, one round a line: bboxpdf pstoedit
#                    ps2pdf old toggled (0 for a command not run)
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
bboxpdf=${BBOXPDF:-$root/build-bench/bboxpdf}
old=${OLD_BBOXPDF:-}
plugins=${PLUGINS:-}
keep=${TIMES:-}
rounds=${1:-}
[ -x "$bboxpdf" ] || { echo "whole.sh: no program at $bboxpdf (build build-bench first)" >&2; exit 2; }
[ -z "$keep" ] || [ -d "$keep" ] || { echo "whole.sh: no directory $keep (TIMES)" >&2; exit 2; }
[ -z "$old" ] || [ -x "$old" ] || { echo "whole.sh: no program at $old (OLD_BBOXPDF)" >&2; exit 2; }
for tool in pstoedit ps2pdf awk cmp; do
    command -v "$tool" > /dev/null || { echo "whole.sh: $tool is not installed" >&2; exit 2; }
done
real_pstoedit=$(command -v pstoedit)

work=$(mktemp -d "${TMPDIR:-/tmp}/whole.XXXXXX")
trap 'rm -rf "$work"' EXIT

export LC_ALL=C
# Ghostscript then writes the same PDF for the same work (dates and /ID),
# which is what lets the replay be checked against bboxpdf's own PDF.
export SOURCE_DATE_EPOCH=1700000000

. "$here/figures.sh"
figures=${FIGURES:-$all_figures}
for figure in $figures; do
    case " $all_figures " in *" $figure "*) ;; *) echo "whole.sh: no figure $figure (FIGURES: $all_figures)" >&2; exit 2 ;; esac
done

# The stand-in: records the words and the PostScript, then runs pstoedit.
# The record comes back through bboxpdf's standard error; without it the
# script stops.
mkdir "$work/bin"
. "$here/timing.sh"
write_recording_converter "$work/bin/pstoedit" "$real_pstoedit"

# A 95 % confidence interval of the median, from the order statistics
# (n/2 -+ 0.98 sqrt(n)): it tells how far this run's median could be from
# the one of the same conditions, not how far the machine drifts between
# runs, which only running again shows.
interval() {
    sort -g | awk '{ v[NR] = $1 } END {
        lo = int(NR / 2 - 0.98 * sqrt(NR)); hi = int(NR / 2 + 1 + 0.98 * sqrt(NR) + 0.999)
        if (lo < 1) lo = 1; if (hi > NR) hi = NR
        printf "%.3f-%.3f", v[lo], v[hi] }'
}

# run K: the K-th command of the current figure; its output goes to err.
run() {
    case $1 in
        0) "$bboxpdf" "$eps" "$work/a.pdf" ;;
        1) (cd "$scratch" && replay_tunables && TMPDIR=. TEMP=. TMP=. exec pstoedit "${words[@]}") ;;
        2) ps2pdf -dEPSCrop "$eps" "$work/c.pdf" ;;
        3) "$old" "$eps" "$work/d.pdf" ;;
        4) (cd "$scratch" && replay_tunables && TMPDIR=. TEMP=. TMP=. exec pstoedit "${toggled[@]}") ;;
    esac < /dev/null > "$work/err" 2>&1
}
# Before each command (outside the timing) the PDF it wrote last time is
# removed, as bboxpdf's converter always writes a new file in a new
# directory: on ext4, writing over a file that has data (O_TRUNC) makes the
# close start writing it out, about 0.2 ms here. bboxpdf's own output stays:
# replacing it is part of its work.
fresh() {
    case $1 in
        1|4) rm -f "$scratch/${words[${#words[@]}-1]}" ;;
        2) rm -f "$work/c.pdf" ;;
        3) rm -f "$work/d.pdf" ;;
    esac
}
names=(bboxpdf pstoedit ps2pdf old plugins)
active=(0 1 2)
[ -z "$old" ] || active+=(3)
[ -z "$plugins" ] || active+=(4)

header="$(printf '%-8s %9s %9s %9s %9s' figure bytes bboxpdf pstoedit ps2pdf)"
[ -z "$old" ] || header+="$(printf ' %9s' old)"
[ -z "$plugins" ] || header+="$(printf ' %9s' toggled)"
header+="$(printf ' %8s %8s %9s' b/pe b/ps2pdf pe/ps2pdf)"
header+="$(printf ' %11s %11s' 'b/pe 95%' 'b/ps2 95%')"
[ -z "$old" ] || header+="$(printf ' %8s' b/old)"
[ -z "$plugins" ] || header+="$(printf ' %8s %8s' tog/pe tog-pe)"
header+="  target"
echo "$header"

failed=0
for figure in $figures; do
    eps=$work/$figure.eps
    make_figure "$figure" "$eps"
    PATH="$work/bin:$PATH" "$bboxpdf" "$eps" "$work/a.pdf" < /dev/null > "$work/err" 2>&1 ||
        { echo "whole.sh: bboxpdf failed on $figure:" >&2; unrecorded "$work/err" >&2; exit 2; }
    read_record "$work/err" "$work/words" "$work/$figure.ps" "$work/where" &&
        [ -s "$work/words" ] && [ -s "$work/where" ] ||
        { echo "whole.sh: no record from the pstoedit on PATH with a .ps file on $figure" >&2; exit 2; }
    mapfile -t words < "$work/words"
    read_tunables "$work/words"
    input=
    for word in "${words[@]}"; do [ "$word" = "${word%.ps}" ] || input=$word; done
    # The same name as in bboxpdf's private directory, which is gone now.
    scratch=$work/scratch-$figure
    mkdir "$scratch"
    cp "$work/$figure.ps" "$scratch/$input"
    toggled=()
    have=0
    for word in "${words[@]}"; do
        if [ "$word" = -dontloadplugins ]; then have=1; else toggled+=("$word"); fi
    done
    [ "$have" = 1 ] || toggled=(-dontloadplugins "${words[@]}")

    case $figure in
        map|picture) n=${rounds:-20} ;;
        listing) n=${rounds:-10} ;;
        *) n=${rounds:-30} ;;
    esac
    : > "$work/times"
    for ((round = -2; round < n; round++)); do
        count=${#active[@]}
        for ((k = 0; k < count; k++)); do
            c=${active[$(( (k + round + 2 * count) % count ))]}
            fresh "$c"
            start=$(now)
            run "$c" || { echo "whole.sh: ${names[$c]} failed on $figure:" >&2; cat "$work/err" >&2; exit 2; }
            t[$c]=$(( $(now) - start ))
            if grep -q '^PostScript/PDF Interpreter finished. Return status [1-9]' "$work/err"; then
                echo "whole.sh: Ghostscript failed under ${names[$c]} on $figure:" >&2; cat "$work/err" >&2; exit 2
            fi
        done
        if ((round == -2)); then
            # The replay must be the same work: the same PDF, byte for byte.
            cmp -s "$work/a.pdf" "$scratch/${words[${#words[@]}-1]}" ||
                { echo "whole.sh: pstoedit with bboxpdf's words on $figure did not write bboxpdf's PDF" >&2; exit 2; }
        fi
        # The first two rounds only warm the caches.
        ((round < 0)) || echo "${t[0]} ${t[1]} ${t[2]} ${t[3]:-0} ${t[4]:-0}" >> "$work/times"
    done
    med() { awk -v k="$1" '{ print $k }' "$work/times" | median; }
    a=$(med 1) b=$(med 2) c=$(med 3) d=$(med 4) e=$(med 5)
    ape=$(awk '{ print $1 / $2 }' "$work/times" | median)
    aps=$(awk '{ print $1 / $3 }' "$work/times" | median)
    case $figure in
        cmyk) peer_target=0.5 ;;
        picture) peer_target=1.05 ;;
        listing) peer_target=none ;;
        *) peer_target=0.85 ;;
    esac
    verdict=$(awk -v p="$ape" -v q="$aps" -v t="$peer_target" -v sizes="$(wc -c < "$work/a.pdf")/$(wc -c < "$work/c.pdf")" 'BEGIN {
        peer = t != "none" && q > t + 0
        if (p <= 1.03 && !peer) printf "met"
        else printf "MISSED%s%s", (p > 1.03) ? " pstoedit" : "", peer ? " ps2pdf" : ""
        if (t == "none") printf " (ps2pdf not judged; PDF bytes bboxpdf/ps2pdf %s)", sizes
        print ""
    }')
    case $verdict in MISSED*) failed=1 ;; esac
    line="$(awk -v f="$figure" -v size="$(wc -c < "$eps")" -v a="$a" -v b="$b" -v c="$c" 'BEGIN {
        printf "%-8s %9d %7.1fms %7.1fms %7.1fms", f, size, a / 1000, b / 1000, c / 1000 }')"
    [ -z "$old" ] || line+="$(awk -v d="$d" 'BEGIN { printf " %7.1fms", d / 1000 }')"
    [ -z "$plugins" ] || line+="$(awk -v e="$e" 'BEGIN { printf " %7.1fms", e / 1000 }')"
    line+="$(printf ' %8.4f %8.4f %9.4f' "$ape" "$aps" "$(awk '{ print $2 / $3 }' "$work/times" | median)")"
    line+="$(printf ' %11s %11s' "$(awk '{ print $1 / $2 }' "$work/times" | interval)" \
        "$(awk '{ print $1 / $3 }' "$work/times" | interval)")"
    [ -z "$old" ] || line+="$(printf ' %8.4f' "$(awk '{ print $1 / $4 }' "$work/times" | median)")"
    [ -z "$plugins" ] || line+="$(printf ' %8.4f %6.1fms' \
        "$(awk '{ print $5 / $2 }' "$work/times" | median)" \
        "$(awk '{ print ($5 - $2) / 1000 }' "$work/times" | median)")"
    echo "$line  $verdict"
    [ -z "$keep" ] || cp "$work/times" "$keep/$figure.times"
done
echo "medians of ${rounds:-30 (20 for map and picture, 10 for the listing)} rounds after 2 warm-up rounds; the ratios are medians of each round's own ratio"
echo "b/pe 95%, b/ps2 95%: 95 % confidence interval of the median ratio within this run"
echo "targets: b/pe <= 1.03 for every figure; b/ps2pdf <= 0.85 (logo plot lines map photo), 0.5 (cmyk), 1.05 (picture), listing not judged"
echo "(pe/ps2pdf, the converter against the peer, is not judged)"
[ -z "$old" ] || echo "old: $old; b/old < 1 means the new program is faster"
[ -z "$plugins" ] || echo "toggled: pstoedit's words with -dontloadplugins $( [ "$have" = 1 ] && echo dropped || echo added ); tog-pe: median of each round's difference"
exit "$failed"
