#include "instant_text.h"

namespace vexlo_grants {

std::string instant_text(time_t when) {
    struct tm parts;
    char utc[40];
    if (!::gmtime_r(&when, &parts) ||
        ::strftime(utc, sizeof utc, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0)
        return "an instant out of range";
    char local[48];
    if (!::localtime_r(&when, &parts) ||
        ::strftime(local, sizeof local, "%Y-%m-%d %H:%M:%S %Z", &parts) == 0)
        return utc;
    return std::string(utc) + " (" + local + " here)";
}

std::string written_instant(const vexlo_ipc::section_date& date) {
    // A bare until= stands for its day's last second.
    const time_t when = static_cast<time_t>(date.at);
    struct tm parts;
    char text[40];
    if (!::gmtime_r(&when, &parts) ||
        ::strftime(text, sizeof text, date.date_only ? "%Y-%m-%d" : "%Y-%m-%dT%H:%M:%SZ", &parts) ==
            0)
        return "?";
    return text;
}

}  // namespace vexlo_grants
