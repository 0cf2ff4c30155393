#include "external/external_library_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "external_test_util.h"
#include "front/messages.h"
#include "temp_dir.h"

namespace {

namespace msg = vexlo::msg;

struct read_outcome {
    std::string path;  // canonical path, or "<none>"
    int mode;
    std::string error;  // error text, or "<none>"
};

read_outcome read(const std::string& file) {
    vexlo::external_library_choice choice =
        vexlo::read_external_library_file(file.c_str(), vexlo::regular_open_mode::non_blocking);
    return {choice.library_path ? choice.library_path.get() : "<none>",
            static_cast<int>(choice.mode), choice.error ? choice.error.get() : "<none>"};
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// A directory holding vexlo.ext beside a library file, a symbolic link to
// it and a subdirectory.
class ExternalLibraryFile : public ::testing::Test {
protected:
    ExternalLibraryFile() {
        vexlo_test::write_file(dir / "lib.so", "");
        vexlo_test::make_dir(dir / "sub");
        EXPECT_EQ(::symlink((dir / "lib.so").c_str(), (dir / "link.so").c_str()), 0);
    }
    // Writes vexlo.ext with $D standing for the directory, and reads it.
    read_outcome read_content(const std::string& content) {
        vexlo_test::write_file(dir / "vexlo.ext", replace_all(content, "$D", dir.path()));
        return read(dir / "vexlo.ext");
    }
    std::string library() const { return ext_test::canonical(dir / "lib.so"); }
    std::string unresolved(const std::string& path) const {
        return msg::ext_path_unresolved + replace_all(path, "$D", dir.path());
    }

    vexlo_test::temp_dir dir;
};

TEST_F(ExternalLibraryFile, FirstLineNamesTheLibrary) {
    const struct {
        const char* name;
        const char* content;
    } cases[] = {
        {"absolute without newline", "$D/lib.so"},
        {"absolute with newline", "$D/lib.so\n"},
        {"blanks, tabs and CRLF trimmed", " \t $D/lib.so\t \r\n"},
        {"relative to the file's directory", "lib.so\n"},
        {"relative through dot-dot", "sub/../lib.so\n"},
        {"symbolic link yields its target", "$D/link.so\n"},
        {"third line never read", "$D/lib.so\nEXT_THEN_INT\n\xff garbage\n"},
    };
    for (const auto& c : cases) {
        read_outcome out = read_content(c.content);
        EXPECT_EQ(out.path, library()) << c.name;
        EXPECT_EQ(out.mode, 0) << c.name;
        EXPECT_EQ(out.error, "<none>") << c.name;
    }
}

TEST_F(ExternalLibraryFile, FirstLineThatDoesNotResolve) {
    const struct {
        const char* name;
        const char* content;
        const char* reported;  // the path as joined or as written
    } cases[] = {
        {"empty first line is the directory itself", "\nEXT_ONLY\n", "$D/"},
        {"blank first line likewise", " \t\r\n", "$D/"},
        {"a directory", "$D/sub\n", "$D/sub"},
        {"a relative directory", "sub\n", "$D/sub"},
        {"a missing file", "missing.so\n", "$D/missing.so"},
        {"an absolute missing file", "  $D/missing.so \n", "$D/missing.so"},
        {"reported before any bad keyword", "missing.so\nX\n", "$D/missing.so"},
    };
    for (const auto& c : cases) {
        read_outcome out = read_content(c.content);
        EXPECT_EQ(out.path, "<none>") << c.name;
        EXPECT_EQ(out.error, unresolved(c.reported)) << c.name;
    }
}

TEST_F(ExternalLibraryFile, SecondLineChoosesTheMode) {
    const struct {
        const char* second;
        int mode;  // -1: bad precedence
        const char* reported;
    } cases[] = {
        {"", 0, nullptr},
        {"\n", 0, nullptr},
        {"   \t \n", 0, nullptr},
        {"EXT_THEN_INT\n", 0, nullptr},
        {"INT_THEN_EXT", 1, nullptr},
        {"  INT_THEN_EXT  \n", 1, nullptr},
        {"EXT_ONLY\r\n", 2, nullptr},
        // Only 14 characters are read: what follows them never counts.
        {"EXT_ONLY      and more\n", 2, nullptr},
        {"EXT_THEN_INT_x and more\n", -1, "EXT_THEN_INT_x"},
        {"X\n", -1, "X"},
        {"ext_only\n", -1, "ext_only"},
        {"EXT_ONLYX\n", -1, "EXT_ONLYX"},
        {"EXT ONLY\n", -1, "EXT ONLY"},
    };
    for (const auto& c : cases) {
        read_outcome out = read_content(std::string("$D/lib.so\n") + c.second);
        if (c.mode >= 0) {
            EXPECT_EQ(out.path, library()) << c.second;
            EXPECT_EQ(out.mode, c.mode) << c.second;
            EXPECT_EQ(out.error, "<none>") << c.second;
        } else {
            EXPECT_EQ(out.path, "<none>") << c.second;
            EXPECT_EQ(out.error, std::string(msg::ext_bad_precedence) + c.reported) << c.second;
        }
    }
}

TEST_F(ExternalLibraryFile, FileThatCannotBeRead) {
    EXPECT_EQ(read_content("").error, msg::ext_file_empty);
    EXPECT_EQ(read(dir / "absent.ext").error, msg::ext_file_unreadable);
    // Only a regular file is read: a directory, or a FIFO that no one writes
    // to and that must not hold the request.
    EXPECT_EQ(read(dir / "sub").error, msg::ext_file_unreadable);
    ASSERT_EQ(::mkfifo((dir / "fifo.ext").c_str(), 0600), 0);
    EXPECT_EQ(read(dir / "fifo.ext").error, msg::ext_file_unreadable);
}

// The first line is read in 20,479 characters at most; the rest of a longer
// line is read as the second line.
TEST_F(ExternalLibraryFile, OverLongFirstLineRunsIntoTheSecond) {
    std::string first = dir / "lib.so";
    first.append(20479 - first.size(), ' ');
    vexlo_test::write_file(dir / "vexlo.ext", first + "EXT_ONLY\n");
    read_outcome out = read(dir / "vexlo.ext");
    EXPECT_EQ(out.path, library());
    EXPECT_EQ(out.mode, 2);
}

// A joined path of 20,479 characters still fits its buffer and goes on to
// resolution; one more character is too long, and the message then quotes
// the line, not the joined path.
TEST_F(ExternalLibraryFile, JoinedPathLengthLimit) {
    const std::size_t directory_length = dir.path().size();
    for (std::size_t joined : {std::size_t{20479}, std::size_t{20480}}) {
        const std::string line(joined - directory_length - 1, 'a');
        vexlo_test::write_file(dir / "vexlo.ext", " " + line + " \n");
        read_outcome out = read(dir / "vexlo.ext");
        EXPECT_EQ(out.path, "<none>");
        if (joined == 20479)
            EXPECT_EQ(out.error, msg::ext_path_unresolved + (dir / line)) << joined;
        else
            EXPECT_EQ(out.error, msg::ext_path_too_long + line) << joined;
    }
}

// A path without any "/" lies in the current directory.
TEST_F(ExternalLibraryFile, FileNamedWithoutDirectory) {
    vexlo_test::write_file(dir / "vexlo.ext", "lib.so\nINT_THEN_EXT\n");
    char previous[4096];
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    read_outcome out = read("vexlo.ext");
    ASSERT_EQ(::chdir(previous), 0);
    EXPECT_EQ(out.path, library());
    EXPECT_EQ(out.mode, 1);
}

}  // namespace
