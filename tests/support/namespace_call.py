"""One call of a module's function with names of its namespace, and sys.stdout, rebound
for the length of that call only; what the soundness runs make all their calls with.

The outcome is a text: "returns <type>", "raises <class>", or one that starts with
"FAULT" for what no call may do: raise SystemError (the sign of a failure reported
without an exception, or the reverse) or leave an exception set behind a value.
"""
import sys
import urlparse

ABSENT = object()  # as a value: the name (or sys.stdout) is deleted for the call


def rebind(ns, changes):
    """Applies `changes` to `ns`; returns what undoes them."""
    saved = dict((name, ns.get(name, ABSENT)) for name in changes)
    for name, value in changes.items():
        if value is ABSENT:
            ns.pop(name, None)
        else:
            ns[name] = value
    return saved


def call(module, function, args=(), kwargs=None, changes=None, stdout=ABSENT):
    """module.<function>(*args, **kwargs) with `changes` rebound in the module's namespace
    and sys.stdout bound to `stdout`; the outcome as text."""
    ns = module.__dict__
    saved = rebind(ns, changes or {})
    saved_stdout = sys.stdout
    try:
        if stdout is ABSENT:
            del sys.stdout
        else:
            sys.stdout = stdout
        try:
            result = getattr(module, function)(*args, **(kwargs or {}))
        except:  # noqa: E722  (old-style instances too)
            kind, error = sys.exc_info()[:2]
            if kind is SystemError:
                return 'FAULT SystemError: %r' % (error.args,)
            return 'raises ' + getattr(kind, '__name__', '?')
        try:
            list(iter(()))  # fails with a stale exception that the call left set
        except:  # noqa: E722
            return 'FAULT exception left set behind a value: %s' % sys.exc_info()[0]
        return 'returns ' + type(result).__name__
    finally:
        # urljoin keeps the addresses it split lately: that is no reference of the module's.
        urlparse.clear_cache()
        sys.stdout = saved_stdout
        rebind(ns, saved)
