#include "usage_output.h"

#include <algorithm>
#include <numeric>
#include <string_view>

namespace vexlo_grants {
namespace {

// The reasons vexlo-ipc gives for an answer without a decision, in the
// order shown; any other it logs follows, in the order of its names.
constexpr const char* known_reasons[] = {"deadline", "lookup", "no-entry", "remembered", "probe"};

std::string number(std::uint64_t value) { return std::to_string(value); }

// The reasons to show: for the table, those seen; for JSON, the known
// ones always. Each with its id in the tally, or UINT32_MAX.
struct shown_reason {
    std::string name;
    std::uint32_t id = UINT32_MAX;
};

std::vector<shown_reason> reasons_of(const usage_tally& tally, bool every_known) {
    const key_table& table = tally.reasons();
    std::vector<shown_reason> shown;
    std::vector<bool> placed(table.size(), false);
    for (const char* name : known_reasons) {
        std::uint32_t id = UINT32_MAX;
        for (std::uint32_t i = 0; i < table.size(); ++i)
            if (table.text(i) == name) id = i;
        if (id != UINT32_MAX) placed[id] = true;
        if (id != UINT32_MAX || every_known) shown.push_back({name, id});
    }
    std::vector<shown_reason> others;
    for (std::uint32_t i = 0; i < table.size(); ++i)
        if (!placed[i]) others.push_back({std::string(table.text(i)), i});
    std::sort(others.begin(), others.end(),
              [](const shown_reason& a, const shown_reason& b) { return a.name < b.name; });
    shown.insert(shown.end(), others.begin(), others.end());
    return shown;
}

std::uint64_t by_reason(const answer_counts& counts, std::uint32_t id) {
    return id < counts.no_decision.size() ? counts.no_decision[id] : 0;
}

std::uint64_t undecided(const answer_counts& counts) {
    return std::accumulate(counts.no_decision.begin(), counts.no_decision.end(), std::uint64_t{0});
}

std::string day_text(long long day) {
    int year, month, date;
    civil_from_days(day, year, month, date);
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, date);
    return text;
}

// "2027-01-04 08:08" in the report's zone.
std::string minute_text(long long instant) { return zone_clock::text(instant).substr(0, 16); }

std::string utc_text(long long instant) {
    const long long day = instant >= 0 ? instant / 86400 : (instant - 86399) / 86400;
    const long long second = instant - day * 86400;
    char text[40];
    std::snprintf(text, sizeof text, "%sT%02lld:%02lld:%02lldZ", day_text(day).c_str(),
                  second / 3600, second / 60 % 60, second % 60);
    return text;
}

// A group's label: the capability or host as logged, a user by name and
// uid.
std::string label(const usage_tally& tally, std::uint32_t group) {
    if (tally.by() == grouping::day) return day_text(tally.group_day(group));
    const std::string text(tally.group_text(group));
    if (tally.by() != grouping::user) return text;
    const std::string_view name = tally.user_name(group);
    return name.empty() ? "uid " + text : std::string(name) + " (uid " + text + ")";
}

// The groups, most requests first.
std::vector<std::uint32_t> order(const usage_tally& tally) {
    std::vector<std::uint32_t> groups(tally.groups().size());
    std::iota(groups.begin(), groups.end(), 0);
    const auto& counts = tally.groups();
    if (tally.by() == grouping::day) {
        std::sort(groups.begin(), groups.end(), [&](std::uint32_t a, std::uint32_t b) {
            return tally.group_day(a) < tally.group_day(b);
        });
    } else {
        std::sort(groups.begin(), groups.end(), [&](std::uint32_t a, std::uint32_t b) {
            if (counts[a].requests != counts[b].requests)
                return counts[a].requests > counts[b].requests;
            return tally.group_text(a) < tally.group_text(b);
        });
    }
    return groups;
}

// Columns padded to their widest cell: the first left-aligned, the rest
// right-aligned.
void print_table(const std::vector<std::vector<std::string>>& rows, std::FILE* out) {
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        widths.resize(std::max(widths.size(), row.size()), 0);
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    }
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            const std::string pad(widths[i] - row[i].size(), ' ');
            if (i > 0) line += "  ";
            line += i == 0 ? row[i] + (i + 1 < row.size() ? pad : "") : pad + row[i];
        }
        std::fprintf(out, "%s\n", line.c_str());
    }
}

const char* dimension_name(int which) {
    static constexpr const char* names[] = {"capabilities", "users", "hosts"};
    return names[which];
}

