# Every signal whose default ends a process (SIGINT, SIGTERM, SIGHUP,
# SIGQUIT, and those a batch scheduler, a timer, a CPU limit or another
# program may send) at random moments of many runs against the real
# pstoedit: each run either completes with a good PDF or ends by that
# signal, saying so; no temporary file, output, process or core file is
# left.
. "$TESTS/cli/lib.sh"
. "$TESTS/faults/helpers.sh"
mkdir "$SCRATCH/tmp" "$SCRATCH/work"
cd "$SCRATCH/work" || exit 1
# Each signal's name (for the messages) and number (as Linux numbers
# them; 34 and 64 are the real-time signals' first and last).
SIGNALS="INT:2 TERM:15 HUP:1 QUIT:3 USR1:10 USR2:12 ALRM:14 XCPU:24 VTALRM:26 PROF:27 IO:29 PWR:30 STKFLT:16 RTMIN:34 RTMAX:64"
SIGNAL_NAMES=$(for s in $SIGNALS; do printf '%s ' "${s%:*}"; done)
RUNS_EACH=12
AT_ONCE=8
# Signals come up to this long after the run has set up its handlers.
LATEST=0.6
env --default-signal true 2>/dev/null || { echo "env --default-signal is needed (coreutils 8.31 or later)" >&2; exit 1; }
# Where a run ended by SIGQUIT would leave its core file, if it made one.
ulimit -c unlimited 2>/dev/null || ulimit -c 1000000 2>/dev/null
SEED=${INTERRUPT_SEED:-$(od -An -N2 -tu2 /dev/urandom | tr -d ' ')}
echo "interrupt.sh: seed $SEED (INTERRUPT_SEED=$SEED repeats these moments)"

# pstoedit itself, after noting the run that started it (its parent, as
# /proc names it outside the converter's PID namespace): a
# run interrupted after that was interrupted while converting.
cat > "$SCRATCH/bin/pstoedit" <<STUB
#!/bin/sh
read -r pid name state parent rest < /proc/self/stat
echo "\$parent" >> "$SCRATCH/converting"
exec "$REAL_PSTOEDIT" "\$@"
STUB
chmod +x "$SCRATCH/bin/pstoedit"
# Its record is kept beside the test, which the converter's Landlock domain
# forbids: the runs are those of a kernel without Landlock.
export BBOXPDF_TEST_LANDLOCK_ABSENT=1
: > "$SCRATCH/converting"

# A figure with many strokes keeps pstoedit and Ghostscript busy (for longer
# than the first of the delays below, which so always interrupts a run); one with
# 20 MiB of comments first keeps the program busy copying it.
{
    printf '%%!PS-Adobe-3.0 EPSF-3.0\n%%%%BoundingBox: 0 0 200 100\n'
    awk 'BEGIN { for (i = 0; i < 20000; i++) printf "%d %d moveto %d %d lineto stroke\n", i % 200, i % 100, (i * 7) % 200, (i * 3) % 100 }'
} > busy.eps
{
    printf '%%!PS-Adobe-3.0 EPSF-3.0\n%%%%BoundingBox: 0 0 200 100\n'
    awk 'BEGIN { for (i = 0; i < 250000; i++) printf "%% comment %077d\n", i }'
    printf '0 0 moveto 200 100 lineto stroke\n'
} > long.eps

# Run i: input, signal and delay, from the seed. Each signal's delays are
# spread over the whole span, one in each of its equal parts, so that every
# signal meets runs early on as well as late, whatever the seed; its runs
# take the two inputs in turn.
awk -v seed="$SEED" -v each="$RUNS_EACH" -v latest="$LATEST" -v signals="$SIGNAL_NAMES" 'BEGIN {
    srand(seed)
    n = split(signals, names, " ")
    for (i = 0; i < n * each; i++) {
        part = int(i / n)
        printf "%d %s %s %.3f\n", i, (part % 2 ? "long.eps" : "busy.eps"), names[i % n + 1],
            (part + rand()) / each * latest
    }
}' > plan

signal_number() {
    for s in $SIGNALS; do [ "${s%:*}" != "$1" ] || { echo "${s#*:}"; return; }; done
}

