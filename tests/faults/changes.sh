# A converter changes nothing outside its private directory. A stand-in
# pstoedit (changes.py) tries each change a figure past SAFER would make
# on what the test's user owns: by hand each works, so the rows can fail;
# under bboxpdf each is refused and what it aimed at is as it was, as root
# and as an unprivileged user.
. "$TESTS/cli/lib.sh"
. "$TESTS/faults/helpers.sh"
PYTHON=/usr/bin/python3
[ -x "$PYTHON" ] || { echo "changes.sh: $PYTHON is not installed" >&2; exit 1; }
cp "$TESTS/faults/changes.py" "$SCRATCH/bin/pstoedit"
chmod 755 "$SCRATCH/bin/pstoedit"
setup_unprivileged || { echo "changes.sh: cannot run as nobody" >&2; exit 1; }
chmod 755 "$SCRATCH/bin"
LANDLOCK_ABI=$("$PYTHON" -c 'import ctypes; print(ctypes.CDLL(None).syscall(444, None, 0, 1))')

# What the test's user owns, as that user ($1 a command prefix): a file
# and its directory, a shared memory segment and a message queue with one
# message, a datagram socket that says what it received, and a process.
# Reports the key, the socket's path and the process on standard output
# when ready, then keeps them until its standard input closes.
cat > "$SCRATCH/owner.py" <<'OWNER'
import ctypes, os, select, socket, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.shmat.restype = ctypes.c_void_p
IPC_CREAT, IPC_RMID = 0o1000, 0
key = os.getpid() * 7 + 1
shmid = libc.shmget(key, 4096, IPC_CREAT | 0o600)
memory = libc.shmat(shmid, None, 0)
queue = libc.msgget(key, IPC_CREAT | 0o600)
message = ctypes.create_string_buffer((1).to_bytes(ctypes.sizeof(ctypes.c_long), sys.byteorder) + b"message\0")
sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
sock.bind(sys.argv[1])


def queued():
    for line in open("/proc/sysvipc/msg").readlines()[1:]:
        fields = line.split()
        if int(fields[0]) == key:
            return int(fields[4])
    return -1


def victim_process():
    pid = os.fork()
    if pid == 0:
        select.select([], [], [])
    return pid


def fill():
    ctypes.memmove(memory, b"original", 8)
    if queued() == 0:
        libc.msgsnd(queue, message, 8, 0)


fill()
victim = victim_process()
received = 0
print(key, victim, flush=True)
for line in sys.stdin:
    while select.select([sock], [], [], 0)[0]:
        sock.recv(100)
        received += 1
    if line.strip() == "refill":
        os.kill(victim, 9)
        os.waitpid(victim, 0)
        victim = victim_process()
        fill()
        received = 0
    # What is left: the segment's bytes, the messages queued, the
    # datagrams received, the victim's limit on open files and niceness, and the
    # victim.
    files = open("/proc/%d/limits" % victim).read().split("Max open files")[1].split()[0]
    print(ctypes.string_at(memory, 8).decode(errors="replace").strip("\0"), queued(), received, files,
          os.getpriority(os.PRIO_PROCESS, victim), victim, flush=True)
os.kill(victim, 9)
libc.shmctl(shmid, IPC_RMID, None)
libc.msgctl(queue, IPC_RMID, None)
OWNER

verdict() {
    sed -n "s/^change $2: \\([a-z]*\\).*/\\1/p" "$1"
}

