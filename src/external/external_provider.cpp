#include "external/external_provider.h"

#include <dlfcn.h>

#include <cstring>

#include "front/messages.h"
#include "front/result.h"
#include "heap.h"
#include "vexlo_ext.h"

namespace vexlo {
namespace {

// Paths in messages are cut to fit this buffer with their NUL.
constexpr std::size_t path_buffer_size = 20480;

vexlo_result path_error(const char* prefix, const char* library_path) noexcept {
    char path[path_buffer_size];
    std::size_t length = strnlen(library_path, path_buffer_size - 1);
    std::memcpy(path, library_path, length);
    path[length] = '\0';
    return error_result(prefix, path);
}

// The external library only ever sees blocks owned here, never the
// caller's; they live until its release function has returned.
struct private_request {
    heap_chars text_a;
    heap_chars text_b;
    heap_bytes data;
    vexlo_request request{};
};

void copy_request(const vexlo_request& from, private_request* to) noexcept {
    if (from.text_a) to->text_a = heap_string(from.text_a);
    if (from.text_b) to->text_b = heap_string(from.text_b);
    if (from.data) to->data = heap_copy(from.data, from.data_size);
    to->request.text_a = to->text_a.get();
    to->request.text_b = to->text_b.get();
    to->request.value = from.value;
    to->request.data = to->data.get();
    to->request.data_size = to->data ? from.data_size : 0;
}

template <class F>
F function_symbol(void* library, const char* name) noexcept {
    void* symbol = ::dlsym(library, name);
    F function = nullptr;
    static_assert(sizeof function == sizeof symbol);
    std::memcpy(&function, &symbol, sizeof function);
    return function;
}

// The answer's blocks are copied: the external library frees its own in
// its release function. Only an answered request carries a body.
vexlo_result result_from(const vexlo_ext_result& answer) noexcept {
    vexlo_result result{};
    result.status = answer.status;
    result.value2 = answer.value2;
    if (answer.text1) result.text1 = heap_string(answer.text1).release();
    if (answer.status == 0 && answer.payload && answer.payload_size != 0) {
        result.body = heap_copy(answer.payload, answer.payload_size).release();
        if (result.body) result.body_size = answer.payload_size;
    }
    return result;
}

}  // namespace

vexlo_result external_provider(vexlo_request request, const char* library_path) noexcept {
    private_request copy;
    copy_request(request, &copy);

    // Never closed: the library keeps whatever state it has between requests.
    void* library = ::dlopen(library_path, RTLD_NOW);
    if (!library) return path_error(msg::external_not_loaded, library_path);
    auto request_capabilities = function_symbol<vexlo_ext_request_capabilities_fn>(
        library, "vexlo_ext_request_capabilities");
    auto cleanup = function_symbol<vexlo_ext_cleanup_fn>(library, "vexlo_ext_cleanup");
    if (!request_capabilities || !cleanup)
        return path_error(msg::external_symbols_missing, library_path);

    const vexlo_ext_result answer = request_capabilities(copy.request);
    vexlo_result result = result_from(answer);
    cleanup(answer);
    return result;
}

}  // namespace vexlo
