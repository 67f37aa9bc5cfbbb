// The catalogs of Vadro.listados as data: one table each, in the order the module binds
// them. Texts are UTF-8 here and become unicode objects at import.
#pragma once

#include <cstddef>

namespace listados {

// A choice: the fixed key, and the text handed to `_` for its label.
struct Choice {
  const char* key;
  const char* source = nullptr;  // nullptr: the key is also the source text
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

// ---- General and energy catalogs ---------------------------------------------------------

// Keys are the positions: 0 stands for yes, 1 for no.
inline constexpr Choice kSiNo[] = {{u8"Sí"}, {u8"No"}};

inline constexpr Choice kTipoEnergia[] = {
    {u8"Gas Natural"},
    {u8"Gasoil-A", u8"Gasóleo-A"},
    {u8"Gasóleo-C"},
    {u8"Electricidad"},
    {u8"GLP"},
    {u8"Carbón"},
    {u8"Biocarburante"},
    {u8"Biomasa/Renovable", u8"Biomasa no densificada"},
    {u8"BiomasaDens", u8"Biomasa densificada (pelets)"},
    {u8"Electricidad + Gasolina"},
    {u8"Gasolina"},
    {u8"GLP + Gasolina"},
    {u8"Gas Natural + Gasolina"},
};

inline constexpr Choice kSistemaControlInstalacionesTermicas[] = {
    {u8"A (BAC con alta eficiencia energética)"},
    {u8"B (BAC avanzado)"},
    {u8"C (BAC estándar)"},
    {u8"D (BAC con baja eficiencia energética)"},
};

inline constexpr Choice kTipoEnergiaRenovable[] = {{u8"Electricidad"}, {u8"Térmica"}};

// ---- Equipment categories ------------------------------------------------------------------

inline constexpr Choice kCategoriaOtrosEquipos[] = {
    {u8"Otros sistemas de clima y ACS"},
    {u8"Sistemas y equipos"},
    {u8"Procesos propios del edificio"},
    {u8"Puntos de carga"},
};

inline constexpr Choice kCategoria2ClimaACS[] = {
    {u8"Equipo de ACS"},
    {u8"Equipo de sólo calefacción"},
    {u8"Equipo de sólo refrigeración"},
    {u8"Equipo de calefacción y refrigeración"},
    {u8"Equipo mixto de calefacción y ACS"},
    {u8"Equipo mixto de calefacción, refrigeración y ACS"},
    {u8"Equipo de ventilación"},
    {u8"Equipos de aire primario"},
    {u8"Equipos de bombeo"},
    {u8"Torres de refrigeración"},
};

inline constexpr Choice kCategoria2SistemasEquipos[] = {
    {u8"Sistema eléctrico"},
    {u8"Equipos eléctricos"},
    {u8"Equipos TIC"},
    {u8"Cámaras frigoríficas"},
    {u8"Sistema térmico"},
};

inline constexpr Choice kCategoria3SistemaElectrico[] = {
    {u8"Transformadores del sistema de alimentación"},
    {u8"Sistema de alimentación Ininterrumpida (SAI)"},
    {u8"Otros sistemas eléctricos"},
};

// "expenedoras" (sic) is the stored key; the equipment kind elsewhere says "expendedoras".
inline constexpr Choice kCategoria3EquipoElectrico[] = {
    {u8"Máquinas expenedoras"},
    {u8"Equipos elevadores y montacargas"},
    {u8"Electrodomésticos"},
    {u8"Equipos de tratamiento de agua"},
    {u8"Otros equipos eléctricos"},
};

inline constexpr Choice kCategoria3TIC[] = {
    {u8"Impresoras"}, {u8"Ordenadores"}, {u8"Servidores (CPD)"}, {u8"Otros equipos TIC"}};

inline constexpr Choice kCategoria3Termicos[] = {{u8"Gasodomesticos"}, {u8"Otros sistemas térmicos"}};

inline constexpr Choice kConsumoAnualOtrosEquipos[] = {
    {u8"Conocido"}, {u8"Estimado por horas de"}, {u8"Estimado por calendario"}};

inline constexpr Choice kModoObtencionOtrosEquipos[] = {{u8"Conocido"}, {u8"Estimado"}};

// Typology key -> translated label.
inline constexpr Choice kTipologia[] = {
    {u8"ACS", u8"Equipo de ACS"},
    {u8"calefaccion", u8"Equipo de sólo calefacción"},
    {u8"refrigeracion", u8"Equipo de sólo refrigeración"},
    {u8"mixto2", u8"Equipo de calefacción y ACS"},
    {u8"climatizacion", u8"Equipo mixto de calefacción y refrigeración"},
    {u8"mixto3", u8"Equipo mixto de calefacción, refrigeración y ACS"},
    {u8"iluminacion", u8"Equipos de iluminación"},
    {u8"ventiladores", u8"Equipo de ventilación"},
    {u8"ventilacion", u8"Equipos de aire primario"},
    {u8"bombas", u8"Equipos de bombeo"},
    {u8"torresRefrigeracion", u8"Torres de refrigeración"},
    {u8"renovable", u8"Medioambiente"},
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

// ---- Vehicles ---------------------------------------------------------------------------------

inline constexpr Choice kClaseVehiculo[] = {{u8"Motocicleta"}, {u8"Coche"}, {u8"Furgoneta"}, {u8"Otro"}};
inline constexpr Choice kTipoVehiculo[] = {{u8"Electricidad"}, {u8"Híbrido"}, {u8"MCI"}};
inline constexpr Choice kTiposElectricidad[] = {{u8"Electricidad"}};
inline constexpr Choice kTiposHidrido[] = {{u8"Electricidad + Gasolina"}};
inline constexpr Choice kTiposMCI[] = {
    {u8"Gasolina"},
    {u8"Gasoil-A", u8"Gasóleo-A"},
    {u8"GLP + Gasolina"},
    {u8"Gas Natural + Gasolina"},
};
// listadoTipos: these lists joined, sharing their pairs.
inline constexpr const char* kTiposOperands[] = {
    "listadoTiposElectricidad", "listadoTiposHidrido", "listadoTiposMCI"};

// ---- Lighting and zones -----------------------------------------------------------------------


// Some texts carry two blanks after each comma; keys and labels keep them.
inline constexpr Choice kZona1[] = {
    {u8"Administrativo en general"},
    {u8"Salas de diagnóstico"},
    {u8"Pabellones de exposición o ferias"},
    {u8"Aulas y laboratorios"},
    {u8"Habitaciones de hospital"},
    {u8"Zonas comunes"},
    {u8"Almacenes,  archivos,  salas técnicas y cocinas"},
    {u8"Espacios deportivos"},
    {u8"Otros"},
};

inline constexpr Choice kZona2[] = {
    {u8"Administrativo en general"},
    {u8"Estaciones de transporte"},
    {u8"Supermercados,  hipermercados y grandes almacenes"},
    {u8"Bibliotecas,  museos y galerías de arte"},
    {u8"Zonas comunes en edificios residenciales"},
    {u8"Centros comerciales (excluidas tiendas)"},
    {u8"Hostelería y restauración"},
    {u8"Religioso en general"},
    {u8"Auditorios,  salas de actos,  usos múltiples,  convenciones,  espectáculos..."},
    {u8"Tiendas y pequeño comercio"},
    {u8"Zonas comunes"},
    {u8"Habitaciones de hoteles,  hostales..."},
    {u8"Otros"},
};

inline constexpr Choice kOpcionesIluminacion[] = {{u8"Conocido(ensayado/justificado)"}, {u8"Estimado"}};

// The lamp technologies; listaTipoEquipoIluminacion offers them after a blank choice.
inline constexpr Choice kTipoEquipo[] = {
    {u8"Incandescente"},
    {u8"Incandescentes halógenas"},
    {u8"Fluorescencia lineal de 26 mm"},
    {u8"Fluorescencia lineal de 16 mm"},
    {u8"Fluorescencia compacta"},
    {u8"Sodio Blanco"},
    {u8"Vapor de Mercurio"},
    {u8"Halogenuros metálicos"},
    {u8"Inducción"},
    {u8"LED", u8"LED Spot (puntual, bombilla)"},
    {u8"LED Tube (lineal)"},
};

inline constexpr Choice kTipo[] = {
    {u8"Exterior"},         {u8"Ornamental"},            {u8"Parking interior"},
    {u8"Alumbrado de emergencia"}, {u8"Iluminación deportiva"}, {u8"Otros"},
};

// ---- Improvement measures ---------------------------------------------------------------------

inline constexpr Choice kMejorasTERVO[] = {{u8"Medida de mejora del Tervo"}};
inline constexpr Choice kMejoras[] = {
    {u8"Movilidad"}, {u8"Otra iluminación"}, {u8"Otras renovables"}, {u8"Sistema de control"}};
inline constexpr Choice kMejorasOtrosEquipos[] = {
    {u8"Otros equipos"}, {u8"Movilidad"}, {u8"Otra iluminación"}, {u8"Otras renovables"},
    {u8"Sistema de control"}};
inline constexpr Choice kMejorasCompleto[] = {
    {u8"Medida de mejora del Tervo"}, {u8"Otros equipos"}, {u8"Movilidad"},
    {u8"Otra iluminación"}, {u8"Otras renovables"}, {u8"Sistema de control"}};

// Label -> measure kind. Later insertions win where two labels coincide; the Catalan
// labels come last and are fixed.
inline constexpr LabelledValue kMedidasMejora[] = {
    {u8"Iluminación", u8"Otra iluminación"},
    {u8"Sistemas climatización", u8"Otras renovables"},
    {u8"ACS", u8"Sistema de control"},
    {u8"Integración de renovables", u8"Otras renovables"},
    {u8"Medida de mejora del Tervo", u8"Medida de mejora del Tervo"},
    {u8"Movilidad", u8"Movilidad"},
    {u8"Otra iluminación", u8"Otra iluminación"},
    {u8"Otras renovables", u8"Otras renovables"},
    {u8"Sistema de control", u8"Sistema de control"},
    {u8"Otros equipos", u8"Otros equipos"},
    {u8"Ofimatica", u8"Otros equipos"},
    {u8"Electrodomesticos", u8"Otros equipos"},
    {u8"Equipos de tratamiento de agua", u8"Otros equipos"},
    {u8"Aparatos elevadores y montacargas", u8"Otros equipos"},
    {u8"Procesos propios del edificio", u8"Otros equipos"},
    {u8"Consumo base", u8"Otros equipos"},
    {u8"Aparcamiento", u8"Otros equipos"},
    {u8"Máquinas expendedoras", u8"Otros equipos"},
    {u8"Altres equips", u8"Otros equipos", false},
    {u8"Il·luminació", u8"Iluminación", false},
    {u8"Integració de renovables", u8"Otras renovables", false},
    {u8"Mesura de millora del Tervo", u8"Medida de mejora del Tervo", false},
    {u8"Sistemes climatització", u8"Otras renovables", false},
    {u8"Mobilitat", u8"Movilidad", false},
    {u8"Altres renovables", u8"Otras renovables", false},
};

}  // namespace listados
