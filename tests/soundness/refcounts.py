"""Exact reference accounting of both modules on the debug interpreter.

    /usr/bin/python2.7-dbg tests/soundness/refcounts.py [--rounds N] [--quick] [PART ...]

with VADRO_STAGE pointing at a debug build's stage (cmake -DVADRO_PYDEBUG=ON), PY2SITE at
the requests site and VADRO_PYTHON=/usr/bin/python2.7-dbg. PART is any of:

  calls    each enlazor function down every path, against substitutes in the module's
           namespace: successes, server error answers, connection failures, every error
           clause of conexion, argument errors, missing names, printing failures;
  server   the same functions through the real requests against scripted servers that run
           in a process of their own, and against a port where nothing listens;
  imports  every way the import of each module can fail, retried in one process (a failed
           import leaves no module behind, so each retry runs the initialisation again),
           and the successful import, its initialisation called again and again.

Each path is warmed up, then run many times; the interpreter's total reference count must
come back to where it was. The parts run in child interpreters; the report is a table, and
the exit status is 1 when anything grew or took another path than the one it names.
"""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(HERE, '..', 'support')
sys.path[:0] = [HERE, SUPPORT, os.path.join(SUPPORT, 'standins')]

import catalog_calls  # noqa: E402
import enlazor_env  # noqa: E402
from tree import ENLAZOR, Tree  # noqa: E402

PARTS = ('calls', 'server', 'imports')


# ---- The calls, against substitutes ------------------------------------------------------------

CHILD_CALLS = r'''
import os, sys
sys.path[:0] = %(paths)r
import counting, paths_enlazor
paths_enlazor.main(%(part)r, %(rounds)d, %(warm_up)d, %(report)r, %(servers)r)
'''

# ---- The imports -------------------------------------------------------------------------------

# Retries a failing import; `prepare` runs first, `after` after each attempt.
CHILD_RETRY = r'''
import json, sys
sys.path[:0] = %(paths)r
import counting
%(prepare)s

def attempt():
    try:
        import %(module)s
    except %(expected)s:
        pass
    else:
        raise SystemExit('the import succeeded')
    %(after)s

def shape():
    try:
        import %(module)s
    except BaseException as e:
        return '%%s: %%r' %% (type(e).__name__, e.args[:1])
    return 'imported'

first = shape()
%(after)s
grew = counting.growth(attempt, %(rounds)d, %(warm_up)d)
json.dump({'outcome': first, 'growth': grew, 'gone': %(module_name)r not in sys.modules}, open(%(report)r, 'w'))
'''

# Runs a module's initialisation again and again after its first import: the interpreter
# never does (a later import gets a copy of the first namespace), so its init function is
# called directly, the way the import calls it, and each new module taken out again.
CHILD_REPEAT = r'''
import ctypes, json, sys
sys.path[:0] = %(paths)r
import counting
%(prepare)s
name = %(module)r
path = __import__(name, fromlist=['*']).__file__
init = getattr(ctypes.PyDLL(path), 'init' + name.rsplit('.', 1)[-1])
init.restype = None
package = ctypes.c_char_p.in_dll(ctypes.pythonapi, '_Py_PackageContext')

def again():
    del sys.modules[name]
    package.value = name   # what the import sets: the module gets its dotted name
    init()
    module = sys.modules[name]
    return module.__name__, sorted(vars(module)) == names

names = sorted(set(vars(sys.modules[name])) - set(['__file__']))  # the import machinery's
first = again()
grew = counting.growth(again, %(rounds)d, %(warm_up)d)
json.dump({'outcome': 'imported as %%s, all names %%s' %% first, 'growth': grew}, open(%(report)r, 'w'))
'''

IDIOMA_RAISING = '''
class Failure(Exception):
    pass

class Translator(object):
    """Raises on call number `at` of each import, translates the others unchanged."""
    at = %d
    calls = 0

    def __call__(self, text):
        Translator.calls += 1
        if Translator.calls == self.at:
            Translator.calls = 0
            raise Failure(text)
        return text

_ = Translator()
'''

IDIOMA_UNHASHABLE = '''
def _(text):
    return [text]
'''

# Spoils a catalog that a later one is built from, on the call after it is bound.
IDIOMA_SPOILS = '''
import sys

def _(text):
    if text == u'Electricidad + Gasolina':
        sys.modules['Vadro.listados'].listadoTiposElectricidad = 5
    return text
'''

# Takes the module being built out of sys.modules at its first translation.
IDIOMA_UNLISTS = '''
import sys

def _(text):
    if text == u'S\\xed':
        sys.modules.pop('Vadro.listados', None)
        junk = {}
    return text
'''



