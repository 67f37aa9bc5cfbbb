// Vadro.listados: the translated catalogs of the plug-in's forms, built once at import.
//
// Every label passes through the plug-in's translation function `_`, imported from
// Vadro.idiomaComplemento; keys stay the fixed Spanish texts of catalogs.h.

#include "pyshared.h"  // Python.h first, as the C API requires

#include <cstddef>

#include "catalogs.h"

using pyshared::Ref;

namespace listados {
namespace {

constexpr char kModuleName[] = "Vadro.listados";

// ---- Translation ---------------------------------------------------------------------------

pyshared::Interned kTranslate{"_"};

// `_(source)`, with `_` found as module code finds it: in the namespace, then the built-ins.
Ref translate(PyObject* ns, PyObject* source) {
  Ref gettext = pyshared::lookup(ns, kTranslate);
  return gettext ? pyshared::call(gettext.get(), {source}) : Ref();
}

Ref translate(PyObject* ns, const char* source) {
  Ref text = pyshared::text(source);
  return text ? translate(ns, text.get()) : Ref();
}

Ref pair(Ref key, Ref label) {
  if (!key || !label) return {};
  return Ref::steal(PyTuple_Pack(2, key.get(), label.get()));
}

// ---- How each kind of catalog is built -------------------------------------------------------

struct Rows {
  const void* data;
  std::size_t count;
};

template <class Row, std::size_t N>
constexpr Rows rows(const Row (&table)[N]) {
  return {table, N};
}

using Builder = Ref (*)(PyObject* ns, Rows rows);

template <class Row>
const Row& row(Rows rows, std::size_t i) {
  return static_cast<const Row*>(rows.data)[i];
}

Ref list_of(Rows rows, Ref (*entry)(PyObject*, Rows, std::size_t), PyObject* ns) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return {};
  for (std::size_t i = 0; i < rows.count; ++i) {
    Ref item = entry(ns, rows, i);
    if (!item || PyList_Append(list.get(), item.get()) < 0) return {};
  }
  return list;
}

// [(key, _(source)), ...]
Ref choices(PyObject* ns, Rows rows) {
  return list_of(rows, [](PyObject* ns, Rows rows, std::size_t i) {
    const Choice& choice = row<Choice>(rows, i);
    Ref key = pyshared::text(choice.key);
    if (!key) return Ref();
    // Where the key is the source text, one object serves as both.
    Ref label = choice.source ? translate(ns, choice.source) : translate(ns, key.get());
    return pair(std::move(key), std::move(label));
  }, ns);
}

// [(u'', u''), (key, _(source)), ...]: the choices after a blank one, which is not translated.
Ref choices_after_blank(PyObject* ns, Rows rows) {
  Ref list = choices(ns, rows);
  if (!list) return {};
  Ref empty = pyshared::text("");
  if (!empty) return {};
  Ref blank = pair(empty.copy(), empty.copy());
  if (!blank || PyList_Insert(list.get(), 0, blank.get()) < 0) return {};
  return list;
}

// [(0, _(source)), (1, _(source)), ...]
Ref indexed_choices(PyObject* ns, Rows rows) {
  return list_of(rows, [](PyObject* ns, Rows rows, std::size_t i) {
    Ref key = Ref::steal(PyInt_FromSsize_t(static_cast<Py_ssize_t>(i)));
    if (!key) return Ref();
    return pair(std::move(key), translate(ns, row<Choice>(rows, i).key));
  }, ns);
}

// The lists named by the rows, read from the namespace and added left to right.
Ref concatenation(PyObject* ns, Rows rows) {
  Ref sum;
  for (std::size_t i = 0; i < rows.count; ++i) {
    Ref name = pyshared::bytes(row<const char*>(rows, i));
    if (!name) return {};
    Ref operand = pyshared::lookup(ns, name.get());
    if (!operand) return {};
    sum = sum ? Ref::steal(PyNumber_Add(sum.get(), operand.get())) : std::move(operand);
    if (!sum) return {};
  }
  return sum;
}

// {key: _(source), ...}
Ref translated_values(PyObject* ns, Rows rows) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return {};
  for (std::size_t i = 0; i < rows.count; ++i) {
    const Choice& entry = row<Choice>(rows, i);
    Ref key = pyshared::text(entry.key);
    if (!key) return {};
    Ref label = translate(ns, entry.source);
    if (!label || PyDict_SetItem(dict.get(), key.get(), label.get()) < 0) return {};
  }
  return dict;
}

// {_(source) or fixed text: value, ...}
Ref translated_keys(PyObject* ns, Rows rows) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return {};
  for (std::size_t i = 0; i < rows.count; ++i) {
    const LabelledValue& entry = row<LabelledValue>(rows, i);
    Ref key = entry.translated ? translate(ns, entry.source) : pyshared::text(entry.source);
    if (!key) return {};
    Ref value = pyshared::text(entry.value);
    if (!value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return {};
  }
  return dict;
}

