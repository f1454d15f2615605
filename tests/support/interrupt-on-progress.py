#!/usr/bin/env python3
"""Runs a command with its standard error on a terminal, so that it draws its progress line, and
sends it SIGINT (Ctrl-C) once the first progress line has come: the command is running then, with
its handler in place, whatever the machine's speed. Prints what the command wrote (progress
redraws as lines) and exits with its status; a command that never shows progress within the
time allowed is killed and the helper exits with 124.

With --hold the command is first stopped (SIGSTOP) at its first progress line, holding whatever
it holds (a drive in the middle of a recording), and "held" goes out on standard output at once;
the interrupt and SIGCONT follow when a line (or the end) comes on standard input.

Usage: interrupt-on-progress.py [--hold] MARKER SECONDS COMMAND [ARG...]
MARKER is text of the progress line (for example "kelburn-cli burn: ")."""
import os
import pty
import select
import signal
import subprocess
import sys
import time
import tty


def main():
    args = sys.argv[1:]
    hold = args[0] == "--hold"
    if hold:
        args = args[1:]
    marker, seconds, command = args[0].encode(), float(args[1]), args[2:]
    master, slave = pty.openpty()
    tty.setraw(slave)  # the text as written: no line feeds turned into CR LF
    child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    streams = {master: b"", child.stdout.fileno(): b""}
    deadline = time.monotonic() + seconds
    interrupted = False
    while streams:
        if time.monotonic() > deadline:
            child.kill()
            break
        ready, _, _ = select.select(list(streams), [], [], 0.1)
        for fd in ready:
            try:
                chunk = os.read(fd, 65536)
            except OSError:  # the terminal's other side has gone
                chunk = b""
            if not chunk:
                sys.stdout.buffer.write(streams.pop(fd).replace(b"\r", b"\n"))
                continue
            streams[fd] += chunk
            if fd == master and not interrupted and b"\r" + marker in streams[fd]:
                if hold:
                    child.send_signal(signal.SIGSTOP)
                    sys.stdout.write("held\n")
                    sys.stdout.flush()
                    sys.stdin.readline()
                    deadline = time.monotonic() + seconds
                child.send_signal(signal.SIGINT)
                if hold:
                    child.send_signal(signal.SIGCONT)
                interrupted = True
    status = child.wait()
    sys.stdout.flush()
    if not interrupted:
        sys.stderr.write("interrupt-on-progress: no progress line came\n")
        sys.exit(124)
    sys.exit(status if status >= 0 else 128 - status)


main()