def raising_at():
    """The calls of `_` to fail at: the first translation of each kind of catalog, and the
    last one."""
    first, last = catalog_calls.first, catalog_calls.last
    return [
        (first('listadoSiNo'), 'the yes/no list (keys are positions)'),
        (first('listaTipoEquipoIluminacion'), 'the first lamp list (after its blank pair)'),
        (last('listaTipoEquipoIluminacion'), 'the last entry of a choice list'),
        (first('listadoTipoEnergiaRenovable'), 'the list after the concatenated one'),
        (first('dictTipologia'), 'the dictionary of translated values'),
        (first('dictMedidasMejora'), 'the dictionary of translated keys'),
        (catalog_calls.last_of_all(), 'the last translation of all'),
    ]

ABSENT, DIRECTORY = 'absent.ini', '.'
ENLAZOR_SETTINGS_FAILURES = [
    ('no settings file', ABSENT, 'ImportError'),
    ('a directory as the settings file', DIRECTORY, 'ImportError'),
    ('a placeholder left', enlazor_env.settings_text(values={'clientSecret': 'X-PLACEHOLDER'}), 'ImportError'),
    ('a base URL without its final slash', enlazor_env.settings_text(values={'serverCaes': 'http://x/g'}),
     'ImportError'),
    ('plain http to another machine', enlazor_env.settings_text(values={'serverCaes': 'http://x/g/'}),
     'ImportError'),
    ('a setting missing', enlazor_env.settings_text(drop=('clientSecret', 'server')), 'ImportError'),
    ('not an INI file', 'server = http://x/\n', 'ImportError'),
    ('a broken line', '[enlazor]\nthis line has no equals sign\n', 'ImportError'),
    ('a key given twice', enlazor_env.settings_text() + 'clientId = y\n', 'ImportError'),
    ('unknown keys, one not shown', enlazor_env.settings_text() + 'timeuot = 5\nx9 = 1\n', 'ImportError'),
    ('a time limit that is no number', enlazor_env.settings_text(timeout='soon'), 'ImportError'),
    ('a time limit below zero', enlazor_env.settings_text(timeout='-1'), 'ImportError'),
    # Decoded, then read on: a setting missing.
    ('UTF-16, a setting missing', enlazor_env.utf16(enlazor_env.settings_text(drop=('server',)), 'le'), 'ImportError'),
    ('UTF-16 cut short', enlazor_env.utf16(enlazor_env.settings_text(), 'be')[:-1], 'ImportError'),
]

FAKE_MODULE = '''
import types
def fake(name, **attributes):
    module = types.ModuleType(name)
    module.__dict__.update(attributes)
    sys.modules[name] = module
'''


