// A request made through a copy of the shared library by a process of its
// own that runs as a given user with exactly the environment given, as an
// application of that user would make it. The parent never waits on it
// unbounded: a request still running when the test's bound passes is
// killed and counts as unanswered.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vexlo_directory_test {

struct library_answer {
    bool answered = false;
    int status = -1;
    std::uint64_t value1 = 0;
    std::uint64_t value2 = 0;
    std::uint64_t value3 = 0;
    std::string texts;  // "TEXT1 TEXT2", "-" for a null one
    std::string body;
    pid_t pid = -1;  // of the asking process, as its trace lines name it
    // The call alone, as the asking process measured it.
    std::chrono::microseconds took{};

    // "STATUS VALUE1 VALUE2 VALUE3 TEXT1 TEXT2 BODY", or "no answer".
    std::string summary() const;
};

// Closing its write end releases every process that waits at it at once.
class start_gate {
public:
    start_gate();
    ~start_gate();
    start_gate(const start_gate&) = delete;
    start_gate& operator=(const start_gate&) = delete;

    void release();
    int read_end() const { return read_end_; }
    int write_end() const { return write_end_; }

private:
    int read_end_ = -1;
    int write_end_ = -1;
};

class library_request {
public:
    library_request() = default;
    ~library_request();  // kills it if it still runs
    library_request(const library_request&) = delete;
    library_request& operator=(const library_request&) = delete;

    // Forks a process that becomes `uid` (and the group of the same
    // number, with no other group), takes `environment` (NAME=value) as
    // its whole environment, loads `library`, waits at `gate` when one is
    // given, and asks for text_a `capability` with text_b "host" and value
    // 7. "" or the reason it could not start.
    std::string start(const std::string& library, uid_t uid,
                      const std::vector<std::string>& environment, const std::string& capability,
                      const start_gate* gate = nullptr);

    // Its answer; when `bound` passes first, it is killed unanswered.
    library_answer finish(std::chrono::milliseconds bound);

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int report_ = -1;
};

// start, then finish within `bound`.
library_answer ask_through_library(const std::string& library, uid_t uid,
                                   const std::vector<std::string>& environment,
                                   const std::string& capability, std::chrono::milliseconds bound);

}  // namespace vexlo_directory_test
