# -*- coding: utf-8 -*-
"""The translators' road for Vadro.listados: the template po/listados.pot, and real gettext
translations (made with msginit, msgfilter and msgfmt, read by Python's gettext) as `_`.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

unittest.TestCase.longMessage = True

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

from test_listados import IDENTITY, CatalogAssertions, import_listados, with_translator  # noqa: E402

TEMPLATE = os.path.join(ROOT, 'po', 'listados.pot')
CATALAN = os.path.join(ROOT, 'po', 'ca.po')

_STRING = r'"(?:[^"\\]|\\.)*"'
_ENTRY = re.compile(r'^msgid ((?:%s\s*)+)msgstr ((?:%s\s*)+)' % (_STRING, _STRING), re.M)


def _unquote(block):
    return ''.join(part.decode('string_escape')
                   for part in re.findall(r'"((?:[^"\\]|\\.)*)"', block)).decode('utf-8')


def po_entries(path):
    """[(msgid, msgstr)] of a .po or .pot file, in file order, the header left out."""
    with open(path) as f:
        entries = [(_unquote(msgid), _unquote(msgstr)) for msgid, msgstr in _ENTRY.findall(f.read())]
    return [(msgid, msgstr) for msgid, msgstr in entries if msgid]


def run(*argv, **kwargs):
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)
    out, err = proc.communicate()
    if proc.returncode != 0:
        raise AssertionError('%s failed (%d):\n%s%s' % (' '.join(argv), proc.returncode, out, err))
    return out


def undated(path):
    with open(path) as f:
        return [line for line in f if not line.startswith('"POT-Creation-Date: ')]


class TemplateTest(unittest.TestCase):

    def test_committed_template_is_current(self):
        work = tempfile.mkdtemp(prefix='vadro-pot-')
        try:
            fresh = os.path.join(work, 'listados.pot')
            run('bash', os.path.join(ROOT, 'scripts', 'pot'), fresh, cwd=ROOT)
            self.assertEqual(undated(TEMPLATE), undated(fresh),
                             'po/listados.pot is stale: run bash scripts/pot and commit it')
        finally:
            shutil.rmtree(work)

    def test_msgids_are_the_texts_handed_to_underscore_in_order_of_first_translation(self):
        report = import_listados(IDENTITY)
        self.assertIsNone(report['error'])
        texts = [args[0] for args, _kwargs, _bound in report['calls']]
        first = []
        for text in texts:
            if text not in first:
                first.append(text)
        self.assertEqual((len(texts), len(first)), (170, 119))
        entries = po_entries(TEMPLATE)
        self.assertEqual([msgid for msgid, _msgstr in entries], first)
        self.assertEqual(set(msgstr for _msgid, msgstr in entries), set([u'']))
        with open(TEMPLATE) as f:
            header, body = f.read().split('\n\n', 1)
        self.assertIn('"Content-Type: text/plain; charset=UTF-8\\n"', header)
        # every entry says where its text is
        blocks = body.strip().split('\n\n')
        self.assertEqual(len(blocks), 119)
        for block in blocks:
            self.assertRegexpMatches(block, r'^#: listados/catalogs\.h:\d+')


class GettextRoundTripTest(CatalogAssertions, unittest.TestCase):

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix='vadro-po-')
        self.addCleanup(shutil.rmtree, self.work)

    def compile(self, po, language):
        """msgfmt --check of `po` into a locale directory; returns that directory."""
        locale = os.path.join(self.work, 'locale')
        messages = os.path.join(locale, language, 'LC_MESSAGES')
        os.makedirs(messages)
        run('msgfmt', '--check', '-o', os.path.join(messages, 'listados.mo'), po)
        return locale

    def import_translated(self, locale, language):
        return import_listados(with_translator(
            "gettext.translation('listados', %r, languages=[%r]).ugettext" % (locale, language),
            prelude='import gettext'))

    def test_every_label_translated_every_key_kept(self):
        # A translation made from the template by the translators' tools: every text in guillemets.
        english = os.path.join(self.work, 'en.po')
        marked = os.path.join(self.work, 'xx.po')
        run('msginit', '--no-translator', '-l', 'en', '-i', TEMPLATE, '-o', english)
        run('msgfilter', '--keep-header', '-i', english, '-o', marked, 'sed', '-e', 's/^/«/', '-e', 's/$/»/')
        report = self.import_translated(self.compile(marked, 'xx'), 'xx')
        self.assertCatalogs(report, lambda text: u'«%s»' % text)
        self.assertEqual(report['catalogs']['listadoTipoEnergia'][1], (u'Gasoil-A', u'«Gasóleo-A»'))
        self.assertEqual(report['catalogs']['dictMedidasMejora'][u'«Iluminación»'], u'Otra iluminación')

    def test_catalan(self):
        # The shipped translation covers the template and no more; untranslated texts stay Spanish.
        run('msgcmp', '--use-untranslated', CATALAN, TEMPLATE)
        catalan = dict((msgid, msgstr) for msgid, msgstr in po_entries(CATALAN) if msgstr)
        self.assertGreaterEqual(len(catalan), 30)
        report = self.import_translated(self.compile(CATALAN, 'ca'), 'ca')
        self.assertCatalogs(report, lambda text: catalan.get(text, text))
        catalogs = report['catalogs']
        self.assertEqual(catalogs['listadoTipoEnergia'][3], (u'Electricidad', u'Electricitat'))
        self.assertEqual(catalogs['tablaZona2'][1], (u'Estaciones de transporte', u'Estaciones de transporte'))
        # The translated label and the fixed Catalan key meet: the fixed entry, inserted later, stays.
        self.assertEqual(catalogs['dictMedidasMejora'][u'Il·luminació'], u'Iluminación')



BUILD = os.environ.get('VADRO_BUILD') or os.path.join(ROOT, 'build')
# The README's recipes and scripts/catalogs work on the clone's own build/ (the soundness runs'
# builds have by-hand trees of their own, but no recipe of their own).
CLONE_BUILD = os.path.realpath(BUILD) == os.path.realpath(os.path.join(ROOT, 'build'))


def without_locale(**variables):
    """The environment of a translator's shell: no VADRO_LOCALE, unless the caller sets it."""
    env = dict(os.environ, **variables)
    if 'VADRO_LOCALE' not in variables:
        env.pop('VADRO_LOCALE', None)
    return env


