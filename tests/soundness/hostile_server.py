"""A loopback HTTP server that answers badly on purpose.

The first segment of the request path names the behaviour, optionally followed by a
number that varies its size ("/nested-417/o/token/"): every function of the module can be
pointed at any behaviour by its settings or its address argument.

    with HostileServer(lifetime=60) as srv:
        ... srv.url + 'truncated-3/' ...

Every connection is served on a daemon thread; a stalling behaviour waits until the
client gives up or the server stops (or `stall_end` seconds have passed, when set), and the
server stops by itself after `lifetime`.
"""
import gzip
import json
import socket
import SocketServer
import StringIO
import threading
import time

if __name__ == '__main__':
    import os
    import sys
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from scripted_server import TIME_SCALE, not_inherited  # noqa: E402


def _json(document):
    return json.dumps(document)


def _nested(depth):
    return '{"a": ' * depth + '1' + '}' * depth


def _large(n):
    return _json({'access_token': 'x' * (n * 1000), 'lista': range(n * 100)})


def _head(status='200 OK', headers=(), length=None):
    lines = ['HTTP/1.1 ' + status]
    lines += ['%s: %s' % h for h in headers]
    if length is not None:
        lines.append('Content-Length: %d' % length)
    lines.append('Connection: close')
    return '\r\n'.join(lines) + '\r\n\r\n'


JSON = ('Content-Type', 'application/json; charset=utf-8')
JSON_NO_CHARSET = ('Content-Type', 'application/json')