// {kind: {"categoria1": ..., "categoria2": ..., "categoria3": ...}, ...}
Ref category_map(PyObject*, Rows rows) {
  static constexpr const char* kLevelKeys[] = {"categoria1", "categoria2", "categoria3"};
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return {};
  for (std::size_t i = 0; i < rows.count; ++i) {
    const CategoryPath& path = row<CategoryPath>(rows, i);
    Ref levels = Ref::steal(PyDict_New());
    if (!levels) return {};
    for (std::size_t level = 0; level < 3; ++level) {
      Ref value = pyshared::text(path.levels[level]);
      if (!value || PyDict_SetItemString(levels.get(), kLevelKeys[level], value.get()) < 0) return {};
    }
    Ref kind = pyshared::text(path.kind);
    if (!kind || PyDict_SetItem(dict.get(), kind.get(), levels.get()) < 0) return {};
  }
  return dict;
}

// ---- The module's attributes, in the order they are bound ----------------------------------------

struct Catalog {
  const char* name;
  Builder build;
  Rows rows;
};

constexpr Catalog kCatalogs[] = {
    {"listadoSiNo", indexed_choices, rows(kSiNo)},
    {"listaTipoEquipoIluminacion", choices_after_blank, rows(kTipoEquipo)},
    {"listadoTipoEnergia", choices, rows(kTipoEnergia)},
    {"listadoSistemaControlInstalacionesTermicas", choices, rows(kSistemaControlInstalacionesTermicas)},
    {"listadoCategoriaOtrosEquipos", choices, rows(kCategoriaOtrosEquipos)},
    {"listadoCategoria2ClimaACS", choices, rows(kCategoria2ClimaACS)},
    {"listadoCategoria2SistemasEquipos", choices, rows(kCategoria2SistemasEquipos)},
    {"listadoCategoria3SistemaElectrico", choices, rows(kCategoria3SistemaElectrico)},
    {"listadoCategoria3EquipoElectrico", choices, rows(kCategoria3EquipoElectrico)},
    {"listadoCategoria3TIC", choices, rows(kCategoria3TIC)},
    {"listadoCategoria3Termicos", choices, rows(kCategoria3Termicos)},
    {"listadoConsumoAnualOtrosEquipos", choices, rows(kConsumoAnualOtrosEquipos)},
    {"listadoModoObtencionOtrosEquipos", choices, rows(kModoObtencionOtrosEquipos)},
    {"listadoClaseVehiculo", choices, rows(kClaseVehiculo)},
    {"listadoTipoVehiculo", choices, rows(kTipoVehiculo)},
    {"listadoTiposElectricidad", choices, rows(kTiposElectricidad)},
    {"listadoTiposHidrido", choices, rows(kTiposHidrido)},
    {"listadoTiposMCI", choices, rows(kTiposMCI)},
    {"listadoTipos", concatenation, rows(kTiposOperands)},
    {"listadoTipoEnergiaRenovable", choices, rows(kTipoEnergiaRenovable)},
    {"tablaZona1", choices, rows(kZona1)},
    {"tablaZona2", choices, rows(kZona2)},
    {"listadoOpcionesIluminacion", choices, rows(kOpcionesIluminacion)},
    {"listaTipoEquipo", choices, rows(kTipoEquipo)},
    {"listaTipo", choices, rows(kTipo)},
    {"listadoMejorasTERVO", choices, rows(kMejorasTERVO)},
    {"listadoMejoras", choices, rows(kMejoras)},
    {"listadoMejorasOtrosEquipos", choices, rows(kMejorasOtrosEquipos)},
    {"listadoMejorasCompleto", choices, rows(kMejorasCompleto)},
    {"dictTipologia", translated_values, rows(kTipologia)},
    {"dictMedidasMejora", translated_keys, rows(kMedidasMejora)},
    {"dictMapeoCategoria", category_map, rows(kMapeoCategoria)},
};

bool build_module(PyObject* module) {
  PyObject* ns = PyModule_GetDict(module);
  // from Vadro.idiomaComplemento import _
  Ref idioma = pyshared::import_module(ns, "Vadro.idiomaComplemento", {"_"});
  if (!idioma) return false;
  Ref gettext = pyshared::import_from(idioma.get(), "_");
  if (!gettext || PyDict_SetItemString(ns, "_", gettext.get()) < 0) return false;

  for (const Catalog& catalog : kCatalogs) {
    Ref value = catalog.build(ns, catalog.rows);
    if (!value || PyDict_SetItemString(ns, catalog.name, value.get()) < 0) return false;
  }
  return true;
}

}  // namespace
}  // namespace listados

PYSHARED_EXPORT initlistados() { pyshared::init_module("listados", listados::kModuleName, listados::build_module); }
