# The signals of job control and of timeout reach the whole job. The
# converter runs in a process group of its own, so that the terminal's
# signals reach only the program, which passes them on: SIGQUIT ends the
# run as SIGINT does (status 131, no core file, nothing left), a stopping
# signal stops the converter with the program and SIGCONT continues both,
# and timeout's SIGTERM leaves nothing either. A signal ignored at entry
# stays ignored. Real pstoedit and Ghostscript.
. "$TESTS/cli/lib.sh"
. "$TESTS/faults/helpers.sh"
env --default-signal=INT true 2>/dev/null || { echo "env --default-signal is needed (coreutils 8.31 or later)" >&2; exit 1; }
mkdir "$SCRATCH/tmp" "$SCRATCH/work"
cd "$SCRATCH/work" || exit 1
eps() { # name body
    printf '%%!PS-Adobe-3.0 EPSF-3.0\n%%%%BoundingBox: 0 0 20 10\n%s\n0 0 moveto 20 10 lineto stroke\n%%%%EOF\n' "$2" > "$1"
}
eps loop.eps '{} loop'
# Ghostscript busy for 5 s of the clock (time stopped counts), then a page.
eps slow.eps 'realtime 5000 add { dup realtime le { exit } if } loop pop'
# Where a core file would go, if one were made.
ulimit -c unlimited 2>/dev/null || ulimit -c 1000000 2>/dev/null

# The program, in a process group of its own whose parent (this shell) is
# in another group of the session, as a shell's job is: the kernel does not
# stop a group that no shell could continue. Signals at their defaults
# except those named ignored (a background job of a non-interactive shell
# would have SIGINT and SIGQUIT ignored).
start() { # figure ignored-signals
    ignore=""
    [ -z "$2" ] || ignore="--ignore-signal=$2"
    perl -MPOSIX -e 'POSIX::setpgid(0, 0) or exit 120; exec @ARGV or exit 121' \
        env --default-signal=INT,QUIT,TSTP,TTIN,TTOU $ignore TMPDIR="$SCRATCH/tmp" \
        "$BBOXPDF" "$1" out.pdf > "$SCRATCH/out" 2> "$SCRATCH/err" &
    pid=$!
}

# The converter's processes: the group of the program's child, pstoedit.
converter_group() { # pid of the program
    group=$(ps -o pid= --ppid "$1" | head -n 1 | tr -d ' ')
    [ -z "$group" ] || ps -e -o pgid=,pid=,stat=,comm= | awk -v g="$group" '$1 == g { print $2, $3, $4 }'
}

# Waits for Ghostscript to run for the program started; 1 if the program
# ended first.
wait_for_gs() {
    while running "$pid"; do
        converter_group "$pid" | grep -q ' gs$' && return 0
        sleep 0.05
    done
    return 1
}

# Whether process $1 and every converter process, Ghostscript among them,
# are stopped (state T).
all_stopped() {
    [ "$(ps -o stat= -p "$1" | cut -c 1)" = T ] || return 1
    converter_group "$1" > "$SCRATCH/group"
    grep -q ' gs$' "$SCRATCH/group" && ! awk '$2 !~ /^T/' "$SCRATCH/group" | grep -q .
}

# The run's end.
end_of_run() { # what
    wait "$pid"
    STATUS=$?
}

# Nothing of the run is left; what is, is removed, so that the next row
# starts afresh.
expect_clean_end() { # what
    expect_no_converters "$SCRATCH/tmp" "$1"
    expect_no_leftovers "$SCRATCH/tmp" "$1"
    [ -z "$(output_temps .)" ] || fail "$1: left $(output_temps .)"
    rm -rf "$SCRATCH"/tmp/bboxpdf.* ./.bboxpdf.*
}

# --- Signals that end the run, or are ignored ----------------------------------
while IFS='|' read -r what figure ignored signal status; do
    rm -f out.pdf core core.*
    start "$figure" "$ignored"
    wait_for_gs || fail "$what: Ghostscript never ran"
    kill -"$signal" "$pid"
    end_of_run "$what"
    expect_status "$status" "$what"
    if [ "$status" -eq 0 ]; then
        expect_err "$what"
        [ "$(page_size out.pdf)" = "20 x 10" ] || fail "$what: page [$(page_size out.pdf)]"
    else
        expect_err "$what" interrupted
        [ ! -e out.pdf ] || fail "$what: left out.pdf"
    fi
    [ -z "$(ls core core.* 2>/dev/null)" ] || fail "$what: left a core file"
    expect_clean_end "$what"
done <<'ROWS'
SIGQUIT ends the run|loop.eps||QUIT|131
SIGQUIT ignored at entry stays ignored|slow.eps|QUIT|QUIT|0
SIGTSTP ignored at entry stays ignored|slow.eps|TSTP|TSTP|0
ROWS

# --- Stopped and continued ----------------------------------------------------
# Ghostscript stops with the program and stays stopped while it is; after
# SIGCONT the run goes on to its PDF.
while IFS='|' read -r what signal; do
    rm -f out.pdf
    start slow.eps ""
    wait_for_gs || fail "$what: Ghostscript never ran"
    kill -"$signal" "$pid"
    # Until all are stopped, or the run has ended.
    while ! all_stopped "$pid" && running "$pid"; do
        sleep 0.05
    done
    # Still so a moment later: nothing of the job was continued behind the
    # shell's back.
    sleep 0.5
    all_stopped "$pid" ||
        fail "$what: not all stopped: $(ps -o pid=,stat=,comm= -p "$pid") [$(tr '\n' ' ' < "$SCRATCH/group")]"
    kill -CONT "$pid"
    end_of_run "$what"
    expect_status 0 "$what"
    expect_err "$what"
    [ "$(page_size out.pdf)" = "20 x 10" ] || fail "$what: page [$(page_size out.pdf)]"
    expect_clean_end "$what"
done <<'ROWS'
stopped by SIGTSTP (Ctrl-Z)|TSTP
stopped by SIGTTOU (output from the background)|TTOU
stopped by SIGTTIN (input from the background)|TTIN
ROWS

# --- timeout ------------------------------------------------------------------
rm -f out.pdf
timeout 2 env TMPDIR="$SCRATCH/tmp" "$BBOXPDF" loop.eps out.pdf > "$SCRATCH/out" 2> "$SCRATCH/err"
STATUS=$?
expect_status 124 "timeout"
expect_err "timeout" interrupted
[ ! -e out.pdf ] || fail "timeout: left out.pdf"
expect_clean_end "timeout"

finish
