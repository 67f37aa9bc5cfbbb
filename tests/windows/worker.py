"""One of several processes that run a test file's tests between them.

    python worker.py TEST_FILE CLAIMS [FIRST ...]

Every worker of a file goes through the same list of its tests (those named FIRST at its
head, in that order, then the rest as unittest loads them) and runs each test it is the
first to claim: a claim is a directory made in CLAIMS, which only one process can make. A
worker free sooner takes more tests, so the workers end about together whatever each test
costs; FIRST puts the longest at the head, where they do not start last. Each test's time
is printed beside its result. Exit status 0 only if every test this worker ran passed; a
name in FIRST that is no test of the file is an error (a renamed test must not slip to the
end of the list unseen).
"""
import imp
import os
import sys
import time
import unittest


def flatten(suite):
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            for inner in flatten(test):
                yield inner
        else:
            yield test


class Claimed(unittest.TestSuite):
    """The tests of `tests` that this process claims, each at the moment it is reached."""

    def __init__(self, tests, claims):
        unittest.TestSuite.__init__(self)
        self.all, self.claims = tests, claims

    def __iter__(self):
        for test in self.all:
            claim = os.path.join(self.claims, test.id())
            try:
                os.mkdir(claim)
            except OSError:
                if not os.path.isdir(claim):
                    raise  # not a claim that another worker made first
                continue
            yield test

    def countTestCases(self):
        return len(self.all)


class TimedResult(unittest.TextTestResult):
    def startTest(self, test):
        self.started = time.time()
        unittest.TextTestResult.startTest(self, test)

    def stopTest(self, test):
        unittest.TextTestResult.stopTest(self, test)
        self.stream.writeln('    (%.1f s)' % (time.time() - self.started))
        self.stream.flush()


def main(argv):
    path, claims, first = argv[1], argv[2], argv[3:]
    directory = os.path.dirname(os.path.abspath(path))
    sys.path.insert(0, directory)
    os.chdir(directory)
    name = os.path.splitext(os.path.basename(path))[0]
    module = imp.load_source(name, path)
    tests = list(flatten(unittest.defaultTestLoader.loadTestsFromModule(module)))
    by_name = dict((test.id().split('.', 1)[1], test) for test in tests)
    unknown = [n for n in first if n not in by_name]
    if unknown:
        print >>sys.stderr, '%s has no tests %s; it has %s' % (path, ', '.join(unknown), ', '.join(sorted(by_name)))
        return 2
    head = [by_name[n] for n in first]
    ordered = head + [test for test in tests if test not in head]
    if not os.path.isdir(claims):
        try:
            os.makedirs(claims)
        except OSError:
            pass  # another worker made it
    runner = unittest.TextTestRunner(stream=sys.stderr, verbosity=2, resultclass=TimedResult)
    result = runner.run(Claimed(ordered, claims))
    return 0 if result.wasSuccessful() else 1


if __name__ == '__main__':
    sys.exit(main(sys.argv))