// The distinct members shown for a grouping: all but its own.
std::vector<int> members_shown(grouping by) {
    switch (by) {
        case grouping::capability:
            return {users, hosts};
        case grouping::user:
            return {capabilities, hosts};
        case grouping::host:
            return {capabilities, users};
        default:
            return {capabilities, users, hosts};
    }
}

const char* group_heading(grouping by) {
    switch (by) {
        case grouping::capability:
            return "capability";
        case grouping::user:
            return "user";
        case grouping::host:
            return "host";
        default:
            return "day";
    }
}

void print_header(const report_facts& facts, std::FILE* out) {
    const answer_counts& total = facts.tally.total();
    std::fprintf(out, "Decision log of vexlo-ipc: %llu requests",
                 static_cast<unsigned long long>(total.requests));
    if (total.requests > 0)
        std::fprintf(out, ", %s to %s", zone_clock::text(total.first).c_str(),
                     zone_clock::text(total.last).c_str());
    std::fprintf(out, " (%s)\n", facts.zone_name.c_str());
    if (facts.since != LLONG_MIN || facts.until != LLONG_MAX)
        std::fprintf(
            out, "Counted: from %s through %s\n",
            facts.since == LLONG_MIN ? "the first line" : zone_clock::text(facts.since).c_str(),
            facts.until == LLONG_MAX ? "the last line" : zone_clock::text(facts.until).c_str());
    for (const input_summary& input : facts.inputs) {
        if (!input.error.empty()) {
            std::fprintf(out, "Read: %s: not read: %s\n", input.name.c_str(), input.error.c_str());
            continue;
        }
        std::fprintf(out, "Read: %s: %llu lines, %llu of vexlo-ipc's decisions", input.name.c_str(),
                     static_cast<unsigned long long>(input.lines),
                     static_cast<unsigned long long>(input.decisions));
        if (input.counted != input.decisions)
            std::fprintf(out, " (%llu in the time counted)",
                         static_cast<unsigned long long>(input.counted));
        if (input.broken > 0)
            std::fprintf(out, ", %llu of its lines not readable",
                         static_cast<unsigned long long>(input.broken));
        std::fprintf(out, "\n");
    }
    std::fprintf(out, "\n");
}

// The bar of a day: '#' granted (carried grants too), '-' denied or no
// grant, '!' no decision, scaled so that the busiest day fills `width`.
std::string bar(const answer_counts& counts, std::uint64_t busiest, std::size_t width) {
    if (busiest == 0 || counts.requests == 0) return "";
    const std::uint64_t parts[3] = {counts.granted + counts.offline_grace,
                                    counts.denied + counts.no_grant + counts.other,
                                    undecided(counts)};
    static constexpr char marks[] = "#-!";
    std::string drawn;
    std::uint64_t sum = 0;
    for (int i = 0; i < 3; ++i) {
        const std::size_t from = static_cast<std::size_t>(sum * width / busiest);
        sum += parts[i];
        std::size_t to = static_cast<std::size_t>(sum * width / busiest);
        // A day's least part still shows.
        if (parts[i] > 0 && to == from) to = from + 1;
        if (to > drawn.size()) drawn.append(to - drawn.size(), marks[i]);
    }
    return drawn;
}

void print_days(const report_facts& facts, std::FILE* out) {
    const usage_tally& tally = facts.tally;
    std::vector<std::uint32_t> groups = order(tally);
    if (groups.empty()) return;
    // Every day of the span, those without requests too, so that a month
    // reads at a glance (a span of years lists only the days seen).
    // The bounds given widen the span to their days.
    long long first = tally.group_day(groups.front());
    long long last = tally.group_day(groups.back());
    if (facts.since != LLONG_MIN) first = std::min(first, facts.zone.day_of(facts.since));
    if (facts.until != LLONG_MAX) last = std::max(last, facts.zone.day_of(facts.until));
    std::vector<std::pair<long long, const group_counts*>> days;
    static const group_counts none;
    if (last - first <= 1000) {
        std::size_t next = 0;
        for (long long day = first; day <= last; ++day) {
            const bool seen = next < groups.size() && tally.group_day(groups[next]) == day;
            days.push_back({day, seen ? &tally.groups()[groups[next++]] : &none});
        }
    } else {
        for (const std::uint32_t group : groups)
            days.push_back({tally.group_day(group), &tally.groups()[group]});
    }
    std::uint64_t busiest = 0;
    for (const auto& day : days) busiest = std::max(busiest, day.second->requests);
    std::vector<std::vector<std::string>> rows{
        {"day", "requests", "granted", "denied", "no grant", "no decision", "users", "hosts"}};
    for (const auto& [day, counts] : days)
        rows.push_back({day_text(day), number(counts->requests),
                        number(counts->granted + counts->offline_grace), number(counts->denied),
                        number(counts->no_grant), number(undecided(*counts)),
                        number(counts->distinct[users]), number(counts->distinct[hosts])});
    // The table, with each row's bar after it in what the terminal leaves.
    std::vector<std::size_t> widths(rows[0].size(), 0);
    for (const auto& row : rows)
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    std::size_t used = 0;
    for (const std::size_t width : widths) used += width + 2;
    const std::size_t room = facts.width > static_cast<int>(used) + 10
                                 ? static_cast<std::size_t>(facts.width) - used - 1
                                 : 10;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        std::string line;
        for (std::size_t i = 0; i < rows[r].size(); ++i) {
            const std::string pad(widths[i] - rows[r][i].size(), ' ');
            if (i > 0) line += "  ";
            line += i == 0 ? rows[r][i] + pad : pad + rows[r][i];
        }
        line += "  ";
        line += r == 0 ? std::string() : bar(*days[r - 1].second, busiest, room);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        std::fprintf(out, "%s\n", line.c_str());
    }
    std::fprintf(out, "\n# granted (carried too), - denied or no grant, ! no decision\n");
}

