#include "internal_provider.h"

#include "front/messages.h"
#include "front/result.h"

namespace vexlo {

// Placeholder until the exchange with vexlo-ipc exists.
vexlo_result internal_provider(vexlo_request) noexcept {
    return error_result(msg::executable_not_found, nullptr);
}

}  // namespace vexlo
