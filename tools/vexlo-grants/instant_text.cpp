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

}  // namespace vexlo_grants
