"""Counting what a repeated action leaves behind in this interpreter.

On the debug interpreter (python2.7-dbg) `sys.gettotalrefcount()` is the sum of every
object's reference count, so an action that keeps or drops one reference too many shows
as a nonzero difference after enough repetitions. On the release interpreter only the
objects the cycle collector tracks can be counted.
"""
import gc
import itertools
import sys

EXACT = hasattr(sys, 'gettotalrefcount')


def total():
    """The interpreter's total reference count (debug) or its tracked objects (release)."""
    # The attribute lookup cache of types keeps the names it was last asked for, and lets
    # one go when another takes its slot: not a count that anything here should move.
    sys._clear_type_cache()
    gc.collect()
    return sys.gettotalrefcount() if EXACT else len(gc.get_objects())


def _noop():
    pass


def _run(action, rounds):
    # itertools.repeat makes no integer per round; the loop variable ends as None.
    before = total()
    for _ in itertools.repeat(None, rounds):
        action()
    return total() - before


def growth(action, rounds, warm_up=0):
    """How much the count grew over `rounds` runs of `action`, after `warm_up` runs that
    fill the caches an action may fill once (interned names, imported modules, ...)."""
    for _ in itertools.repeat(None, warm_up):
        action()
    # The bookkeeping of this function itself, measured the same way with an empty action.
    return _run(action, rounds) - _run(_noop, rounds)
