#include "grants.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace vexlo_ipc {
namespace {

bool parse_number(const std::string& word, std::uint32_t& out) {
    if (word.empty() || word.size() > 10) return false;
    std::uint64_t number = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (number > UINT32_MAX) return false;
    out = static_cast<std::uint32_t>(number);
    return true;
}

std::string text_word(const std::string& word) { return word == "-" ? std::string() : word; }

std::vector<std::string> split_words(const std::string& line, std::size_t count,
                                     std::string& rest) {
    std::vector<std::string> words;
    std::size_t at = 0;
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (words.size() < count) {
        while (at < line.size() && blank(line[at])) ++at;
        if (at == line.size()) break;
        std::size_t end = at;
        while (end < line.size() && !blank(line[end])) ++end;
        words.push_back(line.substr(at, end - at));
        at = end;
    }
    while (at < line.size() && blank(line[at])) ++at;
    std::size_t end = line.size();
    while (end > at && blank(line[end - 1])) --end;
    rest = line.substr(at, end - at);
    return words;
}

}  // namespace

std::optional<std::string> cache_root() {
    if (const char* root = std::getenv("VEXLO_CACHED_LICENSES_LOCATION")) return std::string(root);
    const passwd* user = ::getpwuid(::getuid());
    if (!user || !user->pw_dir) return std::nullopt;
    return std::string(user->pw_dir) + "/.vexlo";
}

std::optional<std::string> grants_file_path() {
    if (const char* path = std::getenv("VEXLO_GRANTS_FILE")) return std::string(path);
    std::optional<std::string> root = cache_root();
    if (!root) return std::nullopt;
    return *root + "/grants";
}

grant_lookup find_grant(const std::string& path, const std::string& capability) {
    grant_lookup result;
    std::ifstream in(path);
    if (!in) {
        result.error = "cannot read the grants file " + path + ": " + std::strerror(errno);
        return result;
    }
    std::string line;
    std::optional<grant> found;
    for (int number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string rest;
        std::vector<std::string> words = split_words(line, 6, rest);
        if (words.empty() || words[0][0] == '#') continue;
        grant entry;
        // A malformed line makes the whole file unusable: a typo must not
        // silently turn a grant into "unknown".
        if (words.size() < 4 || !parse_number(words[1], entry.value1) ||
            !parse_number(words[2], entry.value2) || !parse_number(words[3], entry.value3)) {
            result.error = "malformed line " + std::to_string(number) + " in the grants file " +
                           path + ": expected a capability and three numbers";
            return result;
        }
        if (words.size() > 4) entry.text1 = text_word(words[4]);
        if (words.size() > 5) entry.text2 = text_word(words[5]);
        entry.note = rest;
        if (!found && words[0] == capability) found = entry;
    }
    if (in.bad()) {
        result.error = "cannot read the grants file " + path;
        return result;
    }
    result.usable = true;
    result.found = found;
    return result;
}

}  // namespace vexlo_ipc
