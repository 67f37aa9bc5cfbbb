"""Scripted loopback servers in a process of their own.

A check that counts the references or objects of its own interpreter cannot share it with
a server thread, whose work would show in the count. This runs one ScriptedServer per
named answer here instead and prints their URLs as one JSON line:

    python2.7 serve.py LIFETIME NAME=ANSWER ...

ANSWER is JSON: [status, body] or [status, body, [[header, value], ...]] (a body that is
not a string goes out as JSON). Every request to that server gets that answer. The
process ends when its standard input closes or after LIFETIME seconds.
"""
import json
import os
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from scripted_server import ScriptedServer  # noqa: E402


def main(argv):
    lifetime = float(argv[1])
    servers = {}
    for argument in argv[2:]:
        name, _, answer = argument.partition('=')
        answer = tuple(json.loads(answer))
        if isinstance(answer[1], unicode):
            answer = (answer[0], answer[1].encode('utf-8')) + answer[2:]
        servers[name] = ScriptedServer(default=answer, lifetime=lifetime, keep=False).start()
    sys.stdout.write(json.dumps(dict((name, s.url) for name, s in servers.items())) + '\n')
    sys.stdout.flush()
    done = threading.Event()
    threading.Timer(lifetime, done.set).start()
    reader = threading.Thread(target=lambda: (sys.stdin.read(), done.set()))
    reader.daemon = True
    reader.start()
    done.wait(lifetime + 1)
    for s in servers.values():
        s.stop()
    os._exit(0)


if __name__ == '__main__':
    main(sys.argv)
