#include "answer_entry.h"

#include <time.h>
#include <unistd.h>

#include <cstring>

#include "locations.h"
#include "string_builder.h"
#include "sweep.h"

namespace vexlo_ipc {

answer answer_for(const decision& decided, byte_view capability, vexlo::heap_chars& body) noexcept {
    answer reply;
    reply.status = decided.status;
    if (decided.line) {
        const rule& line = *decided.line;
        const grants_policy& policy = decided.file->policy;
        reply.value1 = line.value1;
        reply.value2 = line.value2;
        reply.value3 = line.value3;
        reply.text1 = policy.view(line.text1);
        reply.text2 = policy.view(line.text2);
        reply.body = policy.view(line.note);
        if (!line.deny || reply.body.size) return reply;
    }
    vexlo::string_builder made;
    made.append(decided.line ? "vexlo-ipc: denied " : "vexlo-ipc: no grant for ")
        .append(capability.data, capability.size);
    reply.body.size = made.size();
    body = made.release();
    reply.body.data = body.get();
    if (!body) {
        const char* fixed = decided.line ? "vexlo-ipc: denied" : "vexlo-ipc: no grant";
        reply.body = {fixed, std::strlen(fixed)};
    }
    return reply;
}

const char* failure_body(const decision& decided) noexcept {
    return decided.error ? decided.error.get() : "vexlo-ipc: the grants file cannot be used";
}

bool store_answer(const request& asked, const envelope& out, const char* root, int lifetime,
                  std::uint32_t decided, prune_plan& prune, const ipc_trace& trace) noexcept {
    if (lifetime == 0) {
        trace_line(trace, "entry: none: the lifetime of this answer is 0 s");
        return false;
    }
    if (secure_mode()) {
        trace_line(trace, "entry: none: a privileged vexlo-ipc writes no entry");
        return false;
    }
    if (!root) {
        trace_line(trace, "entry: none: no cache root");
        return false;
    }
    vexlo::string_builder cache;
    cache.append(root).append("/cache");
    vexlo::heap_chars cache_directory = cache.release();
    if (!cache_directory ||
        !write_cache_entry(cache_directory.get(), asked.cache_key, asked.data, out.frame(),
                           out.frame_size(), lifetime, decided, prune)) {
        trace_line(trace, "entry: none: no cache directory, or it cannot be written");
        return false;
    }
    trace_line(trace, "entry %s/%.*s-%ld: written, fresh for %d s", cache_directory.get(),
               static_cast<int>(asked.cache_key.size), asked.cache_key.data, prune.published(),
               lifetime);
    return true;
}

void sweep_after(prune_plan& prune, int offline_grace, const char* root) noexcept {
    prune.carry_out(offline_grace);
    sweep_outage_temporaries(root, ::time(nullptr));
}

void claim_or_wait(deadline_guard& deadline) noexcept {
    static bool ours = false;
    if (ours) return;
    if (deadline.claim()) {
        ours = true;
        deadline.dismiss();
        return;
    }
    for (;;) ::pause();
}

}  // namespace vexlo_ipc
