"""The release's version is written once, in CMakeLists.txt, and the changelog's top entry
names it: a bump without its changelog entry (or the other way round) fails here."""
import os
import re
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# A released entry: "## [1.2.3] - 2026-12-15"; an "Unreleased" one may sit above it.
ENTRY = re.compile(r'^## \[([^\]]+)\](?: - (\d{4}-\d{2}-\d{2}))?\s*$')


def project_version():
    text = open(os.path.join(SOURCE, 'CMakeLists.txt')).read()
    found = re.findall(r'^project\(Vadro\s+VERSION\s+(\S+)', text, re.M)
    assert len(found) == 1, 'CMakeLists.txt: %d project(Vadro VERSION ...) lines' % len(found)
    return found[0]


def changelog_entries():
    """[(version, date)] of CHANGELOG.md's entries, top first."""
    with open(os.path.join(SOURCE, 'CHANGELOG.md')) as f:
        return [m.groups() for m in (ENTRY.match(line) for line in f) if m]


class VersionTest(unittest.TestCase):
    longMessage = True

    def test_the_version_is_semantic(self):
        self.assertRegexpMatches(project_version(), r'^\d+\.\d+\.\d+$')

    def test_the_top_entry_of_the_changelog_is_the_version(self):
        released = [(version, date) for version, date in changelog_entries() if version != 'Unreleased']
        self.assertTrue(released, 'CHANGELOG.md has no released entry')
        version, date = released[0]
        self.assertEqual(version, project_version(), 'the top entry of CHANGELOG.md')
        self.assertTrue(date, 'the entry of %s has no date' % version)

    def test_each_version_has_one_entry(self):
        versions = [version for version, _ in changelog_entries()]
        self.assertEqual(sorted(set(versions)), sorted(versions))


if __name__ == '__main__':
    unittest.main()
