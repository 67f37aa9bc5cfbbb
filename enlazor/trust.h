// trust = system: the certificates the operating system trusts for TLS servers, as the CA
// file that every request of the module names.
#pragma once

#include "ref.h"
#include "settings.h"

namespace enlazor {

// At import, after the module's names are bound in `ns` (its ConnectionError among them):
// with Trust::kSystem, the CA file, or an ImportError that says why there is none; otherwise
// what an earlier import prepared is dropped. `open` is the built-in open the module keeps.
bool prepare_trust(Trust trust, PyObject* ns, PyObject* open);

// Before a request: trust = system's CA file, written again (into a new private folder) when
// it can no longer be read, or the module's ConnectionError, never a request verified against
// anything else; empty with no exception where the setting is not given.
pyshared::Ref system_ca_file();

}  // namespace enlazor
