/*
 * Formats printf-style arguments into a string of whatever length they need, then hands it to the
 * console's own Write in one call.
 */
#include "console.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace z90 {

namespace {

std::string FormatV(const char* format, va_list args) {
    // Measuring uses up the list it is given, so it runs on a copy and args stays fresh for the
    // second vsnprintf.
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0) return {};
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), format, args);
    return std::string(buf.data(), static_cast<size_t>(n));
}

}  // namespace

void Console::Print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = FormatV(format, args);
    va_end(args);
    Write(text);
}

void Console::PrintAt(int column, int row, const char* format, ...) {
    MoveTo(column, row);
    va_list args;
    va_start(args, format);
    const std::string text = FormatV(format, args);
    va_end(args);
    Write(text);
}

}  // namespace z90
