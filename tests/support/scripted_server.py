"""A loopback HTTP server that answers from a script and records what it was sent.

    with ScriptedServer((200, {'access_token': 'abc'})) as srv:
        ... srv.url ...
        srv.requests[0].method, .path, .headers, .body

`keep=False` makes it count requests without keeping them (for long runs); `poll` is
how often, in seconds, the serving thread looks up from waiting (it wakes at once for a
request or a stop, so a longer poll only makes the thread quieter). `tls=(certfile,
keyfile)` serves HTTPS instead, at https://localhost:PORT/ (Python 2.7 matches no IP
address against a certificate).

An answer is (status, body) or (status, body, [(name, value), ...]); a body that is
not a string goes out as JSON, a unicode body as UTF-8. Answers are used in order;
when they run out the `default` answer is given. A callable answer is called with the
recorded request and returns such a tuple.

The server listens on 127.0.0.1 on a port of the system's choosing, serves from a
daemon thread, and shuts itself down after `lifetime` seconds at the latest (no timer
thread: the serving loop watches the clock). VADRO_TIME_SCALE multiplies the lifetime and
the time a connection may stay silent: an emulated machine runs Python about 30 times
slower, and these bound the server, not what the modules are asked to do.
"""
import BaseHTTPServer
import collections
import json
import os
import socket
import SocketServer
import ssl
import threading
import time

TIME_SCALE = float(os.environ.get('VADRO_TIME_SCALE') or 1)

try:
    import fcntl
except ImportError:  # Windows: Python 2.7 can only make a handle uninheritable through ctypes
    fcntl = None


def not_inherited(sock):
    """Keeps `sock` out of the children a test starts: a child holding a copy of a server's
    listening socket keeps the port open after the server is gone, and a connection to it then
    waits for an answer that never comes instead of being refused."""
    if fcntl is not None:
        flags = fcntl.fcntl(sock.fileno(), fcntl.F_GETFD)
        fcntl.fcntl(sock.fileno(), fcntl.F_SETFD, flags | fcntl.FD_CLOEXEC)
    return sock


class Request(collections.namedtuple('Request', 'method path headers body')):
    """One request as received; `headers` is [(name, value)] in the order sent."""
    __slots__ = ()

    def header(self, name):
        """The value of the first header called `name` (any case), or None."""
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None


