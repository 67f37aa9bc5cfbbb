"""A loopback HTTP server that answers from a script and records what it was sent.

    with ScriptedServer((200, {'access_token': 'abc'})) as srv:
        ... srv.url ...
        srv.requests[0].method, .path, .headers, .body

An answer is (status, body) or (status, body, [(name, value), ...]); a body that is
not a string goes out as JSON, a unicode body as UTF-8. Answers are used in order;
when they run out the `default` answer is given. A callable answer is called with the
recorded request and returns such a tuple.

The server listens on 127.0.0.1 on a port of the system's choosing, serves from a
daemon thread, and shuts itself down after `lifetime` seconds at the latest.
"""
import BaseHTTPServer
import collections
import json
import socket
import SocketServer
import threading

Request = collections.namedtuple('Request', 'method path headers body')


class Request(Request):
    def header(self, name):
        """The value of the first header called `name` (any case), or None."""
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None


class _HTTPServer(SocketServer.ThreadingMixIn, BaseHTTPServer.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class _Handler(BaseHTTPServer.BaseHTTPRequestHandler):
    timeout = 5  # seconds a connection may stay silent

    def _serve(self):
        script = self.server.script
        headers = []
        for line in self.headers.headers:
            name, _, value = line.partition(':')
            headers.append((name, value.strip()))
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
            self.send_header('Content-Type', 'application/json')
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
        self.lifetime = options.get('lifetime', 30)
        self.requests = []
        self._lock = threading.Lock()
        self._httpd = _HTTPServer(('127.0.0.1', 0), _Handler)
        self._httpd.script = self
        self.port = self._httpd.server_address[1]
        self.url = 'http://127.0.0.1:%d/' % self.port
        self._thread = None
        self._timer = None

    def answer(self, *answers):
        """Appends answers to the script."""
        with self._lock:
            self.answers.extend(answers)

    def record(self, request):
        with self._lock:
            self.requests.append(request)
            return self.answers.popleft() if self.answers else self.default

    def clear(self):
        with self._lock:
            del self.requests[:]

    def start(self):
        self._thread = threading.Thread(target=self._httpd.serve_forever, kwargs={'poll_interval': 0.05})
        self._thread.daemon = True
        self._thread.start()
        self._timer = threading.Timer(self.lifetime, self.stop)
        self._timer.daemon = True
        self._timer.start()
        return self

    def stop(self):
        if self._timer is not None:
            self._timer.cancel()
        if self._thread is not None and self._thread.is_alive():
            self._httpd.shutdown()
        self._httpd.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def closed_port_url():
    """The URL of a loopback port that nothing listens on (bound once, then closed)."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(('127.0.0.1', 0))
    port = sock.getsockname()[1]
    sock.close()
    return 'http://127.0.0.1:%d/' % port
