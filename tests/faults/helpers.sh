# Shared by the fault, load, interruption and security tests; source it
# after cli/lib.sh.

# The stand-in records its words; the real converter is run by its full
# path, so that PATH may point elsewhere.
REAL_PSTOEDIT=$(command -v pstoedit) || { echo "pstoedit is not installed" >&2; exit 1; }

# The temporary path the stand-in converter was given, or "".
stub_temp_path() {
    [ -e "$SCRATCH/args" ] && printf '%s/%s\n' "$(cat "$SCRATCH/child_dir")" "$(tr '\0' '\n' < "$SCRATCH/args" | sed -n 8p)"
}

# The path named in a "temporary file PATH cannot ..." message.
message_temp_path() {
    sed -n 's/^temporary file \(.*\) cannot be [a-z]*$/\1/p' "$SCRATCH/err"
}

# Standard error ends with this line (pstoedit's own messages may come
# first); standard output is empty.
expect_last_err() {
    last=$(tail -n 1 "$SCRATCH/err")
    [ "$last" = "$2" ] || fail "$1: last message [$last], expected [$2]"
    [ ! -s "$SCRATCH/out" ] || fail "$1: wrote to standard output"
}

# "W x H": the size of the PDF's first page in points.
page_size() {
    pdfinfo "$1" 2>/dev/null | sed -n 's/^Page size: *\([0-9.]*\) x \([0-9.]*\) pts.*/\1 x \2/p'
}

# Root is not stopped by permissions, so the cases that need a directory
# the program may not write run as nobody; the program is copied where
# nobody can reach it, and the scratch directory is opened to all (sticky)
# so that nobody reaches the stand-in and the files a case gives it. Sets UNPRIV
# (a command prefix) and UNPRIV_BBOXPDF.
setup_unprivileged() {
    chmod 1777 "$SCRATCH"
    cp "$BBOXPDF" "$SCRATCH/bboxpdf-copy"
    chmod 755 "$SCRATCH/bboxpdf-copy"
    UNPRIV_BBOXPDF=$SCRATCH/bboxpdf-copy
    UNPRIV=""
    UNPRIV_OWNER=""
    if [ "$(id -u)" -eq 0 ]; then
        setpriv --reuid=nobody --regid=nogroup --clear-groups true 2>/dev/null || return 1
        UNPRIV="setpriv --reuid=nobody --regid=nogroup --clear-groups"
        UNPRIV_OWNER="nobody:nogroup"
    fi
    return 0
}

# Who a test's rows run as: root, then nobody; the one user there is when
# not run as root.
test_users() {
    if [ "$(id -u)" -eq 0 ]; then echo root nobody; else id -un; fi
}

# The command prefix that runs as the user $1 of test_users (empty for the
# test's own user), after setup_unprivileged.
as_user() { # user
    [ "$1" != nobody ] || echo "$UNPRIV"
}

# A directory that the unprivileged user owns (and so may write unless its
# mode says otherwise).
unprivileged_dir() {
    mkdir -p "$1"
    [ -z "$UNPRIV_OWNER" ] || chown "$UNPRIV_OWNER" "$1"
}

# strace, for a program it signals at one of its calls: the words to put
# before the program. (A leak checker built in cannot work under a tracer.)
traced() { # strace-arguments...
    echo "strace -qq -o /dev/null $* env ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
}

# Stops process $1 while the offset in one of its open files whose path
# matches the pattern $2 lies strictly between 0 and $3. Returns 1 if the
# process ended first; it is left stopped otherwise.
stop_at_offset() {
    while [ -d "/proc/$1" ]; do
        for fd in /proc/"$1"/fd/*; do
            # shellcheck disable=SC2254
            case "$(readlink "$fd" 2>/dev/null)" in $2) ;; *) continue ;; esac
            kill -STOP "$1" 2>/dev/null || return 1
            pos=$(sed -n 's/^pos:[[:space:]]*//p' "/proc/$1/fdinfo/${fd##*/}" 2>/dev/null)
            if [ -n "$pos" ] && [ "$pos" -gt 0 ] && [ "$pos" -lt "$3" ]; then
                return 0
            fi
            kill -CONT "$1" 2>/dev/null
        done
    done
    return 1
}

# Stops process $1 while it is part-way through reading $2 (whose size is
# $3): after the size was taken (reading starts after that; offset 0 may be
# before it) and before the last byte was read.
stop_mid_read() {
    stop_at_offset "$1" "$2" "$3"
}

# Which of the program's writes (counted as strace's when= counts them) is
# half-way through its writes to a temporary file beside the output
# (.bboxpdf.*), as a run of it shows; "" if it made none. The run is a
# real one: put back what it changed before the run that this prepares.
middle_output_write() { # program...
    strace -qq -y -e trace=write -o "$SCRATCH/writes" \
        env ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" "$@" > /dev/null 2>&1
    awk '/^write\(/ { n++ } /^write\([0-9]+<[^>]*\/\.bboxpdf\./ { at[++m] = n }
        END { if (m) print at[int((m + 1) / 2)] }' "$SCRATCH/writes"
}

