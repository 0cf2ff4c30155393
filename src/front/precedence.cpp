#include "front/precedence.h"

#include <utility>

#include "external/external_library_file.h"
#include "external/external_provider.h"
#include "front/companion_lookup.h"
#include "front/messages.h"
#include "front/result.h"

namespace vexlo {
namespace {

constexpr int no_answer_here = 100;

// Each provider gets a fresh copy of the caller's record: whatever the first
// one did with its copy, the second sees the request as it was passed.
template <class First, class Second>
vexlo_result ask_in_turn(const vexlo_request& request, const request_context& context, First first,
                         Second second) noexcept {
    vexlo_result result = first(request, context);
    if (result.status != no_answer_here) return result;
    release_result(result);
    return second(request, context);
}

// Dispatches on what vexlo.ext said; the library's path lives until the
// providers are done.
vexlo_result request_with_choice(const vexlo_request& request, external_library_choice choice,
                                 provider_function internal,
                                 const request_context& context) noexcept {
    if (!choice.library_path) return error_result(msg::external_loading_failed, choice.error.get());

    const char* library = choice.library_path.get();
    auto external = [library](vexlo_request copy, const request_context&) noexcept {
        return external_provider(copy, library);
    };
    switch (choice.mode) {
        case precedence_mode::external_then_internal:
            return ask_in_turn(request, context, external, internal);
        case precedence_mode::internal_then_external:
            return ask_in_turn(request, context, internal, external);
        case precedence_mode::external_only:
            break;
    }
    return external(request, context);
}

}  // namespace

vexlo_result request_with_external_library_file(vexlo_request request, const char* file_path,
                                                provider_function internal,
                                                const request_context& context) noexcept {
    return request_with_choice(request, read_external_library_file(file_path), internal, context);
}

vexlo_result request_with_precedence(vexlo_request request, provider_function internal,
                                     const request_context& context) noexcept {
    // The path of vexlo.ext is let go before any provider runs: an exchange
    // with vexlo-ipc can take a long time.
    companion_file file = find_companion_file("vexlo.ext", 0400, context.library_code);
    if (!file.found) {
        file.path.reset();
        return internal(request, context);
    }
    external_library_choice choice = read_external_library_file(file.path.get());
    file.path.reset();
    return request_with_choice(request, std::move(choice), internal, context);
}

}  // namespace vexlo
