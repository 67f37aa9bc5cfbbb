"""Windows' Internet Options' proxy against the real peer, under wine x64, with no proxy variable:
each case writes the settings into the registry of a wine prefix made for the run (the values,
the DefaultConnectionSettings blob, or both, as Internet Options writes them), signs in, and on
some cases also sends a CAE action; a loopback proxy of its own per case records the tunnels it
made. Then the support self-check runs on a few of those settings, as the plug-in runs it
(diagnostica()), each with a proxy of its own: its report must go the plug-in's way. All cases
run in one interpreter.

    peer/with-peer /usr/bin/python2.7 -B tests/e2e/test_proxy_e2e.py

Needs VADRO_WIN_PYTHON (python.exe of the Windows test interpreter) and VADRO_STAGE (the x64
build's stage).
"""
import ast
import json
import os
import re
import socket
import subprocess
import sys
import unittest
import urllib
import urlparse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'support'))
sys.path.insert(0, HERE)
from enlazor_facts import CONNECTION_FAILURE  # noqa: E402
from scripted_server import ScriptedServer, closed_port_url  # noqa: E402
from standin_proxy import StandInProxy  # noqa: E402
from test_diagnostico_e2e import WINDOWS_SIGN_IN  # noqa: E402
from tree import Tree, child_text  # noqa: E402
from wine_prefix import WINE, private_prefix, windows_path  # noqa: E402

ENV = os.environ
WINDOWS_PYTHON = ENV.get('VADRO_WIN_PYTHON')
PEER_PORT = urlparse.urlsplit(ENV['PEER_URL']).port
TUNNEL = 'CONNECT localhost:%d HTTP/1.0' % PEER_PORT

# Each case: its name; the values (ProxyEnable, ProxyServer, ProxyOverride[, AutoConfigURL]; None:
# none written); the blob's (flags, proxy, bypass[, script address]; None: none written; detection
# is never among the flags, so no test asks DHCP or DNS for a configuration script); whether it also sends a CAE action; what
# the proxy should see: 'tunnels' or 'nothing' (the peer reached directly), 'failure' (the
# proxy is down: the connection-failure answer) or 'sign-in' (the proxy wants Windows sign-in:
# the same answer); and whether the module must add proxies= to
# requests' call (False where requests by itself already goes the way Windows means). {proxy}
# stands for the case's proxy; {script} for the address of a configuration script whose answer
# is the rest of the address; {dead} for a server that is not there. A seventh item, where given,
# holds proxy variables set for the case.
PLAIN = '{proxy}'
PER_PROTOCOL = ' https={proxy} ; http={proxy}'
CASES = [
    ('HOST:PORT, values and blob', (1, PLAIN, None), (3, PLAIN, ''), True, 'tunnels', True),
    ('HOST:PORT, values alone', (1, PLAIN, None), None, False, 'tunnels', True),
    ('HOST:PORT, blob alone', None, (3, PLAIN, ''), True, 'tunnels', True),
    ('per protocol, values and blob', (1, PER_PROTOCOL, None), (3, PER_PROTOCOL, ''), True, 'tunnels', True),
    ('per protocol, blob alone', None, (3, PER_PROTOCOL, ''), False, 'tunnels', True),
    ('http= alone: none for https', (1, 'http={proxy}', None), (3, 'http={proxy}', ''), False, 'nothing', False),
    ('https= with its scheme, as requests reads it too', (1, 'https=http://{proxy}', None),
     (3, 'https=http://{proxy}', ''), False, 'tunnels', False),
    ('<local> leaves localhost direct', (1, PLAIN, 'intranet.example;<local>'), (3, PLAIN, 'intranet.example;<local>'),
     True, 'nothing', False),
    # requests reads ' LOCAL*' with its blank, and would go through the proxy.
    ('a wildcard leaves localhost direct', (1, PLAIN, '*.example; LOCAL*'), None, False, 'nothing', True),
    ('an override for other hosts only', (1, PLAIN, '*.example;localhost.*'), (3, PLAIN, '*.example;localhost.*'),
     False, 'tunnels', True),
    ('the proxy turned off', (0, PLAIN, None), (1, PLAIN, ''), False, 'nothing', False),
    ('a proxy that is down', (1, PLAIN, None), (3, PLAIN, ''), True, 'failure', True),
    ('a proxy that wants Windows sign-in', (1, PLAIN, None), (3, PLAIN, ''), True, 'sign-in', True),
    # Nothing listens on port 1 of loopback.
    ('a proxy variable comes first', (1, '127.0.0.1:1', None), (3, '127.0.0.1:1', ''), False, 'tunnels', False,
     {'HTTPS_PROXY': 'http://{proxy}'}),
    ('a script answering PROXY, values and blob', (0, '', None, '{script}PROXY {proxy}'),
     (5, '', '', '{script}PROXY {proxy}'), True, 'tunnels', True),
    ('a script answering PROXY, blob alone', None, (5, '', '', '{script}PROXY {proxy}; DIRECT'), False, 'tunnels', True),
    ('a script answering DIRECT over a manual proxy', (1, PLAIN, None, '{script}DIRECT'),
     (7, PLAIN, '', '{script}DIRECT'), False, 'nothing', True),
    ('a script that cannot be fetched: direct', (0, '', None, '{dead}proxy.pac'), (5, '', '', '{dead}proxy.pac'),
     False, 'nothing', False),
]

