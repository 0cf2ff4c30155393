// vexlo-grants report's reading of log lines over arbitrary text: every
// line is passed over, read as a decision or named as broken, never more;
// a decision's texts are in their canonical escaped form (printable, no
// space, every '\' an escape or the cut's marker); and the input counted
// by two tallies, one for each half of its lines, merged, counts as one
// tally over all of it (the way a large file is read in parts).
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "decision_line.h"
#include "log_dates.h"
#include "usage_tally.h"

namespace {

using namespace vexlo_grants;

void check(bool ok) {
    if (!ok) std::abort();
}

void check_canonical(const logged_text& field) {
    const std::string_view text = field.text;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        check(c > 0x20 && c < 0x7f && c != '=');
        if (c != '\\') continue;
        check(i + 1 < text.size());
        if (text[i + 1] == '+') {
            check(field.cut > 0);
            break;
        }
        check(text[i + 1] == 'x' && i + 3 < text.size());
        i += 3;
    }
}

void check_same(const usage_tally& a, const usage_tally& b) {
    check(a.total().requests == b.total().requests && a.total().granted == b.total().granted &&
          a.total().denied == b.total().denied && a.total().no_grant == b.total().no_grant &&
          a.total().offline_grace == b.total().offline_grace && a.total().other == b.total().other);
    check(a.groups().size() == b.groups().size());
    for (int which = 0; which < dimensions; ++which)
        check(a.distinct(static_cast<dimension>(which)) ==
              b.distinct(static_cast<dimension>(which)));
    std::uint64_t requests = 0;
    for (const group_counts& group : a.groups()) requests += group.requests;
    check(requests == a.total().requests);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool zoned = (::setenv("TZ", "UTC", 1), ::tzset(), true);
    (void)zoned;
    // The reader may look up to 8 bytes past a line's end.
    std::vector<char> text(data, data + size);
    text.resize(size + 8, '\n');
    zone_clock zone;
    line_dates dates(zone);
    dates.set_reference(1800000000, 0);
    decision_reader reader(dates);
    const grouping by = size > 0 ? static_cast<grouping>(data[0] % 4) : grouping::capability;
    usage_tally whole(by), first(by), second(by);
    std::size_t lines = 0;
    const char* end = text.data() + size;
    for (const char* at = text.data(); at < end;) {
        const char* stop = at;
        while (stop < end && *stop != '\n') ++stop;
        if (reader.read(at, stop) == line_kind::decision) {
            const decision_fields& fields = reader.fields();
            check_canonical(fields.user);
            check_canonical(fields.host);
            check_canonical(fields.capability);
            check_canonical(fields.reason);
            const long long day = zone.day_of(fields.instant);
            whole.add(fields, day);
            (lines % 2 == 0 ? first : second).add(fields, day);
        }
        ++lines;
        at = stop + 1;
    }
    // Halves of alternate lines, merged, count as the whole.
    first.merge(second);
    check_same(first, whole);
    return 0;
}
