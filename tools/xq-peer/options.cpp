/*
 * Turns one command's arguments into a filled options struct, or into an error text with
 * Parse::usage_error. Each command's parser gives read_options a table of long options and a
 * lambda; read_options drives getopt_long, and the lambda checks and stores each value as it
 * arrives. Positional arguments are collected on the way and counted afterwards, and listen checks
 * its rules between options last, since options may come in any order. Below that sit small
 * readers for numbers, units, addresses and times, which report bad input through an empty
 * optional or false. getopt_long keeps its position in globals, so two parses must not run at
 * once.
 */
#include "options.h"

#include <getopt.h>

#include <time.h>

#include <cstdlib>
#include <ctime>
#include <vector>

#include "decode.h"
#include "text_match.h"

namespace xq_peer {
namespace {

// The codes start at 1000 to stay clear of the characters getopt_long returns itself ('h', '?',
// ':'). read_options also relies on this: an optopt below 1000 is a short option's letter, one
// from 1000 up is a long option of this list.
enum Option : int {
    kEthertype = 1000,
    kLevel,
    kName,
    kJson,
    kForward,
    kHost,
    kQueue,
    kEthers,
    kFile,
    kTo,
    kBind,
    kPid,
    kFrom,
    kGrep,
    kCount,
    kWrite,
    kTime,
    kSince,
    kUntil,
    kIncoming,
    kWriteSize,
    kWriteEvery,
    kWriteFiles,
    kHelpOption,
};

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Takes bare digits only: a sign, a space or a "0x" prefix makes it fail, and so does empty text.
// More than ten characters are refused even when they are leading zeros. The limit is inclusive,
// and base is 10 or 16.
std::optional<unsigned long> parse_number(std::string_view text, int base, unsigned long limit) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    unsigned long value = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && is_hex_digit(c)) {
            // Setting bit 0x20 folds an upper-case letter to lower case: 'F' is 0x46, becomes 0x66
            // ('f'), and gives 'f' - 'a' + 10 = 15.
            digit = static_cast<unsigned>((c | 0x20) - 'a' + 10);
        } else {
            return std::nullopt;
        }
        value = value * static_cast<unsigned long>(base) + digit;
        // Tested after each digit, not once at the end, so value never enters the next
        // multiplication above limit. With the largest limit used here, 9,999,999,999, one more
        // step stays far inside 64 bits.
        if (value > limit) return std::nullopt;
    }
    return value;
}

// Runs getopt_long over one command's arguments (argv[0] is the command)
// and hands each option to take; the rest land in positional.
template <typename Take>
Parse read_options(int argc, char **argv, const std::vector<option> &known,
                   std::vector<std::string> &positional, std::string &error, Take take) {
    // getopt_long finds the end of its table by an entry of zeros, so that entry has to be pushed
    // last. The copy also gives every command --help without its own table naming it.
    std::vector<option> table = known;
    table.push_back({"help", no_argument, nullptr, kHelpOption});
    table.push_back({nullptr, 0, nullptr, 0});
    optind = 0;  // glibc: start afresh
    // Keeps getopt_long from printing its own message; the text goes back through error and the
    // caller prints it once, in the program's own form.
    opterr = 0;
    for (;;) {
        int index = 0;
        const int code = getopt_long(argc, argv, "h", table.data(), &index);
        if (code == -1) break;
        // Help ends the scan at once: what follows it is not read, but a bad option standing
        // before it has already been reported as an error.
        if (code == 'h' || code == kHelpOption) return Parse::help;
        if (code == '?' || code == ':') {
            // optopt holds the letter of an unknown short option, 0 for an unknown long one, and
            // the option's own code when its value is missing. Only the first case can name the
            // letter; the other two quote the argument just scanned, which is the one before
            // optind.
            const char *given = argv[optind - 1];
            error = optopt != 0 && optopt < 1000
                        ? std::string("unknown option '-") + static_cast<char>(optopt) + "'"
                        : std::string("unknown option or missing value: '") + given + "'";
            return Parse::usage_error;
        }
        // optarg is null for an option that takes no value, and a string_view cannot be built from
        // null, so take sees an empty value instead. A false from take must come with its reason
        // in error.
        if (!take(code, std::string_view(optarg != nullptr ? optarg : ""), error))
            return Parse::usage_error;
        // Options may follow the positional arguments, as in the help text.
    }
    // glibc moves the positional arguments behind the options while it scans, so from optind on
    // only they are left. Whatever follows a "--" lands here too, even when it starts with a dash.
    for (int i = optind; i < argc; ++i)
        positional.emplace_back(argv[i]);
    return Parse::run;
}

// Shared by listen, echo and send, so that they accept the same range and give the same message.
// On failure out keeps the value it had.
bool take_ethertype(std::string_view value, uint16_t &out, std::string &error) {
    const auto type = parse_ethertype(value);
    if (!type) {
        error = "EtherType '" + std::string(value) +
                "' does not parse: give it as 0x88b5 or in decimal, from 0x0600 to 0xffff";
        return false;
    }
    out = *type;
    return true;
}

// Returns the result as well as setting the text, so that a parser can end with a single return
// statement.
Parse wrong_count(const char *usage, std::string &error) {
    error = std::string("usage: ") + usage;
    return Parse::usage_error;
}

