// Runs the internal provider the way an application would meet it: in a
// forked child that has loaded a copy of libvexlo.so from a temporary
// layout, so that vexlo-ipc is looked up beside that copy.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace vexlo_test {

// A temporary installation: libvexlo.so, vexlo-ipc (a link to `program`,
// or nothing when empty), a record directory for the fake, and a cache root.
class provider_layout {
public:
    explicit provider_layout(const std::string& program);
    std::string library() const { return dir_ / "libvexlo.so"; }
    std::string program() const { return dir_ / "vexlo-ipc"; }
    std::string record() const { return dir_ / "record"; }
    std::string cache_root() const { return dir_ / "root"; }
    std::string path() const { return dir_.path(); }
    // Cache root with cache/ and locks/.
    void make_cache_directories() const;

private:
    temp_dir dir_;
};

struct app_request {
    std::string text_a = "capability";
    std::string text_b = "host";
    std::uint32_t value = 7;
    std::string data;
    bool null_text_a = false;
    bool null_text_b = false;
    bool null_data = false;
    std::uint64_t data_size_override = 0;  // when non-zero, the size handed in
};

enum class sigpipe_state { default_action, blocked, blocked_and_pending };

// How the application stands when it calls.
struct app_state {
    std::vector<std::pair<std::string, std::string>> env;  // set in the child
    bool sigchld_blocked = false;
    sigpipe_state sigpipe = sigpipe_state::default_action;
    bool stdin_closed = false;
    int free_descriptors = -1;  // when >= 0: only this many descriptors left
    bool no_new_processes = false;
    // The call goes through the copy's exported vexlo_request_capabilities
    // and vexlo_cleanup, as an application's does, instead of straight to
    // the internal provider.
    bool through_entry = false;
    // When > 0, an interval timer of the application's (ITIMER_REAL) ticks
    // this often during the call, its SIGALRM handler installed with
    // SA_RESTART or without.
    int timer_interval_ms = 0;
    bool timer_restarts = false;
};

// What the call returned and what it left behind, as text fields:
// status, value1..3, text1, text2, help_url, body (without a trailing NUL),
// body_size, attachment; sigchld_mask_kept, other_mask_kept, descriptors_kept,
// children_left, sigpipe_pending; timer_ticks (signals the timer raised);
// exit ("0", or "signal N").
using report = std::map<std::string, std::string>;

report call_provider(const provider_layout& layout, const app_request& request,
                     const app_state& state);

// The same call made by `processes` processes released at one moment.
std::vector<report> call_provider_together(const provider_layout& layout,
                                           const app_request& request, const app_state& state,
                                           int processes);

// The fake's record file `name`, or "" when it was not written.
std::string recorded(const provider_layout& layout, const std::string& name);

}  // namespace vexlo_test