void print_groups(const report_facts& facts, std::FILE* out) {
    const usage_tally& tally = facts.tally;
    const std::vector<shown_reason> reasons = reasons_of(tally, false);
    const std::vector<int> members = members_shown(tally.by());
    bool others = tally.total().other > 0;
    std::vector<std::string> heading{
        group_heading(tally.by()), "requests", "granted", "denied", "no grant", "no decision"};
    for (const shown_reason& reason : reasons) heading.push_back(reason.name);
    heading.push_back("offline-grace");
    if (others) heading.push_back("other");
    for (const int which : members) heading.push_back(dimension_name(which));
    heading.push_back("first");
    heading.push_back("last");
    std::vector<std::vector<std::string>> rows{heading};
    auto row_of = [&](const std::string& name, const answer_counts& counts,
                      const std::uint32_t* distinct) {
        std::vector<std::string> row{name,
                                     number(counts.requests),
                                     number(counts.granted),
                                     number(counts.denied),
                                     number(counts.no_grant),
                                     number(undecided(counts))};
        for (const shown_reason& reason : reasons)
            row.push_back(number(by_reason(counts, reason.id)));
        row.push_back(number(counts.offline_grace));
        if (others) row.push_back(number(counts.other));
        for (const int which : members) row.push_back(number(distinct[which]));
        row.push_back(counts.requests ? minute_text(counts.first) : "-");
        row.push_back(counts.requests ? minute_text(counts.last) : "-");
        return row;
    };
    for (const std::uint32_t group : order(tally))
        rows.push_back(
            row_of(label(tally, group), tally.groups()[group], tally.groups()[group].distinct));
    std::uint32_t all[dimensions];
    for (int which = 0; which < dimensions; ++which)
        all[which] = tally.distinct(static_cast<dimension>(which));
    rows.push_back(row_of("(all)", tally.total(), all));
    print_table(rows, out);
    if (!reasons.empty())
        std::fprintf(out,
                     "\nno decision: answered 503 without a decision, by the reason= logged; "
                     "offline-grace: a grant carried from the cache without one.\n");
}

void print_broken(const report_facts& facts, std::FILE* out) {
    std::uint64_t total = 0;
    for (const input_summary& input : facts.inputs) total += input.broken;
    if (total == 0) return;
    std::fprintf(out, "\nLines of vexlo-ipc that could not be read: %llu (not counted)\n",
                 static_cast<unsigned long long>(total));
    constexpr std::size_t named = 20;
    for (std::size_t i = 0; i < facts.broken.size() && i < named; ++i)
        std::fprintf(out, "  %s:%llu: %s\n", facts.inputs[facts.broken[i].input].name.c_str(),
                     static_cast<unsigned long long>(facts.broken[i].line),
                     facts.broken[i].problem);
    if (total > named)
        std::fprintf(out, "  and %llu more\n", static_cast<unsigned long long>(total - named));
}

