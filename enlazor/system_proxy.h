// The proxy that Windows' Internet Options give a request (manual, or by configuration script),
// for the five functions' requests.
#pragma once

#include "ref.h"

namespace enlazor {

// The `proxies` argument that makes requests send a request to `url` the way Windows' settings
// say: only where they name a proxy (or leave the host direct), no proxy variable is set (the
// variables come first, as in requests), and requests by itself would go another way. requests
// reads the values as Python's urllib does, which takes a plain "HOST:PORT" for an https://
// proxy for https URLs and knows no DefaultConnectionSettings. An empty Ref with no exception
// where the request stays as it is: always outside Windows. `time_limit` (seconds, or nullptr
// for none) bounds each step of fetching a configuration script, as it bounds the request.
pyshared::Ref system_proxies(PyObject* url, PyObject* time_limit);

}  // namespace enlazor
