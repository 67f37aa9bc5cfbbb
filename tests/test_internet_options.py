# -*- coding: utf-8 -*-
"""Windows' Internet Options' proxy, in the interpreter that imports the module: each row writes
the settings into the registry (the values, the DefaultConnectionSettings blob, or both, as
Internet Options writes them) and signs in to an HTTPS identity server on loopback, with no
proxy variable. A loopback proxy records the tunnels it was asked for, and a loopback server
hands out configuration scripts, which Windows' HTTP service evaluates. The rows change the
registry one after the other in this one process: the module must notice each change while it
runs. A script whose server never answers is waited for no longer than the module's time limit
(a child interpreter whose settings give one).

Internet Options belong to the wine prefix, and every process of the prefix reads them: the
suite writes them only into the prefix that VADRO_INTERNET_OPTIONS_PREFIX names, which must be
the one it runs in (WINEPREFIX) and one that no other suite uses (tests/windows/CMakeLists.txt,
scripts/win/x86-run). In any other prefix it fails without writing; without _winreg (Linux) it
is skipped.
"""
import json
import os
import socket
import subprocess
import sys
import threading
import unittest
import urllib
import urlparse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, 'support'))
sys.path.insert(0, os.path.join(HERE, 'soundness'))

import counting  # noqa: E402
import enlazor_env  # noqa: E402
from enlazor_case import CONNECTION_FAILURE, Case, enlazor, main  # noqa: E402
from scripted_server import ScriptedServer, closed_port_url  # noqa: E402
from standin_proxy import StandInProxy  # noqa: E402
from tree import PYTHON, Tree, spawn  # noqa: E402
from trust_fixtures import OFFICE_CA, OFFICE_SERVER  # noqa: E402

try:
    from internet_options import write_internet_options
except ImportError:  # no _winreg: not Windows
    write_internet_options = None
OWN_PREFIX = 'VADRO_INTERNET_OPTIONS_PREFIX'

TOKEN = u'tok-opciones-internet'
SIGNED_IN, FAILED = TOKEN, CONNECTION_FAILURE
# A proxy that offers only the sign-in schemes of Windows domains.
WINDOWS_SIGN_IN = ('HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Negotiate\r\n'
                   'Proxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n')
TUNNELS, SIGN_IN, DOWN = 'tunnels', 'sign-in', 'down'

# Each row: its name; the values (ProxyEnable, ProxyServer, ProxyOverride[, AutoConfigURL]; None:
# none written); the blob's (flags, proxy, bypass[, script address]; None: none written; automatic
# detection, flag 8, is never among them); which proxy {proxy} stands for (one that tunnels, one
# that wants Windows sign-in, or a port nothing listens on); whether signing in goes through it
# (one CONNECT); and getToken's answer. {script} stands for the address of a configuration script
# whose answer is the rest of the text, {dead} for a server that is not there. Each row sees or
# answers otherwise than the one before it, so a module that kept a row's settings fails the next.
PLAIN = '{proxy}'
PER_PROTOCOL = ' https={proxy} ; http={proxy}'
ROWS = [
    # requests reads the values too, as an https:// proxy for https: it would not get through.
    ('HOST:PORT, values alone', (1, PLAIN, None), None, TUNNELS, True, SIGNED_IN),
    ('<local> leaves localhost direct', (1, PLAIN, 'intranet.example;<local>'), None, TUNNELS, False, SIGNED_IN),
    # requests does not read the blob: by itself it would go direct.
    ('per protocol, blob alone', None, (3, PER_PROTOCOL, ''), TUNNELS, True, SIGNED_IN),
    ('a script that cannot be fetched: direct', (0, '', None, '{dead}proxy.pac'), None, TUNNELS, False, SIGNED_IN),
    ('a script answering PROXY', (0, '', None, '{script}PROXY {proxy}'), None, TUNNELS, True, SIGNED_IN),
    ('a script answering DIRECT over a manual proxy', (1, PLAIN, None, '{script}DIRECT'), None, TUNNELS, False,
     SIGNED_IN),
    ('a proxy that wants Windows sign-in', (1, PLAIN, None), (3, PLAIN, ''), SIGN_IN, True, FAILED),
    ('a proxy that is down', None, (3, PLAIN, ''), DOWN, False, FAILED),
]