# The self-check's cases: its name; the values and the blob as above; what its proxy does
# ('tunnels', 'sign-in' as above, or 'unused': the settings name none); whether the run passes;
# {check: (status, words)} of the lines that matter, where {proxy} and {dead} stand as above,
# {signed-script} for a script's address with a user name and password in it, {shown-script}
# for that address as shown, and {peer} for the peer's port. Every other line is OK (or, for the
# direct lines behind a proxy, OK or NOTE), or absent.
IN_USE = 'no proxy variable set (HTTP_PROXY, HTTPS_PROXY, ALL_PROXY, no_proxy): the plug-in follows Windows\' proxy'
THROUGH = 'requests goes to server through the proxy http://{proxy} (from %s): port'
SELF_CHECK_CASES = [
    # requests by itself would speak TLS to the proxy (https://HOST:PORT, as urllib reads the values).
    ('manual proxy in the values', (1, PLAIN, None), None, 'tunnels', True, {
        'proxies': ('OK', [IN_USE]),
        'Internet Options': ('OK', ['manual proxy {proxy}; no configuration script; automatic detection off']),
        'server proxy': ('OK', [THROUGH % 'Internet Options']),
        'serverCaes proxy': ('OK', ['(from Internet Options)'])}),
    # requests by itself would go directly: it knows no DefaultConnectionSettings.
    ('manual proxy in DefaultConnectionSettings alone', None, (3, PLAIN, '*.example'), 'tunnels', True, {
        'Internet Options': ('OK', ['manual proxy {proxy}, except for *.example (in DefaultConnectionSettings); '
                                    'no configuration script']),
        'server proxy': ('OK', [THROUGH % 'Internet Options'])}),
    ('a script answering PROXY', (0, '', None, '{signed-script}PROXY {proxy}'), None, 'tunnels', True, {
        'Internet Options': ('OK', ['no manual proxy; configuration script {shown-script} (with a user name and '
                                    'password, not shown), which this computer has']),
        'server proxy': ('OK', [THROUGH % 'the configuration script {shown-script} (with a user name and password, '
                                          'not shown)'])}),
    ('a script that cannot be fetched', (0, '', None, '{dead}proxy.pac'), (5, '', '', '{dead}proxy.pac'), 'unused',
     True, {'Internet Options': ('NOTE', ['configuration script {dead}proxy.pac, which this computer could not fetch (',
                                          '): Windows goes without it, directly, and so does the plug-in']),
            'server proxy': ('absent', []), 'serverCaes proxy': ('absent', [])}),
    ('a proxy that wants Windows sign-in', (1, PLAIN, None), (3, PLAIN, ''), 'sign-in', False, {
        'client (clientId, clientSecret)': ('FAIL', [
            'requests could not go through the proxy http://{proxy} (from Internet Options): it wants Windows sign-in '
            '(its 407 offers only Negotiate and NTLM), which this Python\'s requests cannot give',
            'What to do: ask the office\'s IT to let localhost, port {peer} (server and serverCaes) through the proxy '
            'without sign-in; or for a proxy account that signs in with Basic, then set HTTPS_PROXY to '
            'http://USER:PASSWORD@{proxy} (the variable comes before Internet Options']),
        'consultation account (passwordConsulta)': ('SKIP', []),
        'tokenIntrospeccion': ('SKIP', []),
        'CAE application': ('FAIL', ['it wants Windows sign-in'])}),
]
SCRIPT_USER, SCRIPT_PASSWORD = 'soporte', 'clave-del-guion'
LINE = re.compile(r'^(OK|FAIL|SKIP|NOTE) +([^:]+): (.+)$')

