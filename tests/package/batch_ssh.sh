#!/bin/sh
# The README's recipe for a batch spread over several machines, run for
# real: GNU parallel --sshlogin against two OpenSSH servers that this test
# starts on 127.0.0.1, each logging in as an unprivileged user made for the
# test, who has bboxpdf installed (cmake --install) on the PATH and cannot
# read the figures: they travel with --trc (--transfer, --return,
# --cleanup). Every PDF must come back with its figure's page size, the two
# failing figures must show their statuses in the job log, and the figure
# that never ends timeout's 124, its run ended there at the time limit;
# nothing may be left in the remote working folders, no conversion may be
# left running there, and both servers must have served a login. The servers, the users and every file go on every way out.
# Needs root (it makes the users, and sshd switches to them).
. "$TESTS/cli/lib.sh"
. "$TESTS/package/figures.sh"

if [ "$(id -u)" -ne 0 ]; then
    echo "FAIL: run as root: this test makes two users (useradd) and starts sshd, which logs in as them" >&2
    exit 1
fi
SSHD=$(command -v sshd || echo /usr/sbin/sshd)
for tool in "$SSHD" ssh ssh-keygen rsync parallel useradd userdel pgrep; do
    command -v "$tool" > /dev/null 2>&1 || {
        echo "FAIL: no $tool (scripts/install-deps --test installs openssh-server, rsync and parallel)" >&2
        exit 1
    }
done

# Everything this test starts or makes, undone on every way out: the
# servers, what is left running as the users, the users (and their groups),
# the scratch folder (lib.sh's own trap, which this one replaces, did that).
SERVERS="" TEST_USERS="" TEST_UIDS="" STRAYS=""
# The pids of the processes whose user is one of the test's; with "all",
# zombies too (sshd's unprivileged children, orphaned when their session
# ends, wait there for init to reap them).
user_pids() {
    ps -e -o pid=,uid=,stat= | awk -v uids="$TEST_UIDS" -v all="${1:-}" '
        BEGIN { n = split(uids, list, " "); for (i = 1; i <= n; i++) test[list[i]] = 1 }
        ($2 in test) && (all != "" || $3 !~ /^Z/) { printf "%s ", $1 }'
}
cleanup() {
    for pid in $SERVERS; do kill "$pid" 2>/dev/null; done
    for pid in $SERVERS; do wait "$pid" 2>/dev/null; done
    SERVERS=""
    # Anything else started with a file of the scratch folder (a server
    # whose pid was missed) is a fault of the test, and ends too.
    STRAYS=$(pgrep -f "$SCRATCH/" | tr '\n' ' ')
    # shellcheck disable=SC2086
    [ -z "$STRAYS" ] || kill $STRAYS 2>/dev/null
    # A session that is still closing gets two seconds, then SIGTERM, and
    # after two more SIGKILL; zombies get five seconds to be reaped.
    n=0
    while pids=$(user_pids all) && [ -n "$pids" ] && [ $n -lt 90 ]; do
        live=$(user_pids)
        # shellcheck disable=SC2086
        [ -z "$live" ] || [ $n -ne 20 ] || kill $live 2>/dev/null
        # shellcheck disable=SC2086
        [ -z "$live" ] || [ $n -ne 40 ] || kill -KILL $live 2>/dev/null
        sleep 0.1
        n=$((n + 1))
    done
    for user in $TEST_USERS; do
        userdel -f "$user" 2>/dev/null
        ! getent group "$user" > /dev/null || groupdel "$user" 2>/dev/null
    done
    TEST_USERS=""
}
trap 'cleanup; chmod -R u+rwx "$SCRATCH" 2>/dev/null; rm -rf "$SCRATCH"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# What the test must not touch, as it was before: the machine's ssh
# configuration and the running user's own ~/.ssh.
own_ssh="$(getent passwd "$(id -u)" | cut -d: -f6)/.ssh"
ssh_state() { find /etc/ssh "$own_ssh" -exec ls -ld --time-style=full-iso {} + 2>&1; }
ssh_state > "$SCRATCH/ssh_state.before"

# The servers' users reach their homes and the installed program through
# the scratch folder, which they may cross but not list.
umask 022
chmod 0711 "$SCRATCH"
cd "$SCRATCH" || exit 1
HOME="$SCRATCH/home"    # GNU parallel keeps its state there
mkdir -p "$HOME"
export HOME