# Whether a mask of /proc/PID/status (16 hex digits) holds signal $2. The
# shell's numbers are signed: the top digit, signals 61 to 64, is read
# apart.
has_signal() { # mask number
    if [ "$2" -le 60 ]; then
        low=${1#?}
        [ $((0x$low >> ($2 - 1) & 1)) -eq 1 ]
    else
        high=${1%???????????????}
        [ $((0x$high >> ($2 - 61) & 1)) -eq 1 ]
    fi
}

# One run: started with every signal at its default (a background job of a
# non-interactive shell would otherwise get SIGINT and SIGQUIT ignored, and
# keep them so), signalled once it catches the signal, plus the delay.
one_run() { # i input signal delay
    env --default-signal PATH="$SCRATCH/bin:$PATH" "$BBOXPDF" "$SCRATCH/work/$2" "run$1.pdf" > "run$1.out" 2> "run$1.err" &
    pid=$!
    echo "$pid" > "run$1.pid"
    number=$(signal_number "$3")
    caught=no
    while cgt=$(sed -n 's/^SigCgt:[[:space:]]*//p' "/proc/$pid/status" 2>/dev/null) && [ -n "$cgt" ]; do
        if has_signal "$cgt" "$number"; then caught=yes; break; fi
    done
    echo "$caught" > "run$1.caught"
    sleep "$4"
    kill -"$number" "$pid" 2>/dev/null
    wait "$pid"
    echo $? > "run$1.status"
}

while read -r i input sig delay; do
    # The shell's own notes of runs ended by a signal are not wanted.
    one_run "$i" "$input" "$sig" "$delay" 2>/dev/null &
    [ $(((i + 1) % AT_ONCE)) -ne 0 ] || wait
done < plan
wait

for sig in $SIGNAL_NAMES; do eval "interrupted_$sig=0"; done
while_converting=0 caught=0
while read -r i input sig delay; do
    status=$(cat "run$i.status")
    what="run $i ($input, SIG$sig after ${delay}s)"
    [ "$(cat "run$i.caught")" = yes ] && caught=$((caught + 1))
    [ ! -s "run$i.out" ] || fail "$what: wrote to standard output"
    if [ "$status" -eq 0 ]; then
        [ "$(page_size "run$i.pdf")" = "200 x 100" ] || fail "$what: completed with page [$(page_size "run$i.pdf")]"
        ! grep -q '^interrupted$' "run$i.err" || fail "$what: completed but said interrupted"
    elif [ "$status" -eq $((128 + $(signal_number "$sig"))) ]; then
        last=$(tail -n 1 "run$i.err")
        [ "$last" = interrupted ] || fail "$what: status $status, last message [$last]"
        [ ! -e "run$i.pdf" ] || fail "$what: interrupted, but left run$i.pdf"
        eval "interrupted_$sig=\$((interrupted_$sig + 1))"
        grep -qx "$(cat "run$i.pid")" "$SCRATCH/converting" && while_converting=$((while_converting + 1))
    else
        fail "$what: status $status ($(tail -n 3 "run$i.err"))"
    fi
done < plan
counts=$(for sig in $SIGNAL_NAMES; do eval "printf '%s %s, ' \$sig \$interrupted_$sig"; done)
echo "interrupted by ${counts%, }; $while_converting while converting"

# Without these, the checks above would hold for runs that were never hit.
[ "$caught" -gt 0 ] || fail "no run was seen catching its signal"
for sig in $SIGNAL_NAMES; do
    eval "n=\$interrupted_$sig"
    [ "$n" -gt 0 ] || fail "no run was ended by SIG$sig"
done
[ "$while_converting" -gt 0 ] || fail "no run was interrupted while pstoedit ran"

[ -z "$(ls core core.* 2>/dev/null)" ] || fail "a run left a core file"
[ -z "$(ls -A "$SCRATCH/tmp")" ] || fail "left in the temporary directory: $(ls -A "$SCRATCH/tmp" | head -5)"
# pstoedit and Ghostscript run in the runs' private directories, under
# $SCRATCH/tmp; a killed process may take a moment to go.
converters_left() {
    for proc in /proc/[0-9]*; do
        case "$(readlink "$proc/cwd" 2>/dev/null)" in
        "$SCRATCH"/tmp/*) ! running "${proc#/proc/}" || echo "${proc#/proc/}" ;;
        esac
    done
}
tries=0
while left=$(converters_left) && [ -n "$left" ] && [ "$tries" -lt 20 ]; do
    sleep 0.1
    tries=$((tries + 1))
done
[ -z "$left" ] || fail "processes left: $(ps -o pid=,args= -p "$(echo $left | tr ' ' ,)")"

finish
