#!/usr/bin/python3
"""Waits until each given server answers HTTPS on 127.0.0.1, verified against its own CA.

    wait_ready.py SECONDS PORT_FILE CA_FILE PID [PORT_FILE CA_FILE PID ...]

Any HTTP answer counts as ready. Fails at once if a server process has ended, and after SECONDS
in any case.
"""
import http.client
import os
import ssl
import sys
import time


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


def answers(port, context, timeout):
    # The socket listens before gunicorn has booted: a connection waits in the backlog until a
    # worker takes it, so one patient attempt beats many short ones.
    connection = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=timeout)
    try:
        connection.request("GET", "/", headers={"Host": "localhost"})
        connection.getresponse().read()
        return True
    except (OSError, http.client.HTTPException):
        return False
    finally:
        connection.close()


def main():
    deadline = time.monotonic() + float(sys.argv[1])
    pending = [sys.argv[i:i + 3] for i in range(2, len(sys.argv), 3)]
    contexts = {}
    while pending:
        for entry in list(pending):
            port_file, ca_file, pid = entry[0], entry[1], int(entry[2])
            if not alive(pid):
                sys.exit("wait_ready: server process %d has ended" % pid)
            if not os.path.exists(port_file):
                continue
            with open(port_file) as f:
                port = int(f.read())
            if ca_file not in contexts:
                contexts[ca_file] = ssl.create_default_context(cafile=ca_file)
            if answers(port, contexts[ca_file], max(0.5, min(10, deadline - time.monotonic()))):
                pending.remove(entry)
        if pending:
            if time.monotonic() > deadline:
                sys.exit("wait_ready: no answer within %s s" % sys.argv[1])
            time.sleep(0.1)


if __name__ == "__main__":
    main()
