// vexlo-ipc: started by libvexlo with two arguments (its own path and the
// library's version string), it reads one request frame from standard input
// up to end of input and writes one response envelope to standard output.
//
// Status 0: the capability named by text_a is granted (values, texts and
// note from the grants file). Status 100: the grants file does not name it.
// Status 400: the arguments or the request frame are wrong. Status 503: the
// grants file cannot be used. 0 and 100 answers are also stored as cache
// entries, before they are written out.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "cache_writer.h"
#include "grants.h"
#include "request.h"
#include "wire.h"

namespace {

constexpr std::int32_t status_granted = 0;
constexpr std::int32_t status_unknown = 100;
constexpr std::int32_t status_bad_request = 400;
constexpr std::int32_t status_grants_unusable = 503;

vexlo_tools::response failure(std::int32_t status, const std::string& message) {
    vexlo_tools::response answer;
    answer.status = status;
    answer.body = "vexlo-ipc: " + message;
    return answer;
}

// Everything up to end of input; a read error ends the input too.
std::string read_input() {
    std::string input;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(0, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return input;
        input.append(buffer, static_cast<std::size_t>(got));
    }
}

bool write_output(const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t written = ::write(1, bytes.data() + at, bytes.size() - at);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;  // the reader has gone: nothing more to do
        at += static_cast<std::size_t>(written);
    }
    return true;
}

vexlo_tools::response answer_for(const vexlo_ipc::request& request) {
    const std::optional<std::string> grants = vexlo_ipc::grants_file_path();
    if (!grants)
        return failure(status_grants_unusable,
                       "no grants file: set VEXLO_GRANTS_FILE or VEXLO_CACHED_LICENSES_LOCATION");
    const vexlo_ipc::grant_lookup lookup = vexlo_ipc::find_grant(*grants, request.text_a);
    if (!lookup.usable) return failure(status_grants_unusable, lookup.error);

    vexlo_tools::response answer;
    if (!lookup.found) {
        answer.status = status_unknown;
        answer.body = "vexlo-ipc: no grant for " + request.text_a;
        return answer;
    }
    answer.status = status_granted;
    answer.value1 = lookup.found->value1;
    answer.value2 = lookup.found->value2;
    answer.value3 = lookup.found->value3;
    answer.text1 = lookup.found->text1;
    answer.text2 = lookup.found->text2;
    answer.body = lookup.found->note;
    return answer;
}

}  // namespace

int main(int argc, char**) {
    // A vanished reader shows as a failed write, and the program just ends.
    ::signal(SIGPIPE, SIG_IGN);

    const std::string input = read_input();
    if (argc != 2) {
        const std::string frame = vexlo_tools::response_frame(failure(
            status_bad_request, "expected exactly two arguments: its path and a version string"));
        return write_output(vexlo_tools::response_envelope(frame)) ? 0 : 1;
    }
    const std::optional<vexlo_ipc::request> request = vexlo_ipc::parse_request(input);
    if (!request) {
        const std::string frame = vexlo_tools::response_frame(
            failure(status_bad_request, "the request frame cannot be parsed"));
        return write_output(vexlo_tools::response_envelope(frame)) ? 0 : 1;
    }

    const vexlo_tools::response answer = answer_for(*request);
    const std::string frame = vexlo_tools::response_frame(answer);
    // The entry must exist before the answer reaches the library: the lock
    // goes as soon as the answer is read, and waiting processes then look
    // for the entry.
    if (answer.status == status_granted || answer.status == status_unknown)
        vexlo_ipc::write_cache_entry(request->cache_key, request->data, frame);
    return write_output(vexlo_tools::response_envelope(frame)) ? 0 : 1;
}