# bboxpdf installed as a user would, into a prefix the servers' users can
# read; the sshd configuration puts it on their PATH.
prefix="$SCRATCH/prefix"
cmake --install "$(dirname "$BBOXPDF")" --prefix "$prefix" > install.log 2>&1 || {
    fail "cmake --install: $(tail -5 install.log)"
    finish
}

# This machine has no bboxpdf: a job that ran here instead of over ssh
# leaves a mark and fails.
mkdir localbin
cat > localbin/bboxpdf <<STUB
#!/bin/sh
echo "\$*" >> "$SCRATCH/ran_locally"
exit 99
STUB
chmod +x localbin/bboxpdf
PATH="$SCRATCH/localbin:$PATH"

# The client: a key of its own and a known_hosts file of its own, in an ssh
# configuration that parallel is told to use; ssh -F reads neither
# /etc/ssh/ssh_config nor ~/.ssh/config, and makes no ~/.ssh.
mkdir -m 0700 client
ssh-keygen -q -t ed25519 -N '' -C bboxpdf-test -f client/key || { fail "ssh-keygen failed"; finish; }
: > client/config
: > client/known_hosts

# Becomes a command (sshd) run in a mount namespace of its own whose /run
# is an empty tmpfs but for sshd's privilege separation directory: that
# directory, which Debian's service would make, is neither made nor removed
# on the machine itself, where another run of this test may be using it.
# It replaces the shell it runs in: call it in a subshell, ( own_run ... ),
# whose pid then is the command's.
own_run() {
    # shellcheck disable=SC2016
    exec unshare --mount --propagation private sh -c \
        'mount -t tmpfs -o mode=0755 bboxpdf-test /run && mkdir -m 0755 /run/sshd && exec "$@"' sh "$@"
}
(own_run true) 2> "$SCRATCH/unshare.err" || {
    echo "FAIL: cannot give sshd a /run of its own (unshare --mount, mount -t tmpfs): $(cat "$SCRATCH/unshare.err")" >&2
    exit 1
}

# A free port: one that a new sshd could bind. Tries a few at random.
random_port() { echo $((20000 + $(od -An -N2 -tu2 /dev/urandom | tr -d ' ') % 40000)); }

# start_server NAME: a user bbxPIDNAME with a 0700 home of its own
# (its working folder), and an sshd for it alone on 127.0.0.1; the
# client's configuration names it NAME.
start_server() {
    name=$1
    user="bbx$$$name"
    dir="$SCRATCH/$name"
    home="$dir/home"
    mkdir -m 0700 "$dir"
    useradd --no-log-init -M -d "$home" -s /bin/sh -p '*' "$user" || {
        fail "useradd $user failed"
        return 1
    }
    TEST_USERS="$TEST_USERS $user"
    TEST_UIDS="$TEST_UIDS $(id -u "$user")"
    mkdir -m 0700 "$home" "$home/.ssh"
    cp client/key.pub "$home/.ssh/authorized_keys"
    chown -R "$user:" "$home"
    chmod 0711 "$dir"
    ssh-keygen -q -t ed25519 -N '' -C "$name" -f "$dir/host_key" || { fail "ssh-keygen for $name failed"; return 1; }
    tries=0
    while :; do
        port=$(random_port)
        cat > "$dir/sshd_config" <<CONFIG
Port $port
ListenAddress 127.0.0.1
HostKey $dir/host_key
PidFile $dir/sshd.pid
AllowUsers $user
AuthenticationMethods publickey
PubkeyAuthentication yes
AuthorizedKeysFile .ssh/authorized_keys
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin no
UsePAM no
StrictModes yes
X11Forwarding no
AllowTcpForwarding no
PrintMotd no
MaxStartups 64
LogLevel INFO
SetEnv PATH=$prefix/bin:/usr/local/bin:/usr/bin:/bin
CONFIG
        (own_run "$SSHD" -t -f "$dir/sshd_config") > "$dir/check.log" 2>&1 || {
            fail "sshd -t for $name: $(cat "$dir/check.log")"
            return 1
        }
        # Its standard output is not the test's, which ctest waits on.
        (own_run "$SSHD" -D -f "$dir/sshd_config" -e) < /dev/null > /dev/null 2> "$dir/sshd.log" &
        pid=$!
        SERVERS="$SERVERS $pid"
        waited=0
        while [ $waited -lt 100 ] && kill -0 "$pid" 2>/dev/null &&
            ! grep -q "Server listening on 127.0.0.1 port $port" "$dir/sshd.log"; do
            sleep 0.1
            waited=$((waited + 1))
        done
        if grep -q "Server listening on 127.0.0.1 port $port" "$dir/sshd.log"; then
            # The pid to stop is sshd's own.
            case $(ps -o args= -p "$pid") in *"sshd -D -f $dir/sshd_config"*) break ;; esac
            fail "pid $pid is not the server: $(ps -o args= -p "$pid")"
            return 1
        fi
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
        tries=$((tries + 1))
        [ $tries -lt 5 ] || { fail "sshd for $name did not start: $(cat "$dir/sshd.log")"; return 1; }
    done
    cat >> client/config <<CONFIG
