/*
 * Converts between a clock time and the date text of HAR files. Both directions work in UTC: the
 * formatter prints it with a Z, the parser subtracts a numeric offset to get there. The parser
 * reads the first 19 characters by fixed position, then moves a cursor over the fraction and the
 * zone, and accepts the text only when the cursor stops exactly at its end.
 */
#include "Quorvel/Session/HARDate.h"

#include <chrono>
#include <cstdio>

namespace Quorvel {

namespace {

// Exactly `count` ASCII digits at `at`.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

bool isChar(std::string_view text, std::size_t at, char c) {
    return at < text.size() && text[at] == c;
}

} // namespace

std::string formatHARDate(FlowDate date) {
    using namespace std::chrono;
    // Rounds down, not toward zero: half a second before 1970 gives 23:59:59 on 1969-12-31, and
    // the time within the day is never negative.
    const auto seconds = floor<std::chrono::seconds>(date);
    const auto days = floor<std::chrono::days>(seconds);
    const year_month_day ymd{days};
    const hh_mm_ss time{seconds - days};
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

std::optional<FlowDate> parseHARDate(std::string_view text) {
    using namespace std::chrono;
    // digits gives nothing past the end of the text, so a short one fails below without a check of
    // its length.
    const auto year = digits(text, 0, 4);
    const auto month = digits(text, 5, 2);
    const auto day = digits(text, 8, 2);
    const auto hour = digits(text, 11, 2);
    const auto minute = digits(text, 14, 2);
    const auto second = digits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (!isChar(text, 4, '-') || !isChar(text, 7, '-') || !isChar(text, 10, 'T') || !isChar(text, 13, ':') ||
        !isChar(text, 16, ':')) {
        return std::nullopt;
    }
    const year_month_day date{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                              std::chrono::day{static_cast<unsigned>(*day)}};
    // 2019-02-29 fails ok(), as does month 13. A leap second written as 60 is refused too.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

    std::size_t at = 19;
    nanoseconds fraction{0};
    if (isChar(text, at, '.')) {
        ++at;
        const std::size_t start = at;
        std::int64_t nanos = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            // Digits beyond the nanosecond are read and dropped.
            if (at - start < 9) nanos = nanos * 10 + (text[at] - '0');
            ++at;
        }
        if (at == start) return std::nullopt;
        // ".25" has read 25 from two digits; seven more tens make it 250000000 nanoseconds.
        for (std::size_t n = at - start; n < 9; ++n) nanos *= 10;
        fraction = nanoseconds{nanos};
    }

    minutes offset{0};
    if (isChar(text, at, 'Z')) {
        ++at;
    } else if (isChar(text, at, '+') || isChar(text, at, '-')) {
        const bool negative = text[at] == '-';
        const auto offsetHours = digits(text, at + 1, 2);
        const auto offsetMinutes = digits(text, at + 4, 2);
        if (!offsetHours || !isChar(text, at + 3, ':') || !offsetMinutes || *offsetHours > 23 || *offsetMinutes > 59) {
            return std::nullopt;
        }
        // "+02:00" is 120 minutes, subtracted below: 05:06:07 there is 03:06:07 UTC.
        offset = minutes{*offsetHours * 60 + *offsetMinutes};
        if (negative) offset = -offset;
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != text.size()) return std::nullopt;

    // The clock counts nanoseconds in 64 bits: about the years 1678 to 2261.
    const sys_seconds utc = sys_days{date} + hours{*hour} + minutes{*minute} + seconds{*second} - offset;
    // Checked in whole seconds, before the cast to the finer clock could overflow. The second
    // spared at the upper end leaves room for the fraction, which is less than one.
    if (utc <= ceil<seconds>(FlowDate::min()) || utc >= floor<seconds>(FlowDate::max()) - seconds{1}) {
        return std::nullopt;
    }
    return time_point_cast<FlowDate::duration>(utc) + duration_cast<FlowDate::duration>(fraction);
}

} // namespace Quorvel
