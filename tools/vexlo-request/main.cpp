// vexlo-request: makes one request through libvexlo and shows the result.
//
//   vexlo-request [--json] [--value N] [--data TEXT | --data-file PATH] TEXT_A TEXT_B
//
// Exits 0 when the status is 0, 1 for any other status, 2 for a usage error.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "result_printer.h"
#include "vexlo.h"

namespace {

int usage(const char* problem) {
    std::fprintf(stderr,
                 "vexlo-request: %s\n"
                 "usage: vexlo-request [--json] [--value N] [--data TEXT | --data-file PATH] "
                 "TEXT_A TEXT_B\n",
                 problem);
    return 2;
}

bool parse_value(const char* text, std::uint32_t& value) {
    errno = 0;
    char* end = nullptr;
    const unsigned long long number = std::strtoull(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || number > UINT32_MAX)
        return false;
    value = static_cast<std::uint32_t>(number);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bool as_json = false;
    std::uint32_t value = 0;
    std::string data;
    bool data_given = false;
    const char* positional[2] = {nullptr, nullptr};
    int positionals = 0;

    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool has_next = i + 1 < argc;
        if (argument == "--json") {
            as_json = true;
        } else if (argument == "--value") {
            if (!has_next || !parse_value(argv[++i], value))
                return usage("--value needs a number from 0 to 4294967295");
        } else if (argument == "--data" || argument == "--data-file") {
            if (data_given) return usage("give --data or --data-file once");
            if (!has_next) return usage("--data and --data-file need an argument");
            data_given = true;
            if (argument == "--data") {
                data = argv[++i];
            } else {
                std::ifstream in(argv[++i], std::ios::binary);
                if (!in) return usage("cannot read the --data-file");
                std::ostringstream content;
                content << in.rdbuf();
                data = content.str();
            }
        } else if (argument == "--") {
            for (++i; i < argc; ++i) {
                if (positionals == 2) return usage("too many arguments");
                positional[positionals++] = argv[i];
            }
        } else if (argument.size() > 1 && argument[0] == '-') {
            return usage(("unknown option " + argument).c_str());
        } else {
            if (positionals == 2) return usage("too many arguments");
            positional[positionals++] = argv[i];
        }
    }
    if (positionals != 2) return usage("TEXT_A and TEXT_B are required");

    vexlo_request request{};
    request.text_a = positional[0];
    request.text_b = positional[1];
    request.value = value;
    request.data = data.empty() ? nullptr : data.data();
    request.data_size = data.size();

    const vexlo_result result = vexlo_request_capabilities(request);
    const std::string shown =
        as_json ? vexlo_request_tool::json(result) : vexlo_request_tool::readable(result);
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    const int status = result.status;
    vexlo_cleanup(result);
    return status == 0 ? 0 : 1;
}