Host $name
    HostName 127.0.0.1
    Port $port
    User $user
    HostKeyAlias $name
CONFIG
    printf '%s %s\n' "$name" "$(cut -d ' ' -f 1,2 "$dir/host_key.pub")" >> client/known_hosts
    eval "user_$name=$user home_$name=\$home"
}

if ! start_server render1 || ! start_server render2; then finish; fi
cat >> client/config <<CONFIG
Host *
    IdentityFile $SCRATCH/client/key
    IdentitiesOnly yes
    UserKnownHostsFile $SCRATCH/client/known_hosts
    GlobalKnownHostsFile /dev/null
    StrictHostKeyChecking yes
    UpdateHostKeys no
    BatchMode yes
    PasswordAuthentication no
    LogLevel ERROR
CONFIG
PARALLEL_SSH="ssh -F $SCRATCH/client/config"
export PARALLEL_SSH

# The batch: a folder the servers' users cannot read.
mkdir -m 0700 work
cd work || exit 1
make_figures figures blanks
make_failing figures
make_forever figures

# Each server logs its user in and runs the installed program, and that
# user can read neither the figures nor the other user's home.
for name in render1 render2; do
    got=$(ssh -F "$SCRATCH/client/config" "$name" 'id -un; command -v bboxpdf' 2> "$SCRATCH/ssh.err")
    eval "want=\"\$user_$name
$prefix/bin/bboxpdf\""
    [ "$got" = "$want" ] || fail "ssh $name: [$got], expected [$want] ($(cat "$SCRATCH/ssh.err"))"
    eval "own=\$home_$name/.ssh/authorized_keys"
    ssh -F "$SCRATCH/client/config" "$name" "cat '$own'" > /dev/null 2>&1 || fail "$name's user cannot read $own"
    for path in "$SCRATCH/work/figures/fig00.eps" "$SCRATCH/render$((3 - ${name#render}))/home/.ssh/authorized_keys"; do
        ssh -F "$SCRATCH/client/config" "$name" "cat '$path'" > /dev/null 2>&1 &&
            fail "$name's user can read $path"
    done
done

# The servers' logs so far; the batch's logins come after this.
for name in render1 render2; do
    wc -l < "$SCRATCH/$name/sshd.log" > "$SCRATCH/$name/log_lines"
done

# The recipe, as the README prints it (the batch test checks that the
# manual page prints the same), with the test's time limit.
awk '/^    find figures/ && !on { n++; on = 1; text = "" }
     on && !/^    / { on = 0; if (text ~ /--sshlogin/) { printf "%s", text; exit } }
     on { text = text substr($0, 5) "\n" }' "$TESTS/../README.md" > "$SCRATCH/ssh-recipe"
grep -q -- '--sshlogin' "$SCRATCH/ssh-recipe" || fail "no --sshlogin recipe in README.md"
short_limits "$SCRATCH/ssh-recipe" > "$SCRATCH/ssh-run"
within_bound "$SCRATCH/ssh-run"

