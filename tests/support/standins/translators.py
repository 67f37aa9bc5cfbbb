"""Stand-ins for the plug-in's translation function `_` and a watch on its import.

A test tree's Vadro/idiomaComplemento.py picks one, for example

    from translators import recorder, identity
    _ = recorder(identity)

and the test code then reads what happened from this module's globals.
"""
import __builtin__
import sys

MODULE = 'Vadro.listados'

# One entry per call of a recorder: (args, kwargs, names bound in Vadro.listados then).
calls = []
# Every object a recorder handed back, in call order.
returned = []
# Vadro.listados as the first call saw it in sys.modules (kept alive for inspection).
module = None
# What the watched __import__ saw for Vadro.idiomaComplemento: the arguments, and the
# namespace passed as globals (the importing module's own dictionary).
import_args = None
namespace = None


class Failure(Exception):
    """What raising_at() raises: a type the module cannot have made up itself."""


def bound_names(ns):
    return sorted(name for name in ns if not name.startswith('__'))


def recorder(translate):
    """A `_` that records each call and the module's namespace at it, then translates."""
    def _(*args, **kwargs):
        global module
        current = sys.modules.get(MODULE)
        if module is None:
            module = current
        names = bound_names(current.__dict__) if current is not None else None
        calls.append((args, kwargs, names))
        label = translate(*args, **kwargs)
        returned.append(label)
        return label
    return _


def identity(text):
    return text


def constant(value):
    return lambda text: value


def mapping(table):
    """Translates the texts in `table`, leaves every other text as it is."""
    return lambda text: table.get(text, text)


def raising_at(n, translate=identity):
    """Raises Failure on the n-th call (counted over all recorders), else translates."""
    def fail(text):
        if len(calls) == n:
            raise Failure('call %d' % n)
        return translate(text)
    return fail


def watch_import():
    """Wraps the built-in __import__ to see how Vadro.idiomaComplemento is imported."""
    real = __builtin__.__import__

    def watched(name, globals=None, locals=None, fromlist=None, level=-1):
        global import_args, namespace
        if name == 'Vadro.idiomaComplemento':
            namespace = globals
            import_args = (name, locals, fromlist, level)
        return real(name, globals, locals, fromlist, level)

    __builtin__.__import__ = watched
