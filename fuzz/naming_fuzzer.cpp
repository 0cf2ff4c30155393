// The name encoding against a reference encoder, and the shape of the cache
// keys and lock-file names made from arbitrary text_a and data.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cache/naming.h"
#include "heap.h"

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_";

void check(bool ok) {
    if (!ok) std::abort();
}

// Every value written out in full: no capacity at all.
std::string reference_encoding(const unsigned char* in, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; i += 3) {
        unsigned a = in[i], b = i + 1 < n ? in[i + 1] : 0, c = i + 2 < n ? in[i + 2] : 0;
        for (unsigned v : {a >> 2, ((a & 3) << 4) | (b >> 4), ((b & 15) << 2) | (c >> 6), c & 63})
            out += v < 62 ? std::string(1, alphabet[v]) : v == 62 ? "_A" : "_B";
    }
    return out;
}

// The reference cut at the first value that would begin at capacity - 2.
std::string reference_cut(const std::string& full, std::size_t capacity) {
    std::size_t at = 0;
    while (at < full.size() && at < capacity - 2) at += full[at] == '_' ? 2 : 1;
    return full.substr(0, at);
}

bool only_alphabet(const char* text) { return std::strspn(text, alphabet) == std::strlen(text); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first two bytes choose a capacity from 3 to 2,050.
    const std::size_t capacity = 3 + (data[0] | data[1] << 8) % 2048;
    const unsigned char* input = data + 2;
    const std::size_t count = size - 2;

    char* out = static_cast<char*>(std::malloc(capacity));
    const std::size_t written = vexlo::name_encode(out, capacity, input, count);
    const std::string expected = reference_cut(reference_encoding(input, count), capacity);
    check(written < capacity && written == std::strlen(out));
    check(expected == std::string(out, written));
    std::free(out);

    // The input up to its first NUL as text_a, the same bytes as data.
    const std::string text_a(reinterpret_cast<const char*>(input),
                             ::strnlen(reinterpret_cast<const char*>(input), count));
    vexlo::heap_chars key(vexlo::cache_key(text_a.c_str()));
    check(key != nullptr);
    const std::size_t k = std::strlen(key.get());
    check(k >= 4 && k <= 1499 && only_alphabet(key.get()));
    vexlo::heap_chars again(vexlo::cache_key(text_a.c_str()));
    check(std::strcmp(key.get(), again.get()) == 0);

    vexlo::heap_chars lock(vexlo::lock_file_name_for_key(key.get(), input, count));
    check(lock != nullptr);
    const std::string name(lock.get());
    const std::size_t cut = k < 1450 ? k : 1450;
    check(name.size() <= 1494 && name.compare(0, cut, key.get(), cut) == 0);
    check(name.compare(cut, 2, "__") == 0 && name.size() >= cut + 7);
    check(name.compare(name.size() - 5, 5, ".lock") == 0);
    const std::string data_part = name.substr(cut + 2, name.size() - cut - 7);
    check(only_alphabet(data_part.c_str()));
    const std::size_t head = count < 40 ? count : 40;
    check(data_part == reference_cut(reference_encoding(input, head), 1488 - cut));
    return 0;
}