// A number with an optional unit of the table: "20M", "90", "15min".
std::optional<uint64_t> parse_scaled(
    std::string_view text, std::initializer_list<std::pair<std::string_view, uint64_t>> units) {
    // The first unit that matches the end of the text wins, so a unit that is the ending of
    // another must come after it in the list: "100mb" ends in both "mb" and "b". Without a unit
    // the scale stays 1.
    uint64_t scale = 1;
    for (const auto &[unit, factor] : units) {
        // The text has to be longer than the unit. A bare "k" therefore keeps its letter and fails
        // as a number, instead of leaving an empty one.
        if (text.size() > unit.size() && text.ends_with(unit)) {
            text.remove_suffix(unit.size());
            scale = factor;
            break;
        }
    }
    // The ceiling on the number also bounds the product: 4,000,000,000 times the largest factor in
    // use, 2^30, is about 4.3e18 and fits into 64 bits.
    const auto number = parse_number(text, 10, 4'000'000'000UL);
    if (!number) return std::nullopt;
    return *number * scale;
}

// Reads exactly width decimal digits from the front of text.
bool take_digits(std::string_view &text, std::size_t width, int &value) {
    // The text moves on only when all width digits are there; value may already hold some of them
    // when this returns false. Shorter numbers are not padded, so the month in "2026-1-05" is
    // refused.
    if (text.size() < width) return false;
    value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    text.remove_prefix(width);
    return true;
}

// Moves on only when the character is there. That makes it serve both for separators that must be
// present and, with the result ignored, for optional ones.
bool take_char(std::string_view &text, char c) {
    if (text.empty() || text[0] != c) return false;
    text.remove_prefix(1);
    return true;
}

// "@1766529601.5": seconds since 1970, UTC.
std::optional<timeval> parse_epoch(std::string_view text) {
    // The '@' is already gone when the text arrives here. With no dot, find gives npos and substr
    // takes the whole text as seconds; with one, both sides need digits, so "5." and ".5" are
    // refused.
    const std::size_t dot = text.find('.');
    const auto seconds = parse_number(text.substr(0, dot), 10, 9'999'999'999UL);
    if (!seconds) return std::nullopt;
    timeval when{static_cast<time_t>(*seconds), 0};
    if (dot != std::string_view::npos) {
        std::string_view fraction = text.substr(dot + 1);
        if (fraction.empty() || fraction.size() > 9) return std::nullopt;
        // The first digit after the dot is worth 100,000 microseconds, so ".5" gives 500,000 and
        // ".25" gives 200,000 + 50,000. After six digits the scale has reached 0: digits seven to
        // nine are still checked but add nothing.
        long scale = 100000;
        for (char c : fraction) {
            if (c < '0' || c > '9') return std::nullopt;
            when.tv_usec += (c - '0') * scale;
            scale /= 10;
        }
    }
    return when;
}

}  // namespace

// The shape is checked first, and that check is what lets the loop dereference parse_number
// without a test: each pair is then known to be two hexadecimal digits.
std::optional<HardwareAddress> parse_hardware_address(std::string_view text) {
    if (!is_hardware_address(text)) return std::nullopt;
    HardwareAddress address{};
    // Pairs start every third character, at 0, 3, 6 and so on up to 15, with the colons between
    // them skipped.
    for (std::size_t i = 0; i < address.size(); ++i)
        address[i] = static_cast<uint8_t>(*parse_number(text.substr(i * 3, 2), 16, 0xff));
    return address;
}

namespace {

// month must lie in 1..12, since it indexes the table; the caller tests that first in the same
// condition. Years divisible by 100 are leap years only when 400 divides them too: 2000 has a 29
// February, 1900 has none.
int days_in_month(int year, int month) {
    constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// "22:40[:01[.5]]" into parts; false when it does not read so.
bool take_time_of_day(std::string_view &text, tm &parts, long &microseconds) {
    // Hours and minutes are required, seconds and their fraction are not. What follows the time,
    // such as a zone, stays in text for the caller to judge. parts.tm_sec is left as it was when
    // no seconds are given, and microseconds is added to, so both must come in as 0.
    if (!take_digits(text, 2, parts.tm_hour) || !take_char(text, ':') ||
        !take_digits(text, 2, parts.tm_min))
        return false;
    if (take_char(text, ':')) {
        if (!take_digits(text, 2, parts.tm_sec)) return false;
        if (take_char(text, '.')) {
            // Up to nanoseconds, as a clock prints them; what is finer than
            // a microsecond is dropped.
            long scale = 100000;
            // The loop runs over every digit and the count is judged after it. "01.1234567" gives
            // 123,456 microseconds, as the scale is 0 by the seventh digit. A dot with no digit
            // after it is refused.
            std::size_t digits = 0;
            for (; !text.empty() && text[0] >= '0' && text[0] <= '9'; ++digits) {
                microseconds += (text[0] - '0') * scale;
                scale /= 10;
                text.remove_prefix(1);
            }
            if (digits == 0 || digits > 9) return false;
        }
    }
    // Second 60 is let through for leap seconds. "24:00" is refused; the end of a day has to be
    // written as midnight of the next.
    return parts.tm_hour <= 23 && parts.tm_min <= 59 && parts.tm_sec <= 60;
}

// mktime of a local time; nothing when the time does not exist there: the
// clocks skip it when they go forward (2026-03-29 02:30 in Berlin), and
// mktime would move it by the hour without a word.
std::optional<time_t> local_time(tm parts, std::string *problem) {
    // mktime rewrites its argument into the time it settled on, so the fields as asked for are
    // kept aside to be compared with it.
    tm asked = parts;
    // A negative tm_isdst leaves it to the C library to find out whether summer time holds at that
    // moment; 0 or 1 would assert it and could shift the result by an hour.
    parts.tm_isdst = -1;
    const time_t at = std::mktime(&parts);
    // mktime reports failure with -1, which is also the second before 1970 began, so that one
    // moment is refused along with the failures.
    if (at == static_cast<time_t>(-1)) return std::nullopt;
    // A leap second (":60") moves on by itself.
    if (asked.tm_sec < 60 && (parts.tm_hour != asked.tm_hour || parts.tm_min != asked.tm_min ||
                              parts.tm_mday != asked.tm_mday)) {
        // This is the only place that fills problem, and the callers use that to tell a time the
        // clocks skip from one that does not read. The text has no subject because parse_listen
        // puts "time '...'" before it.
        if (problem != nullptr)
            *problem =
                "is no local time here: the clocks skip it when they go forward; give the "
                "time after the change, or UTC (Z) or an offset (+01:00)";
        return std::nullopt;
    }
    return at;
}

// Local midnight of the day days after now's.
std::optional<timeval> local_midnight(const timeval &now, int days) {
    tm parts{};
    const time_t seconds = now.tv_sec;
    if (::localtime_r(&seconds, &parts) == nullptr) return std::nullopt;
    parts.tm_hour = parts.tm_min = parts.tm_sec = 0;
    // The calendar day moves, not the clock by 86,400 seconds, so the result is right across days
    // of 23 or 25 hours. tm_mday may leave its month: for yesterday on 1 March it is 0, which
    // mktime turns into the last day of February.
    parts.tm_mday += days;
    // localtime_r filled in the summer time flag for now, and midnight may lie on the other side
    // of a change, so the library has to work it out again.
    parts.tm_isdst = -1;
    const time_t midnight = std::mktime(&parts);
    if (midnight == static_cast<time_t>(-1)) return std::nullopt;
    return timeval{midnight, 0};
}

// "-1h", "+2h30min", "90s ago": now moved by the sum of the spans.
std::optional<timeval> parse_relative(std::string_view text, const timeval &now) {
    // One sign holds for all the spans: "-2h30min" goes back 7,200 + 1,800 = 9,000 seconds. Text
    // with neither a sign in front nor " ago" behind is no relative time, and the empty result
    // sends parse_time_point on to its other forms.
    int sign = 0;
    if (take_char(text, '-')) {
        sign = -1;
    } else if (take_char(text, '+')) {
        sign = 1;
    } else if (text.ends_with(" ago")) {
        sign = -1;
        text.remove_suffix(4);
    } else {
        return std::nullopt;
    }
    struct Unit {
        std::string_view name;
        long long microseconds;
    };
    constexpr long long kSecond = 1000000;
    // Longer names first, so that "min" is not read as "m" and "in".
    constexpr Unit kUnits[] = {
        {"weeks", 7 * 86400 * kSecond},
        {"week", 7 * 86400 * kSecond},
        {"days", 86400 * kSecond},
        {"day", 86400 * kSecond},
        {"hours", 3600 * kSecond},
        {"hour", 3600 * kSecond},
        {"minutes", 60 * kSecond},
        {"minute", 60 * kSecond},
        {"min", 60 * kSecond},
        {"seconds", kSecond},
        {"second", kSecond},
        {"sec", kSecond},
        {"ms", 1000},
        {"us", 1},
        {"w", 7 * 86400 * kSecond},
        {"d", 86400 * kSecond},
        {"h", 3600 * kSecond},
        {"m", 60 * kSecond},
        {"s", kSecond},
    };
    long long total = 0;
    // Tells a text that held at least one span from one that held none, so that a lone "-" or "+"
    // is refused instead of standing for now.
    bool any = false;
    while (!text.empty()) {
        while (take_char(text, ' ')) {
        }
        if (text.empty()) break;
        long long count = 0;
        std::size_t digits = 0;
        for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
            // At most nine digits, so count itself cannot overflow; only its product with the unit
            // needs the checked arithmetic below.
            if (digits == 9) return std::nullopt;
            count = count * 10 + (text[digits] - '0');
        }
        if (digits == 0) return std::nullopt;
        text.remove_prefix(digits);
        while (take_char(text, ' ')) {
        }
        const Unit *unit = nullptr;
        // Matches the start of the rest, not a whole word, because the next span may follow
        // directly, as in "2h30min". A unit not listed still fails: "3months" is taken as 3 "m",
        // and then "onths" starts with no digit.
        for (const Unit &candidate : kUnits) {
            if (text.starts_with(candidate.name)) {
                unit = &candidate;
                break;
            }
        }
        if (unit == nullptr) return std::nullopt;
        text.remove_prefix(unit->name.size());
        // A billion weeks is past any calendar: refused before it wraps.
        if (__builtin_mul_overflow(count, unit->microseconds, &count) ||
            __builtin_add_overflow(total, count, &total))
            return std::nullopt;
        any = true;
    }
    if (!any) return std::nullopt;
    // The sum is done in whole microseconds, so that spans such as "ms" borrow from the seconds
    // without a special case.
    const long long at = static_cast<long long>(now.tv_sec) * kSecond + now.tv_usec;
    long long moved = 0;
    // A result before 1970 is refused. That also keeps the division and the remainder below from
    // going negative, so the microseconds come out in 0..999,999.
    if (__builtin_add_overflow(at, sign * total, &moved) || moved < 0) return std::nullopt;
    return timeval{static_cast<time_t>(moved / kSecond), static_cast<suseconds_t>(moved % kSecond)};
}

}  // namespace

std::optional<timeval> parse_time_point(std::string_view text, std::string *problem) {
    // The clock is read anew for each call, so --since -2h and --until -1h are measured from two
    // slightly different moments. The overload below does the work with a given now.
    timeval now{};
    ::gettimeofday(&now, nullptr);
    return parse_time_point(text, now, problem);
}

std::optional<timeval> parse_time_point(std::string_view given, const timeval &now,
                                        std::string *problem) {
    // Words, units, T and Z in any case, as level names are.
    std::string lower(given);
    // Folds ASCII letters by hand, whatever the locale. All later comparisons are therefore with
    // lower case, including the 't' between date and time and the 'z' for UTC.
    for (char &c : lower)
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    std::string_view text = lower;
    // The forms are tried from the most distinct to the least: the '@' prefix, whole words,
    // relative spans, a time of day known by its colon in third place, and then a date. Text that
    // fits none fails at the date's first digits.
    if (text.starts_with('@')) return parse_epoch(text.substr(1));
    if (text == "now") return now;
    if (text == "today") return local_midnight(now, 0);
    if (text == "yesterday") return local_midnight(now, -1);
    if (text == "tomorrow") return local_midnight(now, 1);
    if (auto relative = parse_relative(text, now)) return relative;
    tm parts{};
    long microseconds = 0;
    // A time of day alone is today's.
    if (text.size() >= 5 && text[2] == ':') {
        const auto midnight = local_midnight(now, 0);
        if (!midnight) return std::nullopt;
        // Today's date is taken from midnight rather than from now because midnight has 0 seconds:
        // "22:40" names none, and those of now would otherwise stay in parts.
        const time_t seconds = midnight->tv_sec;
        ::localtime_r(&seconds, &parts);
        // The whole text must be used up, so a time of day alone takes no zone: "22:40Z" is
        // refused.
        if (!take_time_of_day(text, parts, microseconds) || !text.empty()) return std::nullopt;
        const auto at = local_time(parts, problem);
        if (!at) return std::nullopt;
        return timeval{*at, microseconds};
    }
    int year = 0, month = 0, day = 0;
    if (!take_digits(text, 4, year) || !take_char(text, '-') || !take_digits(text, 2, month) ||
        !take_char(text, '-') || !take_digits(text, 2, day))
        return std::nullopt;
    // mktime would take 2026-02-30 for a day in March.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
    // tm counts years from 1900 and months from 0: December 2026 becomes 126 and 11. Hours,
    // minutes and seconds are still 0 from the initialiser, so a date by itself means its
    // midnight.
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    // Once the separator is there a time must follow. Without it a zone may come directly after
    // the date: "2026-12-24Z" is midnight UTC.
    if (!text.empty() && (text[0] == ' ' || text[0] == 't')) {
        text.remove_prefix(1);
        if (!take_time_of_day(text, parts, microseconds)) return std::nullopt;
    }
    time_t seconds;
    // Nothing left means no zone was given, and the time is local; with a zone, the skipped-hour
    // check is not needed, since UTC has no such gaps.
    if (text.empty()) {
        const auto at = local_time(parts, problem);
        if (!at) return std::nullopt;
        seconds = *at;
    } else {
        long offset = 0;
        if (text == "z") {
            text.remove_prefix(1);
        } else if (text[0] == '+' || text[0] == '-') {
            const long sign = text[0] == '-' ? -1 : 1;
            text.remove_prefix(1);
            int hours = 0, minutes = 0;
            if (!take_digits(text, 2, hours)) return std::nullopt;
            // The result is ignored on purpose: the colon is optional, so "+01:00" and "+0100"
            // read alike.
            take_char(text, ':');
            if (!take_digits(text, 2, minutes) || hours > 23 || minutes > 59) return std::nullopt;
            offset = sign * (hours * 3600L + minutes * 60L);
        }
        // Catches both an unknown zone, which neither branch above consumed, and trailing text
        // after a good offset.
        if (!text.empty()) return std::nullopt;
        // timegm reads the fields as UTC, and a zone east of Greenwich is ahead of it, so its
        // offset comes off: 10:15:30+01:00 is 36,930 - 3,600 = 33,330 seconds into the day,
        // 09:15:30 UTC.
        seconds = ::timegm(&parts) - offset;
    }
    return timeval{seconds, microseconds};
}

std::optional<uint16_t> parse_ethertype(std::string_view text) {
    std::optional<unsigned long> value;
    // Only the prefix selects hexadecimal. "0x88b5" and "34997" are the same type, while "88b5" is
    // read as decimal and fails at its 'b'.
    if (text.starts_with("0x") || text.starts_with("0X")) {
        value = parse_number(text.substr(2), 16, 0xffff);
    } else {
        value = parse_number(text, 10, 0xffff);
    }
    // In an Ethernet header, values below 0x0600 (1536) are no protocol types; the small ones are
    // the length of the frame's data.
    if (!value || *value < 0x0600) return std::nullopt;
    return static_cast<uint16_t>(*value);
}

// Six pairs and five colons make 17 characters, with the colons at 2, 5, 8, 11 and 14, where i % 3
// is 2. parse_hardware_address builds on exactly this shape; dashes or single digits would break
// its fixed steps.
bool is_hardware_address(std::string_view text) {
    if (text.size() != 17) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i % 3 == 2 ? text[i] != ':' : !is_hex_digit(text[i])) return false;
    }
    return true;
}

