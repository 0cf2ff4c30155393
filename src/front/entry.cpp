// The exported request function. Requests go to the internal provider; the
// external library file and partner precedence are not consulted yet.
#include "internal/internal_provider.h"
#include "vexlo.h"

extern "C" VEXLO_API vexlo_result vexlo_request_capabilities(vexlo_request request) {
    return vexlo::internal_provider(request);
}
