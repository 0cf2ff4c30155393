// vexlo-ipc: started by libvexlo with two arguments (its own path and the
// library's version string), it reads one request frame from standard input
// and writes one response envelope to standard output.
//
// Status 0: the capability named by text_a is granted (values, texts and
// note from the grants file). Status 100: the grants file does not name it.
// Status 400: the arguments or the request frame are wrong. Status 503: the
// grants file cannot be used. 0 and 100 answers are also stored as cache
// entries, before they are written out.
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "answer.h"
#include "cache_writer.h"
#include "grants.h"
#include "locations.h"
#include "request.h"
#include "string_builder.h"

namespace {

using namespace vexlo_ipc;

constexpr char usage[] =
    "usage: vexlo-ipc PATH VERSION. vexlo-ipc is the internal executable of libvexlo and is not "
    "meant to be run by hand: the library starts it with its own path and version string, writes "
    "one request frame to its "
    "standard input and reads one response envelope from its standard output. It answers from "
    "the grants file ($VEXLO_GRANTS_FILE, else grants under the cache root) and stores its "
    "answers in the cache directory; see docs/grants-file.md and "
    "docs/internal-executable.md.\n";

// A person at a terminal, or asking for help, gets words rather than a
// binary frame.
bool started_by_person(int argc, char** argv) {
    if (argc >= 2) {
        for (const char* flag : {"--help", "-h", "--version"})
            if (std::strcmp(argv[1], flag) == 0) return true;
    }
    return ::isatty(1) == 1;
}

byte_view text(const char* chars) { return {chars, std::strlen(chars)}; }

int send(const answer& reply) {
    const envelope out = make_envelope(reply);
    return out.bytes && write_all(1, out.bytes.get(), out.size) ? 0 : 1;
}

int send_failure(std::int32_t status, const char* body) {
    answer reply;
    reply.status = status;
    reply.body = text(body);
    return send(reply);
}

}  // namespace

int main(int argc, char** argv) {
    if (started_by_person(argc, argv)) {
        (void)!::write(2, usage, sizeof usage - 1);
        return 2;
    }
    // A vanished reader shows as a failed write, and the program just ends.
    ::signal(SIGPIPE, SIG_IGN);

    request asked;
    const bool framed = read_request(0, asked);
    if (argc != 2)
        return send_failure(
            status_bad_request,
            "vexlo-ipc: expected exactly two arguments: its path and a version string");
    if (!framed)
        return send_failure(status_bad_request, "vexlo-ipc: the request frame cannot be parsed");

    cache_root root;
    grant_lookup lookup = look_up_grant(asked.text_a, root);
    answer reply;
    vexlo::heap_chars unknown_body;
    switch (lookup.result) {
        case grant_lookup::outcome::unusable:
            return send_failure(
                status_grants_unusable,
                lookup.error ? lookup.error.get() : "vexlo-ipc: the grants file cannot be used");
        case grant_lookup::outcome::unknown: {
            vexlo::string_builder body;
            body.append("vexlo-ipc: no grant for ").append(asked.text_a.data, asked.text_a.size);
            reply.status = status_unknown;
            reply.body.size = body.size();
            unknown_body = body.release();
            reply.body.data = unknown_body.get();
            if (!unknown_body) reply.body = text("vexlo-ipc: no grant");
            break;
        }
        case grant_lookup::outcome::granted:
            reply.status = status_granted;
            reply.value1 = lookup.value1;
            reply.value2 = lookup.value2;
            reply.value3 = lookup.value3;
            reply.text1 = lookup.text1;
            reply.text2 = lookup.text2;
            reply.body = lookup.note;
            break;
    }
    const envelope out = make_envelope(reply);
    if (!out.bytes) return 1;

    // The entry must exist before the answer reaches the library: the lock
    // goes as soon as the answer is read, and waiting processes then look
    // for the entry. A privileged process writes none: the cache directory
    // is the invoker's.
    prune_plan prune;
    bool pruning = false;
    if (!secure_mode()) {
        if (const char* directory = root.get()) {
            vexlo::string_builder cache;
            cache.append(directory).append("/cache");
            vexlo::heap_chars cache_directory = cache.release();
            pruning = cache_directory &&
                      write_cache_entry(cache_directory.get(), asked.cache_key, asked.data,
                                        out.frame(), out.frame_size(), prune);
        }
    }
    const int status = write_all(1, out.bytes.get(), out.size) ? 0 : 1;
    if (pruning) prune.carry_out();
    return status;
}
