#include <sys/auxv.h>

#include "front/precedence.h"
#include "internal/internal_provider.h"
#include "request_context.h"
#include "trace.h"
#include "unique_fd.h"

namespace {

// What was asked, never the data bytes themselves.
void trace_request(const vexlo::trace_sink& trace, const vexlo_request& request) noexcept {
    vexlo::trace_line(trace, "request text_a \"%s\" text_b \"%s\" value %u data_size %llu",
                      request.text_a ? request.text_a : "(null)",
                      request.text_b ? request.text_b : "(null)", request.value,
                      static_cast<unsigned long long>(request.data_size));
}

}  // namespace

extern "C" VEXLO_API vexlo_result vexlo_request_capabilities(vexlo_request request) {
    vexlo::request_context context;
    // A hidden function's address is bound inside this library: it lies in
    // the mapping of this very copy, even when another copy or a program
    // defines the exported names too.
    context.library_code = reinterpret_cast<const void*>(&vexlo::request_with_precedence);
    context.privileged = ::getauxval(AT_SECURE) != 0;
    vexlo::unique_fd trace_file;
    context.trace = vexlo::open_trace(trace_file);
    trace_request(context.trace, request);
    const vexlo_result result =
        vexlo::request_with_precedence(request, vexlo::internal_provider, context);
    vexlo::trace_line(context.trace, "done status %d", result.status);
    return result;
}
