# -*- coding: utf-8 -*-
"""README.md and the pages in docs/ stay true to the repository: every file they name exists.

What counts as naming a file, and where it must be:
- a link [text](target) whose target is not a URL (no scheme such as https:) names a file or
  folder of the repository, relative to the page; a #anchor in it must be a heading of the
  page it names (as the renderers make anchors: lower case, punctuation dropped, spaces as -);
- in code (`spans`, indented and fenced blocks), a word whose first segment, up to the first /,
  is a file or folder at the top of the repository (scripts, tests, po, CMakeLists.txt, ...)
  names a file or folder from the repository's root. The build's trees (build/, build-win/),
  the plug-in's root and the machine's cache start otherwise and are not looked at. In such a
  word VERSION, LANGUAGE and KEY stand for any name, and * for any characters, but the pattern
  must still match something; a word ending in /... names the folder before it; and the few
  files the pages tell the reader to make are listed below.
The repository's files are the ones git lists: tracked, or new and not ignored.

The version the front door states, and the zips' names in the pages, are the project's.
"""
import glob
import os
import re
import subprocess
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Files a page tells its reader to make, named there before they exist.
MADE_BY_THE_READER = {
    'po/fr.po',  # docs/translators.md: a new language, made with msginit
}
PLACEHOLDERS = ('VERSION', 'LANGUAGE', 'KEY')

LINK = re.compile(r'!?\[((?:[^\[\]]|\[[^\]]*\])*)\]\(\s*<?([^)\s>]+)>?(?:\s+"[^"]*")?\s*\)')
CODE_SPAN = re.compile(r'(`+)(.+?)\1', re.S)
WORD = re.compile(r'[A-Za-z0-9_.*~/-]+')
SCHEME = re.compile(r'^[A-Za-z][A-Za-z0-9+.-]*:')
FENCE = re.compile(r'^ {0,3}(```|~~~)')


def pages():
    """The pages, as paths relative to the repository: README.md, then docs/*.md."""
    found = sorted(os.path.relpath(p, SOURCE) for p in glob.glob(os.path.join(SOURCE, 'docs', '*.md')))
    return ['README.md'] + found


def repository_files():
    """(files, folders) of the repository, relative paths with / between segments."""
    command = ['git', '-C', SOURCE, 'ls-files', '-z', '--cached', '--others', '--exclude-standard']
    git = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = git.communicate()
    if git.returncode != 0:
        raise AssertionError('%s exited with %d: %s' % (' '.join(command), git.returncode, err.strip()))
    files = set(p for p in out.split('\0') if p and os.path.lexists(os.path.join(SOURCE, p)))
    folders = set()
    for path in files:
        parts = path.split('/')[:-1]
        for i in range(1, len(parts) + 1):
            folders.add('/'.join(parts[:i]))
    return files, folders


def split_page(text):
    """(prose, code): the page with its code blocks blanked out (line numbers kept), and the
    code blocks' lines as (line number, line)."""
    prose, code = [], []
    fenced, previous_blank, in_indented = False, True, False
    for number, line in enumerate(text.split('\n'), 1):
        if FENCE.match(line):
            fenced = not fenced
            prose.append('')
            previous_blank = False
            continue
        indented = line.startswith('    ') and line.strip() != ''
        if fenced or (indented and (previous_blank or in_indented)):
            in_indented = not fenced
            code.append((number, line))
            prose.append('')
        else:
            in_indented = in_indented and line.strip() == ''
            prose.append(line)
        previous_blank = line.strip() == ''
    return '\n'.join(prose), code


def anchor(heading):
    text = heading.decode('utf-8').strip().lower()
    text = re.sub(r'[^\w\- ]', u'', text, flags=re.U)
    return text.replace(u' ', u'-').encode('utf-8')


def anchors(text):
    """The anchors of a page's headings, a repeated one numbered as the renderers do."""
    prose, _ = split_page(text)
    seen = {}
    result = set()
    for line in prose.split('\n'):
        m = re.match(r'^ {0,3}#{1,6}\s+(.*?)\s*#*\s*$', line)
        if not m:
            continue
        base = anchor(m.group(1))
        n = seen.get(base, 0)
        seen[base] = n + 1
        result.add(base if n == 0 else '%s-%d' % (base, n))
    return result


def line_of(text, offset):
    return text.count('\n', 0, offset) + 1


def code_words(prose, code):
    """(line number, word) of every word in the page's code."""
    for m in CODE_SPAN.finditer(prose):
        for w in WORD.finditer(m.group(2)):
            yield line_of(prose, m.start(2) + w.start()), w.group(0)
    for number, line in code:
        for w in WORD.finditer(line):
            yield number, w.group(0)


def pattern_of(word):
    """A regular expression for the paths a word of code may name."""
    word = word.rstrip('.') if not word.endswith('/...') else word[:-len('/...')]
    word = word.rstrip('/')
    parts = []
    for piece in re.split(r'(\*|%s)' % '|'.join(PLACEHOLDERS), word):
        if piece == '*' or piece in PLACEHOLDERS:
            parts.append('[^/]+' if piece in PLACEHOLDERS else '[^/]*')
        else:
            parts.append(re.escape(piece))
    return word, re.compile('^%s$' % ''.join(parts))


