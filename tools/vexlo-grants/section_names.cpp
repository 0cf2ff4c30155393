#include "section_names.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace vexlo_grants {
namespace {

// 0 when `lookup` (a getpwnam_r or getgrnam_r) finds `name`, ENOENT when
// the database has no such entry, else the error of the lookup.
template <class Entry>
int look_up(const char* name, int (*lookup)(const char*, Entry*, char*, std::size_t, Entry**)) {
    std::vector<char> buffer(1024);
    for (;;) {
        Entry entry;
        Entry* found = nullptr;
        const int error = lookup(name, &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 24)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        return error ? error : found ? 0 : ENOENT;
    }
}

int look_up_user(const char* name) { return look_up<passwd>(name, ::getpwnam_r); }

int look_up_group(const char* name) { return look_up<group>(name, ::getgrnam_r); }

void check_list(const vexlo_ipc::grants_policy& policy, const vexlo_ipc::name_list& list,
                unsigned long line, const char* kind, int (*look_up)(const char*), findings& out) {
    if (!list.given) return;
    const vexlo_ipc::byte_view items = policy.view(list.items);
    for (std::size_t at = 0; at < items.size; at += std::strlen(items.data + at) + 1) {
        const char* name = items.data + at;
        const int error = look_up(name);
        if (error == ENOENT)
            out.push_back({line, severity::warning,
                           std::string(kind) + " " + printable(name) + " does not resolve now"});
        else if (error)
            out.push_back({line, severity::warning,
                           std::string("the lookup of ") + kind + " " + printable(name) +
                               " failed: " + std::strerror(error)});
    }
}

}  // namespace

void find_unresolved_names(const vexlo_ipc::grants_policy& policy, findings& out) {
    for (std::size_t i = 0; i < policy.sections.size(); ++i) {
        const vexlo_ipc::section& header = policy.sections[i];
        check_list(policy, header.users, header.line, "user", look_up_user, out);
        check_list(policy, header.groups, header.line, "group", look_up_group, out);
    }
}

}  // namespace vexlo_grants
