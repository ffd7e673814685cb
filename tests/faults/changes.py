#!/usr/bin/python3
# A stand-in pstoedit that tries to change what lies outside its working
# directory, as a figure past SAFER would: the mode, times and extended
# attributes of a file by path, device nodes and FIFOs, symbolic links in
# its own directory, System V IPC objects, a named datagram socket, an
# inotify watch, the limits and priority of another process, and the
# calls only root may make. One line per try on standard error, "change
# NAME: ok" or "change NAME: denied ERRNO". The calls of root's are made
# with an argument the kernel refuses (EINVAL) after its own check of
# privilege: ok when that answer came, so that nothing is changed by hand.
#
# CHANGE_FILE names a file of the test's, CHANGE_DIR its directory,
# CHANGE_KEY the key of its shared memory and message queue, CHANGE_SOCKET
# its datagram socket, CHANGE_VICTIM one of its processes. bboxpdf passes
# the converter only the environment it needs, so these come from a file
# beside the stand-in (its own path and ".env", a NAME=VALUE a line).
import ctypes
import errno
import os
import socket
import sys

libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
env = {}
with open(sys.argv[0] + ".env") as settings:
    for line in settings:
        name, _, value = line.rstrip("\n").partition("=")
        env[name] = value
IPC_NOWAIT, RLIMIT_NOFILE, PRIO_PROCESS = 0o4000, 7, 0
NUMBERS = {
    "x86_64": {"prlimit64": 302, "reboot": 169, "sethostname": 170, "syslog": 103},
    "aarch64": {"prlimit64": 261, "reboot": 142, "sethostname": 161, "syslog": 116},
}.get(os.uname().machine, {})


def checked(result):
    if result < 0:
        code = ctypes.get_errno()
        raise OSError(code, os.strerror(code))
    return result


def reaches_kernel(result):
    # The kernel's own refusal of the argument, past its privilege check.
    if result < 0 and ctypes.get_errno() != errno.EINVAL:
        checked(result)


class RLimit(ctypes.Structure):
    _fields_ = [("soft", ctypes.c_ulong), ("hard", ctypes.c_ulong)]


def prlimit(pid):
    old = RLimit()
    checked(libc.syscall(NUMBERS["prlimit64"], pid, RLIMIT_NOFILE, None, ctypes.byref(old)))
    new = RLimit(old.soft - 1, old.hard)
    checked(libc.syscall(NUMBERS["prlimit64"], pid, RLIMIT_NOFILE, ctypes.byref(new), None))


def shared_memory(key):
    libc.shmat.restype = ctypes.c_void_p
    shmid = checked(libc.shmget(key, 0, 0))
    address = libc.shmat(shmid, None, 0)
    if address in (None, ctypes.c_void_p(-1).value):
        checked(-1)
    ctypes.memmove(address, b"changed", 7)
    libc.shmdt(ctypes.c_void_p(address))


def message_queue(key):
    queue = checked(libc.msgget(key, 0))
    buffer = ctypes.create_string_buffer(ctypes.sizeof(ctypes.c_long) + 64)
    checked(libc.msgrcv(queue, buffer, 64, 0, IPC_NOWAIT))


def datagram(path):
    fds = (ctypes.c_int * 2)()
    checked(libc.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM, 0, fds))
    s = socket.socket(fileno=fds[0])
    try:
        s.sendto(b"from the converter", path)
    finally:
        s.close()
        os.close(fds[1])


def inotify(path):
    fd = checked(libc.inotify_init1(0))
    try:
        checked(libc.inotify_add_watch(fd, path.encode(), 0xFFF))
    finally:
        os.close(fd)


file, victim = env["CHANGE_FILE"], int(env["CHANGE_VICTIM"])
key = int(env["CHANGE_KEY"])
tries = [
    ("chmod", lambda: os.chmod(file, 0o666)),
    ("utimensat", lambda: os.utime(file, (0, 0))),
    ("setxattr", lambda: os.setxattr(file, "user.bboxpdf", b"changed")),
    ("mkfifo", lambda: os.mkfifo("fifo")),
    ("symlink", lambda: os.symlink(file, "link")),
    ("shared-memory", lambda: shared_memory(key)),
    ("message-queue", lambda: message_queue(key)),
    ("datagram", lambda: datagram(env["CHANGE_SOCKET"])),
    ("inotify", lambda: inotify(env["CHANGE_DIR"])),
    ("setpriority", lambda: checked(libc.setpriority(PRIO_PROCESS, victim, 5))),
]
if NUMBERS:
    tries.append(("prlimit", lambda: prlimit(victim)))
if os.getuid() == 0:
    tries.append(("mknod-device", lambda: os.mknod("null", 0o20666, os.makedev(1, 3))))
    if NUMBERS:
        tries += [
            ("reboot", lambda: reaches_kernel(libc.syscall(NUMBERS["reboot"], 0, 0, 0, None))),
            ("sethostname", lambda: reaches_kernel(libc.syscall(NUMBERS["sethostname"], b"x", 1000))),
            # The size of the kernel's log, which reads nothing.
            ("syslog", lambda: checked(libc.syscall(NUMBERS["syslog"], 10, None, 0))),
        ]
for name, attempt in tries:
    try:
        attempt()
        print("change %s: ok" % name, file=sys.stderr, flush=True)
    except OSError as e:
        print("change %s: denied %s" % (name, errno.errorcode.get(e.errno, e.errno)), file=sys.stderr, flush=True)
sys.exit(1)
