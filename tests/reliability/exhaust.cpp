/*
 * Runs a scenario again and again, failing its first allocation, then its second and so on, until
 * a run ends without reaching the chosen call. Each run is bracketed by start and stop, and the
 * label it returns and the blocks it leaves live are gathered into one result. The scenario can
 * also run in a forked child, which sends its result back through a pipe as lines of text for the
 * parent to parse. A last function turns a result into one line for the log.
 */
#include "exhaust.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "alloc_interposer.h"

namespace alloc_fault {
namespace {

bool is_fault(const char* label) { return std::strncmp(label, "FAULT", 5) == 0; }

}  // namespace

exhaustion exhaust(const std::function<const char*()>& body) {
    exhaustion result;
    // Undisturbed runs first: the first may set up what the C library keeps
    // for the life of the process (stdio, name service), which must not
    // count as a leak of the scenario.
    body();
    // Calls are numbered from 1, so 0 counts them without failing one.
    start(0);
    const char* label = body();
    // Tracking stops before the label is examined, so the strings built for the result are not
    // counted as the scenario's.
    counts undisturbed = stop();
    result.points = undisturbed.calls;
    if (std::strcmp(label, "normal") != 0)
        result.faults.push_back(std::string("undisturbed run: ") + label);
    if (undisturbed.live)
        result.faults.push_back("undisturbed run: " + std::to_string(undisturbed.live) +
                                " blocks left live");

    // A failure path may make more calls than the undisturbed one; stop at a
    // generous bound in case it never ends.
    const long limit = 4 * result.points + 64;
    // If every run makes three calls, runs 1 to 3 each lose one and run 4 ends the loop. With 3
    // points the limit is 76.
    for (long n = 1;; ++n) {
        if (n > limit) {
            result.faults.push_back("runs do not end: still failing calls at " + std::to_string(n));
            break;
        }
        start(n);
        label = body();
        counts run = stop();
        const std::string at = "allocation " + std::to_string(n) + " failing: ";
        if (is_fault(label)) result.faults.push_back(at + label);
        if (run.live) result.faults.push_back(at + std::to_string(run.live) + " blocks left live");
        // Nothing failed in this run, so it must end as "normal"; it is not added to the outcomes.
        if (!run.reached) {
            if (std::strcmp(label, "normal") != 0)
                result.faults.push_back(at + "not reached, yet the outcome is " + label);
            break;
        }
        ++result.outcomes[label];
    }
    return result;
}

exhaustion exhaust_in_child(const std::function<void()>& setup,
                            const std::function<const char*()>& body) {
    int fds[2];
    exhaustion result;
    if (::pipe(fds) != 0) {
        result.faults.push_back("pipe failed");
        return result;
    }
    pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        // Runs in the child and before tracking starts, so its changes to the process do not reach
        // the parent and its allocations are not counted.
        setup();
        exhaustion inside = exhaust(body);
        std::ostringstream out;
        out << inside.points << '\n';
        // The count goes before the label so that a label may contain spaces; a newline in it
        // would break the format.
        for (auto& [label, n] : inside.outcomes) out << "O " << n << ' ' << label << '\n';
        for (auto& fault : inside.faults) out << "F " << fault << '\n';
        const std::string text = out.str();
        // A write to a pipe may take only part of the text, so the loop goes on from where it
        // stopped.
        for (std::size_t done = 0; done < text.size();) {
            ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[4096];
    // Reads to the end before waiting: a child with more text than the pipe holds would block in
    // write and never exit.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        result.faults.push_back("child did not end normally (status " + std::to_string(status) +
                                ")");
        return result;
    }
    std::istringstream in(text);
    in >> result.points;
    std::string line;
    // Takes the rest of the first line, whose newline the number leaves behind.
    std::getline(in, line);
    while (std::getline(in, line)) {
        if (line.rfind("O ", 0) == 0) {
            // For "O 12 normal" the space is at 4, which gives the count "12" and the label
            // "normal".
            std::size_t space = line.find(' ', 2);
            result.outcomes[line.substr(space + 1)] = std::stol(line.substr(2, space - 2));
        } else if (line.rfind("F ", 0) == 0) {
            result.faults.push_back(line.substr(2));
        }
    }
    return result;
}

std::string summary(const std::string& scenario, const exhaustion& result) {
    std::ostringstream out;
    out << "[allocation failures] " << scenario << ": " << result.points
        << " allocation points; outcomes:";
    for (auto& [label, n] : result.outcomes) out << ' ' << label << " x" << n << ',';
    std::string text = out.str();
    // Without outcomes the text ends in a colon, which stays.
    if (text.back() == ',') text.pop_back();
    return text;
}

}  // namespace alloc_fault