// Works in two passes: the lambda judges each value by itself while the options are scanned, and
// the checks after it judge how they fit together. An option given twice adds to names, pids,
// senders and patterns; for the others that take a value the last one counts.
Parse parse_listen(int argc, char **argv, ListenOptions &options, std::string &error) {
    static const char *kUsage =
        "xq-peer listen IFACE... [--ethertype N] [--level MAX] [--name NAME] [--pid N] "
        "[--from MAC] [--grep REGEX] [--count N] [--write FILE [--write-size SIZE] "
        "[--write-every PERIOD] [--write-files N]] [--incoming] [--time MODE] [--json] "
        "[--forward URL [--host NAME | --ethers FILE] [--queue N]]  |  xq-peer listen --file "
        "CAPTURE.pcap [--since TIME] [--until TIME] ...";
    std::vector<std::string> positional;
    const Parse parse = read_options(
        argc, argv,
        {{"ethertype", required_argument, nullptr, kEthertype},
         {"level", required_argument, nullptr, kLevel},
         {"name", required_argument, nullptr, kName},
         {"pid", required_argument, nullptr, kPid},
         {"from", required_argument, nullptr, kFrom},
         {"grep", required_argument, nullptr, kGrep},
         {"count", required_argument, nullptr, kCount},
         {"write", required_argument, nullptr, kWrite},
         {"write-size", required_argument, nullptr, kWriteSize},
         {"write-every", required_argument, nullptr, kWriteEvery},
         {"write-files", required_argument, nullptr, kWriteFiles},
         {"time", required_argument, nullptr, kTime},
         {"since", required_argument, nullptr, kSince},
         {"until", required_argument, nullptr, kUntil},
         {"json", no_argument, nullptr, kJson},
         {"incoming", no_argument, nullptr, kIncoming},
         {"forward", required_argument, nullptr, kForward},
         {"host", required_argument, nullptr, kHost},
         {"queue", required_argument, nullptr, kQueue},
         {"ethers", required_argument, nullptr, kEthers},
         {"file", required_argument, nullptr, kFile}},
        positional, error, [&](int code, std::string_view value, std::string &why) {
            const std::string given(value);
            switch (code) {
                case kEthertype:
                    return take_ethertype(value, options.ethertype, why);
                case kLevel:
                    options.max_level = parse_level(value);
                    if (!options.max_level) {
                        why = "level '" + given +
                              "' does not parse: give 0..7 or emerg, alert, crit, err, warn, "
                              "notice, info, debug";
                        return false;
                    }
                    return true;
                case kName:
                    options.names.push_back(given);
                    return true;
                case kPid: {
                    // The limit is the largest 32-bit signed integer.
                    const auto pid = parse_number(value, 10, 2147483647);
                    if (!pid) {
                        why = "process id '" + given + "' does not parse: give a number";
                        return false;
                    }
                    options.pids.push_back(static_cast<long long>(*pid));
                    return true;
                }
                case kFrom: {
                    const auto address = parse_hardware_address(value);
                    if (!address) {
                        why = "address '" + given +
                              "' does not parse: give six hexadecimal pairs, 02:00:00:00:00:01";
                        return false;
                    }
                    options.senders.push_back(*address);
                    return true;
                }
                case kGrep:
                    // Compiled only to test it, and the result is dropped: a bad expression is
                    // thus a usage error found before a capture is opened. run_listen compiles the
                    // stored text again for use.
                    if (!TextMatch::compile(given, why)) return false;
                    options.patterns.push_back(given);
                    return true;
                case kCount: {
                    const auto count = parse_number(value, 10, 4'000'000'000UL);
                    // The listener compares its count after it has shown a line, so 0 would still
                    // let one through.
                    if (!count || *count == 0) {
                        why = "count '" + given + "' does not parse: give a number from 1";
                        return false;
                    }
                    options.count = *count;
                    return true;
                }
                case kWrite:
                    // libpcap takes "-" as standard output, where the binary capture would run
                    // into the printed lines.
                    if (value.empty() || value == "-") {
                        why = "--write needs a file name: the lines go to standard output";
                        return false;
                    }
                    options.write = given;
                    return true;
                case kTime: {
                    const auto mode = parse_time_mode(value);
                    if (!mode) {
                        why = "time '" + given +
                              "' does not parse: give local, utc, relative or delta";
                        return false;
                    }
                    options.time = *mode;
                    return true;
                }
                case kSince:
                case kUntil: {
                    // Two kinds of failure get two messages: a filled problem means the time was
                    // understood but the local clocks skip it, an empty one that the text is no
                    // time at all.
                    std::string problem;
                    const auto when = parse_time_point(value, &problem);
                    if (!when && !problem.empty()) {
                        why = "time '" + given + "' " + problem;
                        return false;
                    }
                    if (!when) {
                        why = "time '" + given +
                              "' does not parse or is no date: give '2026-12-24 10:15:30' (local "
                              "time), 2026-12-24T09:15:30Z, 2026-12-24, 22:40 (today), "
                              "yesterday, -1h or @SECONDS";
                        return false;
                    }
                    (code == kSince ? options.since : options.until) = *when;
                    return true;
                }
                case kJson:
                    options.json = true;
                    return true;
                case kIncoming:
                    options.incoming_only = true;
                    return true;
                case kWriteSize: {
                    // As people type them: 100M, 100MB, 100mb, 2G; the IEC
                    // names (MiB) for powers of 1024.
                    std::string lower(value);
                    for (char &c : lower)
                        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
                    // "b" has to stay last, being the end of all the longer names before it.
                    // "100MB" arrives as "100mb" and gives 100,000,000; "2GiB" gives 2 x 2^30 =
                    // 2,147,483,648.
                    const auto size = parse_scaled(lower, {{"kib", 1ULL << 10},
                                                           {"mib", 1ULL << 20},
                                                           {"gib", 1ULL << 30},
                                                           {"kb", 1000},
                                                           {"mb", 1000'000},
                                                           {"gb", 1000'000'000},
                                                           {"k", 1000},
                                                           {"m", 1000'000},
                                                           {"g", 1000'000'000},
                                                           {"b", 1}});
                    // The recording counts 24 bytes of file header and 16 for each frame's header
                    // against this size, so a very small limit would hold little besides headers.
                    // A frame too large for the limit still gets a file to itself.
                    if (!size || *size < 100) {
                        why = "size '" + given +
                              "' does not parse: give bytes from 100, or with k, M or G, with "
                              "or without B (1000, a million, a billion), or KiB, MiB or GiB";
                        return false;
                    }
                    options.write_size = *size;
                    return true;
                }
                case kWriteEvery: {
                    const auto seconds = parse_scaled(
                        value, {{"s", 1}, {"min", 60}, {"m", 60}, {"h", 3600}, {"d", 86400}});
                    // With a period of 0, a frame with the same time as the file's first would
                    // already start a new file.
                    if (!seconds || *seconds == 0) {
                        why = "period '" + given +
                              "' does not parse: give seconds from 1, or with min, h or d";
                        return false;
                    }
                    options.write_every = static_cast<long long>(*seconds);
                    return true;
                }
                case kWriteFiles: {
                    const auto files = parse_number(value, 10, 1'000'000);
                    // The recording goes back to number 1 after this many files: with 3 they run
                    // 1, 2, 3, 1, each opening writing over the older one.
                    if (!files || *files == 0) {
                        why = "file count '" + given + "' does not parse: give a number from 1";
                        return false;
                    }
                    options.write_files = *files;
                    return true;
                }
                case kForward:
                    options.forward = parse_forward_url(value);
                    // The text is kept beside the parsed target because the summary at the end
                    // prints the address as it was typed.
                    options.forward_url = given;
                    if (!options.forward) {
                        why = "forward address '" + given +
                              "' does not parse: give udp://HOST:PORT, tcp://HOST:PORT or "
                              "relp://HOST:PORT";
                        return false;
                    }
                    return true;
                case kHost:
                    options.host = given;
                    return true;
                case kQueue: {
                    const auto queue = parse_number(value, 10, 10'000'000);
                    if (!queue || *queue == 0) {
                        why = "queue length '" + given + "' does not parse";
                        return false;
                    }
                    options.queue = *queue;
                    // The queue length alone cannot show whether it was asked for or is the
                    // default, and the check for --forward further down needs to know.
                    options.queue_given = true;
                    return true;
                }
                case kEthers:
                    options.ethers = std::string(value);
                    return true;
                case kFile:
                    options.file = given;
                    return true;
            }
            // Every option in the table has its case above. One added there without a case ends
            // here, as a usage error that carries no message.
            return false;
        });
    if (parse != Parse::run) return parse;
    // Frames come either from interfaces or from a file: without --file at least one name is
    // needed, with it none may be given.
    if (options.file.empty() ? positional.empty() : !positional.empty())
        return wrong_count(kUsage, error);
    options.interfaces = positional;
    if (!options.host.empty() && !options.forward) {
        error = "--host names the sender in forwarded messages: it needs --forward";
        return Parse::usage_error;
    }
    if (!options.ethers.empty() && !options.forward) {
        error = "--ethers names the senders in forwarded messages: it needs --forward";
        return Parse::usage_error;
    }
    if (!options.ethers.empty() && !options.host.empty()) {
        error = "--host and --ethers both name the senders: give one of them";
        return Parse::usage_error;
    }
    if (options.queue_given && !options.forward) {
        error = "--queue holds messages for a collector: it needs --forward";
        return Parse::usage_error;
    }
    // On a live capture these would only hide frames or wait for them, so they are accepted with
    // --file alone.
    if ((options.since || options.until) && options.file.empty()) {
        error = "--since and --until pick frames from a capture file: they need --file";
        return Parse::usage_error;
    }
    // The listener keeps frames from --since on and up to, but not including, --until. Two equal
    // times therefore leave nothing between them and are refused like reversed ones.
    if (options.since && options.until &&
        (options.since->tv_sec > options.until->tv_sec ||
         (options.since->tv_sec == options.until->tv_sec &&
          options.since->tv_usec >= options.until->tv_usec))) {
        error = "--since is not before --until: no frame lies between them";
        return Parse::usage_error;
    }
    if ((options.write_size || options.write_every || options.write_files) &&
        options.write.empty()) {
        error =
            "--write-size, --write-every and --write-files shape a recording: they need "
            "--write";
        return Parse::usage_error;
    }
    // The recording rotates only for a size or a period; a file count alone would never start a
    // second file.
    if (options.write_files && !options.write_size && !options.write_every) {
        error = "--write-files is the ring of a rotation: give --write-size or --write-every too";
        return Parse::usage_error;
    }
    return Parse::run;
}

Parse parse_echo(int argc, char **argv, EchoOptions &options, std::string &error) {
    std::vector<std::string> positional;
    // The lambda ignores the option's code because the table holds a single option. A second one
    // would need a test of the code, as parse_send has.
    const Parse parse =
        read_options(argc, argv, {{"ethertype", required_argument, nullptr, kEthertype}},
                     positional, error, [&](int, std::string_view value, std::string &why) {
                         return take_ethertype(value, options.ethertype, why);
                     });
    if (parse != Parse::run) return parse;
    if (positional.size() != 1) return wrong_count("xq-peer echo IFACE [--ethertype N]", error);
    options.interface = positional[0];
    return Parse::run;
}

Parse parse_send(int argc, char **argv, SendOptions &options, std::string &error) {
    std::vector<std::string> positional;
    const Parse parse =
        read_options(argc, argv,
                     {{"ethertype", required_argument, nullptr, kEthertype},
                      {"to", required_argument, nullptr, kTo}},
                     positional, error, [&](int code, std::string_view value, std::string &why) {
                         if (code == kEthertype)
                             return take_ethertype(value, options.ethertype, why);
                         if (!is_hardware_address(value)) {
                             why = "address '" + std::string(value) +
                                   "' does not parse: give six hexadecimal pairs, "
                                   "02:00:00:00:00:01";
                             return false;
                         }
                         // Only the shape is checked and the address stays text, unlike --from,
                         // which listen turns into bytes to compare with each frame's sender.
                         options.to = std::string(value);
                         return true;
                     });
    if (parse != Parse::run) return parse;
    // TEXT is one argument: unquoted words count separately and end in the usage line. A text that
    // begins with a dash has to follow "--" to be taken as text.
    if (positional.size() != 2)
        return wrong_count("xq-peer send IFACE TEXT [--ethertype N] [--to MAC]", error);
    options.interface = positional[0];
    options.text = positional[1];
    return Parse::run;
}

Parse parse_udp(int argc, char **argv, UdpOptions &options, std::string &error) {
    std::vector<std::string> positional;
    const Parse parse = read_options(
        argc, argv,
        {{"bind", required_argument, nullptr, kBind},
         {"json", no_argument, nullptr, kJson},
         {"time", required_argument, nullptr, kTime}},
        positional, error, [&](int code, std::string_view value, std::string &why) {
            if (code == kJson) {
                options.json = true;
            } else if (code == kTime) {
                const auto mode = parse_time_mode(value);
                // parse_time_mode's result may be empty, and an empty optional equals neither
                // mode, so this one test refuses unknown words as well as relative and delta, and
                // the dereference below has a value.
                if (mode != TimeMode::local && mode != TimeMode::utc) {
                    why = "time '" + std::string(value) + "' does not parse: give local or utc";
                    return false;
                }
                options.time = *mode;
            } else {
                // Whatever is not one of the codes tested above is taken for --bind, so a new
                // option needs its own branch before this one. The address is stored without a
                // check.
                options.bind = std::string(value);
            }
            return true;
        });
    if (parse != Parse::run) return parse;
    if (positional.size() != 1)
        return wrong_count("xq-peer udp PORT [--bind ADDR] [--json] [--time local|utc]", error);
    const auto port = parse_number(positional[0], 10, 65535);
    // Port 0 would ask the system to pick any free port, and senders could not know which. The
    // limit of 65535 makes the narrowing to 16 bits below lossless.
    if (!port || *port == 0) {
        error = "port '" + positional[0] + "' does not parse: give 1..65535";
        return Parse::usage_error;
    }
    options.port = static_cast<uint16_t>(*port);
    return Parse::run;
}

// XQ_PEER_VERSION has to be a macro that expands to a string literal, since the two are joined by
// being next to each other.
const char kVersion[] = "xq-peer " XQ_PEER_VERSION;

const char kHelp[] = R"(xq-peer: the laptop's end of a radar device's wire log.

usage:
  xq-peer listen IFACE... [--ethertype N] [--level MAX] [--name NAME]
                 [--pid N] [--from MAC] [--grep REGEX] [--count N]
                 [--write FILE [--write-size SIZE] [--write-every PERIOD]
                 [--write-files N]] [--incoming] [--time MODE] [--json]
                 [--forward URL [--host NAME | --ethers FILE] [--queue N]]
  xq-peer listen --file CAPTURE.pcap [--since TIME] [--until TIME]
                 [the same options]
  xq-peer echo IFACE [--ethertype N]
  xq-peer send IFACE TEXT [--ethertype N] [--to MAC]
  xq-peer udp PORT [--bind ADDR] [--json] [--time local|utc]
  xq-peer --version

commands:
  listen   print one line per frame of the EtherType received on IFACE
           (several interfaces, or "any", in one run) or read from a
           tcpdump or Wireshark capture: the receive time, the sender's
           hardware address, its VLAN tags and, for a mirrored log line,
           its level, process name, process id, thread id and text; on
           "any" also the interface and "in" or "out". A frame the capture
           cut short ends in [truncated N of M bytes]. Ctrl-C, SIGTERM or
           SIGHUP ends it and prints on standard error how many frames it
           received, how many the kernel dropped and what was forwarded.
  echo     send every frame received on IFACE back to its sender.
  send     send TEXT as one frame (its first 1400 bytes).
  udp      print the UDP debug texts that arrive on PORT.

options:
  --ethertype N   the devices' EtherType, 0x... or decimal; default 0x88b5,
                  which IEEE 802 sets aside for local experiments
  --level MAX     only log lines of level MAX or more severe: 0..7 or emerg,
                  alert, crit, err, warn, notice, info, debug (any case)
  --name NAME     only log lines of the process NAME; repeat it for several
  --pid N         only log lines of process N; repeatable
  --from MAC      only frames sent by MAC; repeatable
  --grep REGEX    only lines whose text matches REGEX (PCRE2, UTF-8; (?i)
                  ignores case); repeatable, any one matching
  --count N       stop after N lines shown
  --write FILE    also record every frame received in FILE, a pcap capture
                  (before --level, --name, --pid, --from and --grep)
  --write-size SIZE    rotate the recording into FILE.1.pcap, FILE.2.pcap...
                  before a file passes SIZE bytes (or k, M, G, with or
                  without B: powers of 1000; KiB, MiB, GiB: of 1024)
  --write-every PERIOD rotate it once a frame comes PERIOD seconds (or min,
                  h, d) after the file's first
  --write-files N a ring of N files: the oldest is written over
  --incoming      leave out the frames this host sends itself
  --time MODE     receive times: local (default) or utc, with microseconds,
                  relative (seconds since the first line shown) or delta
                  (seconds since the line before)
  --since TIME    with --file: only frames received at TIME or later
  --until TIME    with --file: only frames received before TIME. TIME is
                  "2026-12-24 10:15:30[.5]" local, 2026-12-24T09:15:30Z,
                  2026-12-24 (midnight), 22:40 (today), now, today,
                  yesterday, tomorrow, -1h, -2h30min, "1 day ago" or
                  @SECONDS since 1970
  --json          one JSON object per line (fields: time, interface,
                  direction, source, destination, ethertype, vlan, kind,
                  level, level_name, name, pid, tid, text, cut, truncated,
                  length)
  --forward URL   also send each shown line to a syslog collector as RFC 5424:
                  relp://HOST:PORT, each message confirmed by the collector
                  (the one that loses nothing), udp://HOST:PORT, or
                  tcp://HOST:PORT with octet counting
  --host NAME     HOSTNAME of every forwarded message, for one device
  --ethers FILE   HOSTNAMEs from FILE, in the format of /etc/ethers (default:
                  /etc/ethers; a sender not listed is named by its address)
  --queue N       messages kept while the collector is away (default 10000)
  --file FILE     read a capture file instead of an interface; "-" reads
                  standard input as it arrives (tcpdump -U -w - | ...)
  --to MAC        destination of send (default ff:ff:ff:ff:ff:ff)
  --bind ADDR     address udp listens on (default 0.0.0.0)

Control characters, Unicode format characters (U+200B, U+202E, U+FEFF and
the rest) and bytes that are not UTF-8 text are shown as \xNN, a backslash
as \\. JSON is ASCII, its texts escape only bytes that are not UTF-8 (\xNN)
and the backslash: a decoded text (jq -r) carries control characters as
they are.
Levels are coloured on a terminal unless NO_COLOR is set or TERM is dumb.
Capturing, echo and send need CAP_NET_RAW (root, or setcap).
Exit status: 0 success, 1 run-time failure, 2 usage error.
)";

}  // namespace xq_peer
