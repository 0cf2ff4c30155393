#include "decision_log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "raw_calls.h"

namespace vexlo_ipc {
namespace {

// Counted in escaped bytes; the cut marker comes on top of it.
constexpr std::size_t longest_field = 192;

void append_number(vexlo::string_builder& out, unsigned long long value) {
    char number[21];
    out.append(number, decimal(number, value));
}

// Space and '=' are excluded because they separate fields and keys, and '\' because it starts an
// escape. Bytes from 0x7f up are escaped too, which is why the argument must be unsigned.
bool plain(unsigned char c) { return c > 0x20 && c < 0x7f && c != '=' && c != '\\'; }

// The escaped form, whole or cut before the first byte whose escape would
// pass longest_field, then "\+N". No escaping yields a raw '\', so the
// marker cannot be forged.
void append_cut(vexlo::string_builder& out, byte_view text) {
    std::size_t full = 0;
    for (std::size_t i = 0; i < text.size; ++i)
        full += plain(static_cast<unsigned char>(text.data[i])) ? 1 : 4;
    // Exactly 192 still goes out whole. A text of 100 spaces has an escaped length of 400: the
    // loop below keeps 48 of them, 48 * 4 = 192, and the field ends in "\+400".
    if (full <= longest_field) {
        append_escaped(out, text);
        return;
    }
    std::size_t kept = 0;
    std::size_t bytes = 0;
    while (bytes < text.size) {
        const std::size_t unit = plain(static_cast<unsigned char>(text.data[bytes])) ? 1 : 4;
        if (kept + unit > longest_field) break;
        kept += unit;
        ++bytes;
    }
    append_escaped(out, {text.data, bytes});
    out.append("\\+");
    append_number(out, full);
}

void append_cut(vexlo::string_builder& out, const char* text) {
    append_cut(out, {text, std::strlen(text)});
}

constexpr char ident[] = "vexlo-ipc";
// "<86>" is LOG_AUTHPRIV | LOG_INFO; then "Mmm dd hh:mm:ss " as syslog(3)
// writes it, so the line reads as one of its own.
constexpr char priority[] = "<86>";
// sizeof counts the NUL, hence the subtraction: the date starts at offset 4.
constexpr std::size_t date_at = sizeof priority - 1;

// The date in the form of RFC 3164, from seconds that already hold the
// local offset: arithmetic only, as the watcher may not take the time
// zone's lock.
void write_date(char* out, long long local) {
    static constexpr char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    long long days = local / 86400;
    long long seconds = local % 86400;
    // Division truncates toward zero, so a time before 1970 leaves a negative remainder. For -1
    // this gives day -1 and second 86399, which is 23:59:59 on Dec 31.
    if (seconds < 0) {
        seconds += 86400;
        --days;
    }
    // Days to a civil date (H. Hinnant's algorithm).
    days += 719468;
    // Days now count from 1 March of year 0, in eras of 400 years, so a leap day is the last of
    // its year. Day 0 of 1970 becomes 719468: era 4, day 135080 of it, year 369, day 306 of that
    // year, shifted month 10, which is January, and day 1.
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long of_era = days - era * 146097;
    const long long year_of_era = (of_era - of_era / 1460 + of_era / 36524 - of_era / 146096) / 365;
    const long long of_year = of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const long long shifted_month = (5 * of_year + 2) / 153;
    const int day = static_cast<int>(of_year - (153 * shifted_month + 2) / 5 + 1);
    const int month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
    std::memcpy(out, months + 3 * (month - 1), 3);
    out[3] = ' ';
    // A one-digit day is padded with a space, not a zero, so the date always fills the same 16
    // bytes.
    out[4] = day >= 10 ? static_cast<char>('0' + day / 10) : ' ';
    out[5] = static_cast<char>('0' + day % 10);
    out[6] = ' ';
    const int clock[3] = {static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60),
                          static_cast<int>(seconds % 60)};
    for (int i = 0; i < 3; ++i) {
        out[7 + 3 * i] = static_cast<char>('0' + clock[i] / 10);
        out[8 + 3 * i] = static_cast<char>('0' + clock[i] % 10);
        out[9 + 3 * i] = i < 2 ? ':' : ' ';
    }
}

}  // namespace

void append_escaped(vexlo::string_builder& out, byte_view text) noexcept {
    static constexpr char hex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < text.size; ++i) {
        const unsigned char c = static_cast<unsigned char>(text.data[i]);
        if (plain(c)) {
            out.append(text.data + i, 1);
            continue;
        }
        // Four characters without a NUL, so the length is passed along: a space becomes \x20.
        const char escaped[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
        out.append(escaped, sizeof escaped);
    }
}

vexlo::heap_chars decision_message(const logged_decision& decision) noexcept {
    vexlo::string_builder line;
    line.append("user=");
    if (decision.user) append_cut(line, decision.user);
    line.append(" uid=");
    append_number(line, decision.uid);
    line.append(" host=");
    append_cut(line, decision.host);
    line.append(" capability=");
    append_cut(line, decision.capability);
    line.append(" value=");
    append_number(line, decision.value);
    line.append(" status=");
    // Narrowed to 32 bits before it widens again, so a status of -1 would print as 4294967295.
    append_number(line, static_cast<std::uint32_t>(decision.status));
    line.append(" source=");
    // `source_word` is read only when `source` is null, and must then be set.
    if (decision.source) {
        append_cut(line, decision.source);
        line.append(":");
        append_number(line, decision.line);
    } else {
        line.append(decision.source_word);
    }
    if (decision.reason) line.append(" reason=").append(decision.reason);
    return line.release();
}

void log_decision(const logged_decision& decision) noexcept {
    prepared_log_line line;
    if (line.prepare(decision)) line.send();
}

bool prepared_log_line::prepare(const logged_decision& decision) noexcept {
    vexlo::heap_chars message = decision_message(decision);
    if (!message) return false;
    const time_t now = ::time(nullptr);
    struct tm local;
    utc_offset_ = ::localtime_r(&now, &local) ? local.tm_gmtoff : 0;
    vexlo::string_builder datagram;
    // The date is a placeholder of the exact width write_date() fills. The process number is also
    // fixed now, since a watcher that is a child process would get its own from getpid().
    datagram.append(priority).append("Jan  1 00:00:00 ").append(ident).append("[");
    append_number(datagram, static_cast<unsigned long long>(::getpid()));
    datagram.append("]: ").append(message.get());
    // Read before release() gives the buffer away.
    size_ = datagram.size();
    datagram_ = datagram.release();
    return static_cast<bool>(datagram_);
}

void prepared_log_line::send() noexcept {
    if (!datagram_) return;
    write_date(datagram_.get() + date_at, static_cast<long long>(raw::now()) + utc_offset_);
    const int fd = raw::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, "/dev/log", sizeof "/dev/log");
    (void)raw::sendto(fd, datagram_.get(), size_, MSG_DONTWAIT | MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr*>(&address), sizeof address);
    raw::close(fd);
}

}  // namespace vexlo_ipc