def link_faults(texts, exists):
    """What is wrong with the relative links of the pages `texts` (page -> its text), where
    `exists` says whether a path is a file or folder of the repository."""
    faults = []
    for page, text in sorted(texts.items()):
        prose, _ = split_page(text)
        for m in LINK.finditer(prose):
            target = m.group(2)
            where = '%s:%d: link to %s' % (page, line_of(prose, m.start()), target)
            if SCHEME.match(target):
                continue
            path, _, fragment = target.partition('#')
            if path.startswith('/'):
                faults.append('%s: an absolute path, which leaves the repository' % where)
                continue
            # No path: an anchor within the page itself.
            named = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
            named = named.replace(os.sep, '/')
            if named.startswith('../') or not exists(named):
                faults.append('%s: %s is no file or folder of the repository' % (where, named))
                continue
            if fragment:
                if not named.endswith('.md') or not (named in texts or os.path.isfile(os.path.join(SOURCE, named))):
                    faults.append('%s: an anchor into %s, which is no page' % (where, named))
                else:
                    text_named = texts.get(named) or open(os.path.join(SOURCE, named)).read()
                    if fragment not in anchors(text_named):
                        faults.append('%s: %s has no heading #%s (its anchors: %s)'
                                      % (where, named, fragment, ', '.join(sorted(anchors(text_named)))))
    return faults


class DocsNameOnlyWhatExistsTest(unittest.TestCase):
    longMessage = True

    @classmethod
    def setUpClass(cls):
        if not os.path.exists(os.path.join(SOURCE, '.git')):
            raise unittest.SkipTest('%s is not a git checkout: the repository\'s files are the ones '
                                    'git lists' % SOURCE)
        cls.files, cls.folders = repository_files()
        cls.texts = {}
        for page in pages():
            with open(os.path.join(SOURCE, page)) as f:
                cls.texts[page] = f.read()

    def exists(self, path):
        return path in self.files or path in self.folders

    def test_relative_links_reach_a_file_and_a_heading(self):
        faults = link_faults(self.texts, self.exists)
        self.assertEqual([], faults, '\n' + '\n'.join(faults))

    def test_a_made_up_page_s_broken_links_are_each_found(self):
        # Links of every kind, good and broken, on pages made here: the check of the real
        # pages above passes only while they are sound, which shows no kind of link is skipped.
        page = ('# Setting up\n\n## The build\n\n## The build\n\n'
                'Good: [a](#setting-up) [b](#the-build-1) [c](other.md#far-away) [d](../README.md) [e](other.md)\n'
                'Broken: [f](#nowhere) [g](other.md#near) [h](missing.md) [i](../scripts#x) [j](/etc/passwd)\n')
        texts = {'docs/page.md': page, 'docs/other.md': '# Far away\n'}
        known = set(texts) | set(['README.md', 'scripts', 'docs'])
        faults = link_faults(texts, lambda path: path in known)
        expected = [
            'docs/page.md:8: link to #nowhere: docs/page.md has no heading #nowhere (its anchors: '
            'setting-up, the-build, the-build-1)',
            'docs/page.md:8: link to other.md#near: docs/other.md has no heading #near (its anchors: far-away)',
            'docs/page.md:8: link to missing.md: docs/missing.md is no file or folder of the repository',
            'docs/page.md:8: link to ../scripts#x: an anchor into scripts, which is no page',
            'docs/page.md:8: link to /etc/passwd: an absolute path, which leaves the repository',
        ]
        self.assertEqual(faults, expected)

    def test_paths_in_code_exist(self):
        top = set(p.split('/')[0] for p in self.files)
        everything = sorted(self.files | self.folders)
        faults = []
        checked = 0
        for page, text in sorted(self.texts.items()):
            prose, code = split_page(text)
            for number, word in code_words(prose, code):
                if word.split('/')[0] not in top:
                    continue
                path, pattern = pattern_of(word)
                checked += 1
                if path in MADE_BY_THE_READER or self.exists(path):
                    continue
                if pattern.pattern != '^%s$' % re.escape(path) and any(pattern.match(p) for p in everything):
                    continue
                faults.append('%s:%d: `%s` names no file or folder of the repository' % (page, number, word))
        self.assertEqual([], faults, '\n' + '\n'.join(faults))
        self.assertGreater(checked, 50, 'the pages name hardly any path: are they read?')

    def test_every_page_is_reached_from_the_front_door(self):
        readme = split_page(self.texts['README.md'])[0]
        linked = set(os.path.normpath(m.group(2).partition('#')[0]) for m in LINK.finditer(readme))
        missing = [page for page in pages()[1:] if page not in linked]
        self.assertEqual([], missing, 'pages in docs/ that README.md does not link to')

    def test_the_version_named_is_the_projects(self):
        with open(os.path.join(SOURCE, 'CMakeLists.txt')) as f:
            version = re.search(r'^project\(Vadro\s+VERSION\s+(\S+)', f.read(), re.M).group(1)
        stated = re.findall(r'^- Version (\S+?);', self.texts['README.md'], re.M)
        self.assertEqual([version], stated, 'README.md, "- Version ...;" in its state')
        faults = ['%s:%d: %s' % (page, line_of(text, m.start()), m.group(0))
                  for page, text in sorted(self.texts.items())
                  for m in re.finditer(r'vadro-(\d+\.\d+\.\d+)-windows', text) if m.group(1) != version]
        self.assertEqual([], faults, 'zips named with another version than the project\'s %s' % version)


if __name__ == '__main__':
    unittest.main()
