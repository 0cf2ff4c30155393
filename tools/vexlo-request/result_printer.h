// Showing a vexlo_result to a person or to a script.
#pragma once

#include <string>

#include "vexlo.h"

namespace vexlo_request_tool {

// One line per field: strings as quoted, escaped text (controls, C1 ones
// included, never reach the terminal), blocks whole as their size and their
// bytes (escaped text when they read as text, hexadecimal otherwise).
std::string readable(const vexlo_result& result);

// One JSON object: numbers as numbers, strings escaped (null when absent),
// blocks as {"size": n, "base64": "..."} (null when absent).
std::string json(const vexlo_result& result);

}  // namespace vexlo_request_tool
