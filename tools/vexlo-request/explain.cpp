#include "explain.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "cache/naming.h"
#include "cache_directories.h"
#include "front/companion_lookup.h"
#include "front/executable_origin.h"
#include "front/library_mapping.h"
#include "grants_files.h"
#include "grants_parser.h"
#include "heap.h"
#include "outage_record.h"
#include "terminal_text.h"
#include "vexlo.h"

extern char** environ;

namespace vexlo_request_tool {
namespace {

struct companion {
    const char* name;
    mode_t mask;
};
constexpr companion companions[] = {{"vexlo-ipc", 0100}, {"vexlo.ext", 0400}};

// Paths and variables may hold anything: each is shown on one line.
std::string shown(const char* text) { return one_line(text); }

// The library's own test of a candidate, in the words of its trace.
const char* verdict(const std::string& path, mode_t mask) {
    const char* why_not = vexlo::companion_disqualification(path.c_str(), mask);
    return why_not ? why_not : "qualifies";
}

void print_candidates(std::FILE* out, const std::string& directory) {
    for (const companion& file : companions)
        std::fprintf(out, "  %s: %s (needs mode bit %04o)\n", file.name,
                     verdict(directory + file.name, file.mask), static_cast<unsigned>(file.mask));
}

// The address the application's calls reach, and so the copy whose code
// runs the request.
const void* entry_address() { return reinterpret_cast<const void*>(&vexlo_request_capabilities); }

std::string loaded_library() {
    Dl_info info;
    if (::dladdr(entry_address(), &info) == 0 || !info.dli_fname || !info.dli_fname[0]) return {};
    vexlo::heap_chars real(::realpath(info.dli_fname, nullptr));
    return real ? real.get() : info.dli_fname;
}

// Found with the library's own code, from the same maps file, so that the
// answer is the directory the library will use.
std::string library_directory() {
    vexlo::mapping_candidate candidate = vexlo::candidate_beside_mapping(entry_address(), "");
    return candidate.path ? candidate.path.get() : std::string();
}

std::string directory_of(const char* path) {
    const char* slash = std::strrchr(path, '/');
    if (!slash) return "./";
    return std::string(path, static_cast<std::size_t>(slash - path) + 1);
}

std::string executable_directory() {
    char link[10001];
    const ssize_t length = ::readlink("/proc/self/exe", link, sizeof link - 1);
    if (length < 0) return {};
    link[length] = '\0';
    return directory_of(link);
}

// A privileged program takes nothing from beside its executable unless the
// file has one link and no one but root and its user can write the
// directories on the way; judged here as this user sees them. A setgid
// program's own user is its invoker, so there only root counts.
void print_privileged_origin(std::FILE* out, const std::string& directory,
                             const struct stat& info) {
    if (info.st_nlink != 1) {
        std::fprintf(out, "  run so, it uses nothing beside it: the file has %lu links\n",
                     static_cast<unsigned long>(info.st_nlink));
        return;
    }
    const vexlo::origin_refusal refusal = vexlo::refuse_directory_chain(
        directory.c_str(), directory.size(), (info.st_mode & S_ISUID) ? info.st_uid : 0);
    if (!refusal.why) {
        std::fputs(
            "  run so, it may use the files beside it: the directories on the way are "
            "owned by root or the program's own user and writable by no one else\n",
            out);
        return;
    }
    const std::string about = directory.substr(0, refusal.about ? refusal.about : directory.size());
    std::fprintf(out, "  run so, it uses nothing beside it: %s %s\n", shown(about.c_str()).c_str(),
                 refusal.why);
}

// Another program's directory as its own /proc/self/exe would give it: the
// kernel resolves symbolic links to the file it ran.
void print_other_executable(std::FILE* out, const char* program) {
    vexlo::heap_chars real(::realpath(program, nullptr));
    if (!real) {
        std::fprintf(out, "beside the executable %s: none: %s\n", shown(program).c_str(),
                     std::strerror(errno));
        return;
    }
    const std::string directory = directory_of(real.get());
    std::fprintf(out, "beside the executable: %s (of %s)\n", shown(directory.c_str()).c_str(),
                 shown(program).c_str());
    struct stat info;
    if (::stat(real.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        std::fprintf(out, "  %s is not a regular file: no program runs from it\n",
                     shown(real.get()).c_str());
    } else if (info.st_mode & (S_ISUID | S_ISGID)) {
        std::fprintf(out, "  %s is setuid or setgid: run so, it ignores the VEXLO_* variables\n",
                     shown(real.get()).c_str());
        print_privileged_origin(out, directory, info);
    }
    print_candidates(out, directory);
}

void print_cache(std::FILE* out) {
    const vexlo::cache_root_found found = vexlo::find_cache_root();
    if (!found.path) {
        // A failed account lookup is said as such: it is an outage of the
        // name service, not a user without a home.
        if (found.source == vexlo::cache_root_source::lookup_failed)
            std::fprintf(out,
                         "cache root: none: VEXLO_CACHED_LICENSES_LOCATION is not set, %s "
                         "(uid %u): %s\n",
                         vexlo::cache_root_source_text(found.source),
                         static_cast<unsigned>(::getuid()), std::strerror(found.error));
        else
            std::fprintf(out,
                         "cache root: none: VEXLO_CACHED_LICENSES_LOCATION is not set, %s (uid "
                         "%u)\n",
                         vexlo::cache_root_source_text(found.source),
                         static_cast<unsigned>(::getuid()));
        return;
    }
    const std::string root = found.path.get();
    std::fprintf(out, "cache root: %s (%s)\n", shown(root.c_str()).c_str(),
                 vexlo::cache_root_source_text(found.source));
    const struct {
        const char* name;
        const char* without;
        const char* unwritable;
    } parts[] = {{"cache", "answers are neither read from nor written to a cache",
                  "vexlo-ipc stores no answers, so every request asks it again"},
                 {"locks", "requests take no lock", "requests take no lock"}};
    for (const auto& part : parts) {
        vexlo::heap_chars present(vexlo::cache_subdirectory(part.name));
        struct stat owner;
        if (present && ::getuid() == 0 &&
            (::stat(present.get(), &owner) != 0 || owner.st_uid != 0)) {
            std::fprintf(out, "  %s/: present, not root's own: not used for root: %s\n", part.name,
                         part.without);
            continue;
        }
        if (present) {
            // Tested with the effective IDs, as the library and vexlo-ipc
            // create their files; a directory shared read-only otherwise
            // shows only as misses.
            if (::faccessat(AT_FDCWD, present.get(), W_OK | X_OK, AT_EACCESS) == 0)
                std::fprintf(out, "  %s/: present, writable by this user\n", part.name);
            else
                std::fprintf(out, "  %s/: present, not writable by this user (uid %u): %s: %s\n",
                             part.name, static_cast<unsigned>(::geteuid()), std::strerror(errno),
                             part.unwritable);
            continue;
        }
        struct stat info;
        const bool exists = ::stat((root + "/" + part.name).c_str(), &info) == 0;
        std::fprintf(out, "  %s/: %s: %s\n", part.name, exists ? "not a directory" : "missing",
                     part.without);
    }
    // Whether vexlo-ipc makes what is missing before its decision; where
    // it cannot, it remembers no outage either.
    vexlo_ipc::account_once account;
    vexlo_ipc::cache_root ipc_root(account);
    const vexlo_ipc::cache_directories_state state =
        vexlo_ipc::make_cache_directories(ipc_root, false);
    if (state == vexlo_ipc::cache_directories_state::missing)
        std::fprintf(out, "  cache directories: %s\n", vexlo_ipc::cache_directories_text(state));
    else if (state != vexlo_ipc::cache_directories_state::ready)
        std::fprintf(out,
                     "  cache directories: %s; vexlo-ipc remembers no outage of the directory\n",
                     vexlo_ipc::cache_directories_text(state));
}

void print_variables(std::FILE* out) {
    bool any = false;
    for (char** variable = environ; variable && *variable; ++variable) {
        if (std::strncmp(*variable, "VEXLO_", 6) != 0) continue;
        if (!any) std::fputs("VEXLO_* variables:\n", out);
        std::fprintf(out, "  %s\n", shown(*variable).c_str());
        any = true;
    }
    if (!any) std::fputs("VEXLO_* variables: none set\n", out);
}

// Why the library would write no trace to the absolute path, or null: it
// creates a missing file, and appends only to a regular file of the
// effective user that it reaches without following a link.
const char* unusable_trace_file(const char* path) {
    struct stat info;
    if (::lstat(path, &info) != 0) {
        if (errno != ENOENT) return "it cannot be looked at";
        const std::string directory = directory_of(path);
        if (::faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
            return "it is missing and cannot be created in its directory";
        return nullptr;
    }
    if (S_ISLNK(info.st_mode)) return "it is a symbolic link";
    if (!S_ISREG(info.st_mode)) return "it is not a regular file";
    if (info.st_uid != ::geteuid()) return "it belongs to another user";
    if (::faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) != 0) return "it cannot be written";
    return nullptr;
}

using grants_state = vexlo_ipc::grants_source::state;

// An opened file judged by vexlo-ipc's own parser: when it fails, it is
// unusable for the parser's reason.
void judge(vexlo_ipc::grants_source& source, vexlo_ipc::grants_role role,
           vexlo_ipc::grants_policy& policy) {
    if (source.status != grants_state::opened) return;
    vexlo::heap_chars error;
    if (vexlo_ipc::parse_grants(source.fd.get(), source.path.get(), {}, role, policy, error))
        return;
    source.status = grants_state::unusable;
    source.error = std::move(error);
}

std::string reason(const vexlo_ipc::grants_source& source) {
    return source.error ? shown(source.error.get()) : "out of memory";
}

// "remembered outage until DATE: requests get 503 until then" when this
// user's outage record on this host, read with vexlo-ipc's reader, answers
// her requests at once; else "".
std::string remembered_outage(const vexlo_ipc::directives& site) {
    const int seconds =
        site.cache_outages >= 0 ? site.cache_outages : vexlo_ipc::default_cache_outages;
    const vexlo::cache_root_found found = vexlo::find_cache_root();
    utsname names;
    if (seconds == 0 || !found.path || ::uname(&names) != 0) return "";
    vexlo_ipc::outage_record record;
    vexlo_ipc::outage_span span;
    if (!record.open(found.path.get(), names.nodename) ||
        !record.in_force(::time(nullptr), seconds, span))
        return "";
    struct tm parts;
    char until[32];
    if (!::gmtime_r(&span.until, &parts) ||
        ::strftime(until, sizeof until, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0)
        std::strcpy(until, "an unknown time");
    return std::string("remembered outage until ") + until + ": requests get 503 until then";
}

// The grants files vexlo-ipc would read for this user, found and judged by
// vexlo-ipc's own code.
void print_grants_files(std::FILE* out) {
    std::fputs("grants files (as vexlo-ipc reads them for this user):\n", out);
    vexlo_ipc::grants_source system = vexlo_ipc::open_system_grants();
    vexlo_ipc::grants_policy site;
    judge(system, vexlo_ipc::grants_role::system, site);
    const std::string system_path = shown(vexlo_ipc::system_grants_path);
    const bool allows = site.directives.user_grants == 1;
    switch (system.status) {
        case grants_state::absent: {
            const std::string outage = remembered_outage(site.directives);
            std::fprintf(out, "  system: %s: none: %s\n", system_path.c_str(),
                         outage.empty() ? "the user's own file decides" : outage.c_str());
            break;
        }
        case grants_state::unusable:
            std::fprintf(out, "  system: %s: unusable: every request is answered 503: %s\n",
                         system_path.c_str(), reason(system).c_str());
            break;
        case grants_state::opened: {
            const std::string outage = remembered_outage(site.directives);
            std::fprintf(out, "  system: %s: usable, %lu lines%s\n", system_path.c_str(),
                         site.lines,
                         !outage.empty() ? (": " + outage).c_str()
                         : allows        ? ", with @user-grants allow: the user's own file is read "
                                           "for what it has no line for"
                                         : ": it alone decides");
            break;
        }
    }
    if (system.status == grants_state::unusable ||
        (system.status == grants_state::opened && !allows)) {
        std::fputs("  user: not read\n", out);
        return;
    }
    vexlo_ipc::account_once account;
    vexlo_ipc::cache_root root(account);
    vexlo_ipc::grants_source user = vexlo_ipc::open_user_grants(root);
    vexlo_ipc::grants_policy own;
    judge(user, vexlo_ipc::grants_role::user, own);
    const std::string user_path = user.path ? shown(user.path.get()) : "(none)";
    if (user.status == grants_state::opened)
        std::fprintf(out, "  user: %s: usable, %lu lines\n", user_path.c_str(), own.lines);
    else if (user.status == grants_state::absent && allows)
        std::fprintf(out,
                     "  user: %s: none: what the system file does not decide is answered 100\n",
                     user_path.c_str());
    else
        std::fprintf(out, "  user: %s: unusable: %s is answered 503: %s\n", user_path.c_str(),
                     allows ? "what the system file does not decide" : "every request",
                     reason(user).c_str());
}

// Sets the trace going unless the caller chose a destination, and says
// where it goes.
void start_trace(std::FILE* out) {
    const char* trace = std::getenv("VEXLO_TRACE");
    if (!trace || !trace[0]) {
        ::setenv("VEXLO_TRACE", "stderr", 1);
        std::fputs("trace: on standard error (VEXLO_TRACE=stderr for this request)\n", out);
    } else if (std::strcmp(trace, "1") == 0 || std::strcmp(trace, "stderr") == 0) {
        std::fputs("trace: on standard error\n", out);
    } else if (trace[0] == '/') {
        if (const char* why_not = unusable_trace_file(trace))
            std::fprintf(
                out, "trace: none: warning: VEXLO_TRACE=%s: %s, and the library writes no trace\n",
                shown(trace).c_str(), why_not);
        else
            std::fprintf(out, "trace: appended to %s, as VEXLO_TRACE says\n", shown(trace).c_str());
    } else {
        std::fprintf(out,
                     "trace: none: warning: the library ignores VEXLO_TRACE=%s: it takes 1, "
                     "stderr or an absolute path\n",
                     shown(trace).c_str());
    }
    if (::getauxval(AT_SECURE))
        std::fputs(
            "trace: none after all: this process runs setuid or setcap, and the library "
            "ignores the VEXLO_* variables\n",
            out);
}

}  // namespace

void explain(std::FILE* out, const char* other_executable) {
    const std::string library = loaded_library();
    std::fprintf(out, "library: %s\n",
                 library.empty() ? "(not found: no loaded file holds vexlo_request_capabilities)"
                                 : shown(library.c_str()).c_str());

    // The order the library tries them in: the first that qualifies is used.
    const std::string beside_library = library_directory();
    if (beside_library.empty()) {
        std::fputs(
            "beside the library: none: the file it was loaded from has no libvexlo.so "
            "in its path\n",
            out);
    } else {
        std::fprintf(out, "beside the library: %s\n", shown(beside_library.c_str()).c_str());
        print_candidates(out, beside_library);
    }
    const std::string beside_executable = executable_directory();
    if (other_executable) {
        print_other_executable(out, other_executable);
    } else if (beside_executable.empty()) {
        std::fputs("beside the executable: none: /proc/self/exe cannot be read\n", out);
    } else {
        std::fprintf(out, "beside the executable: %s (vexlo-request's own)\n",
                     shown(beside_executable.c_str()).c_str());
        print_candidates(out, beside_executable);
    }

    print_cache(out);
    print_grants_files(out);
    print_variables(out);
    start_trace(out);

    std::fputs(
        "an application's requests can differ from this one:\n"
        "  - the library looks beside the application's executable, not beside vexlo-request's\n"
        "    (--exe PATH shows what it finds there; this request still looks beside\n"
        "    vexlo-request's)\n"
        "  - the environment here is the one vexlo-request was started with, not the "
        "application's\n"
        "  - an application that runs setuid or setcap ignores the VEXLO_* variables\n"
        "  - an application may load another copy of libvexlo.so (its RPATH, LD_LIBRARY_PATH)\n",
        out);
    std::fflush(out);
}

}  // namespace vexlo_request_tool