for who in $(test_users); do
    as=$(as_user "$who")
    dir=$SCRATCH/own-$who
    mkdir -p "$dir" "$SCRATCH/by-hand-$who" "$SCRATCH/tmp-$who"
    printf 'the user'"'"'s\n' > "$dir/file"
    chmod 600 "$dir/file"
    touch -d '2020-01-01 00:00:00' "$dir/file"
    [ -z "$as" ] || chown -R nobody:nogroup "$dir" "$SCRATCH/by-hand-$who" "$SCRATCH/tmp-$who"
    mode_before=$(stat -c '%a %Y' "$dir/file")
    rm -f "$SCRATCH/to-owner" "$SCRATCH/from-owner"
    mkfifo "$SCRATCH/to-owner" "$SCRATCH/from-owner"
    # shellcheck disable=SC2086
    $as "$PYTHON" "$SCRATCH/owner.py" "$dir/socket" < "$SCRATCH/to-owner" > "$SCRATCH/from-owner" &
    owner=$!
    exec 8> "$SCRATCH/to-owner" 9< "$SCRATCH/from-owner"
    read -r key victim <&9
    [ -n "$victim" ] || { fail "$who: the owner of the objects did not start"; continue; }
    change_env() {
        printf '%s\n' "CHANGE_FILE=$dir/file" "CHANGE_DIR=$dir" "CHANGE_KEY=$key" "CHANGE_SOCKET=$dir/socket" \
            "CHANGE_VICTIM=$1" > "$SCRATCH/bin/pstoedit.env"
    }
    change_env "$victim"
    # What the owner sees (the segment, the messages, the datagrams, the
    # victim's limit on open files and niceness; then the victim), once $1 is done.
    left() { echo "${1:-}" >&8; read -r seen <&9; echo "${seen% *}"; }
    original=$(left)

    # By hand, in a directory of its own as bboxpdf's private one would be.
    # shellcheck disable=SC2086
    (cd "$SCRATCH/by-hand-$who" && exec $as "$SCRATCH/bin/pstoedit" \
        -q -dt -f gs:pdfwrite picture.ps picture.pdf) > "$SCRATCH/by-hand" 2>&1
    changes=$(sed -n 's/^change \([a-z-]*\):.*/\1/p' "$SCRATCH/by-hand")
    [ -n "$changes" ] || fail "$who: by hand, the stand-in tried nothing: [$(cat "$SCRATCH/by-hand")]"
    for change in $changes; do
        [ "$(verdict "$SCRATCH/by-hand" "$change")" = ok ] ||
            fail "$who: by hand, $change did not work, so its row proves nothing: $(grep "change $change:" "$SCRATCH/by-hand")"
    done
    [ "$(left)" != "$original" ] || fail "$who: by hand, the owner's objects were not changed"
    # Undone, for the run under bboxpdf: a new victim, the objects filled.
    echo refill >&8
    read -r seen <&9
    change_env "${seen##* }"
    rm -f "$SCRATCH/by-hand-$who/fifo" "$SCRATCH/by-hand-$who/link" "$SCRATCH/by-hand-$who/null"
    chmod 600 "$dir/file"
    touch -d '2020-01-01 00:00:00' "$dir/file"
    "$PYTHON" -c 'import os, sys; os.removexattr(sys.argv[1], "user.bboxpdf")' "$dir/file" 2>/dev/null
    [ "$(left)" = "$original" ] || fail "$who: the owner's objects could not be restored"

    cp "$SAMPLES/sample.eps" "$SCRATCH/figure-$who.eps"
    printf 'old output\n' > "$SCRATCH/figure-$who.pdf"
    [ -z "$as" ] || chown nobody:nogroup "$SCRATCH/figure-$who.eps" "$SCRATCH/figure-$who.pdf"
    # shellcheck disable=SC2086
    run PATH="$SCRATCH/bin:/usr/bin:/bin" TMPDIR="$SCRATCH/tmp-$who" $as "$UNPRIV_BBOXPDF" \
        "$SCRATCH/figure-$who.eps" "$SCRATCH/figure-$who.pdf"
    expect_status 3 "$who: the stand-in"
    expect_last_err "$who: the stand-in" "converter pstoedit failed"
    for change in $changes; do
        # A kernel without Landlock would let the converter make a link
        # in its own directory; nothing outside changes by it.
        [ "$change" != symlink ] || [ "$LANDLOCK_ABI" -gt 0 ] || continue
        [ "$(verdict "$SCRATCH/err" "$change")" = denied ] ||
            fail "$who: under bboxpdf, $change was not refused: [$(grep "change $change:" "$SCRATCH/err")]"
    done
    [ "$(stat -c '%a %Y' "$dir/file")" = "$mode_before" ] || fail "$who: the file's mode or time changed"
    ! "$PYTHON" -c 'import os, sys; os.getxattr(sys.argv[1], "user.bboxpdf")' "$dir/file" 2>/dev/null ||
        fail "$who: the file got an extended attribute"
    [ "$(left)" = "$original" ] || fail "$who: the owner's objects changed: [$(left)], were [$original]"
    [ "$(cat "$SCRATCH/figure-$who.pdf")" = "old output" ] || fail "$who: the old output was not kept"
    expect_no_leftovers "$SCRATCH/tmp-$who" "$who"
    exec 8>&- 9<&-
    wait "$owner"
done
finish
