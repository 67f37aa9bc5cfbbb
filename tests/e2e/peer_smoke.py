# -*- coding: utf-8 -*-
"""Checks the loopback peer servers with the client stack of the plug-in (Python 2.7, requests).

    peer/with-peer /usr/bin/python2.7 tests/e2e/peer_smoke.py
    peer/with-peer wine .../python.exe tests/e2e/peer_smoke.py     (the Windows interpreter)
"""
import ConfigParser
import hashlib
import json
import os
import re
import string
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, 'build', 'py2site'))
import requests  # noqa: E402

ENV = os.environ
WINDOWS = sys.platform == 'win32'
URL = ENV['PEER_URL']
CREATION_URL = ENV['PEER_CAES_URL'] + 'creacionActuacionCaeDesdeTervo/'
# Seconds an exchange with the peer may take: a guard against a hang, far beyond what a busy
# machine makes of the peer's slowest answer (hashing a password).
TIMEOUT = 60
FORM_SAFE = frozenset(string.ascii_letters + string.digits)


def text(name):
    """An exported value as unicode. The runner exports UTF-8; Windows' Python 2 reads the
    environment in the ANSI code page."""
    return ENV[name].decode('mbcs' if WINDOWS else 'utf-8')


def form_encode(value):
    """RFC 6749 appendix B: UTF-8 bytes, letters and digits kept, blank as "+", the rest %XX."""
    if isinstance(value, unicode):
        value = value.encode('utf-8')
    return ''.join(c if c in FORM_SAFE else '+' if c == ' ' else '%%%02X' % ord(c) for c in value)


def request_token(user, password, secret=None):
    body = 'client_id={}&client_secret={}&grant_type=password&username={}&password={}'.format(
        *map(form_encode, (ENV['PEER_CLIENT_ID'], secret or ENV['PEER_CLIENT_SECRET'], user, password)))
    return requests.post(URL + 'o/token/', data=body, timeout=TIMEOUT, headers={
        'content-type': 'application/x-www-form-urlencoded', 'cache-control': 'no-cache'})


def login(user, password):
    answer = request_token(user, password)
    assert answer.status_code == 200, answer.text
    return answer.json()['access_token']


def bearer(token):
    return {'Authorization': 'Bearer {}'.format(token)}


def introspect(token, caller):
    return requests.post(URL + 'o/introspect/', data={'token': token}, headers=bearer(caller),
                         timeout=TIMEOUT)


def profile(headers):
    return requests.get(URL + 'profile', headers=headers, timeout=TIMEOUT)


# Authorization headers that the protected endpoints refuse with 401, and the "error" they name.
REFUSED_WITH_401 = [
    ('no header', {}, 'invalid_request'),
    ('unknown token', bearer('a' * 30), 'invalid_token'),
    ('expired token', bearer(ENV['PEER_EXPIRED_TOKEN']), 'invalid_token'),
    ('empty token', bearer(''), 'invalid_token'),
    # what the header holds after a failed login: the error answer's text form
    ('error dict', bearer({u'error_description': u'Invalid credentials given.'}), 'invalid_token'),
]


class RunSettingsTest(unittest.TestCase):

    def test_config_file_describes_this_run(self):
        config = ConfigParser.RawConfigParser()
        config.optionxform = str
        self.assertEqual(config.read(ENV['ENLAZOR_CONFIG']), [ENV['ENLAZOR_CONFIG']])
        settings = dict(config.items('enlazor'))
        self.assertEqual(settings, {
            'server': URL, 'serverCaes': ENV['PEER_CAES_URL'],
            'clientId': ENV['PEER_CLIENT_ID'], 'clientSecret': ENV['PEER_CLIENT_SECRET'],
            'tokenIntrospeccion': ENV['PEER_INTROSPECTION_TOKEN'],
            'passwordConsulta': ENV['PEER_CONSULTA_PASSWORD']})
        formats = [('clientId', r'[A-Za-z0-9]{40}'), ('clientSecret', r'[A-Za-z0-9]{128}'),
                   ('tokenIntrospeccion', r'[A-Za-z0-9]{30}'),
                   ('passwordConsulta', r'(?=[a-z0-9_]{11}$)[a-z0-9]*_[a-z0-9]*$')]
        for key, pattern in formats:
            self.assertRegexpMatches(settings[key], '^' + pattern + '$', key)
        self.assertRegexpMatches(URL, r'^https://localhost:\d+/$')
        self.assertEqual(ENV['REQUESTS_CA_BUNDLE'], ENV['PEER_CA'])


