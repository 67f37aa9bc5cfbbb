"""A translation function `_` that misbehaves at random, for a child interpreter's
Vadro/idiomaComplemento.py:

    from fuzz_listados import _

Most calls translate; the others return values of any type (unhashable ones break the
dictionary keyed by labels), raise any exception, or meddle with the module being built:
delete or rebind names in its namespace, spoil a catalog that a later one is made from,
take it out of sys.modules, import it again from inside its own import.

    run(seed, attempts, report)

imports Vadro.listados until an import succeeds (a failed one leaves no module, so the next
attempt builds it afresh) and writes how each attempt ended as JSON.
"""
import json
import os
import random
import sys

import hostile_values as hv

MODULE = 'Vadro.listados'
rng = random.Random(int(os.environ.get('VADRO_FUZZ_SEED', '0')))
CATALOGS = ['listadoTiposElectricidad', 'listadoTiposHidrido', 'listadoTiposMCI', 'listadoSiNo', '_']


def meddle():
    module = sys.modules.get(MODULE)
    if module is None:
        return
    ns = module.__dict__
    action = rng.randint(0, 5)
    if action == 0:
        ns.pop(rng.choice(CATALOGS), None)
    elif action == 1:
        ns[rng.choice(CATALOGS)] = hv.value(rng)
    elif action == 2:
        sys.modules.pop(MODULE, None)
    elif action == 3:
        __import__(MODULE)  # the half-built module, from sys.modules
    elif action == 4:
        ns.clear()
    else:
        import gc
        gc.collect()


def _(text):
    roll = rng.random()
    if roll < 0.003:
        raise hv.exception(rng)
    if roll < 0.006:
        meddle()
    elif roll < 0.03:
        return hv.value(rng)
    return text


def run(seed, attempts, report):
    outcomes = []
    for _attempt in range(attempts):
        try:
            module = __import__(MODULE, fromlist=['_'])
        except:  # noqa: E722  (old-style instances too)
            kind, error = sys.exc_info()[:2]
            outcomes.append('raises %s' % getattr(kind, '__name__', kind))
            if kind is SystemError and 'not initialized properly' not in str(error):
                outcomes.append('FAULT SystemError: %s' % error)
            continue
        try:
            list(iter(()))  # fails with a stale exception left set by the import
        except:  # noqa: E722
            outcomes.append('FAULT exception left set: %s' % (sys.exc_info()[0],))
        # Everything built can be looked at.
        with open(os.devnull, 'w') as sink:
            for name in sorted(vars(module)):
                try:
                    sink.write(repr(getattr(module, name)))
                except:  # noqa: E722
                    pass
        outcomes.append('imported')
        break
    json.dump(outcomes, open(report, 'w'))