// JSON strings: the texts are already printable ASCII (escaped by the log);
// paths and problems may hold anything printable() left.
std::string json_string(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
            quoted += escaped;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

std::string json_counts(const answer_counts& counts, const std::vector<shown_reason>& reasons) {
    std::string text =
        "\"requests\": " + number(counts.requests) + ", \"granted\": " + number(counts.granted) +
        ", \"denied\": " + number(counts.denied) + ", \"no_grant\": " + number(counts.no_grant) +
        ", \"no_decision\": {\"total\": " + number(undecided(counts));
    for (const shown_reason& reason : reasons)
        text += ", " + json_string(reason.name) + ": " + number(by_reason(counts, reason.id));
    text += "}, \"offline_grace\": " + number(counts.offline_grace) +
            ", \"other\": " + number(counts.other);
    text += ", \"first\": " + (counts.requests ? "\"" + utc_text(counts.first) + "\"" : "null");
    text += ", \"last\": " + (counts.requests ? "\"" + utc_text(counts.last) + "\"" : "null");
    return text;
}

// The cut length of a logged text: N of its final "\+N", or 0.
std::string cut_of(std::string_view text) {
    const std::size_t marker = text.rfind("\\+");
    return marker == std::string_view::npos ? "0" : std::string(text.substr(marker + 2));
}

}  // namespace

void print_report_text(const report_facts& facts, std::FILE* out) {
    print_header(facts, out);
    if (facts.tally.by() == grouping::day)
        print_days(facts, out);
    else
        print_groups(facts, out);
    if (facts.tally.saw_cut())
        std::fprintf(out,
                     "\nA name ending in \\+N was cut by the log to its first 192 bytes (escaped) "
                     "of N: it counts under that cut form.\n");
    print_broken(facts, out);
}

void print_report_json(const report_facts& facts, std::FILE* out) {
    const usage_tally& tally = facts.tally;
    const std::vector<shown_reason> reasons = reasons_of(tally, true);
    std::string text = "{\"by\": " + json_string(group_heading(tally.by()));
    text += ", \"zone\": " + json_string(facts.zone_name);
    text +=
        ", \"since\": " + (facts.since == LLONG_MIN ? "null" : "\"" + utc_text(facts.since) + "\"");
    text +=
        ", \"until\": " + (facts.until == LLONG_MAX ? "null" : "\"" + utc_text(facts.until) + "\"");
    text += ",\n \"inputs\": [";
    std::uint64_t broken = 0;
    for (std::size_t i = 0; i < facts.inputs.size(); ++i) {
        const input_summary& input = facts.inputs[i];
        broken += input.broken;
        text +=
            (i ? ",\n  {" : "\n  {") + std::string("\"name\": ") + json_string(input.name) +
            ", \"lines\": " + number(input.lines) + ", \"decisions\": " + number(input.decisions) +
            ", \"counted\": " + number(input.counted) + ", \"broken\": " + number(input.broken) +
            ", \"error\": " + (input.error.empty() ? "null" : json_string(input.error)) + "}";
    }
    text += "],\n \"total\": {" + json_counts(tally.total(), reasons);
    for (int which = 0; which < dimensions; ++which)
        text += ", \"" + std::string(dimension_name(which)) +
                "\": " + number(tally.distinct(static_cast<dimension>(which)));
    text += "},\n \"groups\": [";
    bool first = true;
    for (const std::uint32_t group : order(tally)) {
        const group_counts& counts = tally.groups()[group];
        text += first ? "\n  {" : ",\n  {";
        first = false;
        switch (tally.by()) {
            case grouping::day:
                text += "\"day\": \"" + day_text(tally.group_day(group)) + "\"";
                break;
            case grouping::user: {
                const std::string_view name = tally.user_name(group);
                text += "\"uid\": " + tally.group_text(group) +
                        ", \"user\": " + (name.empty() ? "null" : json_string(name)) +
                        ", \"user_cut\": " + cut_of(name);
                break;
            }
            default:
                text += json_string(group_heading(tally.by())) + ": " +
                        json_string(tally.group_text(group)) +
                        ", \"cut\": " + cut_of(tally.group_text(group));
                break;
        }
        text += ", " + json_counts(counts, reasons);
        for (const int which : members_shown(tally.by()))
            text += ", \"" + std::string(dimension_name(which)) +
                    "\": " + number(counts.distinct[which]);
        text += "}";
    }
    text += "],\n \"broken\": {\"total\": " + number(broken) + ", \"first\": [";
    for (std::size_t i = 0; i < facts.broken.size(); ++i)
        text += (i ? ", " : "") + std::string("{\"input\": ") +
                json_string(facts.inputs[facts.broken[i].input].name) +
                ", \"line\": " + number(facts.broken[i].line) +
                ", \"problem\": " + json_string(facts.broken[i].problem) + "}";
    text += "]}}\n";
    std::fputs(text.c_str(), out);
}

}  // namespace vexlo_grants
