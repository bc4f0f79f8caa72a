// Small text helpers shared by every subsystem: lexical paths, case and space trimming, the
// product's time layouts and duration texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace sv {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// Lexical cleaning with "/" as the only separator: repeated "/" collapsed, "." elements
// removed, "name/.." removed, no trailing "/"; "" becomes ".". A backslash is ordinary.
std::string cleanPath(std::string_view path);
// Joins the non-empty elements with "/" and cleans the result; all empty gives "".
std::string joinPath(std::initializer_list<std::string_view> elements);

std::string lowerAscii(std::string_view s);
// Removes leading and trailing white space (ASCII space, tab, LF, VT, FF, CR).
std::string_view trimSpace(std::string_view s);
bool endsWith(std::string_view s, std::string_view suffix);
bool startsWith(std::string_view s, std::string_view prefix);
// Appends a code point of the Basic Multilingual Plane (escapes such as \uXXXX) as UTF-8.
void appendUtf8(std::string& out, uint32_t cp);

// "Mar 7, 2016 09:05:03 CET": histories, the cache page and the about page (local time).
std::string formatDisplayTime(TimePoint t);
// "2016-03-01 14:05:09.5 +0100 CET": the status record (local time, trailing zeros of the
// fraction trimmed, no fraction when it is zero).
std::string formatStatusTime(TimePoint t);

// A duration as "1h2m3.5s", "15ms", "0s": hours, minutes and seconds with up to nine
// decimals, or ms/µs/ns units below one second.
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace sv
