#include "front/precedence.h"
#include "internal/internal_provider.h"

extern "C" VEXLO_API vexlo_result vexlo_request_capabilities(vexlo_request request) {
    return vexlo::request_with_precedence(request, vexlo::internal_provider);
}
