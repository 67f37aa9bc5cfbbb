"""Exchanges with the loopback peer, made by enlazor and by requests directly (under with-peer).

    peer_child.py exchanges FILE REPEATS
    peer_child.py upload WAY FILE

Runs on a package tree (PYTHONPATH) with the wx stand-in, in the environment that
peer/with-peer exports (ENLAZOR_CONFIG, REQUESTS_CA_BUNDLE, PEER_*). What the functions print
goes to /dev/null. Prints one JSON document.

exchanges  a token request (the demo user's password grant) and an upload of FILE to the CAE
           action creation endpoint, each made REPEATS times by every way in WAYS, the ways
           taking turns within each repetition (the order rotating); seconds per exchange.
upload     one upload of FILE by WAY, in this fresh process: the peak resident set size
           (VmHWM) before and after it, in KiB.
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import requests  # noqa: E402
import Vadro.librerias.interfazTervo_v23440.caes.enlazor as native  # noqa: E402
import enlazor_py as python  # noqa: E402

ENV = os.environ
FORM = {
    'nombreProyecto': 'Rehabilitaci\xf3n oficinas', 'referenciaCatastral': '9872023VH5797S0001WX',
    'tipoActuacion': 'Otros equipos', 'ahorroEnergia': '12345.6', 'comunidadAutonoma': '13',
}
TOKEN_HEADERS = {'content-type': 'application/x-www-form-urlencoded', 'cache-control': 'no-cache'}


def creation_url():
    return native.serverCaes + 'creacionActuacionCaeDesdeTervo/'


def bearer():
    return {'Authorization': 'Bearer {}'.format(ENV['PEER_PLAIN_TOKEN'])}


def direct_token(user, password):
    """The token request as a caller would write it with requests and nothing else."""
    payload = 'client_id={}&client_secret={}&grant_type=password&username={}&password={}'.format(
        *map(python.formEncode, (native.clientId, native.clientSecret, user, password)))
    answer = json.loads(requests.post(native.urljoin(native.server, 'o/token/'), data=payload,
                                      headers=TOKEN_HEADERS).text)
    return answer.get('access_token', answer)


def direct_upload(dicc, url, headers, path):
    """The upload as a caller would write it with requests and nothing else."""
    with open(path, 'rb') as f:
        return json.loads(requests.post(url, data=dicc, headers=headers,
                                        files={'upload_file': f}).text)


UPLOADS = {
    'module': native.conexion,
    'python': python.conexion,
    'requests': direct_upload,
}
TOKENS = {
    'module': native.getToken,
    'python': python.getToken,
    'requests': direct_token,
}
WAYS = ['module', 'requests', 'python']


def quiet():
    sys.stdout = open(os.devnull, 'w')


def check_token(token):
    if not isinstance(token, unicode) or len(token) < 10:
        raise SystemExit('no access token: %r' % (token,))


def check_action(answer, size):
    if not isinstance(answer, dict) or (answer.get('file') or {}).get('size') != size:
        raise SystemExit('the upload did not arrive whole: %r' % (answer,))


def exchanges(path, repeats):
    size = os.path.getsize(path)
    user, password = ENV['PEER_DEMO_USER'], ENV['PEER_DEMO_PASSWORD']
    url, headers = creation_url(), bearer()
    out = sys.stdout
    quiet()
    calls = {
        'token': lambda way: check_token(TOKENS[way](user, password)),
        'upload': lambda way: check_action(UPLOADS[way](FORM, url, headers, path), size),
    }
    for exchange in calls.values():  # connections, caches and the servers' workers warm up
        for way in WAYS:
            for _ in range(2):
                exchange(way)
    seconds = dict((name, dict((way, []) for way in WAYS)) for name in calls)
    for i in range(repeats):
        order = WAYS[i % len(WAYS):] + WAYS[:i % len(WAYS)]
        for name, exchange in sorted(calls.items()):
            for way in order:
                start = time.time()
                exchange(way)
                seconds[name][way].append(time.time() - start)
    sys.stdout = out
    print json.dumps(seconds)


def peak_kib():
    with open('/proc/self/status') as f:
        for line in f:
            if line.startswith('VmHWM:'):
                return int(line.split()[1])
    raise SystemExit('no VmHWM in /proc/self/status')


def upload(way, path):
    size = os.path.getsize(path)
    url, headers = creation_url(), bearer()
    out = sys.stdout
    quiet()
    before = peak_kib()
    answer = UPLOADS[way](FORM, url, headers, path)
    after = peak_kib()
    sys.stdout = out
    check_action(answer, size)
    print json.dumps({'way': way, 'bytes': size, 'before_kib': before, 'peak_kib': after})


def main(argv):
    if argv[1] == 'exchanges':
        return exchanges(argv[2], int(argv[3]))
    if argv[1] == 'upload':
        return upload(argv[2], argv[3])
    raise SystemExit('unknown mode %r' % argv[1])


if __name__ == '__main__':
    main(sys.argv)
