// Compiled by the test catalog_pairing: a catalog whose table has its shape's row type
// compiles; with VADRO_WRONG_PAIR, one whose table has rows of another type must not.
#include "catalogs.h"

namespace listados {
#ifdef VADRO_WRONG_PAIR
constexpr auto kWrong = catalog<TranslatedKeys>("listadoSiNo", kSiNo);
#else
constexpr auto kRight = catalog<IndexedChoiceList>("listadoSiNo", kSiNo);
static_assert(kRight.size == 2, "");
#endif
}  // namespace listados
