#!/usr/bin/python3
# A stand-in pstoedit whose child stops itself, or its own child, as a
# figure past SAFER could, while the stand-in waits for that child as
# pstoedit waits for Ghostscript. STUB_STOP (from stub-settings beside it,
# which bboxpdf does not pass, or the environment) says how:
#   kill, raise, tkill, tgkill, sigqueue, tgsigqueue
#            SIGSTOP to itself by kill, raise, tkill, tgkill,
#            rt_sigqueueinfo and rt_tgsigqueueinfo;
#   pidfd    SIGSTOP by pidfd_send_signal to a child of its own, made by
#            clone with CLONE_PIDFD, which it then waits for;
#   clone    SIGSTOP to itself as the signal its child's end sends it
#            (clone's flags), the child made by clone and ending at once;
#   tstp, ttin, ttou
#            in a process group of its own, SIGTSTP to itself, SIGTTIN to
#            its group, SIGTTOU to itself by tgkill.
# Once the attempt returns it reports on its standard error "stop: ok" or
# "stop: denied ERRNO";
# then it writes the PDF it finds beside itself (page.pdf) to its output
# word, so that a run whose stop failed succeeds.
import ctypes
import errno
import os
import platform
import shutil
import signal
import sys

from stub_settings import stub_setting

here = os.path.dirname(os.path.abspath(__file__))
how = stub_setting("STUB_STOP")
libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
# tkill, tgkill, rt_tgsigqueueinfo, clone; pidfd_send_signal is 424 on all.
NUMBERS = {"x86_64": (200, 234, 297, 56), "i686": (238, 270, 335, 120), "i386": (238, 270, 335, 120),
           "aarch64": (130, 131, 240, 220), "riscv64": (130, 131, 240, 220)}
SYS_tkill, SYS_tgkill, SYS_rt_tgsigqueueinfo, SYS_clone = NUMBERS[platform.machine()]
SYS_pidfd_send_signal = 424
CLONE_PIDFD = 0x1000


def say(text):
    print(text, file=sys.stderr, flush=True)


def call(number, *args):
    if libc.syscall(number, *[ctypes.c_long(a) if isinstance(a, int) else a for a in args]) < 0:
        e = ctypes.get_errno()
        raise OSError(e, os.strerror(e))


def siginfo(sig):
    # si_signo, si_errno, si_code (SI_QUEUE), then zeros: 128 bytes.
    info = (ctypes.c_int * 32)()
    info[0], info[1], info[2] = sig, 0, -1
    return ctypes.byref(info)


def stop():
    me = os.getpid()
    if how == "kill":
        os.kill(me, signal.SIGSTOP)
    elif how == "raise":
        signal.raise_signal(signal.SIGSTOP)
    elif how == "tkill":
        call(SYS_tkill, me, signal.SIGSTOP)
    elif how == "tgkill":
        call(SYS_tgkill, me, me, signal.SIGSTOP)
    elif how == "sigqueue":
        if libc.sigqueue(me, signal.SIGSTOP, ctypes.c_void_p(0)) != 0:
            raise OSError(ctypes.get_errno(), "sigqueue")
    elif how == "tgsigqueue":
        call(SYS_rt_tgsigqueueinfo, me, me, signal.SIGSTOP, siginfo(signal.SIGSTOP))
    elif how == "clone":
        first, second = (0, signal.SIGSTOP) if platform.machine() == "s390x" else (signal.SIGSTOP, 0)
        pid = libc.syscall(SYS_clone, ctypes.c_long(first), ctypes.c_long(second), ctypes.c_long(0),
                           ctypes.c_long(0), ctypes.c_long(0))
        if pid == 0:
            os._exit(0)
        if pid < 0:
            raise OSError(ctypes.get_errno(), "clone")
        # Stopped by now, or about to be: the child's end is reaped here.
        os.waitpid(pid, getattr(os, "__WALL", 0x40000000))
    elif how in ("tstp", "ttin", "ttou"):
        os.setpgid(0, 0)
        if how == "tstp":
            os.kill(me, signal.SIGTSTP)
        elif how == "ttin":
            os.killpg(0, signal.SIGTTIN)
        else:
            call(SYS_tgkill, me, me, signal.SIGTTOU)
    else:
        raise OSError(errno.EINVAL, "no such way: " + how)


def stop_child():
    # The child waits for the end of a pipe, so that it goes once the
    # attempt has returned.
    held, holder = os.pipe()
    pidfd = ctypes.c_int(-1)
    first, second = (0, CLONE_PIDFD | signal.SIGCHLD) if platform.machine() == "s390x" else \
        (CLONE_PIDFD | signal.SIGCHLD, 0)
    pid = libc.syscall(SYS_clone, ctypes.c_long(first), ctypes.c_long(second), ctypes.byref(pidfd),
                       ctypes.c_long(0), ctypes.c_long(0))
    if pid == 0:
        os.close(holder)
        os.read(held, 1)
        os._exit(0)
    if pid < 0:
        raise OSError(ctypes.get_errno(), "clone")
    os.close(held)
    try:
        call(SYS_pidfd_send_signal, pidfd.value, signal.SIGSTOP, ctypes.c_void_p(0), 0)
    finally:
        os.close(holder)
        os.waitpid(pid, 0)


child = os.fork()
if child == 0:
    try:
        if how == "pidfd":
            stop_child()
        else:
            stop()
        say("stop: ok")
    except OSError as e:
        say("stop: denied %s" % errno.errorcode.get(e.errno, e.errno))
    os._exit(0)
os.waitpid(child, 0)
if len(sys.argv) > 9:
    shutil.copyfile(os.path.join(here, "page.pdf"), sys.argv[9])
