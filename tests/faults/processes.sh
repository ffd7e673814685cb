# Nothing of the converter outlives its run, and it runs with no rights
# above its user's. A stand-in pstoedit (leaving.py) leaves a process in a
# session of its own holding a file and looping, or 65 of them; loops while
# bboxpdf is killed by SIGKILL; types into its controlling terminal; makes a
# device node and raises its limits as root. By hand each works, so that
# the rows can fail; under bboxpdf none does, as root and as nobody.
# Leftovers are found in /proc by the stand-in's path in their command
# lines.
. "$TESTS/cli/lib.sh"
. "$TESTS/faults/helpers.sh"
python_standin leaving.py processes.sh
# LeakSanitizer cannot work under a tracer (in a build with the sanitizers).
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
export ASAN_OPTIONS
setup_unprivileged || { echo "processes.sh: cannot run as nobody" >&2; exit 1; }
trap 'for pid in $(marked); do kill -KILL "$pid" 2>/dev/null; done; chmod -R u+rwx "$SCRATCH" 2>/dev/null; rm -rf "$SCRATCH"' EXIT
printf '%%!PS-Adobe-3.0 EPSF-3.0\n%%%%BoundingBox: 0 0 10 10\n0 0 moveto 10 10 lineto stroke\n' > "$SCRATCH/in.eps"
chmod 644 "$SCRATCH/in.eps"

