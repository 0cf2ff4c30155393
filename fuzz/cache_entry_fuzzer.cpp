// The cache-entry reader over arbitrary file content. The input is the
// entry before scrambling, so that the fuzzer works on the layout itself;
// it is scrambled with the key and written to a file, and the reader's
// verdict is checked against a reference reading of the same bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "cache/cache_entry_reader.h"
#include "cache/scramble.h"
#include "front/result.h"
#include "internal/frame.h"

namespace {

constexpr char key[] = "QUJDREVGR0hJSktMTU5P";

void check(bool ok) {
    if (!ok) std::abort();
}

std::uint32_t le32(const unsigned char* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

const std::string& entry_path() {
    static const std::string path = [] {
        char pattern[] = "/tmp/vexlo-fuzz-entry-XXXXXX";
        int fd = ::mkstemp(pattern);
        check(fd >= 0);
        ::close(fd);
        return std::string(pattern);
    }();
    return path;
}

bool same_result(const vexlo_result& a, const vexlo_result& b) {
    auto same_text = [](const char* x, const char* y) {
        return x == y || (x && y && std::strcmp(x, y) == 0);
    };
    auto same_block = [](const void* x, std::uint64_t xs, const void* y, std::uint64_t ys) {
        return xs == ys && (xs == 0 || std::memcmp(x, y, xs) == 0);
    };
    return a.status == b.status && a.value1 == b.value1 && a.value2 == b.value2 &&
           a.value3 == b.value3 && same_text(a.text1, b.text1) && same_text(a.text2, b.text2) &&
           same_text(a.help_url, b.help_url) &&
           same_block(a.body, a.body_size, b.body, b.body_size) &&
           same_block(a.attachment, a.attachment_size, b.attachment, b.attachment_size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    if (size < 1) return 0;
    // The first byte says how many of the next bytes are the request's data.
    const std::size_t data_size = input[0] % 24 < size - 1 ? input[0] % 24 : size - 1;
    const unsigned char* data = input + 1;
    const unsigned char* plain = data + data_size;
    const std::size_t n = size - 1 - data_size;

    std::string disk(reinterpret_cast<const char*>(plain), n);
    vexlo::scramble(reinterpret_cast<unsigned char*>(disk.data()), disk.size(), key);
    int fd = ::open(entry_path().c_str(), O_WRONLY | O_TRUNC);
    check(fd >= 0);
    check(::write(fd, disk.data(), disk.size()) == static_cast<ssize_t>(disk.size()));
    ::close(fd);

    const std::uint64_t l = n >= 8 ? le32(plain + 4) : 0;
    // A stored frame that does not parse is a miss too.
    const bool hit = n >= 12 && le32(plain) == n && l == data_size && 12 + l <= n &&
                     std::memcmp(plain + 8, data, data_size) == 0 &&
                     vexlo::response_frame_is_well_formed(plain + 12 + l,
                                                          static_cast<std::uint32_t>(n - 12 - l));

    vexlo_result answer{};
    answer.status = 12345;  // a miss must leave it untouched
    const bool answered =
        vexlo::read_cache_entry(AT_FDCWD, entry_path().c_str(), key, data_size ? data : nullptr,
                                data_size, std::time(nullptr),
                                &answer) == vexlo::entry_read::answered;
    check(answered == hit);
    if (!hit) {
        check(answer.status == 12345 && !answer.body && !answer.help_url);
        return 0;
    }
    vexlo_result expected =
        vexlo::decode_response_frame(plain + 12 + l, static_cast<std::uint32_t>(n - 12 - l));
    check(same_result(answer, expected));
    vexlo::release_result(answer);
    vexlo::release_result(expected);
    return 0;
}
