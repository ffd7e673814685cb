# No process of the converter can stop itself or another, so that the run
# always ends. A stand-in pstoedit (stopping.py) runs a child that stops
# itself (or, by pidfd, its own child) in each of the ways a figure past
# SAFER could, and waits for it, as pstoedit waits for Ghostscript. By hand
# each row leaves the process stopped (the test sees state T in /proc, then
# kills it), so that the row can fail; under bboxpdf the attempt is
# refused, the stand-in writes its page and the run succeeds with nothing
# left, as root and as nobody. bboxpdf's own passing on of Ctrl-Z is
# jobs.sh's.
. "$TESTS/cli/lib.sh"
. "$TESTS/faults/helpers.sh"
python_standin stopping.py stops.sh
setup_unprivileged || { echo "stops.sh: cannot run as nobody" >&2; exit 1; }
trap 'for pid in $(marked); do kill -KILL "$pid" 2>/dev/null; done; chmod -R u+rwx "$SCRATCH" 2>/dev/null; rm -rf "$SCRATCH"' EXIT
printf '%%!PS-Adobe-3.0 EPSF-3.0\n%%%%BoundingBox: 0 0 10 10\n0 0 moveto 10 10 lineto stroke\n' > "$SCRATCH/in.eps"
chmod 644 "$SCRATCH/in.eps"

# The stand-in's processes that are stopped (state T in /proc, after the
# name, which may hold blanks). The pids the stand-in reports are those of
# its PID namespace, where it has one.
stopped() {
    for pid in $(marked); do
        [ "$(sed 's/.*) //; s/ .*//' "/proc/$pid/stat" 2>/dev/null)" != T ] || echo "$pid"
    done
}

# Waits (up to 30 s) until one of the stand-in's processes is stopped or
# the attempt has returned (a line "stop: ..." in file $1); prints the
# stopped processes.
wait_for_stop() { # file
    tries=0
    while [ -z "$(stopped)" ] && ! grep -q '^stop: ' "$1" && [ "$tries" -lt 300 ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
    stopped
}

for who in $(test_users); do
    as=$(as_user "$who")
    mkdir -p "$SCRATCH/by-hand-$who" "$SCRATCH/tmp-$who" "$SCRATCH/out-$who"
    [ -z "$as" ] || chown nobody:nogroup "$SCRATCH/by-hand-$who" "$SCRATCH/tmp-$who" "$SCRATCH/out-$who"
    while IFS='|' read -r how what; do
        # By hand: stopped, and the stand-in waits until the test kills it.
        # shellcheck disable=SC2086
        (cd "$SCRATCH/by-hand-$who" && exec $as env STUB_STOP="$how" "$SCRATCH/bin/pstoedit") \
            > "$SCRATCH/by-hand" 2>&1 &
        holder=$!
        held=$(wait_for_stop "$SCRATCH/by-hand")
        for pid in $held; do kill -KILL "$pid"; done
        wait "$holder"
        [ -n "$held" ] || fail "$who, $what: by hand it did not stop, so the row proves nothing [$(cat "$SCRATCH/by-hand")]"

        stub_settings STUB_STOP="$how"
        # shellcheck disable=SC2086
        env PATH="$PATH_WITH_STAND_IN" TMPDIR="$SCRATCH/tmp-$who" $as \
            "$UNPRIV_BBOXPDF" "$SCRATCH/in.eps" "$SCRATCH/out-$who/out.pdf" > "$SCRATCH/out" 2> "$SCRATCH/err" &
        run_pid=$!
        held=$(wait_for_stop "$SCRATCH/err")
        if [ -n "$held" ]; then
            for pid in $held; do kill -KILL "$pid"; done
            wait "$run_pid"
            fail "$who, $what: stopped under bboxpdf, which would have waited for ever"
        else
            wait "$run_pid"
            STATUS=$?
            expect_status 0 "$who, $what"
            grep -qx 'stop: denied EPERM' "$SCRATCH/err" || fail "$who, $what: under bboxpdf [$(cat "$SCRATCH/err")]"
        fi
        rm -f "$SCRATCH/bin/stub-settings"
        left=$(marked)
        [ -z "$left" ] || fail "$who, $what: left after the run: $(ps -o pid=,stat=,args= -p "$(echo $left | tr ' ' ,)")"
        for pid in $left; do kill -KILL "$pid" 2>/dev/null; done
        expect_no_leftovers "$SCRATCH/tmp-$who" "$who, $what"
    done <<'ROWS'
kill|SIGSTOP to itself by kill
raise|SIGSTOP to itself by raise
tkill|SIGSTOP to itself by tkill
tgkill|SIGSTOP to itself by tgkill
sigqueue|SIGSTOP to itself by rt_sigqueueinfo
tgsigqueue|SIGSTOP to itself by rt_tgsigqueueinfo
pidfd|SIGSTOP to its child by pidfd_send_signal
clone|SIGSTOP to itself at its child's end, named in clone's flags
tstp|SIGTSTP to itself in a group of its own
ttin|SIGTTIN to its group, a group of its own
ttou|SIGTTOU to itself by tgkill in a group of its own
ROWS
done

finish
