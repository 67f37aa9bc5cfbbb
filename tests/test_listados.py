# -*- coding: utf-8 -*-
"""Vadro.listados: the catalogs, the calls of `_` that build them, and failed imports.

Every import happens in a fresh interpreter on a fresh package tree, whose
Vadro/idiomaComplemento.py binds one of the stand-ins of support/standins/translators.py
as `_`. The child pickles a report back to this process.
"""
import os
import pickle
import subprocess
import sys
import unittest

unittest.TestCase.longMessage = True

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, 'support'), os.path.join(HERE, 'support', 'standins')]

import translators  # noqa: E402
from catalog_calls import first, last  # noqa: E402
from tree import PYTHON, Tree  # noqa: E402

# ---- The catalogs, as the forms are to offer them ------------------------------------------
#
# A row of a choice list is (key, source text passed to `_`); a bare text is both.

BLANK = object()  # the one untranslated pair, (u'', u'')

LAMPS = [
    u'Incandescente',
    u'Incandescentes halógenas',
    u'Fluorescencia lineal de 26 mm',
    u'Fluorescencia lineal de 16 mm',
    u'Fluorescencia compacta',
    u'Sodio Blanco',
    u'Vapor de Mercurio',
    u'Halogenuros metálicos',
    u'Inducción',
    (u'LED', u'LED Spot (puntual, bombilla)'),
    u'LED Tube (lineal)',
]

CHOICES, SUM, VALUES, KEYS, FIXED = 'choices', 'sum', 'values', 'keys', 'fixed'

# Measure kinds under their translated labels (18 rows), then under fixed Catalan keys (7).
MEASURES_TRANSLATED = [
    (u'Iluminación', u'Otra iluminación'),
    (u'Sistemas climatización', u'Otras renovables'),
    (u'ACS', u'Sistema de control'),
    (u'Integración de renovables', u'Otras renovables'),
    (u'Medida de mejora del Tervo', u'Medida de mejora del Tervo'),
    (u'Movilidad', u'Movilidad'),
    (u'Otra iluminación', u'Otra iluminación'),
    (u'Otras renovables', u'Otras renovables'),
    (u'Sistema de control', u'Sistema de control'),
    (u'Otros equipos', u'Otros equipos'),
    (u'Ofimatica', u'Otros equipos'),
    (u'Electrodomesticos', u'Otros equipos'),
    (u'Equipos de tratamiento de agua', u'Otros equipos'),
    (u'Aparatos elevadores y montacargas', u'Otros equipos'),
    (u'Procesos propios del edificio', u'Otros equipos'),
    (u'Consumo base', u'Otros equipos'),
    (u'Aparcamiento', u'Otros equipos'),
    (u'Máquinas expendedoras', u'Otros equipos'),
]
MEASURES_FIXED = [
    (u'Altres equips', u'Otros equipos'),
    (u'Il·luminació', u'Iluminación'),
    (u'Integració de renovables', u'Otras renovables'),
    (u'Mesura de millora del Tervo', u'Medida de mejora del Tervo'),
    (u'Sistemes climatització', u'Otras renovables'),
    (u'Mobilitat', u'Movilidad'),
    (u'Altres renovables', u'Otras renovables'),
]

