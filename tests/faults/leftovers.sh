# What a converter leaves behind: directories it made read-only in the
# private directory are removed all the same, and what truly cannot be
# removed is reported naming the private directory; a converter that stops
# (by a signal that stops a process) fails the run instead of holding it;
# a child it leaves running does not hold the run either; and none of its
# processes is left.
. "$TESTS/cli/lib.sh"
. "$TESTS/faults/helpers.sh"
# Another user's tree cannot be moved in by a confined converter: the test
# moves it in while the stand-in waits (it says where it is), as if the
# converter had. With STUB_STOP_BY, the stand-in starts a child, says where
# it is and waits for the test to note them both (the converter numbers
# them in a PID namespace of its own) and to send it the stopping signal,
# since the converter may not send one; that fails it: either it is
# stopped, or, as the first process of such a namespace or of an orphaned
# group, it is not and fails.
make_converter "if [ -n \"\${STUB_STOP_BY-}\" ]; then
    sleep 300 &
    pwd -P | record child
    wait_for_go
    [ \"\$STUB_STOP_BY\" = none ] || exit 9
fi
# Modes set through a descriptor, as the confinement lets a converter
# (by path it may not).
fchmod() { /usr/bin/python3 -c 'import os, sys; os.fchmod(os.open(sys.argv[2], os.O_RDONLY | os.O_DIRECTORY), int(sys.argv[1], 8))' \"\$@\"; }
case \${STUB_LEAVE-} in
read-only) mkdir sub && : > sub/file && fchmod 500 sub && stat -c '%a %n' sub sub/file ;;
nested) mkdir -p a/b && : > a/b/file && fchmod 000 a/b && fchmod 500 a && stat -c '%a %n' a a/b ;;
foreign) pwd -P | record waiting && wait_for_go && stat -c '%a %n' foreign foreign/inner/file ;;
esac | record made
pdf"
mkdir "$SCRATCH/tmp" "$SCRATCH/work"
cd "$SCRATCH/work" || exit 1
printf '%%!PS\n%%%%BoundingBox: 0 0 10 10\n0 0 moveto 10 10 lineto stroke\n' > in.eps

# --- Left in the private directory -------------------------------------------
# As a user whom modes stop. A tree the converter made read-only is the
# run's own and goes; one of another user's that the converter moved in
# cannot, and is reported once, by the private directory's name.
if setup_unprivileged; then
    unprivileged_dir "$SCRATCH/utmp"
    while IFS='|' read -r what leave made status left; do
        if [ "$leave" = foreign ]; then
            if [ "$(id -u)" -ne 0 ]; then echo "SKIP: $what: needs root to make another user's files" >&2; continue; fi
            # Movable by anyone (the directory and its parent are writable
            # by all), but what is inside it is root's.
            mkdir -p "$SCRATCH/offer/foreign/inner"
            : > "$SCRATCH/offer/foreign/inner/file"
            chmod 777 "$SCRATCH/offer" "$SCRATCH/offer/foreign"
        fi
        rm -f out.pdf "$SCRATCH/ran" "$SCRATCH/args" "$SCRATCH/made"
        # shellcheck disable=SC2016
        run_on_record waiting 'dir=$(cat "$SCRATCH/waiting"); mv "$SCRATCH/offer/foreign" "$dir/" && : > "$dir/go"' \
            $UNPRIV env STUB_LEAVE="$leave" PATH="$CONVERTER_PATH" TMPDIR="$SCRATCH/utmp" \
            "$UNPRIV_BBOXPDF" "$SCRATCH/work/in.eps" "$SCRATCH/utmp/out.pdf"
        expect_status "$status" "$what"
        [ -e "$SCRATCH/ran" ] || fail "$what: the converter did not run"
        [ "$(tr '\n' ' ' < "$SCRATCH/made")" = "$made" ] || fail "$what: the converter left [$(cat "$SCRATCH/made")]"
        [ "$(page_size "$SCRATCH/utmp/out.pdf")" = "10 x 10" ] || fail "$what: no PDF written"
        rm -f "$SCRATCH/utmp/out.pdf"
        private=$(find "$SCRATCH/utmp" -mindepth 1 -maxdepth 1 -name 'bboxpdf.*')
        if [ "$status" -eq 0 ]; then
            expect_err "$what"
            [ -z "$(ls -A "$SCRATCH/utmp")" ] || fail "$what: left $(ls -A "$SCRATCH/utmp")"
        else
            case "$private" in
            "$SCRATCH"/utmp/bboxpdf.??????) ;;
            *) fail "$what: left [$private], expected one private directory" ;;
            esac
            expect_err "$what" "temporary file $private cannot be removed"
            # Only what could not be removed is left.
            got=$(cd "$SCRATCH/utmp" && find . -mindepth 1 | sed "s|^\./bboxpdf\.......|D|" | sort | tr '\n' ' ')
            [ "$got" = "$left" ] || fail "$what: left [$got], expected [$left]"
            chmod -R u+rwx "$SCRATCH/utmp"
            rm -rf "$private"
        fi
        [ -z "$(output_temps "$SCRATCH/utmp")" ] || fail "$what: left $(output_temps "$SCRATCH/utmp")"
    done <<'ROWS'
