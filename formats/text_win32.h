// Conversions between the program's narrow strings and Windows' wide ones.
#pragma once

#include <string>

namespace z90 {

// Paths: UTF-8 when valid, else the ANSI code page (what a user typed in a
// console), to UTF-16.
std::wstring WidePath(const std::string& path);
std::string NarrowPath(const std::wstring& path);

// The system's text for an error code, without its line end.
std::string SystemMessage(unsigned long code);

}  // namespace z90
