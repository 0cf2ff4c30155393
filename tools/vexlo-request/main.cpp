// vexlo-request: makes one request through libvexlo and shows the result,
// or forgets the cached answers of one (usage_text below says how).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "explain.h"
#include "forget.h"
#include "result_printer.h"
#include "terminal_text.h"
#include "vexlo.h"

namespace {

constexpr char usage_text[] =
    "usage: vexlo-request [--json] [--value N] [--data TEXT | --data-file PATH]\n"
    "                     [--explain [--exe PATH]] TEXT_A TEXT_B\n"
    "       vexlo-request --forget TEXT_A [--user NAME | --uid N --home DIR]\n"
    "       vexlo-request --help\n"
    "\n"
    "Asks libvexlo for the capability TEXT_A (with TEXT_B, the value N and the\n"
    "request data) and prints the result.\n"
    "\n"
    "  --json            print the result as one JSON object\n"
    "  --value N         the request's value, 0 to 4294967295 (default 0)\n"
    "  --data TEXT       the request data (default: none)\n"
    "  --data-file PATH  the request data, read from PATH\n"
    "  --explain         first show on stderr the library loaded, where it looks\n"
    "                    for vexlo-ipc and vexlo.ext, the cache root and whether\n"
    "                    this user can write in it, and the VEXLO_* variables;\n"
    "                    then trace the request on stderr\n"
    "  --exe PATH        with --explain: look beside the program PATH (an\n"
    "                    application's executable) instead of beside vexlo-request\n"
    "  --forget TEXT_A   remove every cached answer of TEXT_A from the cache\n"
    "                    directory (after a grants change) and the outage records\n"
    "                    of every host from the cache root, and list what went\n"
    "  --user NAME       with --forget, run by root: remove NAME's cached answers\n"
    "                    of TEXT_A made on every host, from ~NAME/.vexlo/cache,\n"
    "                    and her outage records, acting as NAME\n"
    "  --uid N --home DIR  with --forget, run by root, for an account that no\n"
    "                    longer exists: the same in DIR/.vexlo, acting as uid N\n"
    "  -h, --help        show this help\n"
    "\n"
    "Exit status: 0 for status 0, 1 for any other status or a failed --forget,\n"
    "2 for a usage error (also --user or --uid without root).\n";

// Returns the exit status as well as printing, so that main can end with "return usage(...)" at
// the point where a problem is found. The one-line problem comes first, then the full help, both
// on stderr, which leaves stdout empty for a caller that parses it.
int usage(const char* problem) {
    std::fprintf(stderr, "vexlo-request: %s\n%s", problem, usage_text);
    return 2;
}

// Writes value only on success. Base 0 lets the text choose its notation: "16", "0x10" and "020"
// all give 16.
bool parse_value(const char* text, std::uint32_t& value) {
    // strtoull reports overflow through errno but does not clear it on success, so an old error
    // would otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    const unsigned long long number = std::strtoull(text, &end, 0);
    // In order: out of range for unsigned long long, no digits at all (an empty argument too),
    // something after the digits as in "12x", a leading minus, which strtoull would accept and
    // wrap, and more than 32 bits. 4294967295 passes, 4294967296 does not.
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
    bool value_given = false;
    bool explaining = false;
    const char* other_executable = nullptr;
    const char* forget_text = nullptr;
    const char* forget_user = nullptr;
    const char* forget_home = nullptr;
    std::uint32_t forget_uid = 0;
    bool uid_given = false;
    const char* positional[2] = {nullptr, nullptr};
    int positionals = 0;

    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool has_next = i + 1 < argc;
        if (argument == "--help" || argument == "-h") {
            std::fputs(usage_text, stdout);
            return 0;
        } else if (argument == "--json") {
            as_json = true;
        } else if (argument == "--explain") {
            explaining = true;
        } else if (argument == "--exe") {
            if (other_executable) return usage("give --exe once");
            if (!has_next) return usage("--exe needs a PATH");
            other_executable = argv[++i];
        } else if (argument == "--forget") {
            if (forget_text) return usage("give --forget once");
            if (!has_next) return usage("--forget needs TEXT_A");
            forget_text = argv[++i];
        } else if (argument == "--user") {
            if (forget_user) return usage("give --user once");
            if (!has_next || !argv[i + 1][0]) return usage("--user needs a NAME");
            forget_user = argv[++i];
        } else if (argument == "--uid") {
            if (uid_given || !has_next || !parse_value(argv[++i], forget_uid) ||
                forget_uid == UINT32_MAX)
                return usage("--uid needs a number, once");
            uid_given = true;
        } else if (argument == "--home") {
            if (forget_home) return usage("give --home once");
            if (!has_next || !argv[i + 1][0]) return usage("--home needs a DIR");
            forget_home = argv[++i];
        } else if (argument == "--value") {
            if (!has_next || !parse_value(argv[++i], value))
                return usage("--value needs a number from 0 to 4294967295");
            value_given = true;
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
            return usage(
                ("unknown option " + vexlo_request_tool::one_line(argument.c_str())).c_str());
        } else {
            if (positionals == 2) return usage("too many arguments");
            positional[positionals++] = argv[i];
        }
    }
    if (forget_text) {
        if (positionals != 0 || as_json || value_given || data_given || explaining ||
            other_executable)
            return usage("--forget TEXT_A takes no other arguments");
        if (uid_given != (forget_home != nullptr) || (uid_given && forget_user))
            return usage("--uid and --home go together, without --user");
        if (uid_given)
            return vexlo_request_tool::forget_for_uid(forget_text, forget_uid, forget_home);
        return forget_user ? vexlo_request_tool::forget_for_user(forget_text, forget_user)
                           : vexlo_request_tool::forget(forget_text);
    }
    if (forget_user || uid_given || forget_home)
        return usage("--user, --uid and --home go with --forget");
    if (other_executable && !explaining) return usage("--exe goes with --explain");
    if (positionals != 2) return usage("TEXT_A and TEXT_B are required");

    vexlo_request request{};
    request.text_a = positional[0];
    request.text_b = positional[1];
    request.value = value;
    request.data = data.empty() ? nullptr : data.data();
    request.data_size = data.size();

    if (explaining) vexlo_request_tool::explain(stderr, other_executable);
    const vexlo_result result = vexlo_request_capabilities(request);
    const std::string shown =
        as_json ? vexlo_request_tool::json(result) : vexlo_request_tool::readable(result);
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    const int status = result.status;
    vexlo_cleanup(result);
    return status == 0 ? 0 : 1;
}
