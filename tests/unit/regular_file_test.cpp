#include "regular_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

#include "blocked_fifo_writer.h"
#include "cannot_run.h"
#include "child_report.h"
#include "private_mounts.h"
#include "temp_dir.h"

namespace {

using vexlo::regular_open_mode;
using vexlo_test::temp_dir;

constexpr regular_open_mode both_modes[] = {regular_open_mode::non_blocking,
                                            regular_open_mode::without_side_effects};

const char* name_of(regular_open_mode mode) {
    return mode == regular_open_mode::non_blocking ? "non_blocking" : "without_side_effects";
}

// "opened CONTENT", "not regular" or "failed".
std::string open_and_read(const std::string& path, regular_open_mode mode) {
    vexlo::regular_file_open file = vexlo::open_regular_file(AT_FDCWD, path.c_str(), mode);
    switch (file.outcome) {
        case vexlo::regular_open::opened: {
            if (!file.fd || !S_ISREG(file.info.st_mode)) return "opened, but no regular file";
            char buffer[64];
            const ssize_t n = ::read(file.fd.get(), buffer, sizeof buffer);
            return "opened " + std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
        }
        case vexlo::regular_open::not_regular:
            return file.fd ? "not regular, but open" : "not regular";
        case vexlo::regular_open::failed:
            break;
    }
    return "failed";
}

// A directory of the kinds of names an opener meets.
struct names {
    temp_dir dir;
    names() {
        vexlo_test::write_file(dir / "file", "abc", 0600);
        vexlo_test::make_dir(dir / "dir");
        if (::mkfifo((dir / "fifo").c_str(), 0600) != 0 ||
            ::symlink((dir / "file").c_str(), (dir / "link").c_str()) != 0 ||
            ::symlink((dir / "gone").c_str(), (dir / "dangling").c_str()) != 0)
            ADD_FAILURE() << "cannot lay out " << dir.path();
    }
};

TEST(OpenRegularFile, OpensOnlyRegularFilesFollowingLinks) {
    names at;
    const struct {
        const char* name;
        const char* expected;
    } cases[] = {
        {"file", "opened abc"},  {"link", "opened abc"}, {"dir", "not regular"},
        {"fifo", "not regular"}, {"dangling", "failed"}, {"missing", "failed"},
    };
    for (regular_open_mode mode : both_modes)
        for (const auto& c : cases)
            EXPECT_EQ(open_and_read(at.dir / c.name, mode), c.expected)
                << c.name << ", " << name_of(mode);
    // Relative to an open directory, as cache entries are opened.
    const vexlo::unique_fd directory(::open(at.dir.path().c_str(), O_RDONLY | O_DIRECTORY));
    for (regular_open_mode mode : both_modes)
        EXPECT_EQ(vexlo::open_regular_file(directory.get(), "link", mode).outcome,
                  vexlo::regular_open::opened)
            << name_of(mode);
}

// The non-blocking open of a FIFO is an open all the same, and a writer
// waiting for a reader is let go; the other mode never opens it.
TEST(OpenRegularFile, WithoutSideEffectsAFifoIsNeverOpenedForReading) {
    for (regular_open_mode mode : both_modes) {
        SCOPED_TRACE(name_of(mode));
        temp_dir dir;
        vexlo_test::blocked_fifo_writer writer(dir / "fifo");
        ASSERT_TRUE(writer.waiting());
        ASSERT_EQ(::symlink((dir / "fifo").c_str(), (dir / "entry").c_str()), 0);
        EXPECT_EQ(open_and_read(dir / "entry", mode), "not regular");
        EXPECT_EQ(writer.reader_came(), mode == regular_open_mode::non_blocking);
    }
}

// Where /proc is not mounted the descriptor cannot be reopened through it:
// the name is opened non-blocking instead, its type checked as before.
TEST(OpenRegularFile, WithoutProcTheNameIsOpenedNonBlocking) {
    VEXLO_NEEDS_ROOT("for a mount namespace");
    names at;
    const std::string report = vexlo_test::in_child([&] {
        if (!vexlo_test::enter_private_mounts() ||
            ::mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0)
            return std::string("<unshare>");
        return open_and_read(at.dir / "link", regular_open_mode::without_side_effects) + ", " +
               open_and_read(at.dir / "fifo", regular_open_mode::without_side_effects);
    });
    if (report == "<unshare>") VEXLO_CANNOT_RUN_HERE("no mount namespace here");
    EXPECT_EQ(report, "opened abc, not regular");
}

}  // namespace
