// Vadro.listados: the translated catalogs of the plug-in's forms, built once at import.
//
// Every label passes through the plug-in's translation function `_`, imported from
// Vadro.idiomaComplemento; keys stay the fixed Spanish texts of catalogs.h.

#include "pyshared.h"  // Python.h first, as the C API requires

#include <array>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

#include "catalogs.h"

using pyshared::Ref;

namespace listados {

// Not constexpr, never defined: a table text that is not well-formed UTF-8 stops the
// compilation where it is decoded.
void malformed_utf8_in_catalogs_h();

namespace {

constexpr char kModuleName[] = "Vadro.listados";

// ---- The texts, decoded at compile time ------------------------------------------------------
//
// Every distinct text of the tables is stored once, already in the interpreter's own
// representation (Py_UNICODE: 4 bytes on Linux builds, 2 on Windows builds), in one array
// without pointers; rows name texts by their number. At import each text becomes one unicode
// object, made by one copy and shared by every row that names it, as a compiled module shares
// its constants.

constexpr unsigned int byte_at(const char* text, std::size_t i) {
  return static_cast<unsigned char>(text[i]);
}

// The code point that starts at text[i]; i moves past it.
constexpr std::uint32_t next_code_point(const char* text, std::size_t& i) {
  std::uint32_t c = byte_at(text, i++);
  int more = c < 0x80 ? 0 : c >= 0xC2 && c < 0xE0 ? 1 : c >= 0xE0 && c < 0xF0 ? 2 : c >= 0xF0 && c < 0xF5 ? 3 : -1;
  if (more < 0) malformed_utf8_in_catalogs_h();
  c &= 0x7Fu >> more;
  for (int k = 0; k < more; ++k) {
    const std::uint32_t b = byte_at(text, i++);
    if ((b & 0xC0) != 0x80) malformed_utf8_in_catalogs_h();
    c = (c << 6) | (b & 0x3F);
  }
  constexpr std::uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
  if (c < kSmallest[more] || (c >= 0xD800 && c < 0xE000) || c > 0x10FFFF) malformed_utf8_in_catalogs_h();
  return c;
}

// Beyond the Basic Multilingual Plane a 2-byte Py_UNICODE holds a surrogate pair.
constexpr bool kNarrow = sizeof(Py_UNICODE) < 4;

constexpr std::size_t units_in(const char* text) {
  std::size_t units = 0;
  for (std::size_t i = 0; text[i] != '\0';) {
    const std::uint32_t c = next_code_point(text, i);
    units += kNarrow && c > 0xFFFF ? 2 : 1;
  }
  return units;
}

constexpr std::size_t decode(const char* text, Py_UNICODE* out) {
  std::size_t n = 0;
  for (std::size_t i = 0; text[i] != '\0';) {
    const std::uint32_t c = next_code_point(text, i);
    if (kNarrow && c > 0xFFFF) {
      out[n++] = static_cast<Py_UNICODE>(0xD800 + ((c - 0x10000) >> 10));
      out[n++] = static_cast<Py_UNICODE>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out[n++] = static_cast<Py_UNICODE>(c);
    }
  }
  return n;
}

constexpr bool same_text(const char* a, const char* b) {
  std::size_t i = 0;
  for (; a[i] != '\0' && a[i] == b[i]; ++i) {
  }
  return a[i] == b[i];
}

// The texts of a row that become unicode objects (a ListName's name is a byte string).
template <class F> constexpr void each_text(const Choice& row, F& f) {
  f(row.key);
  if (row.source) f(row.source);
}
template <class F> constexpr void each_text(const Label& row, F& f) { f(row.source); }
template <class F> constexpr void each_text(const ListName&, F&) {}
template <class F> constexpr void each_text(const LabelledValue& row, F& f) {
  f(row.source);
  f(row.value);
}
template <class F> constexpr void each_text(const CategoryPath& row, F& f) {
  f(row.kind);
  for (const char* level : row.levels) f(level);
}

template <class F> constexpr void each_catalog_text(F& f) {
  std::apply([&f](const auto&... catalogs) {
    auto rows = [&f](const auto& catalog) {
      for (const auto& row : catalog.rows) each_text(row, f);
    };
    (rows(catalogs), ...);
  }, kCatalogs);
}

// Upper bounds for the collection below: every text counted at each of its uses.
struct Extent {
  std::size_t texts = 0, units = 0;
  constexpr void operator()(const char* text) {
    ++texts;
    units += units_in(text);
  }
};
constexpr Extent kUses = [] {
  Extent extent;
  each_catalog_text(extent);
  return extent;
}();

// The distinct texts in the order of first use; only the compiler reads this.
struct Distinct {
  const char* texts[kUses.texts] = {};
  Extent extent;
  constexpr void operator()(const char* text) {
    for (std::size_t i = 0; i < extent.texts; ++i) {
      if (same_text(texts[i], text)) return;
    }
    texts[extent.texts] = text;
    extent(text);
  }
  constexpr std::uint16_t number(const char* text) const {
    std::size_t i = 0;
    while (!same_text(texts[i], text)) ++i;
    return static_cast<std::uint16_t>(i);
  }
};
constexpr Distinct kDistinct = [] {
  Distinct distinct;
  each_catalog_text(distinct);
  return distinct;
}();

// What the module keeps: text n is units[start[n]] up to units[start[n + 1]].
struct Pool {
  static constexpr std::size_t kTexts = kDistinct.extent.texts;
  Py_UNICODE units[kDistinct.extent.units];
  std::uint16_t start[kTexts + 1];
};
static_assert(kDistinct.extent.units < 0xFFFF, "text numbers and offsets are 16 bits");

constexpr Pool kPool = [] {
  Pool pool{};
  std::size_t at = 0;
  for (std::size_t n = 0; n < Pool::kTexts; ++n) {
    pool.start[n] = static_cast<std::uint16_t>(at);
    at += decode(kDistinct.texts[n], pool.units + at);
  }
  pool.start[Pool::kTexts] = static_cast<std::uint16_t>(at);
  return pool;
}();

// ---- Rows as the module keeps them: text numbers -----------------------------------------------

using TextNumber = std::uint16_t;

template <class Row> struct Packed;
template <> struct Packed<Choice> {
  TextNumber key, source;  // the same number where the key is the source text
};
template <> struct Packed<Label> {
  TextNumber source;
};
template <> struct Packed<ListName> {
  const char* name;
};
template <> struct Packed<LabelledValue> {
  TextNumber source, value;
  bool translated;
};
template <> struct Packed<CategoryPath> {
  TextNumber kind, levels[3];
};

constexpr TextNumber number(const char* text) { return kDistinct.number(text); }

constexpr Packed<Choice> pack(const Choice& row) {
  return {number(row.key), number(row.source ? row.source : row.key)};
}
constexpr Packed<Label> pack(const Label& row) { return {number(row.source)}; }
constexpr Packed<ListName> pack(const ListName& row) { return {row.name}; }
constexpr Packed<LabelledValue> pack(const LabelledValue& row) {
  return {number(row.source), number(row.value), row.translated};
}
constexpr Packed<CategoryPath> pack(const CategoryPath& row) {
  return {number(row.kind), {number(row.levels[0]), number(row.levels[1]), number(row.levels[2])}};
}

template <std::size_t I>
using CatalogAt = std::remove_cv_t<std::tuple_element_t<I, std::remove_cv_t<decltype(kCatalogs)>>>;

template <std::size_t I>
constexpr auto kRows = [] {
  using C = CatalogAt<I>;
  std::array<Packed<typename C::Row>, C::size> packed{};
  for (std::size_t i = 0; i < C::size; ++i) packed[i] = pack(std::get<I>(kCatalogs).rows[i]);
  return packed;
}();

template <class Row>
struct Rows {
  const Packed<Row>* data;
  std::size_t size;
  const Packed<Row>* begin() const { return data; }
  const Packed<Row>* end() const { return data + size; }
};

// ---- One import ---------------------------------------------------------------------------------

pyshared::Interned kTranslate{"_"};
pyshared::Interned kLevelKeys[] = {pyshared::Interned{"categoria1"}, pyshared::Interned{"categoria2"},
                                   pyshared::Interned{"categoria3"}};

class Import {
 public:
  explicit Import(PyObject* ns) : ns_(ns) {}