class _HTTPServer(SocketServer.ThreadingMixIn, BaseHTTPServer.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def server_bind(self):
        not_inherited(self.socket)
        BaseHTTPServer.HTTPServer.server_bind(self)

    def handle_error(self, request, client_address):
        # A client that gave up before the answer (a time limit) is no error of the test's.
        pass

    def get_request(self):
        sock, address = self.socket.accept()
        not_inherited(sock)
        if self.tls is None:
            return sock, address
        # A client that refuses the certificate ends the handshake here (an ssl.SSLError, which
        # the serving loop takes as a failed accept).
        sock.settimeout(_Handler.timeout)
        try:
            return self.tls.wrap_socket(sock, server_side=True), address
        except Exception:
            sock.close()
            raise


class _Handler(BaseHTTPServer.BaseHTTPRequestHandler):
    timeout = 5 * TIME_SCALE  # seconds a connection may stay silent

    def _serve(self):
        script = self.server.script
        headers = []
        for line in self.headers.headers:
            name, _, value = line.partition(':')
            value = value.rstrip('\r\n')
            # One blank separates name and value; any other blank belongs to the value.
            headers.append((name, value[1:] if value.startswith(' ') else value))
        length = int(self.headers.getheader('content-length') or 0)
        body = self.rfile.read(length) if length else ''
        request = Request(self.command, self.path, headers, body)
        answer = script.record(request)
        if callable(answer):
            answer = answer(request)
        status, payload = answer[0], answer[1]
        extra = answer[2] if len(answer) > 2 else []
        if isinstance(payload, unicode):
            payload = payload.encode('utf-8')
        elif not isinstance(payload, str):
            payload = json.dumps(payload)
        self.send_response(status)
        names = set(name.lower() for name, _ in extra)
        if 'content-type' not in names:
            self.send_header('Content-Type', 'application/json; charset=utf-8')
        for name, value in extra:
            self.send_header(name, value)
        self.send_header('Content-Length', str(len(payload)))
        self.send_header('Connection', 'close')
        self.end_headers()
        self.wfile.write(payload)

    do_GET = do_POST = do_PUT = do_DELETE = _serve

    def log_message(self, *args):
        pass


class ScriptedServer(object):
    def __init__(self, *answers, **options):
        self.answers = collections.deque(answers)
        self.default = options.get('default', (500, {'error': 'unscripted'}))
        self.lifetime = options.get('lifetime', 30) * TIME_SCALE
        self.keep = options.get('keep', True)
        self.poll = options.get('poll', 0.05)
        self.requests = []
        self.count = 0
        self._lock = threading.Lock()
        self._httpd = _HTTPServer(('127.0.0.1', 0), _Handler)
        self._httpd.script = self
        self._httpd.tls = None
        self.port = self._httpd.server_address[1]
        self.url = 'http://127.0.0.1:%d/' % self.port
        if options.get('tls'):
            self._httpd.tls = ssl.SSLContext(ssl.PROTOCOL_SSLv23)
            self._httpd.tls.load_cert_chain(*options['tls'])
            self.url = 'https://localhost:%d/' % self.port
        self._thread = None
        self._stopping = threading.Event()

    def answer(self, *answers):
        """Appends answers to the script."""
        with self._lock:
            self.answers.extend(answers)

    def record(self, request):
        with self._lock:
            self.count += 1
            if self.keep:
                self.requests.append(request)
            return self.answers.popleft() if self.answers else self.default

    def _serve(self):
        # One request at a time is taken in; each is answered on a thread of its own. The
        # loop ends when asked to, or when the server's lifetime is over.
        deadline = time.time() + self.lifetime
        self._httpd.timeout = self.poll
        try:
            while not self._stopping.is_set() and time.time() < deadline:
                self._httpd.handle_request()
        finally:
            self._httpd.server_close()

    def start(self):
        self._thread = threading.Thread(target=self._serve)
        self._thread.daemon = True
        self._thread.start()
        return self

    def stop(self):
        self._stopping.set()
        if self._thread is None:
            self._httpd.server_close()
            return
        if self._thread.is_alive():
            # A connection that says nothing wakes the serving loop at once.
            try:
                socket.create_connection(('127.0.0.1', self.port), 1).close()
            except socket.error:
                pass
        self._thread.join(self.lifetime)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class NotTLS(object):
    """A loopback port that answers the first bytes of every connection (a client's hello)
    with plain HTTP, then waits for the client to close: a client that expects TLS there fails
    its handshake, on what it read and not on a reset connection. `url` is https://. Serves
    from a daemon thread until stopped, or `lifetime` seconds at the latest."""

    def __init__(self, lifetime=30):
        self._sock = not_inherited(socket.socket(socket.AF_INET, socket.SOCK_STREAM))
        self._sock.bind(('127.0.0.1', 0))
        self._sock.listen(5)
        self._sock.settimeout(0.05)
        self.url = 'https://127.0.0.1:%d/' % self._sock.getsockname()[1]
        self._deadline = time.time() + lifetime * TIME_SCALE
        self._stopping = threading.Event()
        self._thread = threading.Thread(target=self._serve)
        self._thread.daemon = True

    def _serve(self):
        try:
            while not self._stopping.is_set() and time.time() < self._deadline:
                try:
                    conn, _ = self._sock.accept()
                except socket.timeout:
                    continue
                not_inherited(conn)
                conn.settimeout(_Handler.timeout)
                try:
                    conn.recv(4096)
                    conn.sendall('HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n')
                    conn.shutdown(socket.SHUT_WR)
                    while conn.recv(4096):
                        pass
                except socket.error:
                    pass
                conn.close()
        finally:
            self._sock.close()

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stopping.set()
        self._thread.join()


def closed_port_url():
    """The URL of a loopback port that nothing listens on (bound once, then closed)."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(('127.0.0.1', 0))
    port = sock.getsockname()[1]
    sock.close()
    return 'http://127.0.0.1:%d/' % port
