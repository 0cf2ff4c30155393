// Every message the library puts into an error result's body. Those that
// take a detail end in a space of their own: nothing is added between.
#pragma once

namespace vexlo::msg {

inline constexpr char external_loading_failed[] = "External library loading failed. ";
inline constexpr char corrupt_response[] =
    "Premature end of input or corrupted response from internal executable";
inline constexpr char internal_error[] = "Internal error, probably a memory allocation issue";
inline constexpr char executable_not_found[] = "Could not find internal executable at ";
inline constexpr char pipes_failed[] = "Could not open pipes";
inline constexpr char fork_failed[] = "fork() command failed";
inline constexpr char write_failed[] = "Could not write data to the internal executable's pipe";
inline constexpr char read_failed[] = "Could not read data from the internal executable's pipe";
inline constexpr char invalid_request[] = "Invalid request: text_a, text_b and data must be given";
inline constexpr char external_not_loaded[] = "External library could not be loaded: ";
inline constexpr char external_symbols_missing[] =
    "External library loaded but does not expose vexlo_ext_request_capabilities and "
    "vexlo_ext_cleanup: ";

// Error texts of the external library file; they reach a result only behind
// external_loading_failed.
inline constexpr char ext_file_unreadable[] = "Could not read from the external library file. ";
inline constexpr char ext_file_empty[] = "Could not read anything from the external library file. ";
inline constexpr char ext_path_too_long[] =
    "The path in the external library file is too long to use on the current system: ";
inline constexpr char ext_path_unresolved[] =
    "Path in external library file could not be resolved to a real file on disk: ";
inline constexpr char ext_bad_precedence[] = "Bad precedence: ";

}  // namespace vexlo::msg