  PyObject* ns() const { return ns_; }

  // Text n as a unicode object, made at its first use and shared for the rest of the
  // import. Borrowed; NULL with the exception set when it cannot be made.
  PyObject* text(TextNumber n) {
    Ref& object = texts_[n];
    if (!object) {
      const std::uint16_t start = kPool.start[n];
      object = Ref::steal(PyUnicode_FromUnicode(kPool.units + start, kPool.start[n + 1] - start));
    }
    return object.get();
  }

  // `_(source)`, with `_` found as module code finds it: in the namespace, then the built-ins.
  Ref translate(PyObject* source) {
    Ref gettext = pyshared::lookup(ns_, kTranslate);
    if (!gettext) return {};
    // One argument tuple serves every call that leaves it to us alone.
    if (!args_ || Py_REFCNT(args_.get()) != 1) {
      args_ = Ref::steal(PyTuple_New(1));
      if (!args_) return {};
    }
    PyTuple_SET_ITEM(args_.get(), 0, Ref::borrow(source).release());
    Ref label = Ref::steal(PyObject_Call(gettext.get(), args_.get(), nullptr));
    if (Py_REFCNT(args_.get()) == 1) {
      Ref argument = Ref::steal(PyTuple_GET_ITEM(args_.get(), 0));
      PyTuple_SET_ITEM(args_.get(), 0, nullptr);
    } else {
      args_ = Ref();  // kept by `_`: it keeps its argument too
    }
    return label;
  }

