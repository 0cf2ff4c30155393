// The external-library-file reader over arbitrary file content, in a
// directory that holds a regular file, a directory and a symbolic link for
// the content to name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "external/external_library_file.h"
#include "front/messages.h"
#include "regular_file.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

struct layout {
    std::string dir;
    std::string file;
    layout() {
        char pattern[] = "/tmp/vexlo-fuzz-ext-XXXXXX";
        check(::mkdtemp(pattern) != nullptr);
        dir = pattern;
        file = dir + "/vexlo.ext";
        int fd = ::open((dir + "/lib.so").c_str(), O_WRONLY | O_CREAT, 0644);
        check(fd >= 0);
        ::close(fd);
        ::mkdir((dir + "/sub").c_str(), 0755);
        (void)::symlink("lib.so", (dir + "/link").c_str());
    }
    ~layout() {
        for (const char* name : {"vexlo.ext", "lib.so", "link"})
            ::unlink((dir + "/" + name).c_str());
        ::rmdir((dir + "/sub").c_str());
        ::rmdir(dir.c_str());
    }
};

const layout& files() {
    static const layout l;
    return l;
}

// The second line as the reader sees it: the first line takes at most
// 20,479 characters up to and including its newline, the second at most 14;
// both trimmed of white space, each cut at a NUL it holds. Sets *present when there is a second
// line.
std::string second_line(const std::uint8_t* input, std::size_t size, bool* present) {
    std::size_t at = 0;
    while (at < size && at < 20479 && input[at] != '\n') ++at;
    if (at < size && at < 20479) ++at;  // the newline belongs to the first line
    *present = at < size;
    std::size_t end = at;
    while (end < size && end - at < 14 && input[end] != '\n') ++end;
    if (end < size && end - at < 14) ++end;
    std::string line(reinterpret_cast<const char*>(input) + at, end - at);
    line.resize(std::strlen(line.c_str()));  // a line is a C string: a NUL ends it
    auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!line.empty() && blank(line.back())) line.pop_back();
    std::size_t lead = 0;
    while (lead < line.size() && blank(line[lead])) ++lead;
    return line.substr(lead);
}

bool begins_with(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    const layout& l = files();
    int fd = ::open(l.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    check(fd >= 0);
    check(::write(fd, input, size) == static_cast<ssize_t>(size));
    ::close(fd);

    vexlo::external_library_choice choice =
        vexlo::read_external_library_file(l.file.c_str(), vexlo::regular_open_mode::non_blocking);
    // Exactly one of a library path and an error text: memory does not run
    // out here.
    check((choice.library_path != nullptr) != (choice.error != nullptr));
    if (choice.library_path) {
        const char* path = choice.library_path.get();
        check(path[0] == '/' && vexlo::is_regular_file(path));
        const int mode = static_cast<int>(choice.mode);
        check(mode >= 0 && mode <= 2);
        check(!std::strstr(path, "/./") && !std::strstr(path, "//"));
        bool present = false;
        const std::string keyword = second_line(input, size, &present);
        const int expected = !present || keyword.empty() || keyword == "EXT_THEN_INT" ? 0
                             : keyword == "INT_THEN_EXT"                              ? 1
                             : keyword == "EXT_ONLY"                                  ? 2
                                                                                      : -1;
        check(mode == expected);
        return 0;
    }
    const char* error = choice.error.get();
    check(size != 0 || std::strcmp(error, vexlo::msg::ext_file_empty) == 0);
    check(begins_with(error, vexlo::msg::ext_file_empty) ||
          begins_with(error, vexlo::msg::ext_path_too_long) ||
          begins_with(error, vexlo::msg::ext_path_unresolved) ||
          begins_with(error, vexlo::msg::ext_bad_precedence) ||
          begins_with(error, vexlo::msg::ext_file_unreadable));
    if (begins_with(error, vexlo::msg::ext_bad_precedence)) {
        bool present = false;
        const std::string keyword = second_line(input, size, &present);
        check(present && keyword == error + std::strlen(vexlo::msg::ext_bad_precedence));
    }
    return 0;
}