# The 32 catalogs in the order they are bound (and translated).
CATALOGS = [
    ('listadoSiNo', CHOICES, [(0, u'Sí'), (1, u'No')]),
    ('listaTipoEquipoIluminacion', CHOICES, [BLANK] + LAMPS),
    ('listadoTipoEnergia', CHOICES, [
        u'Gas Natural',
        (u'Gasoil-A', u'Gasóleo-A'),
        u'Gasóleo-C',
        u'Electricidad',
        u'GLP',
        u'Carbón',
        u'Biocarburante',
        (u'Biomasa/Renovable', u'Biomasa no densificada'),
        (u'BiomasaDens', u'Biomasa densificada (pelets)'),
        u'Electricidad + Gasolina',
        u'Gasolina',
        u'GLP + Gasolina',
        u'Gas Natural + Gasolina',
    ]),
    ('listadoSistemaControlInstalacionesTermicas', CHOICES, [
        u'A (BAC con alta eficiencia energética)',
        u'B (BAC avanzado)',
        u'C (BAC estándar)',
        u'D (BAC con baja eficiencia energética)',
    ]),
    ('listadoCategoriaOtrosEquipos', CHOICES, [
        u'Otros sistemas de clima y ACS',
        u'Sistemas y equipos',
        u'Procesos propios del edificio',
        u'Puntos de carga',
    ]),
    ('listadoCategoria2ClimaACS', CHOICES, [
        u'Equipo de ACS',
        u'Equipo de sólo calefacción',
        u'Equipo de sólo refrigeración',
        u'Equipo de calefacción y refrigeración',
        u'Equipo mixto de calefacción y ACS',
        u'Equipo mixto de calefacción, refrigeración y ACS',
        u'Equipo de ventilación',
        u'Equipos de aire primario',
        u'Equipos de bombeo',
        u'Torres de refrigeración',
    ]),
    ('listadoCategoria2SistemasEquipos', CHOICES, [
        u'Sistema eléctrico',
        u'Equipos eléctricos',
        u'Equipos TIC',
        u'Cámaras frigoríficas',
        u'Sistema térmico',
    ]),
    ('listadoCategoria3SistemaElectrico', CHOICES, [
        u'Transformadores del sistema de alimentación',
        u'Sistema de alimentación Ininterrumpida (SAI)',
        u'Otros sistemas eléctricos',
    ]),
    ('listadoCategoria3EquipoElectrico', CHOICES, [
        u'Máquinas expenedoras',
        u'Equipos elevadores y montacargas',
        u'Electrodomésticos',
        u'Equipos de tratamiento de agua',
        u'Otros equipos eléctricos',
    ]),
    ('listadoCategoria3TIC', CHOICES, [
        u'Impresoras',
        u'Ordenadores',
        u'Servidores (CPD)',
        u'Otros equipos TIC',
    ]),
    ('listadoCategoria3Termicos', CHOICES, [
        u'Gasodomesticos',
        u'Otros sistemas térmicos',
    ]),
    ('listadoConsumoAnualOtrosEquipos', CHOICES, [
        u'Conocido',
        u'Estimado por horas de',
        u'Estimado por calendario',
    ]),
    ('listadoModoObtencionOtrosEquipos', CHOICES, [
        u'Conocido',
        u'Estimado',
    ]),
    ('listadoClaseVehiculo', CHOICES, [
        u'Motocicleta',
        u'Coche',
        u'Furgoneta',
        u'Otro',
    ]),
    ('listadoTipoVehiculo', CHOICES, [
        u'Electricidad',
        u'Híbrido',
        u'MCI',
    ]),
    ('listadoTiposElectricidad', CHOICES, [
        u'Electricidad',
    ]),
    ('listadoTiposHidrido', CHOICES, [
        u'Electricidad + Gasolina',
    ]),
    ('listadoTiposMCI', CHOICES, [
        u'Gasolina',
        (u'Gasoil-A', u'Gasóleo-A'),
        u'GLP + Gasolina',
        u'Gas Natural + Gasolina',
    ]),
    ('listadoTipos', SUM, ['listadoTiposElectricidad', 'listadoTiposHidrido', 'listadoTiposMCI']),
    ('listadoTipoEnergiaRenovable', CHOICES, [
        u'Electricidad',
        u'Térmica',
    ]),
    ('tablaZona1', CHOICES, [
        u'Administrativo en general',
        u'Salas de diagnóstico',
        u'Pabellones de exposición o ferias',
        u'Aulas y laboratorios',
        u'Habitaciones de hospital',
        u'Zonas comunes',
        u'Almacenes,  archivos,  salas técnicas y cocinas',
        u'Espacios deportivos',
        u'Otros',
    ]),
    ('tablaZona2', CHOICES, [
        u'Administrativo en general',
        u'Estaciones de transporte',
        u'Supermercados,  hipermercados y grandes almacenes',
        u'Bibliotecas,  museos y galerías de arte',
        u'Zonas comunes en edificios residenciales',
        u'Centros comerciales (excluidas tiendas)',
        u'Hostelería y restauración',
        u'Religioso en general',
        u'Auditorios,  salas de actos,  usos múltiples,  convenciones,  espectáculos...',
        u'Tiendas y pequeño comercio',
        u'Zonas comunes',
        u'Habitaciones de hoteles,  hostales...',
        u'Otros',
    ]),
    ('listadoOpcionesIluminacion', CHOICES, [
        u'Conocido(ensayado/justificado)',
        u'Estimado',
    ]),
    ('listaTipoEquipo', CHOICES, list(LAMPS)),
    ('listaTipo', CHOICES, [
        u'Exterior',
        u'Ornamental',
        u'Parking interior',
        u'Alumbrado de emergencia',
        u'Iluminación deportiva',
        u'Otros',
    ]),
    ('listadoMejorasTERVO', CHOICES, [
        u'Medida de mejora del Tervo',
    ]),
    ('listadoMejoras', CHOICES, [
        u'Movilidad',
        u'Otra iluminación',
        u'Otras renovables',
        u'Sistema de control',
    ]),
    ('listadoMejorasOtrosEquipos', CHOICES, [
        u'Otros equipos',
        u'Movilidad',
        u'Otra iluminación',
        u'Otras renovables',
        u'Sistema de control',
    ]),
    ('listadoMejorasCompleto', CHOICES, [
        u'Medida de mejora del Tervo',
        u'Otros equipos',
        u'Movilidad',
        u'Otra iluminación',
        u'Otras renovables',
        u'Sistema de control',
    ]),
    # key -> `_` of the source text
    ('dictTipologia', VALUES, [
        (u'ACS', u'Equipo de ACS'),
        (u'calefaccion', u'Equipo de sólo calefacción'),
        (u'refrigeracion', u'Equipo de sólo refrigeración'),
        (u'mixto2', u'Equipo de calefacción y ACS'),
        (u'climatizacion', u'Equipo mixto de calefacción y refrigeración'),
        (u'mixto3', u'Equipo mixto de calefacción, refrigeración y ACS'),
        (u'iluminacion', u'Equipos de iluminación'),
        (u'ventiladores', u'Equipo de ventilación'),
        (u'ventilacion', u'Equipos de aire primario'),
        (u'bombas', u'Equipos de bombeo'),
        (u'torresRefrigeracion', u'Torres de refrigeración'),
        (u'renovable', u'Medioambiente'),
    ]),
    ('dictMedidasMejora', KEYS, (MEASURES_TRANSLATED, MEASURES_FIXED)),
    # equipment kind -> (categoria1, categoria2, categoria3), never translated
    ('dictMapeoCategoria', FIXED, [
        (u'Ofimatica', (u'Sistemas y equipos', u'Equipos TIC', u'')),
        (u'Electrodomesticos', (u'Sistemas y equipos', u'Equipos eléctricos', u'Electrodomésticos')),
        (u'Equipos de tratamiento de agua',
         (u'Sistemas y equipos', u'Equipos eléctricos', u'Equipos de tratamiento de agua')),
        (u'Aparatos elevadores y montacargas',
         (u'Sistemas y equipos', u'Equipos eléctricos', u'Equipos elevadores y montacargas')),
        (u'Procesos propios del edificio', (u'Procesos propios del edificio', u'', u'')),
        (u'Consumo base', (u'', u'', u'')),
        (u'Aparcamiento', (u'Puntos de carga', u'', u'')),
        (u'Máquinas expendedoras', (u'Sistemas y equipos', u'', u'')),
    ]),
]

