/*
 * Finds and reads vexlo.ext, then runs one or two providers in the order it sets. Without the file
 * the internal provider is called directly. With it, the choice that was read is traced and moved
 * into request_with_choice, which wraps both providers in lambdas of the same shape so that
 * ask_in_turn can run them in either order. A file that was found but gave no library path ends in
 * an error result; the internal provider is not asked in its place.
 */
#include "front/precedence.h"

#include <utility>

#include "external/external_library_file.h"
#include "external/external_provider.h"
#include "front/companion_lookup.h"
#include "front/messages.h"
#include "front/result.h"

namespace vexlo {
namespace {

// The one status that passes a request on to the second provider; with any other, errors such as
// 501 included, the first answer is final.
constexpr int no_answer_here = 100;

const char* keyword_of(precedence_mode mode) noexcept {
    switch (mode) {
        case precedence_mode::external_then_internal:
            return "EXT_THEN_INT";
        case precedence_mode::internal_then_external:
            return "INT_THEN_EXT";
        case precedence_mode::external_only:
            // Leaves the switch for the return below it, so a value outside the enum also gets a
            // keyword.
            break;
    }
    return "EXT_ONLY";
}

void trace_choice(const request_context& context, const char* file_path,
                  const external_library_choice& choice) noexcept {
    if (choice.library_path)
        trace_line(context.trace, "vexlo.ext %s: library %s, mode %s", file_path,
                   choice.library_path.get(), keyword_of(choice.mode));
    else
        trace_line(context.trace, "vexlo.ext %s: unusable: %s", file_path,
                   choice.error ? choice.error.get() : "(no memory for the reason)");
}

// Each provider gets a fresh copy of the caller's record: whatever the first
// one did with its copy, the second sees the request as it was passed.
template <class First, class Second>
vexlo_result ask_in_turn(const vexlo_request& request, const request_context& context, First first,
                         Second second) noexcept {
    vexlo_result result = first(request, context);
    if (result.status != no_answer_here) return result;
    // The first answer is dropped here, so its blocks must be freed before the second result takes
    // its place. The second result is returned as it is, even with status 100.
    release_result(result);
    trace_line(context.trace, "status 100: asking the other provider");
    return second(request, context);
}

vexlo_result ask_internal(provider_function internal, const vexlo_request& request,
                          const request_context& context) noexcept {
    trace_line(context.trace, "provider internal: asked");
    const vexlo_result result = internal(request, context);
    trace_line(context.trace, "provider internal: status %d", result.status);
    return result;
}

// Dispatches on what vexlo.ext said; the library's path lives until the
// providers are done.
vexlo_result request_with_choice(const vexlo_request& request, external_library_choice choice,
                                 provider_function internal,
                                 const request_context& context) noexcept {
    // A null error is fine here: error_result then uses the prefix alone as the body.
    if (!choice.library_path) return error_result(msg::external_loading_failed, choice.error.get());

    const char* library = choice.library_path.get();
    // Captures a bare pointer into choice, which this function holds by value, so the lambda must
    // not outlive the call.
    auto external = [library](vexlo_request copy, const request_context& ctx) noexcept {
        trace_line(ctx.trace, "provider external %s: asked", library);
        const vexlo_result result = external_provider(copy, library);
        trace_line(ctx.trace, "provider external: status %d", result.status);
        return result;
    };
    auto internal_traced = [internal](vexlo_request copy, const request_context& ctx) noexcept {
        return ask_internal(internal, copy, ctx);
    };
    switch (choice.mode) {
        case precedence_mode::external_then_internal:
            return ask_in_turn(request, context, external, internal_traced);
        case precedence_mode::internal_then_external:
            return ask_in_turn(request, context, internal_traced, external);
        case precedence_mode::external_only:
            break;
    }
    // No second provider follows in this mode, so a status 100 from the external one reaches the
    // caller.
    return external(request, context);
}

}  // namespace

vexlo_result request_with_external_library_file(vexlo_request request, const char* file_path,
                                                provider_function internal,
                                                const request_context& context) noexcept {
    external_library_choice choice =
        read_external_library_file(file_path, open_mode_for(context.privileged));
    trace_choice(context, file_path, choice);
    return request_with_choice(request, std::move(choice), internal, context);
}

vexlo_result request_with_precedence(vexlo_request request, provider_function internal,
                                     const request_context& context) noexcept {
    // The path of vexlo.ext is let go before any provider runs: an exchange
    // with vexlo-ipc can take a long time.
    companion_file file = find_companion_file("vexlo.ext", 0400, context);
    if (!file.found) {
        file.path.reset();
        trace_line(context.trace, "vexlo.ext: none found, the internal provider answers alone");
        return ask_internal(internal, request, context);
    }
    // Repeats the steps of request_with_external_library_file instead of calling it, because that
    // function needs its file_path argument only up to the trace, while the owner here would keep
    // the path allocated until the providers were done.
    external_library_choice choice =
        read_external_library_file(file.path.get(), open_mode_for(context.privileged));
    trace_choice(context, file.path.get(), choice);
    file.path.reset();
    return request_with_choice(request, std::move(choice), internal, context);
}

}  // namespace vexlo
