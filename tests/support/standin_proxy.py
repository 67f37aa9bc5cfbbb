"""A loopback stand-in for an HTTP proxy, shared by the suites that send the modules' requests
through one: it tunnels CONNECT to this machine or answers with a fixed reply, and records the
request line of every connection it took, so a test sees which tunnels were asked for."""
import socket
import threading

from scripted_server import not_inherited


class StandInProxy(object):
    """A loopback proxy: it tunnels CONNECT to a port of this machine (and nowhere else), or
    answers every request with `answer`; it records each request line it got, until stopped."""

    def __init__(self, answer=None):
        self.answer = answer
        self.listener = not_inherited(socket.socket(socket.AF_INET, socket.SOCK_STREAM))
        self.listener.bind(('127.0.0.1', 0))
        self.listener.listen(16)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.got = []
        self.running = True
        self.thread = threading.Thread(target=self.serve)
        self.thread.start()

    def serve(self):
        while self.running:
            try:
                connection = not_inherited(self.listener.accept()[0])
            except socket.timeout:
                continue
            worker = threading.Thread(target=self.handle, args=(connection,))
            worker.daemon = True
            worker.start()

    @staticmethod
    def request_head(connection):
        """The head of the request on `connection`, up to its blank line; '' where the client hung
        up first, or began a TLS handshake (to an https:// proxy)."""
        connection.settimeout(30)
        head = ''
        while '\r\n\r\n' not in head:
            chunk = connection.recv(4096)
            if not chunk or not head and chunk.startswith('\x16'):
                return '(a TLS handshake)' if chunk else ''
            head += chunk
        return head

    @staticmethod
    def connect_target(head):
        """(method, host, port) of a request head's first line."""
        method, target = (head.split('\r\n', 1)[0].split() + ['', ''])[:2]
        host, _, port = target.rpartition(':')
        return method, host, port

    def handle(self, connection):
        upstream = None
        try:
            head = self.request_head(connection)
            if head:
                self.got.append(head.split('\r\n', 1)[0])
            if not head.endswith('\r\n\r\n'):
                return  # the client hung up, or wants TLS with the proxy: hang up too
            method, host, port = self.connect_target(head)
            if self.answer or method != 'CONNECT' or host not in ('localhost', '127.0.0.1') or not port.isdigit():
                connection.sendall(self.answer or 'HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n')
                return
            upstream = socket.create_connection(('127.0.0.1', int(port)), 10)
            upstream.settimeout(30)
            connection.sendall('HTTP/1.1 200 Connection established\r\n\r\n')
            back = threading.Thread(target=self.pump, args=(upstream, connection))
            back.daemon = True
            back.start()
            self.pump(connection, upstream)
            back.join()
        except socket.error:
            pass
        finally:
            for end in (connection, upstream):
                if end is not None:
                    end.close()

    @staticmethod
    def pump(source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
        except socket.error:
            pass
        try:
            sink.shutdown(socket.SHUT_WR)
        except socket.error:
            pass

    def take(self):
        """The request lines got since the last call."""
        got, self.got[:] = list(self.got), []
        return got

    def stop(self):
        self.running = False
        self.thread.join()
        self.listener.close()
