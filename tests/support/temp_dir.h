// Test helpers: a temporary directory removed with everything in it, an
// environment variable set for one scope, small file helpers.
#pragma once

#include <string>
#include <vector>

namespace vexlo_test {

class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Sets (or, with null, unsets) a variable and restores it on destruction.
class scoped_env {
public:
    scoped_env(const char* name, const char* value);
    ~scoped_env();
    scoped_env(const scoped_env&) = delete;
    scoped_env& operator=(const scoped_env&) = delete;

private:
    std::string name_;
    std::string old_;
    bool had_old_;
};

void write_file(const std::string& path, const std::string& content, int mode = 0644);
std::string read_file(const std::string& path);
void make_dir(const std::string& path);
// A copy of `from` at `to` with `mode`: layouts hold copies, never links into
// the build tree.
void copy_file(const std::string& from, const std::string& to, int mode = 0644);
void set_mtime(const std::string& path, long seconds_ago);
// The names in a directory but "." and "..", sorted; none when it cannot
// be listed.
std::vector<std::string> names_in(const std::string& dir);

}  // namespace vexlo_test