[ $status -eq 3 ] || fail "parallel: status $status, expected 3 (the failed jobs) ($(head -c 2000 err))"
[ ! -s out ] || fail "parallel: something was written to standard output: $(head -c 500 out)"
[ ! -e "$SCRATCH/ran_locally" ] || fail "jobs ran on this machine: $(cat "$SCRATCH/ran_locally")"
check_pages "over ssh" figures
for pdf in figures/broken.pdf figures/damaged.pdf figures/forever.pdf; do
    [ ! -e "$pdf" ] || fail "over ssh: $pdf came back from a failed conversion"
done

# The job log: a line for every figure, the two failures with their
# statuses, and jobs on both servers.
awk -F '\t' 'NR > 1 && $7 != 0 { print $7, $9 }' jobs.log | sort > failures
printf '%s\n' "124 timeout --foreground $LIMIT bboxpdf figures/forever.eps figures/forever.pdf" \
    "2 timeout --foreground $LIMIT bboxpdf figures/damaged.ai figures/damaged.pdf" \
    "3 timeout --foreground $LIMIT bboxpdf figures/broken.eps figures/broken.pdf" | sort | cmp -s - failures ||
    fail "job log: failed jobs were [$(cat failures)]"
[ "$(awk 'NR > 1' jobs.log | wc -l)" -eq 39 ] || fail "job log: not 39 jobs: $(cat jobs.log)"
for name in render1 render2; do
    awk -F '\t' -v host="$name" 'NR > 1 && $2 == host { found = 1 } END { exit !found }' jobs.log ||
        fail "job log: no job ran on $name"
done
# --tag: bboxpdf's own line for each failure, under the figure's name.
printf 'figures/broken.eps\tconverter pstoedit failed\n' > want_tagged
printf 'figures/damaged.ai\tinput file figures/damaged.ai has a damaged binary header\n' >> want_tagged
printf 'figures/forever.eps\tinterrupted\n' >> want_tagged
grep -Fx -f want_tagged err | sort | cmp -s want_tagged - ||
    fail "--tag: bboxpdf's lines are not under their figures' names in [$(cat err)]"

# Both servers served logins, left no conversion running (give a session
# that is closing a few seconds), and left nothing in their users' working folders (their homes) or
# temporary folder.
for name in render1 render2; do
    eval "user=\$user_$name home=\$home_$name"
    n=0
    while pgrep -u "$user" '^(bboxpdf|pstoedit|gs|sh|perl)$' > /dev/null && [ $n -lt 100 ]; do
        sleep 0.1
        n=$((n + 1))
    done
    left=$(pgrep -a -u "$user" '^(bboxpdf|pstoedit|gs|sh|perl)$')
    [ -z "$left" ] || fail "$name: still running after the batch: [$left]"
    tail -n +$(($(cat "$SCRATCH/$name/log_lines") + 1)) "$SCRATCH/$name/sshd.log" |
        grep -q "Accepted publickey for $user from 127.0.0.1" ||
        fail "$name logged no login during the batch: $(cat "$SCRATCH/$name/sshd.log")"
    left=$(cd "$home" && find . -mindepth 1 ! -path ./.ssh ! -path ./.ssh/authorized_keys)
    [ -z "$left" ] || fail "$name: left in the working folder: $left $(cd "$home" && find . -mindepth 1 -ls)"
    left=$(find "${TMPDIR:-/tmp}" /tmp -maxdepth 1 -user "$user" 2>/dev/null)
    [ -z "$left" ] || fail "$name: left in the temporary folder: $left"
done

# Everything undone on the way out: no process of the users, no users,
# nothing written to the machine's or the running user's ssh configuration.
uids=$TEST_UIDS users=$TEST_USERS
cleanup
[ -z "$STRAYS" ] || fail "processes started with the scratch folder's files outlived the servers: $STRAYS"
TEST_UIDS=$uids
left=$(user_pids)
[ -z "$left" ] || fail "processes of the test's users are still running: $(ps -o pid,stat,user,args -p "$(echo $left | tr ' ' ,)")"
TEST_UIDS=""
for user in $users; do
    ! getent passwd "$user" > /dev/null || fail "user $user is still there"
    ! getent group "$user" > /dev/null || fail "group $user is still there"
done
ssh_state | cmp -s "$SCRATCH/ssh_state.before" - ||
    fail "the machine's or the user's ssh configuration changed: $(ssh_state | diff "$SCRATCH/ssh_state.before" -)"

finish
