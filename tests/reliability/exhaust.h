// Runs a scenario once for every allocation call it makes, failing that
// call, and collects what went wrong.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace alloc_fault {

struct exhaustion {
    long points = 0;                       // allocation calls of an undisturbed run
    std::map<std::string, long> outcomes;  // label -> runs that ended with it
    std::vector<std::string> faults;
};

// The body runs the code under test and classifies its outcome without
// allocating: "normal" for the undisturbed answer, another label for an
// outcome that the failure of an allocation is allowed to cause, or a label
// beginning with "FAULT" for anything else. It must free everything it got.
// The body runs first undisturbed, then with call 1, 2, 3, ... failing,
// until a run makes fewer calls than the one meant to fail. Every run must
// end with no tracked block live, and undisturbed runs must be "normal".
exhaustion exhaust(const std::function<const char*()>& body);

// The same in a forked child, for scenarios that change the process (a
// library loaded, a working directory); the report comes back over a pipe.
exhaustion exhaust_in_child(const std::function<void()>& setup,
                            const std::function<const char*()>& body);

// "N allocation points; outcomes: normal x3, ..." for the test log.
std::string summary(const std::string& scenario, const exhaustion& result);

}  // namespace alloc_fault
