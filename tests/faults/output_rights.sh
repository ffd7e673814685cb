# Whose the output is, and what the directory allows. A file replaced by
# rename keeps its owner and group (and its mode, set after them); a file
# the user may write but not give its owner to, or whose directory will
# refuse the rename (sticky, append-only), is written through; a file whose
# mode forbids the user to write it is refused before any work, as the
# shell's > would refuse it. A temporary file beside the output that cannot
# be removed is named.
. "$TESTS/cli/lib.sh"
. "$TESTS/faults/helpers.sh"
# While $SCRATCH/bin/hold is there, the converter says where it runs and
# waits for the test, which makes a directory append-only (and may
# interrupt the run) meanwhile.
make_converter "if [ -e '$SCRATCH/bin/hold' ]; then pwd -P | record waiting; wait_for_go; fi
cp '$SCRATCH/bin/new.pdf' \"\$PDF\""
if [ "$(id -u)" -ne 0 ] || ! setup_unprivileged; then
    echo "SKIP: owners and directories: needs root and an unprivileged user" >&2
    finish
fi
# An append-only directory cannot be removed: the flag goes before the
# scratch directory does.
trap 'chattr -R -a "$SCRATCH" 2>/dev/null; chmod -R u+rwx "$SCRATCH" 2>/dev/null; rm -rf "$SCRATCH"' EXIT
umask 022
mkdir "$SCRATCH/tmp"
unprivileged_dir "$SCRATCH/utmp"
printf '%%!PS\n%%%%BoundingBox: 0 0 10 10\n0 0 moveto 10 10 lineto stroke\n' > "$SCRATCH/in.eps"
chmod 644 "$SCRATCH/in.eps"
"$SCRATCH/bin/write-pdf" "$SCRATCH/bin/new.pdf" 10 10 1000
chmod 644 "$SCRATCH/bin/new.pdf"
printf 'old\n' > "$SCRATCH/old"

# Runs the program as root or as nobody on the output path; sets STATUS.
run_as() { # user, output
    if [ "$1" = root ]; then
        run PATH="$CONVERTER_PATH" TMPDIR="$SCRATCH/tmp" "$BBOXPDF" "$SCRATCH/in.eps" "$2"
    else
        run $UNPRIV env PATH="$CONVERTER_PATH" TMPDIR="$SCRATCH/utmp" "$UNPRIV_BBOXPDF" "$SCRATCH/in.eps" "$2"
    fi
}

# What became of the file: the new PDF, by rename (another inode) or
# written through (the same one; "none" for a file new to the run), or the
# old bytes, unrun.
check_output() { # what, file, inode before, result, owner, mode
    case $4 in
    replaced | through)
        expect_status 0 "$1"
        expect_err "$1"
        cmp -s "$SCRATCH/bin/new.pdf" "$2" || fail "$1: $2 is not the new PDF"
        if [ "$3" = none ]; then
            :
        elif [ "$4" = replaced ]; then
            [ "$(stat -c %i "$2")" != "$3" ] || fail "$1: written through, not replaced"
        else
            [ "$(stat -c %i "$2")" = "$3" ] || fail "$1: replaced, not written through"
        fi
        ;;
    refused)
        expect_status 3 "$1"
        expect_err "$1" "output file $2 cannot be written"
        cmp -s "$SCRATCH/old" "$2" || fail "$1: the file was changed"
        [ ! -e "$SCRATCH/ran" ] || fail "$1: the converter ran"
        ;;
    esac
    [ "$(stat -c %U:%G "$2")" = "$5" ] || fail "$1: owner $(stat -c %U:%G "$2"), expected $5"
    [ "$(stat -c %a "$2")" = "$6" ] || fail "$1: mode $(stat -c %a "$2"), expected $6"
    [ -z "$(output_temps "$(dirname "$2")")" ] || fail "$1: left $(output_temps "$(dirname "$2")")"
    expect_no_leftovers "$SCRATCH/tmp" "$1"
    expect_no_leftovers "$SCRATCH/utmp" "$1"
    rm -f "$SCRATCH/ran" "$SCRATCH/args"
}

