// The identity vexlo-grants test and list judge for: user=, group= and
// host= from the command line, else the caller, her groups from NSS and
// this host; with uid= or --assume, facts taken as given.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <string>
#include <vector>

#include "account.h"
#include "identity.h"

namespace vexlo_grants {

struct made_up_identity {
    std::string user;                 // empty: the caller
    std::vector<std::string> groups;  // given with group=; else from NSS
    bool groups_given = false;
    std::string host;  // empty: this host
    uid_t uid = 0;     // the user's, or -1 when she has no account
    bool uid_given = false;
    // uid= or --assume: she has an account named `user`, never looked up.
    bool assumed = false;
    bool known = true;  // false: the name service has no such user
    // at=WHEN: the time judged at, for dated sections; else now.
    time_t at = 0;
    bool at_given = false;
};

// Takes one NAME=VALUE word; false when it is none of user=, group=,
// host=, uid=, at= (or a second user=, host=, uid= or at=, a uid that is no
// number, or a time that is none of the grants file's forms).
bool take_identity_word(const char* word, made_up_identity& who);

// Finds the uid of `user` (the caller's when empty), unless it is assumed;
// false with `problem` set when her account cannot be looked up at all.
bool resolve_identity(made_up_identity& who, std::string& problem);

// Her account as the matcher takes it: looked up by uid, or, when assumed,
// the facts given.
vexlo_ipc::account_once account_of(const made_up_identity& who);

// Ties a requester to `who`; `names` must outlive it.
void give_identity(vexlo_ipc::requester& requester, const made_up_identity& who,
                   std::vector<const char*>& names);

}  // namespace vexlo_grants
