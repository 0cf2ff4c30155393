// vexlo-ipc's decision on one capability for an identity, told in words:
// each section the matcher judged and why it did or did not apply, the
// deciding line and the answer with the lifetime of its entry.
#pragma once

#include <time.h>

#include <string>
#include <vector>

#include "grants_matcher.h"
#include "grants_policy.h"
#include "identity.h"

namespace vexlo_grants {

struct explained_decision {
    vexlo_ipc::match found;
    std::vector<std::string> sections;  // "LINE: [HEADER]: applies" or why not
    int status = 100;                   // 0, 100, 403; 503 when undecided
    std::string answer;                 // "granted: ..." and so on, each field as the
                                        // application gets it: (null) for no text
    std::string reason;                 // when undecided: why
    int lifetime = 0;                   // seconds its entry would stand
    // When a dated section that could change the answer next begins or
    // ends, which cuts the lifetime; 0: none ahead.
    time_t changes_at = 0;
};

// Matches `policy` (read for `capability`, as vexlo-ipc reads it) for `who`;
// `no_entry` says why an account without a password entry is unknown
// ("the name service has no user zed"). `changes_before` is such an
// instant of a file that handed the decision on (0: none), so that the
// lifetime is cut as vexlo-ipc cuts it.
explained_decision explain_decision(const vexlo_ipc::grants_policy& policy,
                                    vexlo_ipc::requester& who, const std::string& capability,
                                    const std::string& no_entry, time_t changes_before = 0);

// "[*]" or "[user=a,b group=c host=d*]" as the section names them.
std::string section_header(const vexlo_ipc::grants_policy& policy,
                           const vexlo_ipc::section& header);

}  // namespace vexlo_grants
