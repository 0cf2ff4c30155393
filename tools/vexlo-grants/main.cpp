// vexlo-grants: the administrators' command for the grants files of
// vexlo-ipc, reading and matching them with vexlo-ipc's own parser and
// matcher (usage_text below says how). Everything goes to standard output.
#include <cstdio>
#include <cstring>

#include "check_command.h"
#include "decision_commands.h"
#include "grants_files.h"
#include "report_command.h"

namespace {

constexpr char usage_text[] =
    "usage: vexlo-grants check [--strict] [FILE]\n"
    "       vexlo-grants test [user=NAME] [group=NAME]... [host=NAME] CAPABILITY\n"
    "       vexlo-grants list [user=NAME] [group=NAME]... [host=NAME]\n"
    "       vexlo-grants report [--by capability|user|host|day] [--since WHEN]\n"
    "                    [--until WHEN] [--tz ZONE] [--year YEAR] [--json] [FILE|-]...\n"
    "       vexlo-grants --help\n"
    "\n"
    "check    whether vexlo-ipc can use a grants file, naming each problem with\n"
    "         its line and reason. Without FILE: the system grants file,\n"
    "         trust checks on it and its directory included. With FILE: a\n"
    "         draft anywhere, its placement told as warnings only.\n"
    "         --strict  count warnings (a # inside a grant or denial line, a\n"
    "                   user or group that does not resolve, a line that never\n"
    "                   decides, what an earlier vexlo-ipc refuses) as errors\n"
    "test     the answer vexlo-ipc would give from the system grants file for\n"
    "         CAPABILITY: each section it tries and why it does or does not\n"
    "         apply, the deciding line, the answer and its entry's lifetime\n"
    "list     every capability the system grants file names, with the answer\n"
    "         and the line it comes from\n"
    "         user=NAME   for this user (default: whoever runs it)\n"
    "         group=NAME  her groups are exactly those given (default: NSS)\n"
    "         host=NAME   on this host (default: this one)\n"
    "         Nothing else is asked, no entry and no log line written.\n"
    "report   who used what: vexlo-ipc's decision log (rsyslog's files or\n"
    "         journalctl -o short-iso; standard input without FILE or with -)\n"
    "         counted per capability, or --by user, host or day (a bar each);\n"
    "         WHEN is YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS][Z|+HH:MM], in the\n"
    "         host's time zone or --tz's; --year for a traditional file's\n"
    "         year; --json one object\n"
    "\n"
    "Exit status: 0 when the file has no errors (check) or a decision is made\n"
    "(test, list), the log is read (report), 1 otherwise, 2 for a usage error.\n";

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

// test and list: NAME=VALUE words, then for test the capability.
int decide(int argc, char** argv, bool test) {
    vexlo_grants::made_up_identity who;
    int i = 2;
    for (; i < argc && std::strchr(argv[i], '='); ++i)
        if (!vexlo_grants::take_identity_word(argv[i], who))
            return usage("expected user=NAME, group=NAME or host=NAME (user= and host= once)");
    if (!test) {
        if (i != argc) return usage("list takes only user=, group= and host=");
        return vexlo_grants::run_list(who, stdout);
    }
    if (i + 1 != argc) return usage("test takes one CAPABILITY, last");
    return vexlo_grants::run_test(who, argv[i], stdout);
}

int report(int argc, char** argv) {
    vexlo_grants::report_options options;
    if (const char* problem = vexlo_grants::take_report_options(argc - 2, argv + 2, options))
        return usage(problem);
    return vexlo_grants::run_report(options, stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && (is(argv[1], "--help") || is(argv[1], "-h"))) {
        std::printf("%sThe system grants file is %s.\n", usage_text, vexlo_ipc::system_grants_path);
        return 0;
    }
    if (argc < 2) return usage("a command is needed");
    int status;
    if (is(argv[1], "check"))
        status = check(argc, argv);
    else if (is(argv[1], "test") || is(argv[1], "list"))
        status = decide(argc, argv, is(argv[1], "test"));
    else if (is(argv[1], "report"))
        status = report(argc, argv);
    else
        return usage("unknown command");
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? status : 1;
}