 private:
  PyObject* ns_;
  Ref texts_[Pool::kTexts];
  Ref args_;
};

Ref pair(PyObject* key, Ref label) {
  if (!label) return {};
  PyObject* tuple = PyTuple_New(2);
  if (!tuple) return {};
  PyTuple_SET_ITEM(tuple, 0, Ref::borrow(key).release());
  PyTuple_SET_ITEM(tuple, 1, label.release());
  return Ref::steal(tuple);
}

// ---- How each shape is built --------------------------------------------------------------------

// A list of `size` items; item(i) makes the i-th. The list is not seen before it is full.
template <class Item>
Ref list_of(std::size_t size, Item item) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(size)));
  if (!list) return {};
  for (std::size_t i = 0; i < size; ++i) {
    Ref value = item(i);
    if (!value) return {};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), value.release());
  }
  return list;
}

Ref choice(Import& import, const Packed<Choice>& row) {
  PyObject* key = import.text(row.key);
  PyObject* source = key ? import.text(row.source) : nullptr;
  return source ? pair(key, import.translate(source)) : Ref();
}

Ref build(ChoiceList, Import& import, Rows<Choice> rows) {
  return list_of(rows.size, [&](std::size_t i) { return choice(import, rows.data[i]); });
}

Ref build(ChoiceListAfterBlank, Import& import, Rows<Choice> rows) {
  return list_of(rows.size + 1, [&](std::size_t i) {
    if (i > 0) return choice(import, rows.data[i - 1]);
    Ref empty = Ref::steal(PyUnicode_FromUnicode(nullptr, 0));
    return empty ? pair(empty.get(), empty.copy()) : Ref();
  });
}

Ref build(IndexedChoiceList, Import& import, Rows<Label> rows) {
  return list_of(rows.size, [&](std::size_t i) {
    Ref key = Ref::steal(PyInt_FromSsize_t(static_cast<Py_ssize_t>(i)));
    PyObject* source = key ? import.text(rows.data[i].source) : nullptr;
    return source ? pair(key.get(), import.translate(source)) : Ref();
  });
}