CLIENT = r'''
import json, os, sys
import requests
from internet_options import write_internet_options as internet_options
import Vadro.librerias.interfazTervo_v23440.caes.enlazor as m
from Vadro.librerias.interfazTervo_v23440.caes import diagnostico

class Recorder(object):
    """requests itself, noting whether a call was given proxies=."""
    def __init__(self):
        self.proxies = []
        self.utils = requests.utils

    def post(self, *args, **kwargs):
        self.proxies.append('proxies' in kwargs)
        return requests.post(*args, **kwargs)

    def get(self, *args, **kwargs):
        self.proxies.append('proxies' in kwargs)
        return requests.get(*args, **kwargs)


m.requests = recorder = Recorder()
results, reports = [], []
table, self_checks = json.loads(sys.argv[1])
for values, blob, cae, variables in table:
    internet_options(values, blob)
    for name, value in variables.items():
        os.environ[name.encode('ascii')] = value.encode('ascii')
    sys.stdout = open(os.devnull, 'w')
    del recorder.proxies[:]
    token = m.getToken(os.environ['PEER_CONSULTA_USER'], os.environ['PEER_CONSULTA_PASSWORD'])
    action = m.postCreacionActuacionCae({'nombre': 'por el proxy'}) if cae else None
    sys.stdout = sys.__stdout__
    results.append((token, action and action.get('user'), sorted(set(recorder.proxies))))
    for name in variables:
        del os.environ[name.encode('ascii')]
m.requests = requests
for values, blob in self_checks:
    internet_options(values, blob)
    reports.append(diagnostico.diagnostica())
print repr((results, reports))
'''


