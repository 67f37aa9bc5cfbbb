"""Which catalog of Vadro.listados each call of `_` builds, learnt from the calls that one
import records: there `_` returns a new object for every call, and each object is then
found in the catalog that holds it. Tests name call positions through this (the first or
last call of a catalog) instead of writing the numbers down.

Call numbers count from 1, as the calls are made.
"""
import pickle

from tree import Tree

IDIOMA = 'from translators import recorder\n_ = recorder(lambda text: object())\n'

CHILD = r'''
import pickle, sys
import translators
import Vadro.listados

number = dict((id(label), n) for n, label in enumerate(translators.returned, 1))
holders = {}   # call number: the catalogs holding its label
held = {}      # catalog: how many labels it holds

def walk(catalog, value):
    if id(value) in number:
        holders.setdefault(number[id(value)], []).append(catalog)
        held[catalog] = held.get(catalog, 0) + 1
    elif isinstance(value, (list, tuple)):
        for item in value:
            walk(catalog, item)
    elif isinstance(value, dict):
        for key, item in value.items():
            walk(catalog, key)
            walk(catalog, item)

for name, value in vars(sys.modules['Vadro.listados']).items():
    if not name.startswith('_'):
        walk(name, value)
# A label in several catalogs sits in a concatenation of lists: it was made for the smallest.
owners = [min(holders[n], key=lambda catalog: held[catalog]) for n in range(1, len(number) + 1)]
sys.stdout.write(pickle.dumps(owners, 2))
'''

_owners = []


def owners():
    """The catalog that each call of `_` builds, in call order."""
    if not _owners:
        with Tree(idioma=IDIOMA) as tree:
            rc, out, err = tree.run(CHILD)
        if rc != 0:
            raise AssertionError('recording the calls of _ failed (%d):\n%s' % (rc, err))
        _owners.extend(pickle.loads(out))
    return _owners


def first(catalog):
    """The number of the first call of `_` that builds `catalog`."""
    return owners().index(catalog) + 1


def last(catalog):
    """The number of the last call of `_` that builds `catalog`."""
    calls = owners()
    return len(calls) - calls[::-1].index(catalog)


def last_of_all():
    return len(owners())
