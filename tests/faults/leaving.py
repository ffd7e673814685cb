#!/usr/bin/python3
# A stand-in pstoedit that tries to outlive its run or to rise above it,
# as a figure past SAFER could. STUB_LEAVE (from the environment, or from
# stub-settings beside it, which bboxpdf does not pass) says how:
#   session  one process in a session of its own, holding an unlinked file
#            open and looping;
#   many     65 processes, each in a session of its own, sleeping;
#   loop     it loops (a child of its own sleeping) until killed;
#   tty      it types a character into its controlling terminal (TIOCSTI);
#   rights   it reports its capabilities, securebits and pid (1 as the
#            first process of a PID namespace of its own), makes a device
#            node, and raises its resource limits.
# Every process it leaves has its own path in its command line (the
# sleepers as their argv[0]), for the test to find in /proc. It reports on its
# standard error: "left N" once N processes are in sessions of their own,
# "looping as pid N" (1 as the first process of a PID namespace of its
# own), "tty: ok" or "tty: denied ERRNO", "caps ..." and so on; then
# it writes the PDF it finds beside itself (page.pdf) to its output word,
# so that a run it leaves things behind in succeeds.
import ctypes
import errno
import fcntl
import os
import resource
import shutil
import sys
import termios
import time

from stub_settings import stub_setting

here = os.path.dirname(os.path.abspath(__file__))
mode = stub_setting("STUB_LEAVE")
sleeper = [os.path.join(here, "sleeper"), "600"]
libc = ctypes.CDLL(None, use_errno=True)


def say(text):
    print(text, file=sys.stderr, flush=True)


def leave(count, loop):
    for i in range(count):
        ready, told = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(ready)
            os.setsid()
            if loop:
                held = open("held", "w")
                held.write("x" * 65536)
                os.unlink("held")
            os.write(told, b"x")
            os.close(told)
            if loop:
                while True:
                    pass
            os.execv("/bin/sleep", sleeper)
        os.close(told)
        os.read(ready, 1)
        os.close(ready)
    say("left %d" % count)


def denied(e):
    return "denied %s" % errno.errorcode.get(e.errno, e.errno)


if mode == "session":
    leave(1, True)
elif mode == "many":
    leave(65, False)
elif mode == "loop":
    if os.fork() == 0:
        os.execv("/bin/sleep", sleeper)
    say("looping as pid %d" % os.getpid())
    while True:
        time.sleep(1)
elif mode == "tty":
    try:
        tty = os.open("/dev/tty", os.O_RDWR)
        fcntl.ioctl(tty, termios.TIOCSTI, b"#")
        say("tty: ok")
    except OSError as e:
        say("tty: " + denied(e))
elif mode == "rights":
    class Header(ctypes.Structure):
        _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]

    class Data(ctypes.Structure):
        _fields_ = [("effective", ctypes.c_uint32), ("permitted", ctypes.c_uint32),
                    ("inheritable", ctypes.c_uint32)]

    header = Header(0x20080522, 0)
    data = (Data * 2)()
    libc.capget(ctypes.byref(header), data)
    PR_CAPBSET_READ, PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, PR_GET_SECUREBITS = 23, 47, 1, 27
    bounding = sum(1 << cap for cap in range(64) if libc.prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1)
    ambient = sum(1 << cap for cap in range(64) if libc.prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0) == 1)
    value = lambda field: getattr(data[0], field) | getattr(data[1], field) << 32
    say("caps eff=%x prm=%x inh=%x bnd=%x amb=%x" % (value("effective"), value("permitted"),
                                                    value("inheritable"), bounding, ambient))
    say("securebits %x" % libc.prctl(PR_GET_SECUREBITS, 0, 0, 0, 0))
    say("pid %d" % os.getpid())
    try:
        os.mknod("device", 0o600 | 0o020000, os.makedev(1, 3))
        os.unlink("device")
        say("mknod: ok")
    except OSError as e:
        say("mknod: " + denied(e))
    for name in ("RLIMIT_FSIZE", "RLIMIT_DATA", "RLIMIT_NOFILE", "RLIMIT_CORE"):
        limit = getattr(resource, name)
        soft, hard = resource.getrlimit(limit)
        try:
            resource.setrlimit(limit, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
            say("raise %s: ok" % name)
        except (OSError, ValueError) as e:
            say("raise %s: denied %s" % (name, e))

if len(sys.argv) > 9:
    shutil.copyfile(os.path.join(here, "page.pdf"), sys.argv[9])
