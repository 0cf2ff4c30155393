#include "alloc_interposer.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

// glibc's own entry points; the replacements below forward to them, so
// every block lives in the one heap whichever function allocated it.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
}

namespace {

// The scenarios run on one thread; the counters need no atomics, but a
// child forked in a scenario gets copies of its own.
bool tracking = false;
bool paused = false;
long fail_at = 0;
long calls = 0;
bool reached = false;
long live = 0;

// Open addressing over the addresses of the live tracked blocks; no
// allocation of its own.
constexpr std::size_t slots = std::size_t{1} << 16;
void* const tombstone = reinterpret_cast<void*>(1);
void* table[slots];

std::size_t slot_of(void* p) {
    auto h = reinterpret_cast<std::uintptr_t>(p);
    h ^= h >> 17;
    h *= 0xed5ad4bbu;
    h ^= h >> 11;
    return h & (slots - 1);
}

void remember(void* p) {
    if (!p) return;
    for (std::size_t i = slot_of(p), n = 0; n < slots; i = (i + 1) & (slots - 1), ++n) {
        if (table[i] == nullptr || table[i] == tombstone) {
            table[i] = p;
            ++live;
            return;
        }
    }
}

void forget(void* p) {
    if (!p) return;
    for (std::size_t i = slot_of(p), n = 0; n < slots; i = (i + 1) & (slots - 1), ++n) {
        if (table[i] == nullptr) return;
        if (table[i] == p) {
            table[i] = tombstone;
            --live;
            return;
        }
    }
}

// True when this allocation call is the one to fail.
bool counted_call_fails() {
    if (!tracking || paused) return false;
    ++calls;
    if (calls != fail_at) return false;
    reached = true;
    errno = ENOMEM;
    return true;
}

bool tracked() { return tracking && !paused; }

}  // namespace

namespace alloc_fault {

void start(long n) noexcept {
    std::memset(table, 0, sizeof table);
    tracking = true;
    paused = false;
    fail_at = n;
    calls = 0;
    reached = false;
    live = 0;
}

counts stop() noexcept {
    tracking = false;
    return {calls, live, reached};
}

counts current() noexcept { return {calls, live, reached}; }

pause::pause() noexcept : was_paused_(paused) { paused = true; }
pause::~pause() { paused = was_paused_; }

}  // namespace alloc_fault

extern "C" {

void* malloc(std::size_t size) {
    if (counted_call_fails()) return nullptr;
    void* p = __libc_malloc(size);
    if (tracked()) remember(p);
    return p;
}

void* calloc(std::size_t count, std::size_t size) {
    if (counted_call_fails()) return nullptr;
    void* p = __libc_calloc(count, size);
    if (tracked()) remember(p);
    return p;
}

void* realloc(void* old, std::size_t size) {
    if (counted_call_fails()) return nullptr;
    void* p = __libc_realloc(old, size);
    if (tracked() && (p || size == 0)) {
        forget(old);
        remember(p);
    }
    return p;
}

void* reallocarray(void* old, std::size_t count, std::size_t size) {
    if (size && count > SIZE_MAX / size) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(old, count * size);
}

void free(void* p) {
    if (tracking) forget(p);
    __libc_free(p);
}

char* strdup(const char* text) {
    std::size_t size = std::strlen(text) + 1;
    char* copy = static_cast<char*>(malloc(size));
    if (copy) std::memcpy(copy, text, size);
    return copy;
}

char* strndup(const char* text, std::size_t limit) {
    std::size_t length = ::strnlen(text, limit);
    char* copy = static_cast<char*>(malloc(length + 1));
    if (copy) {
        std::memcpy(copy, text, length);
        copy[length] = '\0';
    }
    return copy;
}

}  // extern "C"
