// Choosing the provider that answers a request: the internal provider alone,
// or the external and the internal provider in the order vexlo.ext names.
#pragma once

#include "request_context.h"
#include "vexlo.h"

namespace vexlo {

using provider_function = vexlo_result (*)(vexlo_request request,
                                           const request_context& context) noexcept;

// Looks for vexlo.ext beside the library or the executable. Without it the
// internal provider answers alone; with it, as the file says.
vexlo_result request_with_precedence(vexlo_request request, provider_function internal,
                                     const request_context& context) noexcept;

// The same once vexlo.ext has been found at `file_path`. A second provider
// is asked only when the first answers with status 100.
vexlo_result request_with_external_library_file(vexlo_request request, const char* file_path,
                                                provider_function internal,
                                                const request_context& context) noexcept;

}  // namespace vexlo
