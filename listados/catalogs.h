// The catalogs of Vadro.listados as data: the tables in the order in which the import binds
// and translates them, then the list of catalogs that pairs each name with its shape and table.
//
// Every text that reaches `_` is marked N_("..."), so that `bash scripts/pot` (xgettext
// --keyword=N_) finds the translators' texts here, in the order of their first translation.
// Texts are UTF-8; the module stores them decoded at compile time.
#pragma once

#include <cstddef>
#include <tuple>

// Marks a text for the translators' template; the text itself is unchanged.
#define N_(text) text

namespace listados {

// ---- Rows ----------------------------------------------------------------------------------

// A choice: the fixed key, and the text handed to `_` for its label.
struct Choice {
  const char* key;
  const char* source = nullptr;  // nullptr: the key is also the source text
};
// A label whose key is its position in the list.
struct Label {
  const char* source;
};
// An entry of a dictionary keyed by labels: `_` of the source text (or the text itself
// when it is fixed) maps to a fixed value.
struct LabelledValue {
  const char* source;
  const char* value;
  bool translated = true;
};
// An equipment kind and the keys of its three category levels ("" for none).
struct CategoryPath {
  const char* kind;
  const char* levels[3];
};
// The name of a catalog bound earlier.
struct ListName {
  const char* name;
};

// ---- Shapes: what a catalog makes of its rows ------------------------------------------------

struct ChoiceList {  // [(key, _(source)), ...]
  using Row = Choice;
};
struct ChoiceListAfterBlank {  // [(u'', u''), (key, _(source)), ...]: the blank is not translated
  using Row = Choice;
};
struct IndexedChoiceList {  // [(0, _(source)), (1, _(source)), ...]
  using Row = Label;
};
struct Concatenation {  // the named lists, read from the namespace and added left to right
  using Row = ListName;
};
struct TranslatedValues {  // {key: _(source), ...}
  using Row = Choice;
};
struct TranslatedKeys {  // {_(source) or fixed text: value, ...}, inserted in order
  using Row = LabelledValue;
};
struct CategoryMap {  // {kind: {"categoria1": ..., "categoria2": ..., "categoria3": ...}, ...}
  using Row = CategoryPath;
};

// A module attribute: its name and the table that its shape is made of. A table whose rows
// are not the shape's does not compile.
template <class ShapeT, std::size_t N>
struct Catalog {
  using Shape = ShapeT;
  using Row = typename Shape::Row;
  static constexpr std::size_t size = N;
  const char* name;
  const Row (&rows)[N];
};
template <class Shape, std::size_t N>
constexpr Catalog<Shape, N> catalog(const char* name, const typename Shape::Row (&rows)[N]) {
  return {name, rows};
}

// ---- Tables, in the order of the calls of `_` -------------------------------------------------

// Keys are the positions: 0 stands for yes, 1 for no.
inline constexpr Label kSiNo[] = {{N_(u8"Sí")}, {N_(u8"No")}};

// The lamp technologies; listaTipoEquipoIluminacion offers them after a blank choice.
inline constexpr Choice kTipoEquipo[] = {
    {N_(u8"Incandescente")},
    {N_(u8"Incandescentes halógenas")},
    {N_(u8"Fluorescencia lineal de 26 mm")},
    {N_(u8"Fluorescencia lineal de 16 mm")},
    {N_(u8"Fluorescencia compacta")},
    {N_(u8"Sodio Blanco")},
    {N_(u8"Vapor de Mercurio")},
    {N_(u8"Halogenuros metálicos")},
    {N_(u8"Inducción")},
    {u8"LED", N_(u8"LED Spot (puntual, bombilla)")},
    {N_(u8"LED Tube (lineal)")},
};

inline constexpr Choice kTipoEnergia[] = {
    {N_(u8"Gas Natural")},
    {u8"Gasoil-A", N_(u8"Gasóleo-A")},
    {N_(u8"Gasóleo-C")},
    {N_(u8"Electricidad")},
    {N_(u8"GLP")},
    {N_(u8"Carbón")},
    {N_(u8"Biocarburante")},
    {u8"Biomasa/Renovable", N_(u8"Biomasa no densificada")},
    {u8"BiomasaDens", N_(u8"Biomasa densificada (pelets)")},
    {N_(u8"Electricidad + Gasolina")},
    {N_(u8"Gasolina")},
    {N_(u8"GLP + Gasolina")},
    {N_(u8"Gas Natural + Gasolina")},
};

inline constexpr Choice kSistemaControlInstalacionesTermicas[] = {
    {N_(u8"A (BAC con alta eficiencia energética)")},
    {N_(u8"B (BAC avanzado)")},
    {N_(u8"C (BAC estándar)")},
    {N_(u8"D (BAC con baja eficiencia energética)")},
};

inline constexpr Choice kCategoriaOtrosEquipos[] = {
    {N_(u8"Otros sistemas de clima y ACS")},
    {N_(u8"Sistemas y equipos")},
    {N_(u8"Procesos propios del edificio")},
    {N_(u8"Puntos de carga")},
};

inline constexpr Choice kCategoria2ClimaACS[] = {
    {N_(u8"Equipo de ACS")},
    {N_(u8"Equipo de sólo calefacción")},
    {N_(u8"Equipo de sólo refrigeración")},
    {N_(u8"Equipo de calefacción y refrigeración")},
    {N_(u8"Equipo mixto de calefacción y ACS")},
    {N_(u8"Equipo mixto de calefacción, refrigeración y ACS")},
    {N_(u8"Equipo de ventilación")},
    {N_(u8"Equipos de aire primario")},
    {N_(u8"Equipos de bombeo")},
    {N_(u8"Torres de refrigeración")},
};

inline constexpr Choice kCategoria2SistemasEquipos[] = {
    {N_(u8"Sistema eléctrico")},
    {N_(u8"Equipos eléctricos")},
    {N_(u8"Equipos TIC")},
    {N_(u8"Cámaras frigoríficas")},
    {N_(u8"Sistema térmico")},
};

inline constexpr Choice kCategoria3SistemaElectrico[] = {
    {N_(u8"Transformadores del sistema de alimentación")},
    {N_(u8"Sistema de alimentación Ininterrumpida (SAI)")},
    {N_(u8"Otros sistemas eléctricos")},
};

// "expenedoras" (sic) is the stored key; the equipment kind elsewhere says "expendedoras".
inline constexpr Choice kCategoria3EquipoElectrico[] = {
    {N_(u8"Máquinas expenedoras")},
    {N_(u8"Equipos elevadores y montacargas")},
    {N_(u8"Electrodomésticos")},
    {N_(u8"Equipos de tratamiento de agua")},
    {N_(u8"Otros equipos eléctricos")},
};

inline constexpr Choice kCategoria3TIC[] = {
    {N_(u8"Impresoras")}, {N_(u8"Ordenadores")}, {N_(u8"Servidores (CPD)")}, {N_(u8"Otros equipos TIC")}};

inline constexpr Choice kCategoria3Termicos[] = {{N_(u8"Gasodomesticos")}, {N_(u8"Otros sistemas térmicos")}};

inline constexpr Choice kConsumoAnualOtrosEquipos[] = {
    {N_(u8"Conocido")}, {N_(u8"Estimado por horas de")}, {N_(u8"Estimado por calendario")}};

inline constexpr Choice kModoObtencionOtrosEquipos[] = {{N_(u8"Conocido")}, {N_(u8"Estimado")}};

inline constexpr Choice kClaseVehiculo[] = {{N_(u8"Motocicleta")}, {N_(u8"Coche")}, {N_(u8"Furgoneta")}, {N_(u8"Otro")}};

inline constexpr Choice kTipoVehiculo[] = {{N_(u8"Electricidad")}, {N_(u8"Híbrido")}, {N_(u8"MCI")}};

inline constexpr Choice kTiposElectricidad[] = {{N_(u8"Electricidad")}};

inline constexpr Choice kTiposHidrido[] = {{N_(u8"Electricidad + Gasolina")}};

inline constexpr Choice kTiposMCI[] = {
    {N_(u8"Gasolina")},
    {u8"Gasoil-A", N_(u8"Gasóleo-A")},
    {N_(u8"GLP + Gasolina")},
    {N_(u8"Gas Natural + Gasolina")},
};

// listadoTipos: these lists joined, sharing their pairs.
inline constexpr ListName kTiposOperands[] = {
    {"listadoTiposElectricidad"}, {"listadoTiposHidrido"}, {"listadoTiposMCI"}};

inline constexpr Choice kTipoEnergiaRenovable[] = {{N_(u8"Electricidad")}, {N_(u8"Térmica")}};

// Some texts carry two blanks after each comma; keys and labels keep them.
inline constexpr Choice kZona1[] = {
    {N_(u8"Administrativo en general")},
    {N_(u8"Salas de diagnóstico")},
    {N_(u8"Pabellones de exposición o ferias")},
    {N_(u8"Aulas y laboratorios")},
    {N_(u8"Habitaciones de hospital")},
    {N_(u8"Zonas comunes")},
    {N_(u8"Almacenes,  archivos,  salas técnicas y cocinas")},
    {N_(u8"Espacios deportivos")},
    {N_(u8"Otros")},
};

inline constexpr Choice kZona2[] = {
    {N_(u8"Administrativo en general")},
    {N_(u8"Estaciones de transporte")},
    {N_(u8"Supermercados,  hipermercados y grandes almacenes")},
    {N_(u8"Bibliotecas,  museos y galerías de arte")},
    {N_(u8"Zonas comunes en edificios residenciales")},
    {N_(u8"Centros comerciales (excluidas tiendas)")},
    {N_(u8"Hostelería y restauración")},
    {N_(u8"Religioso en general")},
    {N_(u8"Auditorios,  salas de actos,  usos múltiples,  convenciones,  espectáculos...")},
    {N_(u8"Tiendas y pequeño comercio")},
    {N_(u8"Zonas comunes")},
    {N_(u8"Habitaciones de hoteles,  hostales...")},
    {N_(u8"Otros")},
};

inline constexpr Choice kOpcionesIluminacion[] = {{N_(u8"Conocido(ensayado/justificado)")}, {N_(u8"Estimado")}};

inline constexpr Choice kTipo[] = {
    {N_(u8"Exterior")},         {N_(u8"Ornamental")},            {N_(u8"Parking interior")},
    {N_(u8"Alumbrado de emergencia")}, {N_(u8"Iluminación deportiva")}, {N_(u8"Otros")},
};

inline constexpr Choice kMejorasTERVO[] = {{N_(u8"Medida de mejora del Tervo")}};

inline constexpr Choice kMejoras[] = {
    {N_(u8"Movilidad")}, {N_(u8"Otra iluminación")}, {N_(u8"Otras renovables")}, {N_(u8"Sistema de control")}};

inline constexpr Choice kMejorasOtrosEquipos[] = {
    {N_(u8"Otros equipos")}, {N_(u8"Movilidad")}, {N_(u8"Otra iluminación")}, {N_(u8"Otras renovables")},
    {N_(u8"Sistema de control")}};

inline constexpr Choice kMejorasCompleto[] = {
    {N_(u8"Medida de mejora del Tervo")}, {N_(u8"Otros equipos")}, {N_(u8"Movilidad")},
    {N_(u8"Otra iluminación")}, {N_(u8"Otras renovables")}, {N_(u8"Sistema de control")}};

// Typology key -> translated label.
inline constexpr Choice kTipologia[] = {
    {u8"ACS", N_(u8"Equipo de ACS")},
    {u8"calefaccion", N_(u8"Equipo de sólo calefacción")},
    {u8"refrigeracion", N_(u8"Equipo de sólo refrigeración")},
    {u8"mixto2", N_(u8"Equipo de calefacción y ACS")},
    {u8"climatizacion", N_(u8"Equipo mixto de calefacción y refrigeración")},
    {u8"mixto3", N_(u8"Equipo mixto de calefacción, refrigeración y ACS")},
    {u8"iluminacion", N_(u8"Equipos de iluminación")},
    {u8"ventiladores", N_(u8"Equipo de ventilación")},
    {u8"ventilacion", N_(u8"Equipos de aire primario")},
    {u8"bombas", N_(u8"Equipos de bombeo")},
    {u8"torresRefrigeracion", N_(u8"Torres de refrigeración")},
    {u8"renovable", N_(u8"Medioambiente")},
};

// Label -> measure kind. Later insertions win where two labels coincide; the Catalan
// labels come last and are fixed.
inline constexpr LabelledValue kMedidasMejora[] = {
    {N_(u8"Iluminación"), u8"Otra iluminación"},
    {N_(u8"Sistemas climatización"), u8"Otras renovables"},
    {N_(u8"ACS"), u8"Sistema de control"},
    {N_(u8"Integración de renovables"), u8"Otras renovables"},
    {N_(u8"Medida de mejora del Tervo"), u8"Medida de mejora del Tervo"},
    {N_(u8"Movilidad"), u8"Movilidad"},
    {N_(u8"Otra iluminación"), u8"Otra iluminación"},
    {N_(u8"Otras renovables"), u8"Otras renovables"},
    {N_(u8"Sistema de control"), u8"Sistema de control"},
    {N_(u8"Otros equipos"), u8"Otros equipos"},
    {N_(u8"Ofimatica"), u8"Otros equipos"},
    {N_(u8"Electrodomesticos"), u8"Otros equipos"},
    {N_(u8"Equipos de tratamiento de agua"), u8"Otros equipos"},
    {N_(u8"Aparatos elevadores y montacargas"), u8"Otros equipos"},
    {N_(u8"Procesos propios del edificio"), u8"Otros equipos"},
    {N_(u8"Consumo base"), u8"Otros equipos"},
    {N_(u8"Aparcamiento"), u8"Otros equipos"},
    {N_(u8"Máquinas expendedoras"), u8"Otros equipos"},
    {u8"Altres equips", u8"Otros equipos", false},
    {u8"Il·luminació", u8"Iluminación", false},
    {u8"Integració de renovables", u8"Otras renovables", false},
    {u8"Mesura de millora del Tervo", u8"Medida de mejora del Tervo", false},
    {u8"Sistemes climatització", u8"Otras renovables", false},
    {u8"Mobilitat", u8"Movilidad", false},
    {u8"Altres renovables", u8"Otras renovables", false},
};

// Never translated: the same mapping in every language.
inline constexpr CategoryPath kMapeoCategoria[] = {
    {u8"Ofimatica", {u8"Sistemas y equipos", u8"Equipos TIC", u8""}},
    {u8"Electrodomesticos", {u8"Sistemas y equipos", u8"Equipos eléctricos", u8"Electrodomésticos"}},
    {u8"Equipos de tratamiento de agua",
     {u8"Sistemas y equipos", u8"Equipos eléctricos", u8"Equipos de tratamiento de agua"}},
    {u8"Aparatos elevadores y montacargas",
     {u8"Sistemas y equipos", u8"Equipos eléctricos", u8"Equipos elevadores y montacargas"}},
    {u8"Procesos propios del edificio", {u8"Procesos propios del edificio", u8"", u8""}},
    {u8"Consumo base", {u8"", u8"", u8""}},
    {u8"Aparcamiento", {u8"Puntos de carga", u8"", u8""}},
    {u8"Máquinas expendedoras", {u8"Sistemas y equipos", u8"", u8""}},
};


// ---- The module's attributes, in the order they are bound ---------------------------------------

inline constexpr auto kCatalogs = std::make_tuple(
    catalog<IndexedChoiceList>("listadoSiNo", kSiNo),
    catalog<ChoiceListAfterBlank>("listaTipoEquipoIluminacion", kTipoEquipo),
    catalog<ChoiceList>("listadoTipoEnergia", kTipoEnergia),
    catalog<ChoiceList>("listadoSistemaControlInstalacionesTermicas", kSistemaControlInstalacionesTermicas),
    catalog<ChoiceList>("listadoCategoriaOtrosEquipos", kCategoriaOtrosEquipos),
    catalog<ChoiceList>("listadoCategoria2ClimaACS", kCategoria2ClimaACS),
    catalog<ChoiceList>("listadoCategoria2SistemasEquipos", kCategoria2SistemasEquipos),
    catalog<ChoiceList>("listadoCategoria3SistemaElectrico", kCategoria3SistemaElectrico),
    catalog<ChoiceList>("listadoCategoria3EquipoElectrico", kCategoria3EquipoElectrico),
    catalog<ChoiceList>("listadoCategoria3TIC", kCategoria3TIC),
    catalog<ChoiceList>("listadoCategoria3Termicos", kCategoria3Termicos),
    catalog<ChoiceList>("listadoConsumoAnualOtrosEquipos", kConsumoAnualOtrosEquipos),
    catalog<ChoiceList>("listadoModoObtencionOtrosEquipos", kModoObtencionOtrosEquipos),
    catalog<ChoiceList>("listadoClaseVehiculo", kClaseVehiculo),
    catalog<ChoiceList>("listadoTipoVehiculo", kTipoVehiculo),
    catalog<ChoiceList>("listadoTiposElectricidad", kTiposElectricidad),
    catalog<ChoiceList>("listadoTiposHidrido", kTiposHidrido),
    catalog<ChoiceList>("listadoTiposMCI", kTiposMCI),
    catalog<Concatenation>("listadoTipos", kTiposOperands),
    catalog<ChoiceList>("listadoTipoEnergiaRenovable", kTipoEnergiaRenovable),
    catalog<ChoiceList>("tablaZona1", kZona1),
    catalog<ChoiceList>("tablaZona2", kZona2),
    catalog<ChoiceList>("listadoOpcionesIluminacion", kOpcionesIluminacion),
    catalog<ChoiceList>("listaTipoEquipo", kTipoEquipo),
    catalog<ChoiceList>("listaTipo", kTipo),
    catalog<ChoiceList>("listadoMejorasTERVO", kMejorasTERVO),
    catalog<ChoiceList>("listadoMejoras", kMejoras),
    catalog<ChoiceList>("listadoMejorasOtrosEquipos", kMejorasOtrosEquipos),
    catalog<ChoiceList>("listadoMejorasCompleto", kMejorasCompleto),
    catalog<TranslatedValues>("dictTipologia", kTipologia),
    catalog<TranslatedKeys>("dictMedidasMejora", kMedidasMejora),
    catalog<CategoryMap>("dictMapeoCategoria", kMapeoCategoria));

}  // namespace listados
