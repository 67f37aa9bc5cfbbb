"""What the in-process enlazor tests share: one tree with the module imported once,
stand-ins for standard output and for `requests`, and a TestCase base that puts the
module's namespace back after every test.
"""
import os
import sys
import unittest

import enlazor_env
from enlazor_facts import CONNECTION_FAILURE, DOTTED  # noqa: F401  (for the suites)
from tree import Tree

TREE = Tree()
# A suite may have the module imported with its trust setting (the references suite: system).
enlazor_env.configure(TREE, trust=os.environ.get('VADRO_ENLAZOR_TRUST'))
TREE.activate()

import wx  # noqa: E402  (the recording stand-in, from the tree's path)
from Vadro.librerias.interfazTervo_v23440.caes import enlazor  # noqa: E402

STYLE = wx.OK | wx.ICON_ERROR


class Output(object):
    """Stands for sys.stdout: keeps every write, and carries the soft-space flag."""

    def __init__(self):
        self.parts = []
        self.softspace = 0

    def write(self, text):
        self.parts.append(text)

    @property
    def text(self):
        return ''.join(p.encode('utf-8') if isinstance(p, unicode) else p for p in self.parts)

    def lines(self):
        """The lines written, each without its line end."""
        text = self.text
        return text[:-1].split('\n') if text.endswith('\n') else text.split('\n') if text else []


class Discard(object):
    softspace = 0

    def write(self, text):
        pass


class Answer(object):
    """A response object as far as the module reads one."""

    def __init__(self, text):
        self.text = text


class FakeRequests(object):
    """Stands for the `requests` package in the module's namespace.

    Each outcome is a response text, an exception instance to raise, or a callable
    called with (method, args, kwargs); outcomes are used in order, the last one again
    and again. Every call is kept in `calls` as (method, args, kwargs), unless the
    keyword keep=False says to keep nothing.
    """

    def __init__(self, *outcomes, **options):
        self.outcomes = list(outcomes) or ['{}']
        self.keep = options.get('keep', True)
        self.calls = []

    def _call(self, method, args, kwargs):
        if self.keep:
            self.calls.append((method, args, kwargs))
        outcome = self.outcomes.pop(0) if len(self.outcomes) > 1 else self.outcomes[0]
        if isinstance(outcome, BaseException):
            raise outcome
        if callable(outcome):
            return outcome(method, args, kwargs)
        return Answer(outcome)

    def post(self, *args, **kwargs):
        return self._call('post', args, kwargs)

    def get(self, *args, **kwargs):
        return self._call('get', args, kwargs)


def traceback_names(tb):
    names = []
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names


class Case(unittest.TestCase):
    """Gives each test the module as imported, a clean wx record, and checks that
    nothing the module printed during the test shows a configured secret."""

    def setUp(self):
        self._namespace = dict(enlazor.__dict__)
        self._stdout = sys.stdout
        self._outputs = []
        wx.reset()

    def tearDown(self):
        sys.stdout = self._stdout
        ns = enlazor.__dict__
        for name in set(ns) - set(self._namespace):
            del ns[name]
        ns.update(self._namespace)
        wx.reset()
        for shown in self._outputs:
            text = shown() if callable(shown) else getattr(shown, 'text', '')
            for key, secret in enlazor_env.SECRETS.items():
                self.assertNotIn(secret, text, 'the setting %s was printed' % key)

    def capture(self, stream=None):
        """Makes `stream` (a new Output by default) sys.stdout until the test ends."""
        stream = Output() if stream is None else stream
        sys.stdout = stream
        self._outputs.append(stream)
        return stream

    def watch_file(self, path):
        """Registers a file that stood for sys.stdout for the secrets check."""
        self._outputs.append(lambda: open(path, 'rb').read())

    def substitute(self, *outcomes, **options):
        fake = FakeRequests(*outcomes, **options)
        enlazor.requests = fake
        return fake

    def assert_shown(self, err, text, label=None):
        """One error dialog, made, shown once and destroyed: the toolkit refused the exception
        object itself (wx takes only text), and the dialog holds the error's text as unicode,
        with the caption u"Error" and an OK button beside the error icon."""
        self.assertEqual(wx.kinds(), ['refused', 'MessageDialog', 'ShowModal', 'Destroy'], label)
        ((offered, refusal),) = wx.refused()
        self.assertEqual(len(offered), 4, label)
        self.assertIs(offered[1], err, label)
        self.assertEqual((type(refusal), str(refusal)), (TypeError, wx.STRING_REQUIRED), label)
        (made,) = wx.dialogs()
        self.assertEqual(made, (None, text, u'Error', STYLE), label)
        self.assertEqual((type(made[1]), type(made[2]), offered[2:]), (unicode, unicode, made[2:]), label)
        self.assertIs(wx.events[2][1], wx.events[3][1], label)

    def raises(self, cls, function, *args, **kwargs):
        """Calls function and returns the exception of class `cls` that it raised, after
        checking that the exception names the function in its traceback."""
        return self.raises_from(cls, function, args, kwargs)

    def raises_from(self, cls, function, args, kwargs):
        """raises() for keyword dictionaries that a call could not spell out."""
        try:
            function(*args, **kwargs)
        except cls as e:
            tb = sys.exc_info()[2]
        else:
            self.fail('%s not raised' % cls.__name__)
        self.assertIn('%s.%s' % (DOTTED, function.__name__), traceback_names(tb))
        return e


def main():
    unittest.main()
