// The external provider: asking an external library named in vexlo.ext.
#pragma once

#include "vexlo.h"

namespace vexlo {

// Loads the library at `library_path` (it stays loaded), asks it with a
// private copy of `request` and returns its answer as a result that owns
// every block it points to. Every failure is an error result.
vexlo_result external_provider(vexlo_request request, const char* library_path) noexcept;

}  // namespace vexlo
