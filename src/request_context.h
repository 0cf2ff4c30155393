// What travels with one request down its road, besides the request itself.
#pragma once

#include "trace.h"

namespace vexlo {

struct request_context {
    // An address inside the code that serves this request. Companion files
    // are looked for beside the file mapped there, so that a second copy of
    // the library, loaded from elsewhere, finds its own.
    const void* library_code = nullptr;
    // Where the steps write what they met; off unless VEXLO_TRACE asks.
    trace_sink trace;
    // Set in a setuid, setgid or setcap process (AT_SECURE), whose invoker
    // must steer neither which companion files count nor what vexlo-ipc
    // finds in its environment.
    bool privileged = false;
};

}  // namespace vexlo
