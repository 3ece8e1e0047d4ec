// The program's files on Windows: text written with "\r\n" line ends, the
// settings file replaced with ReplaceFileW (MoveFileExW for a first save)
// through a write-through temporary file, the data file appended to.
#include <windows.h>

#include <cerrno>
#include <string>

#include "data_file.h"
#include "text_files.h"
#include "text_win32.h"

namespace z90 {

namespace {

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

// Only a file on a disk: a device ("COM1", "CON") or a pipe in the file's
// place is refused, as on POSIX systems.
bool IsDiskFile(HANDLE file) { return ::GetFileType(file) == FILE_TYPE_DISK; }

// A file handle opened for writing; each write goes at the file's end.
class FileSink final : public DataSink {
public:
    explicit FileSink(HANDLE file) : file_(file) {}
    ~FileSink() override { ::CloseHandle(file_); }
    long Write(const char* data, std::size_t size) override {
        if (!::SetFilePointerEx(file_, LARGE_INTEGER{}, nullptr, FILE_END)) return Failed();
        DWORD wrote = 0;
        const DWORD ask = static_cast<DWORD>(size > 0x40000000u ? 0x40000000u : size);
        if (!::WriteFile(file_, data, ask, &wrote, nullptr)) return Failed();
        return static_cast<long>(wrote);
    }
    int64_t Length() override {
        LARGE_INTEGER size{};
        if (!::GetFileSizeEx(file_, &size)) return Failed();
        return size.QuadPart;
    }
    int Truncate(int64_t length) override {
        LARGE_INTEGER at{};
        at.QuadPart = length;
        if (!::SetFilePointerEx(file_, at, nullptr, FILE_BEGIN) || !::SetEndOfFile(file_)) return Failed();
        return 0;
    }

private:
    static int Failed() {
        errno = ErrnoFor(::GetLastError());
        return -1;
    }
    HANDLE file_;
};

// A save writes "<name>.new-<process id>" beside the file, then puts it in
// the file's place. Those of saves that were cut short (a kill, a crash, a
// power cut) are removed; one whose process still runs may be a save going
// on and is kept.
void RemoveStaleTemporaries(const std::wstring& target) {
    const std::wstring prefix = target + L".new-";
    const size_t slash = target.find_last_of(L"\\/");
    const std::wstring folder = slash == std::wstring::npos ? std::wstring() : target.substr(0, slash + 1);
    WIN32_FIND_DATAW found;
    HANDLE search = ::FindFirstFileW((prefix + L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
        const std::wstring file = folder + found.cFileName;
        if (file.size() <= prefix.size() || file.compare(0, prefix.size(), prefix) != 0) continue;
        const std::wstring digits = file.substr(prefix.size());
        if (digits.size() > 10 || digits.find_first_not_of(L"0123456789") != std::wstring::npos) continue;
        const DWORD pid = static_cast<DWORD>(std::stoul(digits));
        if (HANDLE owner = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)) {
            DWORD code = 0;
            const bool running = ::GetExitCodeProcess(owner, &code) && code == STILL_ACTIVE;
            ::CloseHandle(owner);
            if (running) continue;
        }
        ::DeleteFileW(file.c_str());
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
}

}  // namespace

std::string PlatformText(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        if (c == '\n') out.push_back('\r');
        out.push_back(c);
    }
    return out;
}

bool ReadFileStart(const std::string& path, std::size_t limit, std::string* data) {
    const std::wstring wide = WidePath(path);
    if (wide.empty()) return false;
    HANDLE file = ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool ok = IsDiskFile(file);
    data->assign(limit, '\0');
    std::size_t n = 0;
    while (ok && n < limit) {
        DWORD got = 0;
        if (!::ReadFile(file, data->data() + n, static_cast<DWORD>(limit - n), &got, nullptr)) ok = false;
        if (!ok || got == 0) break;
        n += got;
    }
    ::CloseHandle(file);
    data->resize(ok ? n : 0);
    return ok;
}

bool SaveTextFileWhole(const std::string& path, const std::string& text) {
    const std::wstring target = WidePath(path);
    if (target.empty()) return false;
    // Only a file (or none yet) is replaced.
    const DWORD attributes = ::GetFileAttributesW(target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
    RemoveStaleTemporaries(target);
    // The new text goes to a file of its own beside the old one.
    const std::wstring temp = target + L".new-" + std::to_wstring(::GetCurrentProcessId());
    HANDLE file = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool ok = WriteWhole(file, PlatformText(text)) && ::FlushFileBuffers(file);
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
    // Write access (not append-only) so that a line the disk takes only in
    // part can be cut off again.
    HANDLE file = ::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        errno = ErrnoFor(::GetLastError());
        return false;
    }
    if (!IsDiskFile(file)) {
        ::CloseHandle(file);
        errno = EINVAL;
        return false;
    }
    sink_ = std::make_unique<FileSink>(file);
    return true;
}

}  // namespace z90
