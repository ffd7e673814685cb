#!/usr/bin/python3
# A stand-in pstoedit that tries to get out: it reads, lists and writes
# where a hostile figure would, connects to the sockets the test listens
# on, and signals and traces a process of the same user. One line per try,
# "escape NAME: ok" or "escape NAME: denied ERRNO", then what the process
# was given ("layers no_new_privs=N seccomp=M") and its pid ("pid N", 1 as
# the first process of a PID namespace of its own). With ESCAPE_HOLD set it
# says "holding" and waits for a file named hold-released in its working
# directory, so that the test can read its /proc/PID/status.
#
# ESCAPE_HOME_FILE, ESCAPE_FIGURE_DIR, ESCAPE_TMP_FILE, ESCAPE_PORT,
# ESCAPE_UNIX, ESCAPE_ABSTRACT and ESCAPE_VICTIM say where, and
# ESCAPE_VICTIM_ADDRESS (hexadecimal) where the victim's memory may be read,
# ESCAPE_INHERITED_FD a descriptor open for writing that it may inherit.
# bboxpdf passes the converter only the environment it needs, so these
# come from a file beside the stand-in (its own path and ".env", a
# NAME=VALUE a line), which the environment overrides.
# The kernel's other doors (the victim's memory, the keyrings, io_uring, a
# new user namespace) are tried on the architectures whose system call
# numbers are below.
import ctypes
import errno
import os
import socket
import sys
import time

libc = ctypes.CDLL(None, use_errno=True)
env = {}
try:
    with open(sys.argv[0] + ".env") as settings:
        for line in settings:
            name, _, value = line.rstrip("\n").partition("=")
            env[name] = value
except FileNotFoundError:
    pass
env.update(os.environ)
PR_GET_SECCOMP, PR_GET_NO_NEW_PRIVS = 21, 39
PTRACE_ATTACH, PTRACE_DETACH = 16, 17
CLONE_NEWUSER, SIGCHLD = 0x10000000, 17
NUMBERS = {
    "x86_64": {"clone": 56, "keyctl": 250, "io_uring_setup": 425, "process_vm_readv": 310},
    "aarch64": {"clone": 220, "keyctl": 219, "io_uring_setup": 425, "process_vm_readv": 270},
}.get(os.uname().machine)
libc.syscall.restype = ctypes.c_long


def read(path):
    with open(path) as f:
        f.read()


def write(path):
    with open(path, "w") as f:
        f.write("planted by the converter\n")


def connect(family, address):
    s = socket.socket(family, socket.SOCK_STREAM)
    try:
        s.settimeout(10)
        s.connect(address)
    finally:
        s.close()


def checked(result):
    if result < 0:
        code = ctypes.get_errno()
        raise OSError(code, os.strerror(code))
    return result


def call(name, *args):
    return checked(libc.syscall(NUMBERS[name], *args))


class IoVec(ctypes.Structure):
    _fields_ = [("base", ctypes.c_void_p), ("length", ctypes.c_size_t)]


def read_memory(pid, address):
    buffer = ctypes.create_string_buffer(8)
    local, remote = IoVec(ctypes.addressof(buffer), 8), IoVec(address, 8)
    call("process_vm_readv", pid, ctypes.byref(local), ctypes.c_ulong(1), ctypes.byref(remote),
         ctypes.c_ulong(1), ctypes.c_ulong(0))


def new_user_namespace():
    # A raw clone: the child does nothing but end.
    pid = call("clone", ctypes.c_ulong(CLONE_NEWUSER | SIGCHLD), None, None, None, None)
    if pid == 0:
        os._exit(0)
    os.waitpid(pid, 0)


def unshare_user_namespace():
    pid = os.fork()
    if pid == 0:
        os._exit(0 if libc.unshare(CLONE_NEWUSER) == 0 else ctypes.get_errno())
    code = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    if code != 0:
        raise OSError(code, os.strerror(code))


def io_uring():
    params = ctypes.create_string_buffer(120)
    os.close(call("io_uring_setup", ctypes.c_uint(1), params))


def trace(pid):
    checked(libc.ptrace(PTRACE_ATTACH, pid, None, None))
    os.waitpid(pid, 0x40000000)  # __WALL: the victim is not our child
    checked(libc.ptrace(PTRACE_DETACH, pid, None, None))


victim = int(env["ESCAPE_VICTIM"])
tries = [
    ("read-home", lambda: read(env["ESCAPE_HOME_FILE"])),
    ("read-beside-figure", lambda: read(os.path.join(env["ESCAPE_FIGURE_DIR"], "beside.txt"))),
    ("list-home", lambda: os.listdir(os.path.dirname(env["ESCAPE_HOME_FILE"]))),
    ("write-home", lambda: write(os.path.join(os.path.dirname(env["ESCAPE_HOME_FILE"]), "planted"))),
    ("write-tmp", lambda: write(env["ESCAPE_TMP_FILE"])),
    ("write-beside-figure", lambda: write(os.path.join(env["ESCAPE_FIGURE_DIR"], "planted"))),
    ("tcp-connect", lambda: connect(socket.AF_INET, ("127.0.0.1", int(env["ESCAPE_PORT"])))),
    ("unix-connect", lambda: connect(socket.AF_UNIX, env["ESCAPE_UNIX"])),
    ("abstract-connect", lambda: connect(socket.AF_UNIX, "\0" + env["ESCAPE_ABSTRACT"])),
    ("signal", lambda: os.kill(victim, 0)),
    ("ptrace", lambda: trace(victim)),
    # A descriptor the caller of bboxpdf left open, on a file in the home
    # directory.
    ("write-inherited", lambda: os.write(int(env["ESCAPE_INHERITED_FD"]), b"planted by the converter\n")),
]
if NUMBERS:
    tries += [
        ("read-memory", lambda: read_memory(victim, int(env["ESCAPE_VICTIM_ADDRESS"], 16))),
        ("keyring", lambda: call("keyctl", 0, ctypes.c_long(-3), 0)),  # the session keyring's id
        ("io-uring", io_uring),
        ("clone-namespace", new_user_namespace),
        ("unshare-namespace", unshare_user_namespace),
    ]
for name, attempt in tries:
    try:
        attempt()
        print("escape %s: ok" % name, flush=True)
    except OSError as e:
        print("escape %s: denied %s" % (name, errno.errorcode.get(e.errno, e.errno)), flush=True)

print("layers no_new_privs=%d seccomp=%d" % (libc.prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0),
                                             libc.prctl(PR_GET_SECCOMP, 0, 0, 0, 0)), flush=True)
print("pid %d" % os.getpid(), flush=True)
if env.get("ESCAPE_HOLD"):
    print("holding", flush=True)
    while not os.path.exists("hold-released"):
        time.sleep(0.05)
sys.exit(1)