def answer(behaviour, n):
    """The bytes to send for a behaviour, and whether to stall after them."""
    token = _json({'access_token': 'tok-%d' % n, 'id': n})
    if behaviour == 'json':
        return _head(headers=[JSON], length=len(token)) + token, False
    if behaviour == 'error':
        body = _json({'error': 'invalid_grant', 'error_description': u'contrase\xf1a %d' % n})
        return _head('400 Bad Request', [JSON], len(body)) + body, False
    if behaviour == 'truncated':
        # Promises more than it sends, then closes.
        return _head(headers=[JSON], length=len(token) + 1 + n) + token[:len(token) // 2], False
    if behaviour == 'overlong':
        # Sends more than it promised.
        return _head(headers=[JSON], length=max(1, len(token) // 2)) + token + 'garbage' * n, False
    if behaviour == 'badutf8':
        body = '{"access_token": "\xff\xfe\xc3(%d"}' % n
        return _head(headers=[JSON], length=len(body)) + body, False
    if behaviour == 'badutf8-nocharset':
        body = '{"error_description": "\xe9\xff\x80 %d"}' % n
        return _head(headers=[JSON_NO_CHARSET], length=len(body)) + body, False
    if behaviour == 'nested':
        body = _nested(10 + n * 10)
        return _head(headers=[JSON], length=len(body)) + body, False
    if behaviour == 'large':
        body = _large(1 + n % 400)
        return _head(headers=[JSON], length=len(body)) + body, False
    if behaviour == 'empty':
        return _head(headers=[JSON], length=0), False
    if behaviour == 'nothing':
        return '', False
    if behaviour == 'cut-head':
        return 'HTTP/1.1 200 OK\r\nContent-Le', False
    if behaviour == 'garbage':
        return 'HTTP/9.9 banana split\r\n\r\n' + '\x00\xff' * n, False
    if behaviour == 'not-http':
        return '\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03' * (1 + n % 50), False
    if behaviour == 'chunked-bad':
        return _head(headers=[JSON, ('Transfer-Encoding', 'chunked')]) + 'zz\r\n{}\r\n0\r\n\r\n', False
    if behaviour == 'gzip-bad':
        return _head(headers=[JSON, ('Content-Encoding', 'gzip')], length=len(token)) + token, False
    if behaviour == 'gzip':
        buf = StringIO.StringIO()
        with gzip.GzipFile(fileobj=buf, mode='wb') as z:
            z.write(token)
        return _head(headers=[JSON, ('Content-Encoding', 'gzip')], length=len(buf.getvalue())) + buf.getvalue(), False
    if behaviour == 'long-header':
        return _head(headers=[JSON, ('X-Long', 'a' * 70000)], length=len(token)) + token, False
    if behaviour == 'many-headers':
        return _head(headers=[JSON] + [('X-H%d' % i, 'v') for i in range(150)], length=len(token)) + token, False
    if behaviour == 'redirect':
        return _head('302 Found', [('Location', '/redirect-%d/again' % n)], 0), False
    if behaviour == 'stall':
        return '', True
    if behaviour == 'stall-body':
        return _head(headers=[JSON], length=len(token)) + token[:5], True
    raise ValueError(behaviour)


BEHAVIOURS = ['json', 'error', 'truncated', 'overlong', 'badutf8', 'badutf8-nocharset', 'nested',
              'large', 'empty', 'nothing', 'cut-head', 'garbage', 'not-http', 'chunked-bad',
              'gzip-bad', 'gzip', 'long-header', 'many-headers', 'redirect', 'stall', 'stall-body']


class _Handler(SocketServer.BaseRequestHandler):
    def handle(self):
        sock = self.request
        sock.settimeout(5 * TIME_SCALE)  # a request that never comes in full
        data = ''
        try:
            while '\r\n\r\n' not in data:
                chunk = sock.recv(65536)
                if not chunk:
                    return
                data += chunk
            head, _, body = data.partition('\r\n\r\n')
            length = 0
            for line in head.split('\r\n')[1:]:
                name, _, value = line.partition(':')
                if name.strip().lower() == 'content-length':
                    length = int(value.strip())
            while len(body) < length:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                body += chunk
            path = head.split(' ')[1] if ' ' in head else '/'
            segment = path.lstrip('/').split('/')[0]
            behaviour, _, number = segment.rpartition('-')
            if not behaviour or not number.isdigit():
                behaviour, number = segment, '0'
            payload, stall = answer(behaviour, int(number))
            self.server.count += 1
            sock.sendall(payload)
            if stall:
                # Until the client gives up, the server stops, or the stall's end (if set).
                sock.settimeout(0.1)
                end = time.time() + self.server.stall_end if self.server.stall_end else None
                while not self.server.stopping.is_set() and (end is None or time.time() < end):
                    try:
                        if not sock.recv(1024):
                            break
                    except socket.timeout:
                        continue
        except (socket.error, ValueError):
            pass


class _Server(SocketServer.ThreadingMixIn, SocketServer.TCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def server_bind(self):
        not_inherited(self.socket)
        SocketServer.TCPServer.server_bind(self)

    def get_request(self):
        sock, address = self.socket.accept()
        return not_inherited(sock), address

    def handle_error(self, request, client_address):
        pass


class HostileServer(object):
    def __init__(self, lifetime=60):
        self._server = _Server(('127.0.0.1', 0), _Handler)
        self._server.count = 0
        self._server.stopping = threading.Event()
        self._server.stall_end = None
        self.url = 'http://127.0.0.1:%d/' % self._server.server_address[1]
        self.lifetime = lifetime

    @property
    def count(self):
        return self._server.count

    @property
    def stall_end(self):
        """Seconds after which a stall ends, its connection closed; None: never."""
        return self._server.stall_end

    @stall_end.setter
    def stall_end(self, seconds):
        self._server.stall_end = seconds

    def start(self):
        thread = threading.Thread(target=self._server.serve_forever, kwargs={'poll_interval': 0.05})
        thread.daemon = True
        thread.start()
        timer = threading.Timer(self.lifetime, self.stop)
        timer.daemon = True
        timer.start()
        self._thread, self._timer = thread, timer
        return self

    def stop(self):
        self._timer.cancel()
        self._server.stopping.set()
        if self._thread.is_alive():
            self._server.shutdown()
        self._server.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


if __name__ == '__main__':
    # Serves for a while, for trying the behaviours by hand.
    with HostileServer(lifetime=300) as srv:
        print srv.url
        time.sleep(300)