class TokenEndpointTest(unittest.TestCase):

    def test_password_grant_signs_in_every_account(self):
        accounts = [
            ('demo', ENV['PEER_DEMO_USER'], ENV['PEER_DEMO_PASSWORD']),
            ('consultation', ENV['PEER_CONSULTA_USER'], ENV['PEER_CONSULTA_PASSWORD']),
            ('non-ASCII user name', text('PEER_ACCENT_USER'), ENV['PEER_ACCENT_PASSWORD']),
            (u'password with & + = % ñ and blanks', ENV['PEER_SPECIAL_USER'],
             text('PEER_SPECIAL_PASSWORD')),
        ]
        for label, user, password in accounts:
            answer = request_token(user, password)
            self.assertEqual(answer.status_code, 200, label + ': ' + answer.text)
            token = answer.json()['access_token']
            self.assertRegexpMatches(token, r'^[A-Za-z0-9]{30}$', label)
            owner = profile(bearer(token)).json()['username']
            self.assertEqual(owner, user.decode('utf-8') if isinstance(user, str) else user, label)

    def test_refusals_are_json_errors(self):
        cases = [  # label, user, password, client secret, status, error
            ('wrong password', ENV['PEER_DEMO_USER'], 'x' + ENV['PEER_DEMO_PASSWORD'], None,
             400, 'invalid_grant'),
            ('password cut at its "&"', ENV['PEER_SPECIAL_USER'],
             text('PEER_SPECIAL_PASSWORD').split('&')[0], None, 400, 'invalid_grant'),
            ('unknown user', u'nadie', 'x', None, 400, 'invalid_grant'),
            ('no user name', '', '', None, 400, 'invalid_request'),
            ('wrong client secret', ENV['PEER_DEMO_USER'], ENV['PEER_DEMO_PASSWORD'], 'x' * 128,
             401, 'invalid_client'),
        ]
        for label, user, password, secret, status, error in cases:
            answer = request_token(user, password, secret)
            self.assertEqual(answer.status_code, status, label)
            document = answer.json()
            self.assertEqual(document['error'], error, label)
            self.assertNotIn('access_token', document, label)
            if status == 400:
                self.assertTrue(document['error_description'], label)


class IntrospectionTest(unittest.TestCase):

    def test_answers_whether_a_token_is_active(self):
        fresh = login(ENV['PEER_DEMO_USER'], ENV['PEER_DEMO_PASSWORD'])
        cases = [('fresh login', fresh, True), ('seeded token', ENV['PEER_PLAIN_TOKEN'], True),
                 ('unknown token', 'b' * 30, False), ('expired token', ENV['PEER_EXPIRED_TOKEN'], False),
                 ('empty token', '', False)]
        for label, token, active in cases:
            answer = introspect(token, ENV['PEER_INTROSPECTION_TOKEN'])
            self.assertEqual(answer.status_code, 200, label)
            document = answer.json()
            self.assertIs(document['active'], active, label)
            if active:
                self.assertEqual(document['username'], ENV['PEER_DEMO_USER'], label)
                self.assertEqual(document['client_id'], ENV['PEER_CLIENT_ID'], label)
                self.assertLess(document['exp'], 2 ** 31, label)

    def test_caller_without_introspection_scope_gets_empty_403(self):
        for caller in (ENV['PEER_PLAIN_TOKEN'], 'c' * 30):
            answer = introspect(ENV['PEER_PLAIN_TOKEN'], caller)
            self.assertEqual((answer.status_code, answer.text), (403, u''))


class ProfileTest(unittest.TestCase):

    def test_profile_of_the_token_owner_keeps_accents(self):
        token = login(ENV['PEER_DEMO_USER'], ENV['PEER_DEMO_PASSWORD'])
        answer = profile(bearer(token))
        self.assertEqual(answer.status_code, 200)
        document = json.loads(answer.text)  # as the plug-in decodes it
        self.assertEqual(document['first_name'], text('PEER_DEMO_FIRST_NAME'))
        self.assertEqual(document['last_name'], u'Muñoz')
        self.assertEqual(document['username'], ENV['PEER_DEMO_USER'])
        self.assertEqual(document['email'], ENV['PEER_DEMO_EMAIL'])
        self.assertIsInstance(document['id'], int)

    def test_refusals_are_json_errors(self):
        cases = [(label, headers, 401, error) for label, headers, error in REFUSED_WITH_401]
        cases.append(('token without read scope', bearer(ENV['PEER_INTROSPECTION_TOKEN']),
                      403, 'insufficient_scope'))
        for label, headers, status, error in cases:
            answer = profile(headers)
            self.assertEqual(answer.status_code, status, label)
            self.assertEqual(json.loads(answer.text)['error'], error, label)


class CaeCreationTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.headers = bearer(login(ENV['PEER_CONSULTA_USER'], ENV['PEER_CONSULTA_PASSWORD']))

    def post(self, **options):
        options.setdefault('headers', self.headers)
        return requests.post(CREATION_URL, timeout=TIMEOUT, **options)

    def test_multipart_upload_stores_file_and_fields(self):
        content = os.urandom(70000) + '\r\n--\x00'
        # Written and closed before it is opened again: Windows opens no file twice that way.
        handle, project = tempfile.mkstemp(suffix='.ctehexml')
        try:
            os.write(handle, content)
            os.close(handle)
            with open(project, 'rb') as upload:
                answer = self.post(data={'nombre': 'Proyecto 1', 'municipio': 'A Coruña'},
                                   files={'upload_file': upload})
        finally:
            os.remove(project)
        self.assertEqual(answer.status_code, 201, answer.text)
        stored = answer.json()
        self.assertEqual(stored['file'], {'name': os.path.basename(project),
                                          'sha256': hashlib.sha256(content).hexdigest(),
                                          'size': len(content)})
        self.assertEqual(stored['fields'], {'nombre': 'Proyecto 1', 'municipio': u'A Coruña'})
        self.assertEqual(stored['user'], ENV['PEER_CONSULTA_USER'])
        self.assertEqual(stored['content_type'], 'multipart/form-data')
        self.assertEqual(stored['file_parts'], ['upload_file'])
        # The export says the same, written before the answer; so does the command that reads
        # the database, where a program of the peer's machine can be waited for.
        with open(os.path.join(ENV['PEER_DATA'], 'actions.json')) as export:
            self.assertEqual(json.load(export)[-1], stored)
        if not WINDOWS:
            helper = subprocess.check_output(['/usr/bin/python3', os.path.join(ENV['PEER_HOME'], 'manage.py'),
                                              'actions', '--last'])
            self.assertEqual(json.loads(helper), stored)

    def test_uploads_without_file_are_stored_as_forms(self):
        cases = [  # label, data, stored fields, stored content type
            ('form only', {'nombre': 'Sin archivo', 'plantas': '3'},
             {'nombre': 'Sin archivo', 'plantas': '3'}, 'application/x-www-form-urlencoded'),
            ('repeated field', {'uso': ['a', 'b']}, {'uso': ['a', 'b']},
             'application/x-www-form-urlencoded'),
            ('empty form: no body at all', {}, {}, ''),
        ]
        ids = set()
        for label, data, fields, content_type in cases:
            answer = self.post(data=data)
            self.assertEqual(answer.status_code, 201, label)
            stored = answer.json()
            self.assertEqual((stored['fields'], stored['content_type'], stored['file'], stored['file_parts']),
                             (fields, content_type, None, []), label)
            ids.add(stored['id'])
        self.assertEqual(len(ids), len(cases))

    def test_file_under_another_part_name_is_not_the_upload(self):
        stored = self.post(data={'a': '1'}, files={'file': ('p.xml', 'x')}).json()
        self.assertEqual((stored['file'], stored['file_parts']), (None, ['file']))

    def test_refusals_are_json_errors(self):
        for label, headers, error in REFUSED_WITH_401:
            answer = self.post(headers=headers, data={'a': '1'}, files={'upload_file': ('p.xml', 'x')})
            self.assertEqual((answer.status_code, answer.json()['error']), (401, error), label)
        cases = [('JSON body', {'json': {'a': 1}}, 400), ('text body', {'data': 'a=1'}, 400)]
        for label, options, status in cases:
            answer = self.post(**options)
            self.assertEqual(answer.status_code, status, label)
            self.assertIn('error', answer.json(), label)
        answer = requests.get(CREATION_URL, headers=self.headers, timeout=TIMEOUT)
        self.assertEqual((answer.status_code, answer.json()['error']), (405, 'method_not_allowed'))


class TlsTest(unittest.TestCase):

    def test_server_with_untrusted_certificate_is_refused(self):
        for url in (ENV['PEER_UNTRUSTED_URL'] + 'profile', ENV['PEER_UNTRUSTED_URL'] + 'o/token/'):
            with self.assertRaises(requests.exceptions.SSLError) as caught:
                requests.post(url, data={'token': 'x'}, timeout=TIMEOUT)
            self.assertIsInstance(caught.exception, requests.exceptions.ConnectionError)


if __name__ == '__main__':
    unittest.main()