def dead_port():
    probe = socket.socket()
    probe.bind(('127.0.0.1', 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


@unittest.skipUnless(WINDOWS_PYTHON, 'Internet Options exist under wine only (VADRO_WIN_PYTHON)')
class InternetOptionsProxyTest(unittest.TestCase):
    maxDiff = None
    longMessage = True

    def test_each_way_of_writing_the_proxy(self):
        tree = Tree()
        self.addCleanup(tree.close)
        proxies = []
        for answer in [case[4] for case in CASES] + [case[3] for case in SELF_CHECK_CASES]:
            proxies.append(StandInProxy(WINDOWS_SIGN_IN if answer == 'sign-in' else None))
            self.addCleanup(proxies[-1].stop)
        checking = proxies[len(CASES):]
        addresses = ['127.0.0.1:%d' % (dead_port() if case[4] == 'failure' else proxy.port)
                     for case, proxy in zip(CASES, proxies)]
        # The configuration script answers what its address asks for.
        scripts = ScriptedServer(default=lambda request: (
            200, 'function FindProxyForURL(url, host) { return "%s"; }' % urllib.unquote(request.path[1:]),
            [('Content-Type', 'application/x-ns-proxy-autoconfig')]), lifetime=120)
        scripts.start()
        self.addCleanup(scripts.stop)
        dead = closed_port_url()

        signed = scripts.url.replace('//', '//%s:%s@' % (SCRIPT_USER, SCRIPT_PASSWORD))

        def text(part, address):
            part = part.replace('{proxy}', address).replace('{dead}', dead)
            for name, url in (('{script}', scripts.url), ('{signed-script}', signed)):
                head, script, answer = part.partition(name)
                if script:
                    return head + url + urllib.quote(answer)
            return part

        def filled(setting, address):
            return setting and [text(part, address) if isinstance(part, basestring) else part for part in setting]

        table = [(filled(case[1], address), filled(case[2], address), case[3],
                  dict((name, text(value, address)) for name, value in (case[6:] or [{}])[0].items()))
                 for case, address in zip(CASES, addresses)]

        env = dict(tree.env(), WINEPREFIX=private_prefix(self), WINEDEBUG='-all')
        for name in list(env):
            if name.lower().endswith('_proxy'):
                del env[name]
        env['PYTHONPATH'] = ';'.join(windows_path(p) for p in tree.path + [os.path.normpath(os.path.join(HERE, '..', 'support'))])
        self_checks = [(filled(case[1], '127.0.0.1:%d' % proxy.port), filled(case[2], '127.0.0.1:%d' % proxy.port))
                       for case, proxy in zip(SELF_CHECK_CASES, checking)]
        proc = subprocess.Popen([WINE, WINDOWS_PYTHON, '-B', '-c', CLIENT, json.dumps([table, self_checks])], env=env,
                                cwd=tree.root, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = proc.communicate()
        out, err = child_text(out), child_text(err)
        self.assertEqual((proc.returncode, err), (0, ''), 'the client under wine failed: %s' % err)
        results, reports = ast.literal_eval(out.strip())
        self.assertEqual((len(results), len(reports)), (len(CASES), len(SELF_CHECK_CASES)), out)

        for case, proxy, (token, action, given) in zip(CASES, proxies, results):
            name, _, _, cae, seen, adds = case[:6]
            tunnels = proxy.take()
            if seen in ('failure', 'sign-in'):
                self.assertEqual(token, CONNECTION_FAILURE, '%s: signing in gave %r' % (name, token))
                # conexion's answer to a failed upload.
                self.assertEqual(action, None, '%s: the CAE action gave %r' % (name, action))
                # Signing in, and for the CAE action signing in again and the upload, each asked once.
                self.assertEqual(tunnels, [TUNNEL] * 3 if seen == 'sign-in' else [], '%s: what the proxy saw' % name)
            else:
                self.assertIsInstance(token, unicode, '%s: signing in gave %r' % (name, token))
                self.assertEqual(action, u'usuarioConsulta' if cae else None, '%s: the CAE action gave %r' % (name, action))
                # Signing in, and for the CAE action signing in again and the upload.
                expected = [TUNNEL] * (3 if cae else 1) if seen == 'tunnels' else []
                self.assertEqual(tunnels, expected, '%s: what the proxy saw' % name)
            self.assertEqual(given, [adds], '%s: whether requests was given proxies= (calls: %r)' % (name, given))

        for case, proxy, (report, passed) in zip(SELF_CHECK_CASES, checking, reports):
            name, _, _, answer, passes, expected = case
            address = '127.0.0.1:%d' % proxy.port
            marks = {'{proxy}': address, '{dead}': dead, '{peer}': str(PEER_PORT),
                     '{shown-script}': scripts.url + urllib.quote('PROXY ' + address)}

            def filled_in(word):
                for mark, value in marks.items():
                    word = word.replace(mark, value)
                return word
            self.assertSelfCheck(name, report, passed, passes, dict(
                (check, (status, map(filled_in, words))) for check, (status, words) in expected.items()))
            # Its exchanges went the plug-in's way, through the proxy (which the settings of a script
            # that cannot be fetched do not name).
            tunnels = proxy.take()
            if answer == 'unused':
                self.assertEqual(tunnels, [], '%s: the proxy saw %s' % (name, tunnels))
            else:
                self.assertTrue(tunnels and set(tunnels) == set([TUNNEL]), '%s: the proxy saw %s' % (name, tunnels))

    def assertSelfCheck(self, name, report, passed, passes, expected):
        """The self-check's report passes or not as `passes` says, has the lines `expected` with
        their words, every other line OK (NOTE for direct lines behind a proxy), and no secret."""
        self.assertEqual(passed, passes, '%s: the self-check %s:\n%s'
                         % (name, 'failed' if passes else 'passed', report))
        for secret in (ENV['PEER_CLIENT_SECRET'], ENV['PEER_CONSULTA_PASSWORD'], SCRIPT_PASSWORD, SCRIPT_USER):
            self.assertNotIn(secret, report, '%s: a secret is shown:\n%s' % (name, report))
        found = dict((match.group(2), (match.group(1), match.group(3)))
                     for match in map(LINE.match, report.splitlines()) if match)
        for check, (status, words) in sorted(expected.items()):
            line = '%s %s: %s' % (found[check][0], check, found[check][1]) if check in found else '(none)'
            self.assertEqual(found.get(check, ('absent',))[0], status, '%s: expected %s %s, found: %s\n%s'
                             % (name, status, check, line, report))
            for word in words:
                self.assertIn(word, line, '%s: expected %r in: %s' % (name, word, line))
        behind_proxy = 'server proxy' in found
        for check, (status, text) in found.items():
            direct = check.split()[-1] in ('name', 'connection', 'TLS')
            if check not in expected:
                self.assertIn(status, ('OK', 'NOTE') if behind_proxy and direct else ('OK',),
                              '%s: %s %s: %s\n%s' % (name, status, check, text, report))


if __name__ == '__main__':
    unittest.main()
