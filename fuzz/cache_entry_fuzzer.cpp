// The cache-entry reader over arbitrary file content. The input is the
// entry before scrambling, so that the fuzzer works on the layout itself;
// it is scrambled with the key and written to a file, and the reader's
// verdict and answer are checked against a reference reading of the same
// bytes, made here without the library's frame code.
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

namespace {

constexpr char key[] = "QUJDREVGR0hJSktMTU5P";

void check(bool ok) {
    if (!ok) std::abort();
}

std::uint32_t le32(const unsigned char* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The one file every input is written to, removed when the run ends.
struct entry_file {
    std::string path;
    entry_file() {
        char pattern[] = "/tmp/vexlo-fuzz-entry-XXXXXX";
        int fd = ::mkstemp(pattern);
        check(fd >= 0);
        ::close(fd);
        path = pattern;
    }
    ~entry_file() { ::unlink(path.c_str()); }
};

const std::string& entry_path() {
    static const entry_file file;
    return file.path;
}

// The reference reading of a stored response frame, from its layout alone:
// nine fields, each a 4-byte little-endian length and that many bytes, the
// four integer fields at least 4 bytes long, nothing after the ninth.
struct field {
    const unsigned char* bytes;
    std::uint32_t size;
};
constexpr int frame_fields = 9;

bool reference_fields(const unsigned char* frame, std::size_t n, field (&fields)[frame_fields]) {
    std::size_t at = 0;
    for (int i = 0; i < frame_fields; ++i) {
        if (n - at < 4) return false;
        const std::uint32_t size = le32(frame + at);
        at += 4;
        if (size > n - at || (i < 4 && size < 4)) return false;
        fields[i] = {frame + at, size};
        at += size;
    }
    return at == n;
}

// An empty string field is null; any other is its bytes and a NUL.
bool same_text(const char* text, const field& f) {
    if (f.size == 0) return text == nullptr;
    return text && std::memcmp(text, f.bytes, f.size) == 0 && text[f.size] == '\0';
}

bool same_block(const void* block, std::uint64_t size, const field& f) {
    if (f.size == 0) return block == nullptr && size == 0;
    return block && size == f.size && std::memcmp(block, f.bytes, f.size) == 0;
}

// The answer holds what the fields say, each integer taken from the first
// 4 bytes of its field.
bool answer_matches(const vexlo_result& a, const field (&f)[frame_fields]) {
    return a.status == static_cast<std::int32_t>(le32(f[0].bytes)) &&
           a.value1 == le32(f[1].bytes) && a.value2 == le32(f[2].bytes) &&
           a.value3 == le32(f[3].bytes) && same_text(a.text1, f[4]) && same_text(a.text2, f[5]) &&
           same_text(a.help_url, f[6]) && same_block(a.body, a.body_size, f[7]) &&
           same_block(a.attachment, a.attachment_size, f[8]);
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
    field fields[frame_fields];
    const bool hit = n >= 12 && le32(plain) == n && l == data_size && 12 + l <= n &&
                     std::memcmp(plain + 8, data, data_size) == 0 &&
                     reference_fields(plain + 12 + l, n - 12 - l, fields);

    vexlo_result answer{};
    answer.status = 12345;  // a miss must leave it untouched
    const bool answered =
        vexlo::read_cache_entry(AT_FDCWD, entry_path().c_str(),
                                vexlo::regular_open_mode::non_blocking, key,
                                data_size ? data : nullptr, data_size, std::time(nullptr),
                                &answer) == vexlo::entry_read::answered;
    check(answered == hit);
    if (!hit) {
        check(answer.status == 12345 && !answer.body && !answer.help_url);
        return 0;
    }
    check(answer_matches(answer, fields));
    vexlo::release_result(answer);
    return 0;
}
