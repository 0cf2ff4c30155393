/*
 * Masks a copy of the text in place, then cuts it to the length masking returns.
 */
#include "terminal_text.h"

#include <cstring>

#include "printable_text.h"

namespace vexlo_request_tool {

std::string one_line(const char* text) {
    std::string out(text, std::strlen(text));
    out.resize(vexlo::mask_control_characters(out.data(), out.size()));
    return out;
}

}  // namespace vexlo_request_tool
