"""Settings files for enlazor in a test tree, and the settings the tests use.

The values have the shapes the installation's real ones have (lengths and alphabets),
and are distinctive enough that finding one in printed output cannot be a coincidence.
"""
import collections
import hashlib
import os

ENLAZOR_DIR = 'Vadro/librerias/interfazTervo_v23440/caes'

SETTINGS = collections.OrderedDict([
    ('server', 'http://127.0.0.1:9/'),
    ('serverCaes', 'http://127.0.0.1:9/gestion/'),
    ('clientId', hashlib.sha1('client id').hexdigest()),                   # 40
    ('clientSecret', hashlib.sha512('client secret').hexdigest()),         # 128
    ('tokenIntrospeccion', hashlib.sha1('introspection').hexdigest()[:30]),
    ('passwordConsulta', 'qz7_kw3vmx9'),                                   # 11
])
KEYS = list(SETTINGS)
# What must never be shown: it travels to the servers only.
SECRETS = dict((k, SETTINGS[k]) for k in ('clientSecret', 'tokenIntrospeccion', 'passwordConsulta'))


def settings_text(values=None, timeout=None, drop=(), trust=None):
    """The text of a settings file: `values` over the defaults, minus the keys in `drop`."""
    merged = collections.OrderedDict(SETTINGS)
    merged.update(values or {})
    lines = ['[enlazor]']
    lines += ['%s = %s' % (k, v) for k, v in merged.items() if k not in drop]
    if timeout is not None:
        lines.append('timeout = %s' % timeout)
    if trust is not None:
        lines.append('trust = %s' % trust)
    return '\n'.join(lines) + '\n'


def utf16(text, order):
    """Settings `text` (UTF-8) saved as Notepad's "Unicode": UTF-16 in byte order `order` ('le'
    or 'be') after its byte-order mark, with CRLF lines."""
    mark = {'le': '\xff\xfe', 'be': '\xfe\xff'}[order]
    return mark + text.decode('utf-8').replace('\n', '\r\n').encode('utf-16-' + order)


def write_config(tree, text=None, beside_module=False, **options):
    """Writes a settings file into `tree` and returns its path.

    text: the file's whole text; otherwise settings_text(**options).
    beside_module: write enlazor.ini next to the module instead of a file of its own.
    """
    if text is None:
        text = settings_text(**options)
    rel = os.path.join(ENLAZOR_DIR, 'enlazor.ini') if beside_module else 'settings/enlazor-test.ini'
    return tree.write(rel, text)


def configure(tree, **options):
    """Writes a settings file and points ENLAZOR_CONFIG at it (in this process)."""
    path = write_config(tree, **options)
    os.environ['ENLAZOR_CONFIG'] = path
    return path
