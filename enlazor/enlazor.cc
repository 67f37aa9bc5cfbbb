#include "pyshared.h"
PYSHARED_EXPORT initenlazor() {}
