// Whether an outage record of vexlo-ipc answers a user's requests on this
// host at once, read with vexlo-ipc's own reader as she would read it.
#pragma once

#include <string>

#include "account.h"
#include "identity.h"

namespace vexlo_grants {

// "YYYY-MM-DD HH:MM:SS UTC" when her record on this host is in force for
// at most `seconds` (@cache-outages) more; "" when none is, or it cannot
// be read. Run by her, her cache root is found as vexlo-ipc finds it; run
// by root, ~/.vexlo of her password entry is read in a process that has
// become her; anyone else cannot read it, and is told nothing.
std::string remembered_outage_until(vexlo_ipc::account_once& account,
                                    vexlo_ipc::requester& requester, int seconds);

// `when` as vexlo-ipc's answers write it.
std::string utc_date(time_t when);

}  // namespace vexlo_grants
