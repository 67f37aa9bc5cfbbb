"""Everything both modules give a host, in one report, so that two builds can be compared
byte for byte: the catalogs and the calls of `_` made while they are built, then for
each enlazor function against a scripted loopback server the answer, the printed lines,
the dialogs and the requests, over HTTP, over TLS, and against a server whose certificate
is not trusted. Server addresses and the multipart boundary are written as placeholders.
Usage: probe.py REPORT_FILE (VADRO_STAGE names the build's staged tree, PROBE_CERTIFICATES
the certificates that test_same_as_linux.py makes; REQUESTS_CA_BUNDLE the trusted CA)."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'support'))

import enlazor_env  # noqa: E402
from scripted_server import ScriptedServer, closed_port_url  # noqa: E402
from tree import Tree  # noqa: E402

IDIOMA = '''# -*- coding: utf-8 -*-
calls = []
def _(text):
    calls.append(text)
    return u'[%s]' % (text.decode('cp1252') if isinstance(text, str) else text)
'''



def canonical(value):
    """`value` with every dict as its sorted items: dict order follows the hash, whose width
    is the C long's (4 bytes on 64-bit Windows, 8 on 64-bit Linux)."""
    if isinstance(value, dict):
        return ('dict', sorted((canonical(k), canonical(v)) for k, v in value.items()))
    if isinstance(value, (list, tuple)):
        return type(value)(canonical(v) for v in value)
    return value


class Output(object):
    """Stands for sys.stdout, keeping what is written."""
    softspace = 0

    def __init__(self):
        self.parts = []

    def write(self, text):
        self.parts.append(text)


def exchanges(tag, enlazor, wx, idp, cae, calls):
    """The report lines of `calls` against the servers: for each call the answer, the
    printed lines and the dialogs, then each server's requests. Addresses and the multipart
    boundary become placeholders."""
    places = [(idp, '<identity>'), (cae, '<caes>')]

    def neutral(text, boundary=None):
        for srv, name in places:
            text = text.replace(srv.url, name + '/').replace('port=%d' % srv.port, 'port=' + name)
        return text.replace(boundary, '<boundary>') if boundary else text

    def boundary(request):
        kind = request.header('Content-Type') or ''
        return kind.partition('boundary=')[2] or None

    enlazor.server, enlazor.serverCaes = idp.url, cae.url
    lines = []
    for name, args in calls:
        if name == 'conexion':
            args = (args[0], cae.url + args[1]) + args[2:]
        out, wx.events[:] = Output(), []
        sys.stdout = out
        try:
            answer = getattr(enlazor, name)(*args)
        except Exception as e:
            answer = ('raised', type(e).__name__, str(e))
        finally:
            sys.stdout = sys.__stdout__
        lines.append(neutral(repr((tag, name, canonical(answer), out.parts,
                                   [tuple(map(repr, d)) for d in wx.dialogs()],
                                   [(type(offered[1]).__name__, str(error)) for offered, error in wx.refused()]))))
    for srv in (idp, cae) if idp is not cae else (idp,):
        lines.append(repr([(r.method, r.path, sorted((k, neutral(v, boundary(r))) for k, v in r.headers
                                                    if k.lower() not in ('host', 'content-length')),
                            neutral(r.body, boundary(r))) for r in srv.requests]))
    return lines


CERTIFICATES = os.environ['PROBE_CERTIFICATES']
TRUSTED = (os.path.join(CERTIFICATES, 'trusted.pem'), os.path.join(CERTIFICATES, 'trusted.key'))
UNTRUSTED = (os.path.join(CERTIFICATES, 'untrusted.pem'), os.path.join(CERTIFICATES, 'untrusted.key'))

report = []
with Tree(idioma=IDIOMA) as tree:
    enlazor_env.configure(tree)
    tree.activate()
    import Vadro.listados as listados
    from Vadro import idiomaComplemento
    report.append(repr(('calls of _', idiomaComplemento.calls)))
    report.append(repr(('catalogs', canonical(dict((k, v) for k, v in vars(listados).items()
                                                   if not k.startswith('__') and k != '_')))))

    import wx
    from Vadro.librerias.interfazTervo_v23440.caes import enlazor
    project = tree.write('proyecto.ctehexml', '<xml>\x00\xff datos \xf3</xml>')
    identity = [(200, {'access_token': u'T\xf3ken', 'expires_in': 36000}), (401, {'error_description': 'mal'}),
                (200, {'active': True, 'username': u'Jos\xe9'}), (500, 'no json'),
                (200, {'nombre': u'Jos\xe9', 'email': 'j@x.invalid'})]
    caes = [(200, {'ok': 1}), (403, {'detail': 'prohibido'}), (201, {'id': 7}), (200, '<html>')]
    calls = [('getToken', ('usuario', 'clave\xf1')), ('getToken', ('usuario', 'mala')),
             ('compruebaToken', ('t',)), ('compruebaToken', ('t',)), ('getUserInfo', ('t',)),
             ('conexion', ({'a': '1'}, 'gestion/', {'Authorization': 'Bearer t'}, project)),
             ('conexion', ({}, 'gestion/', {}, None)),
             ('postCreacionActuacionCae', ({'n': 'x'}, 't', project)), ('postCreacionActuacionCae', ({}, 't', None))]
    with ScriptedServer(*identity) as idp, ScriptedServer(*caes) as cae:
        report += exchanges('http', enlazor, wx, idp, cae, calls)

    # Over TLS, the certificate verified against the CA that REQUESTS_CA_BUNDLE names.
    tls_calls = [('getToken', ('usuario', 'clave\xf1')), ('compruebaToken', ('t',)), ('getUserInfo', ('t',)),
                 ('conexion', ({'a': '1'}, 'gestion/', {'Authorization': 'Bearer t'}, project)),
                 ('postCreacionActuacionCae', ({'n': 'x'}, None, project))]
    signed_in = (200, {'access_token': u'tls-token', 'expires_in': 36000})
    with ScriptedServer(signed_in, identity[2], identity[4], signed_in, tls=TRUSTED) as idp, \
            ScriptedServer(caes[0], caes[2], tls=TRUSTED) as cae:
        report += exchanges('https', enlazor, wx, idp, cae, tls_calls)
    # A certificate from a CA nobody named: the handshake fails before any request.
    with ScriptedServer(tls=UNTRUSTED) as untrusted:
        report += exchanges('https, untrusted', enlazor, wx, untrusted, untrusted, tls_calls)

    enlazor.server = closed_port_url()
    out = Output()
    sys.stdout = out
    try:
        report.append(repr(('unreachable', enlazor.getToken('u', 'p'), len(out.parts))))
    finally:
        sys.stdout = sys.__stdout__

with open(sys.argv[1], 'wb') as f:
    for entry in report:
        f.write(entry + '\n')
