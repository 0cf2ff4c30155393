#include "dated_sections.h"

#include <string>

#include "grants_dates.h"
#include "instant_text.h"

namespace vexlo_grants {
namespace {

constexpr time_t soon_seconds = 30 * 86400;

std::string at(const vexlo_ipc::section_date& date) {
    return instant_text(static_cast<time_t>(date.at));
}

void note_bare_date(unsigned long line, const char* kind, const vexlo_ipc::section_date& date,
                    findings& out) {
    if (!date.given || !date.date_only) return;
    out.push_back({line, severity::note,
                   std::string(kind) + "=" + written_instant(date) +
                       " is a day in UTC: the section " +
                       (kind[0] == 'f' ? "applies from " : "applies through ") + at(date)});
}

}  // namespace

void find_dated_sections(const vexlo_ipc::grants_policy& policy, time_t now, findings& out) {
    for (std::size_t i = 0; i < policy.sections.size(); ++i) {
        const vexlo_ipc::section& dated = policy.sections[i];
        if (!dated.from.given && !dated.until.given) continue;
        switch (vexlo_ipc::dates_at(dated, now)) {
            case vexlo_ipc::date_state::ended:
                out.push_back({dated.line, severity::warning,
                               "this section has ended: it applied through " + at(dated.until) +
                                   " and no longer applies to anyone"});
                break;
            case vexlo_ipc::date_state::not_begun:
                out.push_back({dated.line, severity::note,
                               "this section has not begun: it applies from " + at(dated.from)});
                break;
            case vexlo_ipc::date_state::applies:
                if (dated.until.given && dated.until.at - now < soon_seconds)
                    out.push_back({dated.line, severity::note,
                                   "this section ends within 30 days: it applies through " +
                                       at(dated.until)});
                break;
        }
        note_bare_date(dated.line, "from", dated.from, out);
        note_bare_date(dated.line, "until", dated.until, out);
    }
}

}  // namespace vexlo_grants
