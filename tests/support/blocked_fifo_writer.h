// A FIFO with a writer asleep in its open. Such an open returns only once a
// reader has opened the FIFO, even when that reader is gone again: so it can
// be told afterwards, without relying on timing, whether anything ever
// opened the FIFO for reading.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace vexlo_test {

class blocked_fifo_writer {
public:
    // Makes a FIFO of mode 0666 at path and waits until its writer sleeps
    // in the open.
    explicit blocked_fifo_writer(const std::string& path) {
        if (::mkfifo(path.c_str(), 0666) != 0 || ::chmod(path.c_str(), 0666) != 0) return;
        writer_ = ::fork();
        if (writer_ == 0) {
            // Without SA_RESTART, so that the signal ends a wait that no
            // reader ended.
            struct sigaction action {};
            action.sa_handler = [](int) {};
            ::sigaction(SIGUSR1, &action, nullptr);
            ::_exit(::open(path.c_str(), O_WRONLY) >= 0 ? 0 : errno == EINTR ? 1 : 2);
        }
        for (int look = 0; writer_ > 0 && look < 10000; ++look) {
            if (asleep_in_open()) {
                waiting_ = true;
                return;
            }
            ::usleep(1000);
        }
    }
    ~blocked_fifo_writer() {
        if (writer_ > 0) {
            ::kill(writer_, SIGKILL);
            ::waitpid(writer_, nullptr, 0);
        }
    }
    blocked_fifo_writer(const blocked_fifo_writer&) = delete;
    blocked_fifo_writer& operator=(const blocked_fifo_writer&) = delete;

    // False when the FIFO could not be made or its writer never seen asleep.
    bool waiting() const { return waiting_; }

    // Whether a reader opened the FIFO since the writer fell asleep. Ends
    // the writer: a wait that a reader ended succeeds even when the signal
    // comes after it.
    bool reader_came() {
        if (writer_ <= 0) return false;
        ::kill(writer_, SIGUSR1);
        int status = 0;
        ::waitpid(writer_, &status, 0);
        writer_ = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    // Sleeping in openat: the only place an open of a FIFO sleeps.
    bool asleep_in_open() const {
        const std::string proc = "/proc/" + std::to_string(writer_);
        std::string wchan;
        std::getline(std::ifstream(proc + "/wchan"), wchan);
        if (wchan == "wait_for_partner") return true;
        long number = -1;
        std::ifstream(proc + "/syscall") >> number;
        std::string stat;
        std::getline(std::ifstream(proc + "/stat"), stat);
        const std::size_t state = stat.rfind(')');
        return number == SYS_openat && state != std::string::npos && state + 2 < stat.size() &&
               stat[state + 2] == 'S';
    }

    pid_t writer_ = -1;
    bool waiting_ = false;
};

}  // namespace vexlo_test
