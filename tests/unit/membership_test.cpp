#include "membership.h"

#include <gtest/gtest.h>

namespace {

using vexlo_ipc::either;
using vexlo_ipc::group_evidence;
using vexlo_ipc::judge_membership;
using vexlo_ipc::lookup_outcome;
using vexlo_ipc::membership;

TEST(Membership, AnswerOnlyFromWhatTheLookupsSaid) {
    constexpr auto found = lookup_outcome::found;
    constexpr auto absent = lookup_outcome::absent;
    constexpr auto failed = lookup_outcome::failed;
    struct row {
        const char* name;
        group_evidence evidence;  // group, primary, in members, list known, in list
        membership expected;
    };
    const row rows[] = {
        {"resolved, gid in her list", {found, false, false, true, true}, membership::member},
        {"resolved, her primary gid", {found, true, false, true, false}, membership::member},
        {"resolved, her name in its members",
         {found, false, true, true, false},
         membership::member},
        {"resolved, named, no list", {found, false, true, false, false}, membership::member},
        {"resolved, primary, no list", {found, true, false, false, false}, membership::member},
        {"resolved, in none of them", {found, false, false, true, false}, membership::not_member},
        // The list may lack a source that failed, and a missing list
        // proves nothing.
        {"resolved, not named, no list", {found, false, false, false, false}, membership::unknown},
        // An offline client answers "no such group" for one it never cached.
        {"resolves to nothing", {absent, false, false, true, false}, membership::unknown},
        {"lookup error", {failed, false, false, true, false}, membership::unknown},
        {"lookup error, though the list holds something",
         {failed, true, true, true, true},
         membership::unknown},
    };
    for (const row& r : rows) EXPECT_EQ(judge_membership(r.evidence), r.expected) << r.name;
}

TEST(Membership, AListOfGroupsNeedsOneCertainMemberOrAllCertainlyNot) {
    constexpr auto in = membership::member;
    constexpr auto out = membership::not_member;
    constexpr auto open = membership::unknown;
    struct row {
        membership a, b;
        membership expected;
    };
    const row rows[] = {
        {out, out, out}, {out, in, in},     {open, in, in},
        {in, open, in},  {out, open, open}, {open, out, open},
    };
    for (const row& r : rows)
        EXPECT_EQ(either(either(out, r.a), r.b), r.expected)
            << static_cast<int>(r.a) << " " << static_cast<int>(r.b);
}

}  // namespace
