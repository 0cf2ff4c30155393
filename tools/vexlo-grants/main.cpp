// vexlo-grants: the administrators' command for the grants files of
// vexlo-ipc, reading them with vexlo-ipc's own parser (usage_text below
// says how). Everything goes to standard output.
#include <cstdio>
#include <cstring>

#include "check_command.h"
#include "grants_files.h"

namespace {

constexpr char usage_text[] =
    "usage: vexlo-grants check [--strict] [FILE]\n"
    "       vexlo-grants --help\n"
    "\n"
    "check    whether vexlo-ipc can use a grants file, naming each problem with\n"
    "         its line and reason. Without FILE: the system grants file,\n"
    "         trust checks on it and its directory included. With FILE: a\n"
    "         draft anywhere, its placement told as warnings only.\n"
    "         --strict  count warnings (a # inside a grant or denial line, a\n"
    "                   user or group that does not resolve, a line that never\n"
    "                   decides, what an earlier vexlo-ipc refuses) as errors\n"
    "\n"
    "Exit status: 0 when the file has no errors, 1 when it has, 2 for a usage\n"
    "error.\n";

int usage(const char* problem) {
    std::printf("vexlo-grants: %s\n%s", problem, usage_text);
    return 2;
}

bool is(const char* argument, const char* word) { return std::strcmp(argument, word) == 0; }

int check(int argc, char** argv) {
    vexlo_grants::check_options options;
    for (int i = 2; i < argc; ++i) {
        if (is(argv[i], "--strict")) {
            options.strict = true;
        } else if (is(argv[i], "--") && i + 2 == argc) {
            options.file = argv[++i];
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            return usage("unknown option for check");
        } else if (options.file || i + 1 != argc) {
            return usage("check takes at most one FILE, last");
        } else {
            options.file = argv[i];
        }
    }
    return vexlo_grants::run_check(options, stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && (is(argv[1], "--help") || is(argv[1], "-h"))) {
        std::printf("%sThe system grants file is %s.\n", usage_text, vexlo_ipc::system_grants_path);
        return 0;
    }
    if (argc < 2) return usage("a command is needed");
    if (is(argv[1], "check")) {
        const int status = check(argc, argv);
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? status : 1;
    }
    return usage("unknown command");
}