Ref build(Concatenation, Import& import, Rows<ListName> rows) {
  Ref sum;
  for (const Packed<ListName>& row : rows) {
    Ref name = pyshared::bytes(row.name);
    if (!name) return {};
    Ref operand = pyshared::lookup(import.ns(), name.get());
    if (!operand) return {};
    sum = sum ? Ref::steal(PyNumber_Add(sum.get(), operand.get())) : std::move(operand);
    if (!sum) return {};
  }
  return sum;
}

Ref build(TranslatedValues, Import& import, Rows<Choice> rows) {
  Ref dict = Ref::steal(_PyDict_NewPresized(static_cast<Py_ssize_t>(rows.size)));
  if (!dict) return {};
  for (const Packed<Choice>& row : rows) {
    PyObject* key = import.text(row.key);
    PyObject* source = key ? import.text(row.source) : nullptr;
    if (!source) return {};
    Ref label = import.translate(source);
    if (!label || PyDict_SetItem(dict.get(), key, label.get()) < 0) return {};
  }
  return dict;
}

Ref build(TranslatedKeys, Import& import, Rows<LabelledValue> rows) {
  Ref dict = Ref::steal(_PyDict_NewPresized(static_cast<Py_ssize_t>(rows.size)));
  if (!dict) return {};
  for (const Packed<LabelledValue>& row : rows) {
    PyObject* value = import.text(row.value);
    PyObject* source = value ? import.text(row.source) : nullptr;
    if (!source) return {};
    Ref key = row.translated ? import.translate(source) : Ref::borrow(source);
    if (!key || PyDict_SetItem(dict.get(), key.get(), value) < 0) return {};
  }
  return dict;
}

Ref build(CategoryMap, Import& import, Rows<CategoryPath> rows) {
  Ref dict = Ref::steal(_PyDict_NewPresized(static_cast<Py_ssize_t>(rows.size)));
  if (!dict) return {};
  for (const Packed<CategoryPath>& row : rows) {
    Ref levels = Ref::steal(_PyDict_NewPresized(3));
    if (!levels) return {};
    for (std::size_t level = 0; level < 3; ++level) {
      PyObject* name = kLevelKeys[level].get();
      PyObject* value = name ? import.text(row.levels[level]) : nullptr;
      if (!value || PyDict_SetItem(levels.get(), name, value) < 0) return {};
    }
    PyObject* kind = import.text(row.kind);
    if (!kind || PyDict_SetItem(dict.get(), kind, levels.get()) < 0) return {};
  }
  return dict;
}

// ---- The module's attributes, in the order they are bound ----------------------------------------

// Builds catalog I and binds it to its name.
template <std::size_t I>
bool bind(Import& import) {
  using C = CatalogAt<I>;
  constexpr const char* name = std::get<I>(kCatalogs).name;
  Ref value = build(typename C::Shape{}, import, Rows<typename C::Row>{kRows<I>.data(), C::size});
  return value && PyDict_SetItemString(import.ns(), name, value.get()) == 0;
}

// Catalogs I and later, in order; stops at the first failure.
template <std::size_t I = 0>
bool bind_from(Import& import) {
  if constexpr (I == std::tuple_size_v<std::remove_cv_t<decltype(kCatalogs)>>) {
    return true;
  } else {
    return bind<I>(import) && bind_from<I + 1>(import);
  }
}

bool build_module(PyObject* module) {
  PyObject* ns = PyModule_GetDict(module);
  // from Vadro.idiomaComplemento import _
  Ref idioma = pyshared::import_module(ns, "Vadro.idiomaComplemento", {"_"});
  if (!idioma) return false;
  Ref gettext = pyshared::import_from(idioma.get(), "_");
  if (!gettext || PyDict_SetItemString(ns, "_", gettext.get()) < 0) return false;

  Import import(ns);
  return bind_from(import);
}

}  // namespace
}  // namespace listados

PYSHARED_EXPORT initlistados() { pyshared::init_module("listados", listados::kModuleName, listados::build_module); }