ORDER = [name for name, _kind, _rows in CATALOGS]


def choice(row, translate):
    if row is BLANK:
        return (u'', u'')
    key, source = row if isinstance(row, tuple) else (row, row)
    return (key, translate(source))


def expected_catalogs(translate):
    """The 32 catalogs as an import with `translate` as `_` has to build them."""
    out = {}
    for name, kind, rows in CATALOGS:
        if kind == CHOICES:
            out[name] = [choice(row, translate) for row in rows]
        elif kind == SUM:
            out[name] = sum((out[operand] for operand in rows), [])
        elif kind == VALUES:
            out[name] = dict((key, translate(source)) for key, source in rows)
        elif kind == KEYS:
            translated, fixed = rows
            out[name] = {}
            for source, value in translated:
                out[name][translate(source)] = value
            for key, value in fixed:
                out[name][key] = value
        else:
            out[name] = dict((kind_, dict(zip(['categoria1', 'categoria2', 'categoria3'], levels)))
                             for kind_, levels in rows)
    return out


def translations():
    """(catalog, source text) for every call of `_`, in the order they are made."""
    out = []
    for name, kind, rows in CATALOGS:
        if kind == CHOICES:
            out += [(name, choice(row, lambda s: s)[1]) for row in rows if row is not BLANK]
        elif kind == VALUES:
            out += [(name, source) for _key, source in rows]
        elif kind == KEYS:
            out += [(name, source) for source, _value in rows[0]]
    return out


