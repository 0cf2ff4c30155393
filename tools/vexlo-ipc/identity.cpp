#include "identity.h"

#include <grp.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vexlo_ipc {
namespace {

// The reentrant lookups want a buffer; an entry larger than the suggested
// size gets a doubled one, up to 64 MiB (a directory group may list
// thousands of members).
template <class Lookup>
bool with_buffer(Lookup&& lookup) {
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 1024;
    for (;;) {
        vexlo::heap_chars buffer = vexlo::heap_array<char>(size);
        if (!buffer) return false;
        const int error = lookup(buffer.get(), size);
        if (error != ERANGE) return error == 0;
        if (size >= (std::size_t{1} << 26)) return false;
        size *= 2;
    }
}

}  // namespace

requester::requester() noexcept : uid_(::getuid()) {}

const char* requester::name() noexcept {
    if (passwd_looked_) return name_.get();
    passwd_looked_ = true;
    with_buffer([this](char* buffer, std::size_t size) {
        passwd entry;
        passwd* found = nullptr;
        const int error = ::getpwuid_r(uid_, &entry, buffer, size, &found);
        if (error == 0 && found && found->pw_name) {
            name_ = vexlo::heap_string(found->pw_name);
            primary_group_ = found->pw_gid;
        }
        return error;
    });
    return name_.get();
}

bool requester::member_of(const char* group) noexcept {
    if (!name()) return false;
    if (!groups_looked_) {
        groups_looked_ = true;
        int count = 32;
        for (int attempt = 0; attempt < 8; ++attempt) {
            vexlo::heap_ptr<gid_t[]> list =
                vexlo::heap_array<gid_t>(static_cast<std::size_t>(count));
            if (!list) break;
            int found = count;
            if (::getgrouplist(name_.get(), primary_group_, list.get(), &found) >= 0) {
                groups_ = static_cast<vexlo::heap_ptr<gid_t[]>&&>(list);
                group_count_ = found;
                break;
            }
            // found now says how many there are.
            count = found > count ? found : count * 2;
        }
    }
    gid_t wanted = 0;
    const bool exists = with_buffer([group, &wanted](char* buffer, std::size_t size) {
        struct group entry;
        struct group* found = nullptr;
        const int error = ::getgrnam_r(group, &entry, buffer, size, &found);
        if (error == 0 && !found) return ENOENT;
        if (error == 0) wanted = found->gr_gid;
        return error;
    });
    if (!exists) return false;
    for (int i = 0; i < group_count_; ++i)
        if (groups_[i] == wanted) return true;
    return false;
}

const char* requester::host() noexcept {
    if (!host_looked_) {
        host_looked_ = true;
        utsname names;
        if (::uname(&names) == 0) {
            const std::size_t length = ::strnlen(names.nodename, sizeof host_ - 1);
            std::memcpy(host_, names.nodename, length);
            host_[length] = '\0';
        }
    }
    return host_;
}

}  // namespace vexlo_ipc