a read-only directory with a file|read-only|500 sub 644 sub/file |0|
a read-only directory in a directory without access|nested|500 a 0 a/b |0|
another user's directory with a file|foreign|777 foreign 644 foreign/inner/file |4|D D/foreign D/foreign/inner D/foreign/inner/file 
ROWS
else
    echo "SKIP: leftovers: cannot run as an unprivileged user" >&2
fi

# --- A converter that stops, or leaves a child behind ---------------------------
# It and the child it started are ended; a converter that stopped fails the
# run. Bounded by timeout, since a run that waits for a stopped converter,
# or for the end of the output that its child still holds, does not end.
while IFS='|' read -r what signal status; do
    rm -f "$SCRATCH/pids" "$SCRATCH/child" "$SCRATCH/args" "$SCRATCH/ran" "$SCRATCH/made" out.pdf
    # The stand-in (the program's child, under timeout) and its child.
    # shellcheck disable=SC2016
    run_on_record child 'bboxpdf=$(pgrep -P $RUN_PID); stand_in=$(pgrep -P "$bboxpdf");
        { echo "$stand_in"; pgrep -P "$stand_in"; } > "$SCRATCH/pids"; [ "$signal" = none ] || kill -$signal "$stand_in"; touch "$(cat "$SCRATCH/child")/go" 2> /dev/null || :' \
        STUB_STOP_BY="$signal" PATH="$CONVERTER_PATH" TMPDIR="$SCRATCH/tmp" timeout 60 "$BBOXPDF" in.eps out.pdf
    [ "$STATUS" -ne 124 ] || fail "$what: the run waited for the converter"
    expect_status "$status" "$what"
    expect_no_leftovers "$SCRATCH/tmp" "$what"
    if [ "$status" -eq 0 ]; then
        expect_err "$what"
        [ "$(page_size out.pdf)" = "10 x 10" ] || fail "$what: no PDF written"
    else
        expect_err "$what" "converter pstoedit failed"
        [ ! -e out.pdf ] || fail "$what: left an output"
    fi
    [ -z "$(output_temps .)" ] || fail "$what: left $(output_temps .)"
    pids="$(cat "$SCRATCH/pids" 2>/dev/null)"
    [ -n "$pids" ] || fail "$what: the stand-in never started its child"
    # shellcheck disable=SC2086
    left=$(staying $pids)
    if [ -n "$left" ]; then
        fail "$what: left $(ps -o pid=,stat=,args= -p "$(echo $left | tr ' ' ,)")"
        for pid in $left; do kill -KILL "$pid"; done
    fi
done <<'ROWS'
stopped by SIGSTOP|STOP|3
stopped by SIGTSTP|TSTP|3
stopped by SIGTTIN|TTIN|3
stopped by SIGTTOU|TTOU|3
a child left running|none|0
ROWS

finish
