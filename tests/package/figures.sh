# A folder of figures for the batch tests; sourced.

# write_figure I BASE LIST: writes figure number I, whose box and suffix
# (.eps, .ps, .epsi or .ai, and .epi from 34 on) follow from I, as
# BASE.SUFFIX, and appends
# "BASE.pdf<TAB>W x H pts" to LIST.
write_figure() {
    llx=$(($1 * 37 % 200 - 50)) lly=$(($1 * 53 % 300 - 80))
    w=$((20 + $1 * 11)) h=$((15 + $1 * 17 % 190))
    case $(($1 % 4)) in 0) suffix=eps ;; 1) suffix=ps ;; 2) suffix=epsi ;; 3) suffix=ai ;; esac
    [ "$1" -lt 34 ] || suffix=epi
    cat > "$2.$suffix" <<FIGURE
%!PS-Adobe-3.0 EPSF-3.0
%%BoundingBox: $llx $lly $((llx + w)) $((lly + h))
%%EndComments
newpath $llx $lly moveto $((llx + w)) $((lly + h)) lineto stroke
showpage
%%EOF
FIGURE
    printf '%s\t%s x %s pts\n' "$2.pdf" $w $h >> "$3"
}

# make_figures DIR NAMES: writes 36 figures into DIR (made if missing) with
# boxes of many sizes, some reaching below and left of the origin, under all
# five names a figure goes by (.eps, .ps, .epsi, .ai, .epi); each strokes its
# box's diagonal so that there is something to draw. NAMES is "blanks" for
# names with blanks and quotes, "quotes" for quotes but no blanks (make
# splits its lists on blanks). Appends "PDF<TAB>W x H pts" for each to
# DIR.expected, PDF being the figure's name less the suffix, plus .pdf.
make_figures() {
    mkdir -p "$1"
    : > "$1.expected"
    i=0
    while [ $i -lt 36 ]; do
        n=$(printf %02d $i)
        case $2:$((i % 5)) in
        blanks:1) base="figure $n" ;;
        blanks:2) base="it's figure $n" ;;
        blanks:3) base="the \"$n\" plot" ;;
        quotes:2) base="it's-$n" ;;
        quotes:3) base="the-\"$n\"-plot" ;;
        *) base="fig$n" ;;
        esac
        write_figure $i "$1/$base" "$1.expected"
        i=$((i + 1))
    done
}

# make_failing DIR: two figures that fail, each for its own reason: one the
# converter rejects (status 3) and one whose binary header points past its
# end (status 2): DIR/broken.eps and DIR/damaged.ai.
make_failing() {
    printf '%%!PS-Adobe-3.0 EPSF-3.0\n%%%%BoundingBox: 0 0 10 10\nnosuchoperator\n' > "$1/broken.eps"
    printf '\305\320\323\306\377\377\377\177\001\000\000\000' > "$1/damaged.ai"
    head -c 18 /dev/zero >> "$1/damaged.ai"
}

# check_pages WHAT DIR: every PDF in DIR.expected is there with its page
# size (and so is whole: pdfinfo opens it).
check_pages() {
    while IFS="$(printf '\t')" read -r pdf size; do
        got=$(pdfinfo "$pdf" 2>/dev/null | sed -n 's/^Page size: *//p')
        [ "$got" = "$size" ] || fail "$1: $pdf has page [$got], expected [$size]"
    done < "$2.expected"
}

# --- A figure that never ends ------------------------------------------------
# The recipes give every run 60 seconds. The tests give it LIMIT seconds
# instead, so as not to wait a minute: short_limits FILE prints the recipe
# with that one number changed, and fails when it has no limit to change.
LIMIT=5
short_limits() {
    grep -q -e 'timeout --foreground 60' -e '--timeout 60' "$1" || {
        fail "$1: the recipe sets no time limit: [$(cat "$1")]"
        return 1
    }
    sed "s/\(timeout --foreground\|--timeout\) 60/\1 $LIMIT/g" "$1"
}

# make_forever DIR: DIR/forever.eps, a figure whose PostScript loops for ever.
make_forever() {
    printf '%%!PS-Adobe-3.0 EPSF-3.0\n%%%%BoundingBox: 0 0 10 10\n{} loop\n' > "$1/forever.eps"
}

# within_bound FILE [ARG...]: runs the shell script FILE with the ARGs, its
# output in out and err, and sets status to its status; a batch that holds
# on to a figure that never ends is stopped after 20 times the limit, and
# fails.
within_bound() {
    timeout --kill-after=10 $((LIMIT * 20)) sh "$@" > out 2> err
    status=$?
    [ $status -ne 124 ] && [ $status -ne 137 ] ||
        fail "$1: the batch did not end within $((LIMIT * 20)) s: [$(head -c 500 err)]"
}

# converters_in DIR: the processes whose working directory lies in DIR, as a
# converter's does in its private directory (also once that is removed).
converters_in() {
    for proc in /proc/[0-9]*; do
        case $(readlink "$proc/cwd" 2>/dev/null) in
        "$1"/*) printf '%s ' "${proc#/proc/}" ;;
        esac
    done
}
