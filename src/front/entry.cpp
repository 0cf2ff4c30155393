#include "front/precedence.h"
#include "internal/internal_provider.h"
#include "request_context.h"

extern "C" VEXLO_API vexlo_result vexlo_request_capabilities(vexlo_request request) {
    // A hidden function's address is bound inside this library: it lies in
    // the mapping of this very copy, even when another copy or a program
    // defines the exported names too.
    const vexlo::request_context context{
        reinterpret_cast<const void*>(&vexlo::request_with_precedence)};
    return vexlo::request_with_precedence(request, vexlo::internal_provider, context);
}