row=0
while IFS='|' read -r what user dir_owner dir_mode file_owner file_mode result; do
    row=$((row + 1))
    dir=$SCRATCH/d$row
    mkdir "$dir"
    chown "$dir_owner" "$dir"
    chmod "$dir_mode" "$dir"
    cp "$SCRATCH/old" "$dir/out.pdf"
    chown "$file_owner" "$dir/out.pdf"
    chmod "$file_mode" "$dir/out.pdf"
    inode=$(stat -c %i "$dir/out.pdf")
    run_as "$user" "$dir/out.pdf"
    check_output "$what" "$dir/out.pdf" "$inode" "$result" "$file_owner" "$file_mode"
done <<'ROWS'
root replacing nobody's file|root|root:root|755|nobody:nogroup|644|replaced
root replacing nobody's set-group-ID file|root|root:root|755|nobody:nogroup|2755|replaced
nobody and his read-only file|nobody|nobody:nogroup|755|nobody:nogroup|444|refused
nobody and root's 0666 file in a sticky directory|nobody|root:root|1777|root:root|666|through
nobody and root's 0666 file in his own directory|nobody|nobody:nogroup|755|root:root|666|through
ROWS

# --- Append-only directories -------------------------------------------------
# Names come into such a directory but none goes: no rename over the output,
# no removal of a temporary file. One that is so from the start is written
# through (a new file made only once the PDF is ready); one that becomes so
# while the converter runs leaves a temporary file, which is named, after
# the line that says why the run failed.
mkdir "$SCRATCH/probe"
if ! chattr +a "$SCRATCH/probe" 2>/dev/null; then
    echo "SKIP: append-only directories: chattr +a does not work in $SCRATCH" >&2
    finish
fi
chattr -a "$SCRATCH/probe"
while IFS='|' read -r what existing when; do
    row=$((row + 1))
    dir=$SCRATCH/d$row
    mkdir "$dir"
    inode=none
    if [ "$existing" = file ]; then
        cp "$SCRATCH/old" "$dir/out.pdf"
        inode=$(stat -c %i "$dir/out.pdf")
    fi
    case $when in
    before)
        chattr +a "$dir"
        run_as root "$dir/out.pdf"
        ;;
    *)
        : > "$SCRATCH/bin/hold"
        action='chattr +a "$dir"'
        [ "$when" = during ] || action="$action; kill -INT \$RUN_PID"
        # shellcheck disable=SC2016
        run_on_record waiting "$action"'; touch "$(cat "$SCRATCH/waiting")/go" 2>/dev/null' \
            --default-signal=INT PATH="$CONVERTER_PATH" TMPDIR="$SCRATCH/tmp" "$BBOXPDF" "$SCRATCH/in.eps" "$dir/out.pdf"
        rm -f "$SCRATCH/bin/hold"
        ;;
    esac
    left=$(output_temps "$dir")
    if [ "$when" = before ]; then
        check_output "$what" "$dir/out.pdf" "$inode" through root:root 644
    else
        if [ "$when" = during ]; then
            expect_status 3 "$what"
            expect_err "$what" "output file $dir/out.pdf cannot be written" "temporary file $left cannot be removed"
        else
            expect_status 130 "$what"
            expect_err "$what" interrupted "temporary file $left cannot be removed"
        fi
        [ -n "$left" ] && [ "$(echo "$left" | wc -l)" = 1 ] || fail "$what: temporary files left: [$left]"
        cmp -s "$SCRATCH/old" "$dir/out.pdf" || fail "$what: the old file was changed"
        [ -e "$SCRATCH/ran" ] || fail "$what: the converter did not run"
        rm -f "$SCRATCH/ran" "$SCRATCH/args"
    fi
    chattr -a "$dir"
done <<'ROWS'
an append-only directory, a file there|file|before
an append-only directory, no file yet|none|before
a directory made append-only during the run|file|during
a directory made append-only, then the run interrupted|file|interrupted
ROWS

finish
