# The converter never reads the run's standard input, whatever that is:
# the rest of a list a loop reads, a pipe nobody closes, a terminal. A
# figure that runs a top-level `stop` drops Ghostscript to its prompt,
# which reads standard input; there it must find nothing. Real pstoedit and
# Ghostscript, since their behaviour is the point.
. "$TESTS/cli/lib.sh"
. "$TESTS/faults/helpers.sh"
mkdir "$SCRATCH/tmp" "$SCRATCH/work"
cd "$SCRATCH/work" || exit 1
figure() { # name llx lly urx ury [stop]
    { printf '%%!PS-Adobe-3.0 EPSF-3.0\n%%%%BoundingBox: %s %s %s %s\n' "$2" "$3" "$4" "$5"
      printf '%s %s moveto %s %s lineto stroke\n' "$2" "$3" "$4" "$5"
      [ -z "${6:-}" ] || printf 'stop\n%s %s moveto %s %s lineto stroke\n' "$2" "$5" "$4" "$3"
      printf '%%%%EOF\n'; } > "$1"
}
figure stop.eps 0 0 100 50 stop
figure a.eps 0 0 60 40
figure b.eps 10 10 40 100

# What became of one figure's run. With nothing to read, Ghostscript ends
# the figure at `stop` and exits, so its status is whatever the converter
# made of that; either way the run ended, and said so truly.
check_run() { # what, figure, status, pdf
    case $2 in
    a.eps) want="60 x 40" ;;
    b.eps) want="30 x 90" ;;
    stop.eps) want="100 x 50" ;;
    esac
    if [ "$3" -eq 0 ]; then
        [ "$(page_size "$4")" = "$want" ] || fail "$1, $2: status 0, page [$(page_size "$4")], expected $want"
    elif [ "$2" = stop.eps ] && [ "$3" -eq 3 ]; then
        [ ! -e "$4" ] || fail "$1, $2: failed, but left $4"
    else
        fail "$1, $2: status $3"
    fi
}

# A while-read loop over a list whose first figure runs `stop`: each
# figure is converted, none reads the rest of the list. Bounded by timeout.
printf '%s\n' stop.eps a.eps b.eps > list.txt
timeout 120 sh -c 'while read -r f; do
        env TMPDIR="$2" "$1" "$f" "${f%.eps}.pdf" 2>> loop.err
        echo "$f $?" >> loop.ran
    done < list.txt' sh "$BBOXPDF" "$SCRATCH/tmp"
STATUS=$?
[ "$STATUS" -ne 124 ] || fail "while-read loop: did not end"
[ "$(cut -d ' ' -f 1 loop.ran | tr '\n' ' ')" = "stop.eps a.eps b.eps " ] || fail "while-read loop: ran for [$(cat loop.ran)]"
while read -r f status; do
    check_run "while-read loop" "$f" "$status" "${f%.eps}.pdf"
done < loop.ran
expect_no_leftovers "$SCRATCH/tmp" "while-read loop"

# A pipe that is held open and never written: the run ends while whoever
# holds it is still there. Bounded by timeout.
mkfifo held
sleep 300 > held &
holder=$!
timeout 60 env TMPDIR="$SCRATCH/tmp" "$BBOXPDF" stop.eps held.pdf < held > "$SCRATCH/out" 2> "$SCRATCH/err"
STATUS=$?
if [ "$STATUS" -eq 124 ]; then
    fail "input held open: did not end"
else
    running "$holder" || fail "input held open: ended only once the pipe was closed"
    check_run "input held open" stop.eps "$STATUS" held.pdf
fi
kill "$holder" 2>/dev/null
wait "$holder" 2>/dev/null
expect_no_leftovers "$SCRATCH/tmp" "input held open"

# A terminal (script's), with tostop: a converter that wrote to it or read
# from it would be stopped, and the run with it. Both figures end, and
# nothing of the terminal's session is left, stopped or not.
cat > "$SCRATCH/tty.sh" <<TTY
ps -o sid= -p \$\$ > "$SCRATCH/sid"
stty tostop
for f in a.eps stop.eps; do
    env TMPDIR="$SCRATCH/tmp" "$BBOXPDF" "\$f" "tty-\${f%.eps}.pdf"
    echo "\$f \$?" >> "$SCRATCH/tty.ran"
done
TTY
timeout 120 script -qec "sh '$SCRATCH/tty.sh'" /dev/null < /dev/null > "$SCRATCH/tty.log" 2>&1
STATUS=$?
[ "$STATUS" -ne 124 ] || fail "terminal: did not end ($(tr -d '\r' < "$SCRATCH/tty.log" | head -c 300))"
[ "$(cut -d ' ' -f 1 "$SCRATCH/tty.ran" 2>/dev/null | tr '\n' ' ')" = "a.eps stop.eps " ] ||
    fail "terminal: ran for [$(cat "$SCRATCH/tty.ran" 2>/dev/null)]"
[ ! -e "$SCRATCH/tty.ran" ] || while read -r f status; do
    check_run "terminal" "$f" "$status" "tty-${f%.eps}.pdf"
done < "$SCRATCH/tty.ran"
sid=$(tr -d ' ' < "$SCRATCH/sid")
if [ -n "$sid" ]; then
    left=$(ps -e -o sid=,pid=,stat=,args= | awk -v sid="$sid" '$1 == sid && $3 !~ /^Z/')
    [ -z "$left" ] || fail "terminal: left in its session: $left"
    for pid in $(printf '%s\n' "$left" | awk '{ print $2 }'); do kill -KILL "$pid" 2>/dev/null; done
else
    fail "terminal: the session was never started"
fi
expect_no_leftovers "$SCRATCH/tmp" "terminal"

finish