# $SCRATCH/bin/write-pdf OUT W H [PAD]: writes a one-page PDF that a PDF
# library opens as it is, its MediaBox [0 0 W H], PAD more bytes in its
# content stream (tests/cli/make_pdf.sh, copied where a stand-in run as
# another user can read it).
mkdir -p "$SCRATCH/bin"
cp "$TESTS/cli/make_pdf.sh" "$SCRATCH/bin/make_pdf.sh"
cat > "$SCRATCH/bin/write-pdf" <<WRITER
#!/bin/sh
/bin/sh "$SCRATCH/bin/make_pdf.sh" "\$2" "\$3" 1 "\${4:-0}" > "\$1"
WRITER
chmod 755 "$SCRATCH/bin" "$SCRATCH/bin/write-pdf" "$SCRATCH/bin/make_pdf.sh"

# A stand-in pstoedit, first on PATH (CONVERTER_PATH), whose body is the
# shell code given. Before the body runs it records its words (args,
# NUL-ended) and that it ran (ran), as make_stub's records are made; the
# body may record more (record NAME < DATA), wait for the test with
# wait_for_go (until the test makes the file go in the private directory,
# the stand-in's working directory), and call pdf [PAD] to write a good PDF
# of the page the run asked for to picture.pdf ($9).
make_converter() {
    cat > "$SCRATCH/bin/pstoedit" <<STANDIN
#!/bin/sh
[ ! -r "$SCRATCH/bin/stub-settings" ] || . "$SCRATCH/bin/stub-settings"
$RECORD_FUNCTION
wait_for_go() { while [ ! -e go ]; do sleep 0.01; done; }
printf '%s\\0' "\$@" | record args
: | record ran
W=\$(printf '%s\\n' "\$5" | sed -n 's/.*-dDEVICEWIDTHPOINTS=\\([0-9]*\\).*/\\1/p')
H=\$(printf '%s\\n' "\$5" | sed -n 's/.*-dDEVICEHEIGHTPOINTS=\\([0-9]*\\).*/\\1/p')
PDF=\$9
pdf() { "$SCRATCH/bin/write-pdf" "\$PDF" "\${W:-612}" "\${H:-792}" "\${1:-0}"; }
$1
STANDIN
    chmod 755 "$SCRATCH/bin/pstoedit"
    CONVERTER_PATH="$SCRATCH/bin:$PATH"
}

# The temporary files of runs (.bboxpdf.*) left in a directory, if any.
output_temps() {
    find "$1" -maxdepth 1 -name '.bboxpdf.*' 2>/dev/null
}

# The processes still running (not zombies) whose working directory is
# under $1: pstoedit, its shell and Ghostscript work in the run's private
# directory there, even once it has been removed.
converters_under() {
    for proc in /proc/[0-9]*; do
        case "$(readlink "$proc/cwd" 2>/dev/null)" in
        "$1"/*) ! running "${proc#/proc/}" || echo "${proc#/proc/}" ;;
        esac
    done
}

# Fails unless no process is left under $1 (one that was killed is waited
# for); ends with SIGKILL those that are.
expect_no_converters() { # dir what
    # shellcheck disable=SC2046
    left=$(staying $(converters_under "$1"))
    [ -n "$left" ] || return 0
    fail "$2: processes left: $(ps -o pid=,stat=,args= -p "$(echo $left | tr ' ' ,)" | cut -c 1-80)"
    for pid in $left; do kill -KILL "$pid" 2>/dev/null; done
}

# The processes, alive and not zombies, of the stand-in: their command
# lines name it or its sleepers, in this test's own scratch directory.
marked() {
    for cmdline in $(grep -laF "$SCRATCH/bin/" /proc/[0-9]*/cmdline 2>/dev/null); do
        pid=${cmdline#/proc/}
        pid=${pid%/cmdline}
        [ "$pid" = "$$" ] || ! running "$pid" || echo "$pid"
    done
}

# Makes the Python stand-in $1 (of tests/faults/) the pstoedit first on
# PATH_WITH_STAND_IN, with the module it reads the test's settings through
# and the page it writes (page.pdf, 10 by 10) beside it; $2 names the test
# in a message. Sets PYTHON.
python_standin() { # stand-in test-name
    PYTHON=/usr/bin/python3
    [ -x "$PYTHON" ] || { echo "$2: $PYTHON is not installed" >&2; exit 1; }
    cp "$TESTS/faults/$1" "$SCRATCH/bin/pstoedit"
    cp "$TESTS/faults/stub_settings.py" "$SCRATCH/bin/stub_settings.py"
    sh "$TESTS/cli/make_pdf.sh" 10 10 > "$SCRATCH/bin/page.pdf"
    chmod 755 "$SCRATCH/bin" "$SCRATCH/bin/pstoedit"
    chmod 644 "$SCRATCH/bin/page.pdf"
    PATH_WITH_STAND_IN="$SCRATCH/bin:/usr/bin:/bin"
}
