/*
 * Hands out the version string fixed when the library is built.
 */
#include "version_string.h"

#include "vexlo_revision.h"

namespace vexlo {

// sizeof counts the closing NUL, leaving 5 characters for the version: 5 + 1 + 40 + 1.
static_assert(sizeof VEXLO_VERSION_STRING == 47, "version, '+' and 40 hex digits");

const char* version_string() noexcept { return VEXLO_VERSION_STRING; }

}  // namespace vexlo