# A configuration script whose server takes the connection and never answers: the module waits
# for it no longer than its time limit, then signs in directly. Where Python runs slower the limit
# grows with it; the child is given up after far longer than the limit, so a call that ends
# sooner was ended by the limit, however slow the machine.
TIME_SCALE = float(os.environ.get('VADRO_TIME_SCALE') or 1)
SCRIPT_LIMIT = 3 * max(1.0, TIME_SCALE / 10)
GIVEN_UP = 20 * SCRIPT_LIMIT
# The module's own work for a proxy of Windows', repeated with requests substituted: warmed up, then
# counted (the collector's objects: on this interpreter no total of references can be had). A
# script's answer costs a fetch from loopback each call: fewer rounds.
WARM_UP = 20
ROUNDS = {'manual': 300, 'script': 60}

STALLED_CALL = r'''
import json, os, sys, time
import Vadro.librerias.interfazTervo_v23440.caes.enlazor as m
sys.stdout = open(os.devnull, 'w')
start = time.time()
token = m.getToken('ana', 'clave')
with open(sys.argv[1], 'w') as report:
    json.dump([token, time.time() - start], report)
'''


def script_server(test):
    """The address of a server of configuration scripts, each answering what its address asks for,
    which serves until `test` ends. (Windows' HTTP service fetches them while the module waits
    with this interpreter's lock released.)"""
    server = ScriptedServer(default=lambda request: (
        200, 'function FindProxyForURL(url, host) { return "%s"; }' % urllib.unquote(request.path[1:]),
        [('Content-Type', 'application/x-ns-proxy-autoconfig')]), lifetime=120).start()
    test.addCleanup(server.stop)
    return server.url


def set_environment(values):
    """Sets each variable of `values` to its value there; None removes it."""
    for name, value in values.items():
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = value