# Waits (up to 10 s) until none is left: a process killed with its PID
# namespace, as bboxpdf dies, may take a moment to go.
none_marked() {
    tries=0
    while [ -n "$(marked)" ] && [ "$tries" -lt 100 ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
    [ -z "$(marked)" ]
}

end_marked() {
    for pid in $(marked); do kill -KILL "$pid" 2>/dev/null; done
    none_marked
}

# Waits (up to 30 s) for a line in a file.
wait_for_line() { # file line
    tries=0
    while ! grep -qx "$2" "$1" 2>/dev/null && [ "$tries" -lt 300 ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
    grep -qx "$2" "$1"
}

for who in $(test_users); do
    as=$(as_user "$who")
    mkdir -p "$SCRATCH/by-hand-$who" "$SCRATCH/tmp-$who" "$SCRATCH/out-$who"
    [ -z "$as" ] || chown nobody:nogroup "$SCRATCH/by-hand-$who" "$SCRATCH/tmp-$who" "$SCRATCH/out-$who"

    # --- Left running, in sessions of their own --------------------------------
    # Also where the kernel refuses the namespaces (strace fails bboxpdf's
    # clones into them): bboxpdf, their subreaper, ends them.
    hows="namespaces"
    ! strace -o /dev/null true 2>/dev/null || hows="namespaces none"
    for how in $hows; do
    under=""
    [ "$how" = namespaces ] || under="strace -qq -o /dev/null -e inject=clone:error=EPERM:when=1..2"
    while IFS='|' read -r what leave count; do
        what="$what ($how)"
        # shellcheck disable=SC2086
        (cd "$SCRATCH/by-hand-$who" && exec $as env STUB_LEAVE="$leave" "$SCRATCH/bin/pstoedit") \
            > "$SCRATCH/by-hand" 2>&1
        found=$(marked | wc -l)
        [ "$found" -eq "$count" ] || fail "$who, $what: by hand, $found processes were left, so the row proves nothing"
        end_marked
        # shellcheck disable=SC2086
        run STUB_LEAVE="$leave" PATH="$PATH_WITH_STAND_IN" TMPDIR="$SCRATCH/tmp-$who" $as $under \
            "$UNPRIV_BBOXPDF" "$SCRATCH/in.eps" "$SCRATCH/out-$who/out.pdf"
        expect_status 0 "$who, $what"
        grep -qx "left $count" "$SCRATCH/err" || fail "$who, $what: the stand-in did not leave them [$(cat "$SCRATCH/err")]"
        left=$(marked)
        [ -z "$left" ] || fail "$who, $what: left running after the run: $(ps -o pid=,sid=,args= -p "$(echo $left | tr ' ' ,)")"
        end_marked
        expect_no_leftovers "$SCRATCH/tmp-$who" "$who, $what"
    done <<'ROWS'
a process in a session of its own, holding a file and looping|session|1
65 processes in sessions of their own|many|65
ROWS
    done

    # --- bboxpdf killed by SIGKILL -----------------------------------------------
    # By hand: the stand-in and its child outlive the shell that ran them.
    # shellcheck disable=SC2086
    (cd "$SCRATCH/by-hand-$who" && exec $as env STUB_LEAVE=loop sh -c '"$0" & wait' "$SCRATCH/bin/pstoedit") \
        > "$SCRATCH/by-hand" 2>&1 &
    holder=$!
    wait_for_line "$SCRATCH/by-hand" 'looping as pid [0-9]*' || fail "$who, SIGKILL: by hand, the stand-in never looped"
    kill -KILL "$holder"
    wait "$holder" 2>/dev/null
    found=$(marked | wc -l)
    [ "$found" -eq 2 ] || fail "$who, SIGKILL: by hand, $found processes outlived their parent, so the row proves nothing"
    end_marked
    stub_settings STUB_LEAVE=loop
    # shellcheck disable=SC2086
    env PATH="$PATH_WITH_STAND_IN" TMPDIR="$SCRATCH/tmp-$who" $as \
        "$UNPRIV_BBOXPDF" "$SCRATCH/in.eps" "$SCRATCH/out-$who/out.pdf" > "$SCRATCH/out" 2> "$SCRATCH/err" &
    run_pid=$!
    wait_for_line "$SCRATCH/err" 'looping as pid [0-9]*' || fail "$who, SIGKILL: the stand-in never looped under bboxpdf"
    kill -KILL "$run_pid"
    wait "$run_pid" 2>/dev/null
    if grep -qx 'looping as pid 1' "$SCRATCH/err"; then
        none_marked || fail "$who, SIGKILL: the converter outlived bboxpdf: pids $(marked | tr '\n' ' ')"
    else
        # Without a PID namespace only the first process dies with bboxpdf.
        echo "processes.sh: $who, SIGKILL: no PID namespace here, only pstoedit is ended" >&2
        first=$(sed -n 's/^looping as pid //p' "$SCRATCH/err")
        tries=0
        while running "$first" && [ "$tries" -lt 100 ]; do sleep 0.1; tries=$((tries + 1)); done
        ! running "$first" || fail "$who, SIGKILL: pstoedit outlived bboxpdf"
    fi
    end_marked
    rm -f "$SCRATCH/bin/stub-settings"
    # Its private directory stays (bboxpdf could not clean up); no process holds it.
    rm -rf "$SCRATCH/tmp-$who"/bboxpdf.*

    # --- Its controlling terminal -------------------------------------------
    # In a terminal of script's, where TIOCSTI types into the shell; under
    # bboxpdf without Landlock too (strace answers its probe), so that the
    # converter's own session, not the Landlock rules, is seen to refuse it.
    if command -v script > /dev/null && script -qec true /dev/null > /dev/null 2>&1; then
        # shellcheck disable=SC2016
        script -qec "cd '$SCRATCH/by-hand-$who' && $as env STUB_LEAVE=tty '$SCRATCH/bin/pstoedit'" /dev/null \
            < /dev/null > "$SCRATCH/by-hand" 2>&1
        grep -q 'tty: ok' "$SCRATCH/by-hand" ||
            fail "$who, TIOCSTI: by hand it did not work, so the row proves nothing: [$(cat "$SCRATCH/by-hand")]"
        for how in confined "no Landlock"; do
            under=""
            [ "$how" = confined ] || under="strace -f -qq -o /dev/null -e inject=landlock_create_ruleset:error=ENOSYS"
            if [ -n "$under" ] && ! strace -f -o /dev/null true 2>/dev/null; then continue; fi
            stub_settings STUB_LEAVE=tty
            script -qec "env PATH='$PATH_WITH_STAND_IN' TMPDIR='$SCRATCH/tmp-$who' $under $as \
                '$UNPRIV_BBOXPDF' '$SCRATCH/in.eps' '$SCRATCH/out-$who/out.pdf' 2> '$SCRATCH/err'" /dev/null \
                < /dev/null > /dev/null 2>&1
            rm -f "$SCRATCH/bin/stub-settings"
            grep -q '^tty: denied' "$SCRATCH/err" ||
                fail "$who, TIOCSTI, $how: under bboxpdf [$(grep '^tty' "$SCRATCH/err")]"
        done
    else
        echo "SKIP: $who, TIOCSTI: no terminal from script" >&2
    fi

    # --- Rights above the user's ---------------------------------------------
    # As root by hand it has every capability and makes a device; under
    # bboxpdf it has none, none to gain at exec, and no device. Its limits
    # can be raised by hand, not under bboxpdf.
    (cd "$SCRATCH/by-hand-$who" && exec $as env STUB_LEAVE=rights "$SCRATCH/bin/pstoedit") > "$SCRATCH/by-hand" 2>&1
    run STUB_LEAVE=rights PATH="$PATH_WITH_STAND_IN" TMPDIR="$SCRATCH/tmp-$who" $as \
        "$UNPRIV_BBOXPDF" "$SCRATCH/in.eps" "$SCRATCH/out-$who/out.pdf"
    expect_status 0 "$who, rights"
    if [ "$who" = root ]; then
        ! grep -qx 'caps eff=0 prm=0 inh=0 bnd=0 amb=0' "$SCRATCH/by-hand" && grep -qx 'mknod: ok' "$SCRATCH/by-hand" ||
            fail "root, rights: by hand it had no capability or could not make a device, so the row proves nothing"
    fi
    grep -qx 'caps eff=0 prm=0 inh=0 bnd=[0-9a-f]* amb=0' "$SCRATCH/err" ||
        fail "$who, rights: under bboxpdf [$(grep '^caps' "$SCRATCH/err")]"
    # Root, or anyone in a user namespace of its own, can also empty the
    # bounding set and lock the securebits: SECBIT_NOROOT, NO_SETUID_FIXUP,
    # NO_CAP_AMBIENT_RAISE, each locked, and KEEP_CAPS locked. (An
    # unprivileged user without namespaces has nothing they would take.)
    if [ "$who" = root ] || grep -qx 'pid 1' "$SCRATCH/err"; then
        grep -q '^caps .* bnd=0 ' "$SCRATCH/err" || fail "$who, rights: bounding set [$(grep '^caps' "$SCRATCH/err")]"
        grep -qx 'securebits ef' "$SCRATCH/err" || fail "$who, rights: securebits [$(grep '^securebits' "$SCRATCH/err")]"
    fi
    grep -q '^mknod: denied' "$SCRATCH/err" || fail "$who, rights: under bboxpdf [$(grep '^mknod' "$SCRATCH/err")]"
    for limit in RLIMIT_FSIZE RLIMIT_DATA; do
        grep -qx "raise $limit: ok" "$SCRATCH/by-hand" || fail "$who, $limit: by hand it could not be raised"
        grep -q "^raise $limit: denied" "$SCRATCH/err" || fail "$who, $limit: raised under bboxpdf"
    done
    expect_no_leftovers "$SCRATCH/tmp-$who" "$who, rights"
done

finish