class Runner(object):
    def __init__(self, rounds, warm_up):
        self.rounds = rounds
        self.warm_up = warm_up
        self.rows = []

    def child(self, tree, template, values, **env):
        """Runs `template % values` on `tree`; returns the JSON report that it wrote."""
        report = os.path.join(tree.root, 'report.json')
        if os.path.exists(report):
            os.remove(report)
        values = dict(values, paths=[HERE, SUPPORT], report=report)
        rc, out, err = tree.run(template % values, **env)
        if rc != 0 or not os.path.exists(report):
            raise RuntimeError('child failed (%s):\n%s\n%s' % (rc, out[-2000:], err[-4000:]))
        return json.load(open(report))

    def row(self, part, name, outcome, grew, ok):
        self.rows.append((part, name, outcome, grew, ok))
        sys.stdout.write('%-7s %-62s %-28s %s%s\n' % (part, name[:62], outcome[:28], grew,
                                                       '' if ok else '   <-- FAULT'))
        sys.stdout.flush()

    # ---- calls and server -----------------------------------------------------------------

    def calls(self, part, servers=None):
        with Tree() as tree:
            # A time limit in the settings, so that the requests carry one too.
            config = enlazor_env.write_config(tree, timeout=30)
            values = {'part': part, 'rounds': self.rounds, 'warm_up': self.warm_up, 'servers': servers}
            for name, expected, outcome, grew in self.child(tree, CHILD_CALLS, values, ENLAZOR_CONFIG=config):
                self.row(part, name, outcome, grew, grew == 0 and outcome == expected)

    def server(self):
        import scripted_server
        answers = {
            'ok': [200, {'access_token': 't0k3n', 'active': True, 'id': 7, 'username': 'ana'}],
            'denied': [400, {'error': 'invalid_grant', 'error_description': 'Invalid credentials given.'}],
            'html': [500, '<html><body>Server Error</body></html>', [['Content-Type', 'text/html']]],
        }
        args = ['%s=%s' % (name, json.dumps(answer)) for name, answer in sorted(answers.items())]
        proc = subprocess.Popen(['/usr/bin/python2.7', '-B', os.path.join(HERE, 'serve.py'), '900'] + args,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            servers = json.loads(proc.stdout.readline())
            servers['unreachable'] = scripted_server.closed_port_url()
            self.calls('server', servers)
        finally:
            proc.stdin.close()
            proc.wait()

    # ---- imports --------------------------------------------------------------------------

    def retry(self, name, tree, module, expected, prepare='', after='pass', raised=None, **env):
        """Imports `module` again and again; each attempt must fail with `expected` (an
        exception class; `raised` names the class expected exactly, by default the same)."""
        values = {'prepare': prepare, 'module': module, 'expected': expected, 'after': after,
                  'rounds': max(50, self.rounds // 10), 'warm_up': 5, 'module_name': module}
        result = self.child(tree, CHILD_RETRY, values, **env)
        ok = (result['growth'] == 0 and result['gone'] and
              result['outcome'].startswith((raised or expected) + ':'))
        self.row('imports', name, result['outcome'], result['growth'], ok)

    def repeated(self, name, tree, module, prepare='', **env):
        """A successful import, run again and again in one process: each must give back
        every reference it took but the new module's."""
        values = {'prepare': prepare, 'module': module, 'rounds': max(50, self.rounds // 10), 'warm_up': 5}
        result = self.child(tree, CHILD_REPEAT, values, **env)
        ok = result['growth'] == 0 and result['outcome'] == 'imported as %s, all names True' % module
        self.row('imports', name, result['outcome'], result['growth'], ok)

    def imports(self):
        listados = 'Vadro.listados'
        with Tree(idioma=None, wx=False) as tree:
            self.retry('listados: no Vadro.idiomaComplemento', tree, listados, 'ImportError')
            tree.write('Vadro/idiomaComplemento.py', 'ugettext = None\n')
            self.retry('listados: Vadro.idiomaComplemento without _', tree, listados, 'ImportError')
        for at, what in raising_at():
            with Tree(idioma=IDIOMA_RAISING % at, wx=False) as tree:
                self.retry('listados: _ raises at call %d, %s' % (at, what), tree, listados, 'Exception',
                           raised='Failure')
        for idioma, what, expected in ((IDIOMA_UNHASHABLE, 'an unhashable label', 'TypeError'),
                                       (IDIOMA_SPOILS, 'a concatenated list spoiled', 'TypeError'),
                                       (IDIOMA_UNLISTS, 'the module taken out of sys.modules',
                                        'SystemError')):
            with Tree(idioma=idioma, wx=False) as tree:
                self.retry('listados: _ returns/does %s' % what, tree, listados, expected)
        with Tree(idioma='def _(text):\n    return text\n', wx=False) as tree:
            self.repeated('listados: imported', tree, listados)

        for what, text, expected in ENLAZOR_SETTINGS_FAILURES:
            with Tree() as tree:
                config = (os.path.join(tree.root, text) if text in (ABSENT, DIRECTORY)
                          else enlazor_env.write_config(tree, text=text))
                self.retry('enlazor: ' + what, tree, ENLAZOR, expected, ENLAZOR_CONFIG=config)
        libraries = [
            ('no requests', "sys.modules['requests'] = None"),
            ('requests.exceptions without SSLError', "import requests.exceptions as r\n" + FAKE_MODULE +
             "fake('requests.exceptions', HTTPError=r.HTTPError, ConnectionError=r.ConnectionError)"),
            ('urlparse without urljoin', FAKE_MODULE + "fake('urlparse', urlsplit=None)"),
            ('no json', "sys.modules['json'] = None"),
        ]
        with Tree() as tree:
            config = enlazor_env.write_config(tree)
            for what, prepare in libraries:
                self.retry('enlazor: ' + what, tree, ENLAZOR, 'ImportError', prepare=prepare,
                           ENLAZOR_CONFIG=config)
        with Tree(wx=False) as tree:
            config = enlazor_env.write_config(tree)
            self.retry('enlazor: no wx', tree, ENLAZOR, 'ImportError', ENLAZOR_CONFIG=config)
            # A wx whose import takes the module being built out of sys.modules.
            tree.write('wx.py', 'import sys\nsys.modules.pop(%r, None)\njunk = {}\n' % ENLAZOR)
            self.retry('enlazor: the module taken out of sys.modules', tree, ENLAZOR, 'SystemError',
                       after="sys.modules.pop('wx', None)", ENLAZOR_CONFIG=config)
        with Tree() as tree:
            config = enlazor_env.write_config(tree, timeout=5)
            self.repeated('enlazor: imported', tree, ENLAZOR, ENLAZOR_CONFIG=config)


def main(argv):
    rounds, parts = 2000, []
    args = list(argv[1:])
    while args:
        arg = args.pop(0)
        if arg == '--rounds':
            rounds = int(args.pop(0))
        elif arg == '--quick':
            rounds = 300
        elif arg in PARTS:
            parts.append(arg)
        else:
            sys.exit(__doc__)
    if not hasattr(sys, 'gettotalrefcount'):
        sys.exit('refcounts: run this with /usr/bin/python2.7-dbg against a debug build')
    runner = Runner(rounds, max(20, rounds // 40))
    print('%-7s %-62s %-28s %s' % ('part', 'path', 'outcome', 'growth'))
    for part in parts or PARTS:
        if part == 'calls':
            runner.calls('calls')
        elif part == 'server':
            runner.server()
        else:
            runner.imports()
    bad = [r for r in runner.rows if not r[4]]
    print('refcounts: %d paths, %d with growth or another outcome than named' % (len(runner.rows), len(bad)))
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