@unittest.skipUnless(write_internet_options, "Internet Options are Windows' (no _winreg here)")
class InternetOptionsTest(Case):
    maxDiff = None

    def setUp(self):
        prefix = os.environ.get('WINEPREFIX')
        if not prefix or os.environ.get(OWN_PREFIX) != prefix:
            self.fail('this suite rewrites the Internet Options of the wine prefix it runs in: it runs only where '
                      '%s names that prefix (WINEPREFIX %r), one that no other suite uses' % (OWN_PREFIX, prefix))
        Case.setUp(self)
        # No proxy variable (they come before Internet Options); the office CA trusted by requests.
        changed = [name for name in os.environ if name.lower().endswith('_proxy')] + ['REQUESTS_CA_BUNDLE']
        saved = dict((name, os.environ.get(name)) for name in changed)
        self.addCleanup(set_environment, saved)
        set_environment(dict.fromkeys(changed))
        os.environ['REQUESTS_CA_BUNDLE'] = OFFICE_CA
        self.addCleanup(write_internet_options, None, None)

    def test_each_way_of_naming_the_proxy(self):
        self.capture()
        identity = ScriptedServer(default=(200, {'access_token': TOKEN}), tls=OFFICE_SERVER, lifetime=120).start()
        self.addCleanup(identity.stop)
        scripts = script_server(self)
        proxies = {TUNNELS: StandInProxy(), SIGN_IN: StandInProxy(WINDOWS_SIGN_IN)}
        for proxy in proxies.values():
            self.addCleanup(proxy.stop)
        addresses = dict((kind, '127.0.0.1:%d' % proxy.port) for kind, proxy in proxies.items())
        addresses[DOWN] = urlparse.urlsplit(closed_port_url()).netloc
        dead = closed_port_url()
        enlazor.server = identity.url
        tunnel = 'CONNECT localhost:%d HTTP/1.0' % identity.port

        def filled(setting, kind):
            def text(part):
                part = part.replace('{proxy}', addresses[kind]).replace('{dead}', dead)
                head, script, answer = part.partition('{script}')
                return head + scripts + urllib.quote(answer) if script else part
            return setting and [text(part) if isinstance(part, str) else part for part in setting]

        found, expected = [], []
        for name, values, blob, kind, through, answer in ROWS:
            write_internet_options(filled(values, kind), filled(blob, kind))
            try:
                got = enlazor.getToken('ana', 'clave')
            except Exception as e:
                got = 'raised %s: %s' % (type(e).__name__, e)
            found.append((name, got, proxies[TUNNELS].take() + proxies[SIGN_IN].take()))
            expected.append((name, answer, [tunnel] if through else []))
        self.assertEqual(found, expected)

    def test_a_proxy_of_windows_keeps_no_reference(self):
        self.capture(open(os.devnull, 'w'))
        scripts = script_server(self)
        proxy = '127.0.0.1:%d' % urlparse.urlsplit(closed_port_url()).port
        enlazor.server = 'https://localhost:9/'  # (requests itself would take the values as an https:// proxy)
        for kind, values in [('manual', [1, proxy, None]), ('script', [0, '', None, scripts + urllib.quote('PROXY ' + proxy)])]:
            write_internet_options(values, None)
            given = self.substitute('{"access_token": "t"}')
            for _ in range(3):
                enlazor.getToken('ana', 'clave')
            for _, _, keywords in given.calls:
                proxies = keywords.get('proxies')
                self.assertEqual(proxies, {'https': 'http://' + proxy}, '%s: what requests was given' % kind)
                # Held by the recorded keywords, this name and getrefcount's argument; the address by
                # the dictionary and the argument: nothing by the module once the call is over.
                self.assertEqual((sys.getrefcount(proxies), sys.getrefcount(proxies['https'])), (3, 2),
                                 '%s: references to the proxies that requests was given, after the call' % kind)
            self.substitute('{"access_token": "t"}', keep=False)
            grown = counting.growth(lambda: enlazor.getToken('ana', 'clave'), ROUNDS[kind], WARM_UP)
            self.assertLessEqual(grown, 0, '%s proxy: the count grew by %d over %d calls' % (kind, grown, ROUNDS[kind]))

    def test_a_script_that_never_answers_waits_the_time_limit_then_goes_direct(self):
        identity = ScriptedServer(default=(200, {'access_token': TOKEN}), tls=OFFICE_SERVER, lifetime=120).start()
        self.addCleanup(identity.stop)
        # Its backlog takes the connection; nothing ever reads the request.
        stalled = socket.socket()
        self.addCleanup(stalled.close)
        stalled.bind(('127.0.0.1', 0))
        stalled.listen(8)
        write_internet_options([0, '', None, 'http://127.0.0.1:%d/proxy.pac' % stalled.getsockname()[1]], None)
        tree = Tree()
        self.addCleanup(tree.close)
        config = enlazor_env.write_config(tree, values={'server': identity.url}, timeout=SCRIPT_LIMIT)
        report = os.path.join(tree.root, 'report.json')
        child = spawn([PYTHON, '-B', '-c', STALLED_CALL, report], env=tree.env(ENLAZOR_CONFIG=config), cwd=tree.root,
                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        killer = threading.Timer(GIVEN_UP, child.kill)
        killer.start()
        out, err = child.communicate()
        killer.cancel()
        self.assertEqual(child.returncode, 0, 'the call was still waiting after %g s, with a time limit of %g s '
                         '(or its interpreter failed): %s' % (GIVEN_UP, SCRIPT_LIMIT, err.strip()))
        with open(report) as f:
            token, elapsed = json.load(f)
        self.assertEqual(token, TOKEN, 'signing in directly, once the script was given up')
        self.assertTrue(SCRIPT_LIMIT * 0.9 <= elapsed < GIVEN_UP, 'the call took %.2f s: not ended by the %g s time '
                        'limit' % (elapsed, SCRIPT_LIMIT))


if __name__ == '__main__':
    main()
