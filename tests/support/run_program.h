// Running a program as another user and taking what it prints.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vexlo_test {

// Runs argv[0] with `arguments` (argv[0] included) and exactly `environment`
// (NAME=value settings) in a child that has dropped every group and become
// `uid` (and the group of the same number); returns its standard output.
// A child that cannot become that user or run the program prints nothing.
std::string run_program_as(uid_t uid, const std::vector<std::string>& arguments,
                           const std::vector<std::string>& environment);

// The same with `input` (at most one pipe's capacity, 64 KiB) as the
// program's standard input, followed by end of file.
std::string run_program_as(uid_t uid, const std::vector<std::string>& arguments,
                           const std::vector<std::string>& environment, const std::string& input);

}  // namespace vexlo_test
