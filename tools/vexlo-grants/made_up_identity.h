// The identity vexlo-grants test and list judge for: user=, group= and
// host= from the command line, else the caller, her groups from NSS and
// this host.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "identity.h"

namespace vexlo_grants {

struct made_up_identity {
    std::string user;                 // empty: the caller
    std::vector<std::string> groups;  // given with group=; else from NSS
    bool groups_given = false;
    std::string host;  // empty: this host
    uid_t uid = 0;     // the user's, or -1 when she has no account
};

// Takes one NAME=VALUE word; false when it is none of user=, group=,
// host= (or a second user= or host=).
bool take_identity_word(const char* word, made_up_identity& who);

// Finds the uid of `user` (the caller's when empty); false with `problem`
// set when her account cannot be looked up at all.
bool resolve_identity(made_up_identity& who, std::string& problem);

// Ties a requester to `who`; `names` must outlive it.
void give_identity(vexlo_ipc::requester& requester, const made_up_identity& who,
                   std::vector<const char*>& names);

}  // namespace vexlo_grants