def typed(value):
    """`value` with the type of every element spelt out, so that u'a' differs from 'a'."""
    if isinstance(value, list):
        return ['list'] + [typed(v) for v in value]
    if isinstance(value, tuple):
        return ('tuple',) + tuple(typed(v) for v in value)
    if isinstance(value, dict):
        return ('dict', dict((typed(k), typed(v)) for k, v in value.items()))
    return (type(value).__name__, value)


def bound_before(catalog):
    """The names in the namespace while `catalog` is being built."""
    return sorted(['_'] + ORDER[:ORDER.index(catalog)])


# ---- Running an import in a child interpreter --------------------------------------------------

CHILD = r'''
import os, pickle, sys, traceback
import translators
translators.watch_import()
report = {}
try:
    import Vadro.listados
except Exception as error:
    report['error'] = (type(error).__name__, str(error))
    report['traceback'] = [(os.path.basename(entry[0]), entry[2])
                           for entry in traceback.extract_tb(sys.exc_info()[2])]
    del error
    sys.exc_clear()
else:
    report['error'] = None
ns = translators.namespace
report['bound'] = None if ns is None else translators.bound_names(ns)
report['in_sys_modules'] = 'Vadro.listados' in sys.modules
report['calls'] = list(translators.calls)
if report['error'] is None:
    report['catalogs'] = dict((k, v) for k, v in ns.items() if not k.startswith('_'))
%s
sys.stdout.write(pickle.dumps(report, 2))
'''


def with_translator(expression, prelude=''):
    """Source of Vadro/idiomaComplemento.py binding a recorder of `expression` as `_`."""
    source = u'# -*- coding: utf-8 -*-\nfrom translators import *\n%s\n_ = recorder(%s)\n'
    return (source % (prelude, expression)).encode('utf-8')


IDENTITY = with_translator('identity')


def import_listados(idioma, after=''):
    """Imports Vadro.listados in a child; returns its report."""
    with Tree(idioma=idioma) as tree:
        rc, out, err = tree.run(CHILD % after)
    if rc != 0:
        raise AssertionError('child failed (%d):\n%s' % (rc, err))
    return pickle.loads(out)


def evaluate(expression):
    return eval(expression, vars(translators))


# ---- Contents ------------------------------------------------------------------------------------

