# -*- coding: utf-8 -*-
"""Values of every kind that Python code can hand to the modules, the awkward ones first:
objects whose special methods raise, strings that cannot be encoded, containers that hold
themselves, dead weak references, classes that cannot be matched against.

Everything is drawn from a random.Random that the caller seeds, so a run can be repeated
exactly; every value is made fresh on each draw, so that references to it can be counted.
"""
import os
import sys
import weakref


class Failure(Exception):
    """The exception that the hostile objects raise by default."""


class OldStyle:
    """An old-style class: its instances may be raised, but are no BaseException."""


class Unprintable(Exception):
    """An exception that cannot say what it is."""

    def __str__(self):
        raise Failure('no text form')

    def __unicode__(self):
        raise Failure('no text form')

    def __repr__(self):
        raise Failure('no repr either')


def _exception_kinds():
    kinds = [Failure, ValueError, TypeError, KeyError, IOError, RuntimeError, AttributeError,
             ZeroDivisionError, StopIteration, UnicodeError, KeyboardInterrupt, SystemExit,
             GeneratorExit, OldStyle, Unprintable]
    try:
        import requests.exceptions as r
        kinds += [r.HTTPError, r.ConnectionError, r.SSLError, r.Timeout, r.TooManyRedirects]
    except ImportError:
        pass
    return kinds


EXCEPTIONS = _exception_kinds()


def exception(rng):
    """A new instance of a random exception class (old-style ones included)."""
    cls = rng.choice(EXCEPTIONS)
    if cls is OldStyle:
        return OldStyle()
    if cls is UnicodeError and rng.random() < 0.5:
        return UnicodeEncodeError('ascii', u'\xf1', 0, 1, 'ordinal not in range(128)')
    return cls('hostile %d' % rng.randint(0, 99))


# The special methods of Hostile, any of which may raise.
SPECIAL = ['__str__', '__repr__', '__unicode__', '__eq__', '__ne__', '__hash__', '__nonzero__',
           '__len__', '__format__', '__iter__', '__contains__', '__getitem__', '__or__',
           '__ror__', '__mod__', '__rmod__', '__add__', '__radd__', '__call__', '__getattr__',
           '__cmp__', '__int__', '__index__']


def _special(name, ordinary):
    def method(self, *args):
        if name in self.raising:
            raise self.raised
        return ordinary(self, *args)
    method.__name__ = name
    return method


class Hostile(object):
    """An object whose chosen special methods raise; the others behave plainly. (One
    class for all of them: classes made on the fly leave dead weak references behind in
    their bases, which would blur a count of objects.)"""

    def __init__(self, raising, raised, mirror=False):
        object.__setattr__(self, 'raising', frozenset(raising))
        object.__setattr__(self, 'raised', raised)
        object.__setattr__(self, 'mirror', mirror)

    def _getattr(self, name):
        if self.mirror:
            return self  # answers every attribute with itself: looks like anything at all
        raise AttributeError(name)

    locals().update((name, _special(name, ordinary)) for name, ordinary in [
        ('__str__', lambda self: 'hostile'),
        ('__repr__', lambda self: '<hostile>'),
        ('__unicode__', lambda self: u'hostil'),
        ('__eq__', lambda self, other: self is other),
        ('__ne__', lambda self, other: self is not other),
        ('__hash__', lambda self: 7),
        ('__nonzero__', lambda self: True),
        ('__len__', lambda self: 1),
        ('__format__', lambda self, how: 'hostile'),
        ('__iter__', lambda self: iter(())),
        ('__contains__', lambda self, item: False),
        ('__getitem__', lambda self, key: self),
        ('__or__', lambda self, other: NotImplemented),
        ('__ror__', lambda self, other: NotImplemented),
        ('__mod__', lambda self, other: NotImplemented),
        ('__rmod__', lambda self, other: NotImplemented),
        ('__add__', lambda self, other: NotImplemented),
        ('__radd__', lambda self, other: NotImplemented),
        ('__call__', lambda self, *args, **kwargs: self),
        ('__getattr__', _getattr),
        ('__cmp__', lambda self, other: 0),
        ('__int__', lambda self: 0),
        ('__index__', lambda self: 0),
    ])


def hostile_object(rng):
    """A Hostile with some special methods that raise."""
    return Hostile(rng.sample(SPECIAL, rng.randint(1, 6)), exception(rng), rng.random() < 0.2)


def hostile_key(rng):
    """A hashable object that cannot be compared or shown."""
    return Hostile(['__eq__', '__ne__', '__cmp__', '__str__', '__repr__', '__unicode__'], exception(rng))


