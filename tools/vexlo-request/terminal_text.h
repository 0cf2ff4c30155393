// Text from requests, results and the environment, made safe for a terminal.
#pragma once

#include <string>

namespace vexlo_request_tool {

// text on one line: C0 controls, DEL and C1 controls each shown as '?'.
std::string one_line(const char* text);

}  // namespace vexlo_request_tool
