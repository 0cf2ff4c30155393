// vexlo-grants: the administrators' command for the grants files of
// vexlo-ipc, reading and matching them with vexlo-ipc's own parser and
// matcher (usage_text below says how). Everything goes to standard output.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "check_command.h"
#include "decision_commands.h"
#include "grants_files.h"
#include "report_command.h"

namespace {

constexpr char usage_text[] =
    "usage: vexlo-grants check [--strict] [--no-lookups] [--for-version VERSION] [FILE]\n"
    "       vexlo-grants test [-f FILE] [--assume] [user=NAME] [uid=N] [group=NAME]...\n"
    "                         [host=NAME] [at=WHEN] CAPABILITY\n"
    "       vexlo-grants list [-f FILE] [--assume] [--ending-within DAYSd] [user=NAME]\n"
    "                         [uid=N] [group=NAME]... [host=NAME] [at=WHEN]\n"
    "       vexlo-grants report [--by capability|user|host|day] [--since WHEN]\n"
    "                           [--until WHEN] [--tz ZONE] [--year YEAR] [--json] [FILE|-]...\n"
    "       vexlo-grants --help\n"
    "\n"
    "check    whether vexlo-ipc can use a grants file, naming each problem with\n"
    "         its line and reason: errors first, then warnings, then notes.\n"
    "         Without FILE: the system grants file, trust checks on it and its\n"
    "         directory included, and whether users can read it. With FILE: a\n"
    "         draft anywhere, its placement told as warnings only.\n"
    "         --strict       count warnings (a # inside a grant or denial line, a\n"
    "                        user or group that does not resolve or could not be\n"
    "                        checked, a line that never decides) as errors\n"
    "         --no-lookups   do not look up the users and groups of the headers\n"
    "         --for-version VERSION  the file must also serve vexlo-ipc VERSION:\n"
    "                        what it does not read (notes) is an error\n"
    "test     the answer vexlo-ipc would give from the system grants file for\n"
    "         CAPABILITY: each section it tries and why it does or does not\n"
    "         apply, the deciding line, the answer and its entry's lifetime\n"
    "list     every capability the system grants file names, with the answer,\n"
    "         the line it comes from and the dates of its section\n"
    "         --ending-within DAYSd  only grants whose section ends within that time\n"
    "         -f FILE     judge FILE, a draft, instead of the system grants file\n"
    "         user=NAME   for this user (default: whoever runs it)\n"
    "         uid=N       her uid, taken as given: her account is not looked up\n"
    "         --assume    with user=: she has an account, not looked up\n"
    "         group=NAME  her groups are exactly those given (default: NSS)\n"
    "         host=NAME   on this host (default: this one)\n"
    "         at=WHEN     as of that time, a date or a time with its zone as in the\n"
    "                     file's from= and until= (default: now)\n"
    "         Nothing else is asked, no entry and no log line written.\n"
    "report   who used what: vexlo-ipc's decision log (rsyslog's files or\n"
    "         journalctl -o short-iso; standard input without FILE or with -)\n"
    "         counted per capability, or --by user, host or day (a bar each);\n"
    "         WHEN is YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS][Z|+HH:MM], in the\n"
    "         host's time zone or --tz's; --year for a traditional file's\n"
    "         year; --json one object\n"
    "\n"
    "Exit status: check: 0 when the file has no errors, 1 otherwise. test: 0\n"
    "granted, 3 denied, 4 no grant, 5 no decision (vexlo-ipc answers 503), 6 her\n"
    "own file decides (read only by root), 1 when the file cannot be used. list:\n"
    "0, or 1 when the file cannot be used. report: 0 when every input was read,\n"
    "1 when one could not be or a bound is malformed. 2 for a usage error.\n";

int usage(const char* problem) {
    std::printf("vexlo-grants: %s\n%s", problem, usage_text);
    return 2;
}

bool is(const char* argument, const char* word) { return std::strcmp(argument, word) == 0; }

// "30d" (or "30") as seconds; -2 for anything else.
long long duration_seconds(const char* text) {
    const std::size_t digits = std::strspn(text, "0123456789");
    if (digits == 0 || digits > 5 || (text[digits] != '\0' && std::strcmp(text + digits, "d") != 0))
        return -2;
    return std::atoll(text) * 86400;
}

int check(int argc, char** argv) {
    vexlo_grants::check_options options;
    for (int i = 2; i < argc; ++i) {
        if (is(argv[i], "--strict")) {
            options.strict = true;
        } else if (is(argv[i], "--no-lookups")) {
            options.lookups = false;
        } else if (is(argv[i], "--for-version")) {
            if (i + 1 == argc || !vexlo_grants::parse_version(argv[++i], options.for_version))
                return usage("--for-version takes a version, such as 1.1");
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

// test and list: -f FILE and --assume, NAME=VALUE words, then for test
// the capability.
int decide(int argc, char** argv, bool test) {
    vexlo_grants::made_up_identity who;
    vexlo_grants::decision_options options;
    int i = 2;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (is(argv[i], "-f") && i + 1 < argc && !options.file)
            options.file = argv[++i];
        else if (is(argv[i], "--assume"))
            who.assumed = true;
        else if (!test && is(argv[i], "--ending-within") && i + 1 < argc &&
                 options.ending_within < 0)
            options.ending_within = duration_seconds(argv[++i]);
        else
            return usage(test ? "expected -f FILE (once) or --assume"
                              : "expected -f FILE (once), --assume or --ending-within DAYSd");
        if (!test && options.ending_within == -2)
            return usage("--ending-within takes a number of days, such as 30d");
    }
    for (; i < argc && std::strchr(argv[i], '='); ++i)
        if (!vexlo_grants::take_identity_word(argv[i], who))
            return usage(
                "expected user=NAME, group=NAME, host=NAME, uid=N or at=WHEN (user=, host=, uid= "
                "and at= once)");
    if (who.assumed && who.user.empty()) return usage("uid= and --assume go with user=NAME");
    if (!test) {
        if (i != argc)
            return usage(
                "list takes only -f, --assume, --ending-within, user=, group=, host=, uid= and "
                "at=");
        return vexlo_grants::run_list(options, who, stdout);
    }
    if (i + 1 != argc) return usage("test takes one CAPABILITY, last");
    return vexlo_grants::run_test(options, who, argv[i], stdout);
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