class _SubclassCheckRaises(type):
    def __subclasscheck__(cls, other):
        raise Failure('cannot tell')

    def __instancecheck__(cls, other):
        raise Failure('cannot tell')


Unmatchable = _SubclassCheckRaises('Unmatchable', (Exception,), {})


class Fresh(Exception):
    """A class that nothing raises."""


def hostile_class(rng):
    """Something to match exceptions against: a class, a tuple, or no class at all."""
    choices = [
        lambda: rng.choice(EXCEPTIONS),
        lambda: tuple(rng.choice(EXCEPTIONS) for _ in range(rng.randint(0, 3))),
        lambda: Unmatchable,
        lambda: Fresh,
        lambda: OldStyle,
        lambda: value(rng, 2),
    ]
    return rng.choice(choices)()


def text(rng):
    """A byte string or unicode text of an awkward kind."""
    choices = [
        lambda: '',
        lambda: 'ana',
        lambda: 'a&b=c+d%e f/?#',
        lambda: '\xff\xfe\x00\x80 \xf3',
        lambda: u'',
        lambda: u'Mu\xf1oz',
        lambda: u'\ud800',                      # a lone surrogate
        lambda: u'\U0001f600 \u20ac',
        lambda: u'contrase\xf1a\x00',
        lambda: 'x' * rng.choice([1000, 70000]),
        lambda: u'\xf1' * rng.choice([1000, 70000]),
        lambda: ''.join(chr(rng.randint(0, 255)) for _ in range(rng.randint(0, 64))),
        lambda: 'http://127.0.0.1:9/',
        lambda: u'http://127.0.0.1:9/gesti\xf3n/',
        lambda: '%s%d%%',
        lambda: '{0}{}{',
    ]
    if rng.random() < 0.005:
        return 'y' * (4 << 20)  # a large one now and then
    return rng.choice(choices)()


class _Dead(object):
    pass


def dead_proxy():
    """A weak proxy whose object is gone: every use raises ReferenceError."""
    obj = _Dead()
    proxy = weakref.proxy(obj)
    del obj
    return proxy


def _generator():
    yield 1


def container(rng, depth):
    kind = rng.choice(['list', 'tuple', 'dict', 'set', 'frozenset', 'self-list', 'self-dict', 'deep'])
    if kind == 'self-list':
        items = [value(rng, depth + 1)]
        items.append(items)
        return items
    if kind == 'self-dict':
        d = {'a': value(rng, depth + 1)}
        d['self'] = d
        return d
    if kind == 'deep':
        nested = []
        for _ in range(rng.choice([10, 2000])):
            nested = [nested]
        return nested
    items = [value(rng, depth + 1) for _ in range(rng.randint(0, 3))]
    if kind == 'list':
        return items
    if kind == 'tuple':
        return tuple(items)
    if kind == 'dict':
        d = {}
        for item in items:
            try:
                d[item] = value(rng, depth + 1)
            except:  # noqa: E722  (what an item raises may be an old-style instance)
                d[len(d)] = item
        return d
    try:
        return set(items) if kind == 'set' else frozenset(items)
    except:  # noqa: E722
        return set()


def value(rng, depth=0):
    """Any Python value at all."""
    if depth > 2:
        return rng.choice([None, 0, 'leaf', u'hoja'])
    choices = [
        lambda: None,
        lambda: rng.choice([True, False]),
        lambda: rng.choice([0, -1, 7, sys.maxint, -sys.maxint - 1]),
        lambda: 10 ** rng.randint(20, 400),
        lambda: rng.choice([0.5, -0.0, float('nan'), float('inf')]),
        lambda: complex(1, -1),
        lambda: text(rng),
        lambda: text(rng),
        lambda: bytearray('bytes'),
        lambda: buffer('buffer'),
        lambda: memoryview('view'),
        lambda: container(rng, depth),
        lambda: container(rng, depth),
        lambda: object(),
        lambda: rng.choice([int, str, Exception, type, OldStyle]),
        lambda: lambda *a, **k: None,
        lambda: len,
        lambda: sys,
        lambda: open(os.devnull),
        lambda: xrange(3),
        lambda: slice(1, 2),
        lambda: Ellipsis,
        lambda: NotImplemented,
        lambda: exception(rng),
        lambda: hostile_object(rng),
        lambda: hostile_object(rng),
        lambda: OldStyle(),
        lambda: _generator(),
        lambda: dead_proxy(),
    ]
    return rng.choice(choices)()
