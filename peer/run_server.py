#!/usr/bin/python3
"""Starts one gunicorn server of the peer on 127.0.0.1 at a port that the kernel picks.

    run_server.py PORT_FILE PARENT_PID [GUNICORN_OPTION...]

Binds and listens first, writes the port to PORT_FILE (atomically), then becomes gunicorn serving
that socket (``--bind fd://N``), so the port is known before the server has booted and no other
process can take it. The process asks the kernel to send it SIGTERM when PARENT_PID (the runner)
dies, so the server never outlives the run even if the runner is killed outright.
"""
import ctypes
import os
import signal
import socket
import sys

PR_SET_PDEATHSIG = 1


def main():
    port_file, parent = sys.argv[1], int(sys.argv[2])
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0) != 0:
        sys.exit("run_server: prctl failed (errno %d)" % ctypes.get_errno())
    if os.getppid() != parent:  # the runner died before the death signal was armed
        sys.exit("run_server: runner %d is gone" % parent)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    listener.set_inheritable(True)
    with open(port_file + ".tmp", "w") as out:
        out.write("%d\n" % listener.getsockname()[1])
    os.rename(port_file + ".tmp", port_file)

    argv = [sys.executable, "-m", "gunicorn", "--bind", "fd://%d" % listener.fileno()] + sys.argv[3:]
    os.execv(sys.executable, argv)


if __name__ == "__main__":
    main()