class CatalogAssertions(object):

    def assertCatalogs(self, report, translate):
        """The import succeeded and built the 32 catalogs that `translate` as `_` has to give."""
        self.assertIsNone(report['error'])
        expected = expected_catalogs(translate)
        self.assertEqual(sorted(report['catalogs']), sorted(ORDER))
        for name in ORDER:
            self.assertEqual(typed(report['catalogs'][name]), typed(expected[name]), name)


class ContentsTest(CatalogAssertions, unittest.TestCase):

    def test_identity_catalogs_hold_keys_and_source_texts(self):
        report = import_listados(IDENTITY)
        self.assertCatalogs(report, lambda text: text)
        self.assertEqual(report['catalogs']['listadoSiNo'], [(0, u'Sí'), (1, u'No')])

    def test_labels_are_stored_as_returned(self):
        # Whatever `_` gives back is the label; only dictMedidasMejora needs it hashable,
        # and its colliding keys keep the later value.
        for expression in ["lambda text: text.encode('utf-8')",
                           'constant(None)',
                           'len',
                           "constant(u'Texto')",
                           "lambda text: text.upper()"]:
            report = import_listados(with_translator(expression))
            self.assertCatalogs(report, evaluate(expression))

    def test_module_namespace(self):
        report = import_listados(IDENTITY, after=r'''
m = sys.modules['Vadro.listados']
report['module'] = (m.__name__, m.__doc__, m._ is sys.modules['Vadro.idiomaComplemento']._)
report['globals'] = translators.namespace is m.__dict__
report['import'] = translators.import_args
report['locals is globals'] = translators.import_args[1] is translators.namespace
''')
        self.assertEqual(report['bound'], sorted(['_'] + ORDER))
        self.assertEqual(report['module'], ('Vadro.listados', None, True))
        # from Vadro.idiomaComplemento import _, as Python 2 module code does it
        self.assertTrue(report['globals'])
        name, locals_, fromlist, level = report['import']
        self.assertEqual((name, locals_, list(fromlist), level),
                         ('Vadro.idiomaComplemento', {}, ['_'], -1))
        self.assertFalse(report['locals is globals'])

    def test_import_is_silent_with_warnings_as_errors(self):
        with Tree(idioma='def _(text):\n    return text\n') as tree:
            proc = subprocess.Popen([PYTHON, '-W', 'error', '-c', 'import Vadro.listados'],
                                    env=tree.env(), cwd=tree.root,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            out, err = proc.communicate()
        self.assertEqual((proc.returncode, out, err), (0, '', ''))


# ---- Calls of `_` --------------------------------------------------------------------------------

class TranslationCallsTest(unittest.TestCase):

    def test_one_call_per_label_in_binding_order(self):
        report = import_listados(IDENTITY, after=r'''
import Vadro.listados
from Vadro.listados import dictTipologia
__import__('Vadro.listados')
report['calls after'] = len(translators.calls)
''')
        self.assertIsNone(report['error'])
        expected = translations()
        self.assertEqual(len(expected), 170)
        self.assertEqual([args for args, _kw, _bound in report['calls']],
                         [(source,) for _catalog, source in expected])
        for (args, kwargs, bound), (catalog, source) in zip(report['calls'], expected):
            self.assertIs(type(args[0]), unicode, source)
            self.assertEqual(kwargs, {}, source)
            # every earlier catalog is bound, this one and the later ones are not
            self.assertEqual(bound, bound_before(catalog), source)
        self.assertEqual(report['calls after'], 170)

    def test_underscore_is_looked_up_at_each_call(self):
        rebind = with_translator('first', prelude=r'''
import sys
def second(text):
    return u'2:' + text
def first(text):
    sys.modules['Vadro.listados'].__dict__['_'] = second
    return u'1:' + text
''')
        to_builtins = with_translator('first', prelude=r'''
import sys, __builtin__
def first(text):
    del sys.modules['Vadro.listados'].__dict__['_']
    __builtin__._ = lambda text: u'b:' + text
    return u'1:' + text
''')
        vanish = with_translator('first', prelude=r'''
import sys
def first(text):
    del sys.modules['Vadro.listados'].__dict__['_']
    return text
''')
        report = import_listados(rebind)
        self.assertIsNone(report['error'])
        self.assertEqual(len(report['calls']), 1)
        self.assertEqual(report['catalogs']['listadoSiNo'], [(0, u'1:Sí'), (1, u'2:No')])
        self.assertEqual(report['catalogs']['dictTipologia'][u'renovable'], u'2:Medioambiente')

        report = import_listados(to_builtins)
        self.assertIsNone(report['error'])
        self.assertEqual(report['bound'], sorted(ORDER))
        self.assertEqual(report['catalogs']['listadoSiNo'], [(0, u'1:Sí'), (1, u'b:No')])

        report = import_listados(vanish)
        self.assertEqual(report['error'], ('NameError', "name '_' is not defined"))
        self.assertEqual(report['bound'], [])


    def test_builtins_are_the_interpreters_not_the_importers(self):
        """Imported from code run under built-ins of its own, the module looks `_` up,
        once it has left the namespace, among the interpreter's built-ins."""
        idioma = with_translator('first', prelude=r'''
import sys
def first(text):
    del sys.modules['Vadro.listados'].__dict__['_']
    return u'1:' + text
''')
        # The importer's __import__ is the built-in C function: no frame of the importer's
        # own stands between its exec and the module's initialisation.
        code = r'''
import __builtin__, pickle, sys
import translators, Vadro.idiomaComplemento
__builtin__._ = lambda text: u'b:' + text
exec 'import Vadro.listados' in {
    '__builtins__': {'__import__': __builtin__.__import__, '_': lambda text: u'importer:' + text}}
sys.stdout.write(pickle.dumps(sys.modules['Vadro.listados'].listadoSiNo, 2))
'''
        with Tree(idioma=idioma) as tree:
            rc, out, err = tree.run(code)
        self.assertEqual((rc, err), (0, ''), err)
        self.assertEqual(pickle.loads(out), [(0, u'1:Sí'), (1, u'b:No')])


# ---- Shared and separate objects -----------------------------------------------------------------

class SharingTest(unittest.TestCase):

    def test_listadoTipos_shares_the_pairs_of_its_three_sources(self):
        report = import_listados(IDENTITY, after=r'''
m = sys.modules['Vadro.listados']
parts = m.listadoTiposElectricidad + m.listadoTiposHidrido + m.listadoTiposMCI
report['same pairs'] = [a is b for a, b in zip(m.listadoTipos, parts)]
report['own list'] = all(m.listadoTipos is not l
                         for l in (m.listadoTiposElectricidad, m.listadoTiposHidrido, m.listadoTiposMCI))
pairs = [id(p) for name, value in ns.items() if isinstance(value, list) and name != 'listadoTipos'
         for p in value]
inner = [id(d) for d in m.dictMapeoCategoria.values()]
report['distinct'] = (len(set(pairs)), len(pairs), len(set(inner)))
m.listadoTiposMCI.append((u'x', u'y'))
report['after append'] = len(m.listadoTipos)
''')
        self.assertEqual(report['same pairs'], [True] * 6)
        self.assertTrue(report['own list'])
        self.assertEqual(report['after append'], 6)
        pairs = sum(len(rows) for _name, kind, rows in CATALOGS if kind == CHOICES)
        self.assertEqual(report['distinct'], (pairs, pairs, 8))

    def test_listadoTipos_reads_its_operands_from_the_namespace(self):
        # At the last call before listadoTipos is made (the last row of listadoTiposMCI).
        meddle = r'''
import sys
def meddle(text):
    if len(calls) == %d:
        ns = sys.modules['Vadro.listados'].__dict__
        %%s
    return text
''' % last('listadoTiposMCI')
        report = import_listados(with_translator(
            'meddle', prelude=meddle % "ns['listadoTiposHidrido'] = [(u'x', u'y')]"))
        self.assertIsNone(report['error'])
        catalogs = report['catalogs']
        self.assertEqual(catalogs['listadoTipos'],
                         catalogs['listadoTiposElectricidad'] + [(u'x', u'y')] + catalogs['listadoTiposMCI'])

        report = import_listados(with_translator(
            'meddle', prelude=meddle % "del ns['listadoTiposHidrido']"))
        self.assertEqual(report['error'], ('NameError', "name 'listadoTiposHidrido' is not defined"))
        self.assertNotIn('listadoTipos', report['bound'])
        self.assertIn('listadoTiposMCI', report['bound'])


# ---- dictMedidasMejora ---------------------------------------------------------------------------

class MeasuresTest(unittest.TestCase):

    CATALAN = dict(MEASURES_FIXED)

    def test_colliding_keys_keep_the_later_value(self):
        cases = [
            # `_`, number of keys, entries that must be there, keys that must not
            ('identity', 25,
             {u'Iluminación': u'Otra iluminación', u'Il·luminació': u'Iluminación',
              u'ACS': u'Sistema de control'}, []),
            (u"mapping({u'Iluminación': u'Il·luminació'})", 24,
             {u'Il·luminació': u'Iluminación'}, [u'Iluminación']),
            (u"mapping({u'Integración de renovables': u'Integració de renovables'})", 24,
             {u'Integració de renovables': u'Otras renovables'}, [u'Integración de renovables']),
            (u"mapping({u'ACS': u'Iluminación'})", 24,
             {u'Iluminación': u'Sistema de control'}, [u'ACS']),
            (u"constant(u'Texto')", 8,
             dict(self.CATALAN, **{'Texto': u'Otros equipos'}), []),
        ]
        for expression, size, present, absent in cases:
            measures = import_listados(with_translator(expression))['catalogs']['dictMedidasMejora']
            self.assertEqual(len(measures), size, expression)
            for key, value in present.items():
                self.assertEqual(measures.get(key), value, (expression, key))
            for key in absent:
                self.assertNotIn(key, measures, expression)
            self.assertEqual(measures, expected_catalogs(evaluate(expression))['dictMedidasMejora'])


# ---- Failed imports ------------------------------------------------------------------------------

class FailureTest(unittest.TestCase):

    def test_failures_propagate_and_bind_nothing_later(self):
        # The first and last calls of catalogs of each kind, and those around listadoTipos.
        at = sorted(set([
            first('listadoSiNo'), last('listadoSiNo'),
            first('listaTipoEquipoIluminacion'), last('listaTipoEquipoIluminacion'),
            first('listadoTipoEnergia'), last('listadoTiposMCI'), first('listadoTipoEnergiaRenovable'),
            last('listadoMejorasCompleto'), first('dictTipologia'), last('dictTipologia'),
            first('dictMedidasMejora'), last('dictMedidasMejora'),
        ]))
        raising = [
            ('raising_at(%d)' % n, ('Failure', 'call %d' % n), bound_before(translations()[n - 1][0]), n)
            for n in at
        ]
        cases = [
            # idiomaComplemento, error, names bound at the end, calls made
            (None, ('ImportError', 'No module named idiomaComplemento'), [], 0),
            ("raise ValueError('sin idioma')", ('ValueError', 'sin idioma'), [], 0),
            ('traducir = None', ('ImportError', 'cannot import name _'), [], 0),
            (with_translator('lambda text: [text]'), ('TypeError', "unhashable type: 'list'"),
             bound_before('dictMedidasMejora'), first('dictMedidasMejora')),
        ] + [(with_translator(expression), error, bound, calls)
             for expression, error, bound, calls in raising]
        for idioma, error, bound, calls in cases:
            report = import_listados(idioma)
            self.assertEqual(report['error'], error, idioma)
            self.assertEqual(report['bound'], bound, idioma)
            self.assertEqual(len(report['calls']), calls, idioma)
            self.assertFalse(report['in_sys_modules'], idioma)
            # The module's own entry sits between the importer (the child's code and the
            # watched __import__) and whatever raised inside the stand-ins, if anything.
            functions = [function for _file, function in report['traceback']]
            self.assertEqual(functions.count('init Vadro.listados'), 1, (idioma, functions))
            entry = functions.index('init Vadro.listados')
            self.assertEqual(functions[:entry], ['<module>', 'watched'], idioma)
            inner = set(name for name, _function in report['traceback'][entry + 1:])
            self.assertLessEqual(inner, set(['translators.py', 'idiomaComplemento.py']), idioma)

    def test_failed_import_is_retried(self):
        once = with_translator('once', prelude=r'''
def once(text):
    if len(calls) == 1:
        raise Failure('call 1')
    return text
''')
        report = import_listados(once, after=r'''
import Vadro.listados
report['second'] = (len(translators.calls),
                    translators.bound_names(sys.modules['Vadro.listados'].__dict__))
''')
        self.assertEqual(report['error'], ('Failure', 'call 1'))
        self.assertEqual(report['second'], (171, sorted(['_'] + ORDER)))


# ---- References ----------------------------------------------------------------------------------

REFERENCES = r'''
import gc
report.pop('catalogs', None)           # Label is not to be had in the test process

def census():
    """How many references the catalogs and the recorder hold to each object."""
    holders, objects = {}, {}
    def hold(obj):
        holders[id(obj)] = holders.get(id(obj), 0) + 1
        objects[id(obj)] = obj
    def walk(obj):
        hold(obj)
        if isinstance(obj, (list, tuple)):
            for item in obj:
                walk(item)
        elif isinstance(obj, dict):
            for key, value in obj.items():
                walk(key)
                walk(value)
    hold(sys.modules['Vadro.idiomaComplemento']._)
    m = translators.module
    if report['error'] is None:
        for name, value in m.__dict__.items():
            if name.startswith('__'):
                continue
            hold(value)    # the interpreter's shallow copy of an extension module's namespace
            if name == '_':
                hold(value)
            elif name == 'listadoTipos':       # its pairs are those of three other lists
                hold(value)
                for pair in value:
                    hold(pair)
            else:
                walk(value)
    for label in translators.returned:
        hold(label)
    for args, kwargs, bound in translators.calls:
        hold(args[0])
    return holders, objects

holders, objects = census()
translators.module = None              # a failed import's module may go now
gc.collect()
objects[0] = object()                  # held by `objects` alone: the baseline
counts = {}
for key, obj in objects.items():
    counts[key] = sys.getrefcount(obj)
report['counts'] = [(repr(obj)[:60], counts[key] - counts[0], holders[key])
                    for key, obj in objects.items()
                    # small ints, interned names and u'' are shared by the interpreter
                    if key != 0 and not isinstance(obj, (int, str)) and obj != u'']
report['labels'] = len(translators.returned)
'''


class ReferencesTest(unittest.TestCase):

    def test_every_object_is_held_once_per_holder(self):
        # `_` returns a fresh object per call: after a good import each is held by its
        # catalog and by the recorder; after a failed one only by the recorder.
        fresh = r'''
class Label(object):
    def __init__(self, text):
        self.text = text.encode('utf-8')   # not the source text object itself
    def __repr__(self):
        return 'Label(%r)' % self.text
'''
        for expression, labels in [('Label', 170), ('raising_at(51, Label)', 50),
                                   ('raising_at(160, Label)', 159)]:
            report = import_listados(with_translator(expression, prelude=fresh), after=REFERENCES)
            self.assertEqual(report['labels'], labels)
            wrong = [(obj, count, held) for obj, count, held in report['counts'] if count != held]
            self.assertEqual(wrong, [], expression)


if __name__ == '__main__':
    unittest.main()