class ByHandTest(unittest.TestCase):
    """build/by-hand, the tree of the by-hand recipes in docs/ and of scripts/catalogs: the built
    package with the demo's idiomaComplemento, translating into the language VADRO_IDIOMA names."""

    def test_listados_imports_in_spanish_and_in_catalan(self):
        # The README's route as written, from the clone's root: a relative PYTHONPATH and no
        # VADRO_LOCALE, so the demo's translation module finds build/locale by itself.
        code = 'from Vadro import listados; print repr(listados.listadoTipoEnergia[3])'
        python = os.environ.get('VADRO_PYTHON') or '/usr/bin/python2.7'
        shown = []
        for language in ('es', 'ca'):
            if CLONE_BUILD:
                env = without_locale(PYTHONPATH='build/by-hand:build/py2site:demo', VADRO_IDIOMA=language)
            else:
                env = without_locale(PYTHONPATH=os.path.join(BUILD, 'by-hand'), VADRO_IDIOMA=language,
                                     VADRO_LOCALE=os.path.join(BUILD, 'locale'))
            shown.append(run(python, '-B', '-c', code, env=env, cwd=ROOT))
        self.assertEqual(shown, ["(u'Electricidad', u'Electricidad')\n", "(u'Electricidad', u'Electricitat')\n"])
        enlazor = os.path.join(BUILD, 'by-hand', 'Vadro', 'librerias', 'interfazTervo_v23440', 'caes',
                               'enlazor' + (os.environ.get('VADRO_MODULE_SUFFIX') or '.so'))
        self.assertTrue(os.path.isfile(enlazor), enlazor)

    @unittest.skipUnless(CLONE_BUILD, 'scripts/catalogs shows the clone\'s build/')
    def test_catalogs_prints_the_translation_it_is_given(self):
        # A translator's work in progress for a language the build also has (Catalan), every text
        # in guillemets: given its folder, scripts/catalogs shows that work, not the build's.
        work = tempfile.mkdtemp(prefix='vadro-catalogs-')
        self.addCleanup(shutil.rmtree, work)
        english = os.path.join(work, 'en.po')
        marked = os.path.join(work, 'ca.po')
        messages = os.path.join(work, 'locale', 'ca', 'LC_MESSAGES')
        os.makedirs(messages)
        run('msginit', '--no-translator', '-l', 'en', '-i', TEMPLATE, '-o', english)
        run('msgfilter', '--keep-header', '-i', english, '-o', marked, 'sed', '-e', 's/^/«/', '-e', 's/$/»/')
        run('msgfmt', '--check', '-o', os.path.join(messages, 'listados.mo'), marked)
        catalogs = os.path.join(ROOT, 'scripts', 'catalogs')
        for arguments, label, summary in [
                (['ca', os.path.join(work, 'locale')], '«Gasóleo-A»', 'ca: 119 of the 119 distinct texts'),
                (['ca'], 'Gasoil A', 'ca: 49 of the 119 distinct texts')]:
            shown = run('bash', catalogs, *arguments, env=without_locale(), cwd=work)
            lines = shown.splitlines()
            energy = [n for n, line in enumerate(lines) if line.startswith('listadoTipoEnergia (')]
            self.assertTrue(energy, 'scripts/catalogs %s: no listadoTipoEnergia in its %d lines, which '
                            'begin:\n%s' % (' '.join(arguments), len(lines), '\n'.join(lines[:5])))
            energy = energy[0]
            self.assertEqual(lines[energy + 2].split(None, 1), ['Gasoil-A', label],
                             'scripts/catalogs %s showed %r' % (' '.join(arguments), lines[energy + 2]))
            self.assertTrue(lines[-1].startswith(summary + ' differ from the Spanish (170 calls of _)'),
                            'scripts/catalogs %s ended with %r' % (' '.join(arguments), lines[-1]))


if __name__ == '__main__':
    unittest.main()
