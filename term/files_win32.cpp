// The program's files on Windows: text written with "\r\n" line ends, the
// settings file replaced with ReplaceFileW (MoveFileExW for a first save),
// write-through; a data line appended in one write, cut back off the file
// when the write fails.
#include <windows.h>

#include <cerrno>
#include <string>

#include "data_file.h"
#include "text_files.h"
#include "text_win32.h"

namespace z90 {

namespace {

// "\n" becomes "\r\n", as the platform's text mode writes it.
std::string WindowsText(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        if (c == '\n') out.push_back('\r');
        out.push_back(c);
    }
    return out;
}

int ErrnoFor(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME: return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT: return EACCES;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: return EBUSY;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return ENOSPC;
        default: return EIO;
    }
}

bool WriteWhole(HANDLE file, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        DWORD wrote = 0;
        const DWORD ask = static_cast<DWORD>(data.size() - done > 0x40000000u ? 0x40000000u : data.size() - done);
        if (!::WriteFile(file, data.data() + done, ask, &wrote, nullptr)) return false;
        if (wrote == 0) {
            ::SetLastError(ERROR_HANDLE_DISK_FULL);
            return false;
        }
        done += wrote;
    }
    return true;
}

}  // namespace

bool SaveTextFileWhole(const std::string& path, const std::string& text) {
    const std::wstring target = WidePath(path);
    if (target.empty()) return false;
    // The new text goes to a file of its own beside the old one; a name
    // left over from a run that died is taken again (CREATE_ALWAYS).
    const std::wstring temp = target + L".new-" + std::to_wstring(::GetCurrentProcessId());
    HANDLE file = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool ok = WriteWhole(file, WindowsText(text)) && ::FlushFileBuffers(file);
    ok = ::CloseHandle(file) && ok;
    if (ok) {
        // ReplaceFileW keeps the old file's attributes and security; a first
        // save has no old file to replace, and MoveFileExW puts it in place.
        ok = ::ReplaceFileW(target.c_str(), temp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                            nullptr) != 0;
        if (!ok) {
            ok = ::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
        }
    }
    if (!ok) ::DeleteFileW(temp.c_str());
    return ok;
}

bool DataFile::Open(const std::string& name) {
    Close();
    const std::wstring wide = WidePath(name);
    if (wide.empty()) {
        errno = ENOENT;
        return false;
    }
    // Write access (not append-only) so that a failed line can be cut back
    // off; each line is written at the end the file has then.
    HANDLE file = ::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        errno = ErrnoFor(::GetLastError());
        return false;
    }
    handle_ = reinterpret_cast<std::intptr_t>(file);
    return true;
}

bool DataFile::WriteLine(const std::string& line) {
    if (handle_ == kNone) {
        errno = EBADF;
        return false;
    }
    HANDLE file = reinterpret_cast<HANDLE>(handle_);
    LARGE_INTEGER end{};
    if (!::SetFilePointerEx(file, LARGE_INTEGER{}, &end, FILE_END)) {
        errno = ErrnoFor(::GetLastError());
        return false;
    }
    if (WriteWhole(file, WindowsText(line))) return true;
    const DWORD code = ::GetLastError();
    // A line is in the file whole or not at all.
    if (::SetFilePointerEx(file, end, nullptr, FILE_BEGIN)) ::SetEndOfFile(file);
    errno = ErrnoFor(code);
    return false;
}

void DataFile::Close() {
    if (handle_ != kNone) {
        ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
        handle_ = kNone;
    }
}

}  // namespace z90
