/*
 * Converts text by asking Windows for the length first and then filling a string of that size.
 * Failure comes back as an empty string, which WidePath uses to choose its second code page.
 */
#include "text_win32.h"

#include <windows.h>

namespace z90 {

namespace {

std::wstring ToWide(UINT codePage, DWORD flags, const std::string& s) {
    if (s.empty()) return {};
    // The explicit length means n counts no terminating NUL, so the string needs no trimming.
    const int n = ::MultiByteToWideChar(codePage, flags, s.data(), static_cast<int>(s.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(codePage, flags, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

}  // namespace

std::wstring WidePath(const std::string& path) {
    std::wstring wide = ToWide(CP_UTF8, MB_ERR_INVALID_CHARS, path);
    // MB_ERR_INVALID_CHARS made the first try fail on malformed UTF-8 instead of replacing bytes,
    // so empty output from a non-empty path means another encoding.
    if (wide.empty() && !path.empty()) wide = ToWide(CP_ACP, 0, path);
    return wide;
}

std::string NarrowPath(const std::wstring& path) {
    if (path.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0,
                                        nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string SystemMessage(unsigned long code) {
    char* text = nullptr;
    // With ALLOCATE_BUFFER the system stores its own buffer's address in text, hence the cast and
    // the LocalFree below.
    const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    // A code without a system text, say 99999, becomes "error 99999".
    std::string out = n && text ? std::string(text, n) : "error " + std::to_string(code);
    if (text) ::LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    return out;
}

}  // namespace z90
