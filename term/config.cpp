#include "config.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <type_traits>

#include "entry.h"

namespace z90 {

namespace {

constexpr int kLines = 26;
constexpr size_t kLineChars = 79;  // a read takes at most this many characters
// Nothing past this many bytes can reach the 26 lines (79 characters and a
// two-byte line end each).
constexpr size_t kMostBytesRead = kLines * (kLineChars + 2);

// Takes the next line of at most 79 characters from `data` into `line`; a
// longer line leaves its remainder as the next one. False at the end of the
// data, with `line` left as it was. Either line end is accepted.
bool TakeLine(std::string_view data, size_t* pos, std::string* line) {
    size_t p = *pos;
    if (p >= data.size()) return false;
    auto lineEndAt = [&](size_t i) -> size_t {  // length of a line end at i, 0 if none
        if (i >= data.size()) return 0;
        if (data[i] == '\n') return 1;
        if (data[i] == '\r') {
            if (i + 1 == data.size()) return 1;
            if (data[i + 1] == '\n') return 2;
        }
        return 0;
    };
    std::string text;
    for (;;) {
        if (p >= data.size()) break;
        if (const size_t end = lineEndAt(p)) {
            p += end;
            break;
        }
        if (text.size() == kLineChars) break;
        text.push_back(data[p++]);
    }
    *line = std::move(text);
    *pos = p;
    return true;
}

// The block is packed, so its fields are assigned by value, never through
// a pointer; an integer wraps to the field's width.
#define Z90_READ_INTEGER(field)                                                         \
    do {                                                                                \
        if (const auto v = ParseDecimal(text)) field = static_cast<std::remove_reference_t<decltype(field)>>(*v); \
    } while (0)

void ParseLine(int line, const std::string& text, DeviceBlock* b, int16_t* localAverageCount) {
    switch (line) {
        case 1: Z90_READ_INTEGER(b->OutQueueSize); break;
        case 2: Z90_READ_INTEGER(b->InQueueSize); break;
        case 3: Z90_READ_INTEGER(b->BaudCode); break;
        case 4: Z90_READ_INTEGER(b->Port); break;
        case 5:
            if (const auto v = ParseReal(text)) b->ScanInterval = *v;
            break;
        case 6: Z90_READ_INTEGER(b->PointsPerScan); break;
        case 7: Z90_READ_INTEGER(b->RemoteAveraging); break;
        case 8: Z90_READ_INTEGER(b->ScanType); break;
        case 9: case 10: case 11: case 12: case 13: case 14:
            Z90_READ_INTEGER(b->ScanCodes[line - 9]);
            break;
        case 15: Z90_READ_INTEGER(b->SingleChannelCode); break;
        case 16: Z90_READ_INTEGER(b->Channel); break;
        case 17: Z90_READ_INTEGER(b->SubChannel); break;
        case 18: Z90_READ_INTEGER(b->WordLength); break;
        case 19: Z90_READ_INTEGER(b->Polarity); break;
        case 20: Z90_READ_INTEGER(b->Filter); break;
        case 21: Z90_READ_INTEGER(b->Gain); break;
        case 22:
            if (const auto v = ParseSingle(text)) b->SampleRate = *v;
            break;
        case 23: Z90_READ_INTEGER(b->ModeRate); break;
        case 24: Z90_READ_INTEGER(b->ModeFlags); break;
        case 25: Z90_READ_INTEGER(b->ModeGain); break;
        case 26: Z90_READ_INTEGER(*localAverageCount); break;
        default: break;
    }
}

#undef Z90_READ_INTEGER

// Reads at most `limit` bytes of the file; false when it cannot be opened or
// read, or is not a regular file. It is opened without waiting, so that a
// FIFO or a device in its place counts as unreadable instead of hanging.
bool ReadFileStart(const std::string& path, size_t limit, std::string* data) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    struct stat st;
    const int flags = ::fcntl(fd, F_GETFL);
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 &&
              ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
    data->assign(limit, '\0');
    size_t n = 0;
    while (ok && n < limit) {
        const ssize_t got = ::read(fd, data->data() + n, limit - n);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) ok = false;
        if (got <= 0) break;
        n += static_cast<size_t>(got);
    }
    ::close(fd);
    data->resize(ok ? n : 0);
    return ok;
}

std::string FormatConfiguration(const DeviceBlock* b, int16_t localAverageCount) {
    std::string out;
    auto add = [&out](const char* format, auto value) {
        char line[512];
        std::snprintf(line, sizeof line, format, value);
        out += line;
    };
    // The queue sizes and the averaging count are unsigned in the block; the
    // file holds them in "%d" as the reader takes them back.
    add("%d\n", static_cast<int32_t>(b->OutQueueSize));
    add("%d\n", static_cast<int32_t>(b->InQueueSize));
    add("%d\n", b->BaudCode);
    add("%d\n", b->Port);
    add("%lf\n", b->ScanInterval);
    add("%d\n", b->PointsPerScan);
    add("%d\n", static_cast<int32_t>(b->RemoteAveraging));
    add("%d\n", b->ScanType);
    for (int i = 0; i < 6; ++i) add("%d\n", b->ScanCodes[i]);
    add("%d\n", b->SingleChannelCode);
    add("%d\n", b->Channel);
    add("%d\n", b->SubChannel);
    add("%d\n", b->WordLength);
    add("%d\n", b->Polarity);
    add("%d\n", b->Filter);
    add("%d\n", b->Gain);
    add("%f\n", static_cast<double>(b->SampleRate));
    add("%d\n", b->ModeRate);
    add("%d\n", b->ModeFlags);
    add("%d\n", b->ModeGain);
    add("%d\n", localAverageCount);
    return out;
}

bool WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

mode_t NewFileMode(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return st.st_mode & 07777;
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// The file a save replaces: `path`, or, where `path` is a symbolic link, the
// file it leads to (link by link, a relative target taken from the link's
// folder), so that the link stays and its target gets the settings. false
// (errno set) when that is neither a regular file nor a file yet to be made.
bool SaveTarget(const std::string& path, std::string* target) {
    std::string p = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0) {
            if (errno != ENOENT) return false;
            *target = p;
            return true;
        }
        if (!S_ISLNK(st.st_mode)) {
            if (!S_ISREG(st.st_mode)) {
                errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
                return false;
            }
            *target = p;
            return true;
        }
        char to[4096];
        const ssize_t n = ::readlink(p.c_str(), to, sizeof to);
        if (n <= 0 || static_cast<size_t>(n) == sizeof to) {
            if (n >= 0) errno = ENAMETOOLONG;
            return false;
        }
        const std::string next(to, static_cast<size_t>(n));
        p = next[0] == '/' ? next : DirectoryOf(p) + "/" + next;
    }
    errno = ELOOP;
    return false;
}

// A save writes "." + name + "." + six letters or digits (mkstemp's) beside
// the file, then renames it over the file.
bool IsTemporaryOf(const char* entry, const std::string& name) {
    const std::string_view e(entry);
    const size_t prefix = name.size() + 2;
    if (e.size() != prefix + 6 || e[0] != '.' || e.substr(1, name.size()) != name || e[prefix - 1] != '.')
        return false;
    for (const char c : e.substr(prefix))
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

// Removes the temporary files of saves that were cut short (a kill, a crash,
// a power cut). A save holds a lock on its temporary file until the file is
// renamed, so one that is still going on keeps its file.
void RemoveStaleTemporaries(const std::string& dir, const std::string& name) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (const dirent* e = ::readdir(d)) {
        if (!IsTemporaryOf(e->d_name, name)) continue;
        const std::string file = dir + "/" + e->d_name;
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat st, now;
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(file.c_str(), &now) == 0 && now.st_dev == st.st_dev &&
            now.st_ino == st.st_ino)
            ::unlink(file.c_str());
        ::close(fd);
    }
    ::closedir(d);
}

// Makes and locks a new temporary file for a save; -1 when it cannot.
int NewLockedTemporary(std::string* temp, const std::string& pattern) {
    for (int tries = 0; tries < 5; ++tries) {
        *temp = pattern;
        const int fd = ::mkostemp(temp->data(), O_CLOEXEC);
        if (fd < 0) return -1;
        struct stat st;
        // Another save's clean-up may have taken it for stale before the
        // lock was held; then its name is gone and a new one is made.
        if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0) return fd;
        ::close(fd);
    }
    return -1;
}

}  // namespace

void StoreDefaultConfiguration(DeviceBlock* b, int16_t* localAverageCount) {
    b->OutQueueSize = 1;
    b->InQueueSize = 1024;
    b->BaudCode = 0;
    b->Port = 0;
    b->ScanInterval = 2.0;
    b->PointsPerScan = 6;
    b->RemoteAveraging = 1;
    b->ScanType = 1;
    for (int i = 0; i < 6; ++i) b->ScanCodes[i] = 0;
    b->SingleChannelCode = 0;
    b->Channel = 0;
    b->SubChannel = 0;
    b->WordLength = 3;
    b->Polarity = 1;
    b->Filter = 2;
    b->Gain = 1;
    b->SampleRate = 10.0f;
    *localAverageCount = 1;
}

void ClampConfiguration(DeviceBlock* block, int16_t* localAverageCount) {
    if (block->BaudCode < 0) block->BaudCode = 0;
    if (block->BaudCode > 5) block->BaudCode = 5;
    if (*localAverageCount < 1) *localAverageCount = 1;
}

int ReadConfiguration(DeviceBlock* block, int16_t* localAverageCount, const std::string& path) {
    // The defaults stand for any line that holds no number, and for an empty file.
    StoreDefaultConfiguration(block, localAverageCount);
    std::string data;
    if (!ReadFileStart(path, kMostBytesRead, &data)) return 0;
    size_t pos = 0;
    std::string line;  // a missing line is parsed from the text of the last one present
    for (int n = 1; n <= kLines; ++n) {
        TakeLine(data, &pos, &line);
        ParseLine(n, line, block, localAverageCount);
    }
    ClampConfiguration(block, localAverageCount);
    return 1;
}

int WriteConfiguration(const DeviceBlock* block, int16_t localAverageCount, const std::string& path) {
    const std::string content = FormatConfiguration(block, localAverageCount);
    std::string target;
    if (!SaveTarget(path, &target)) return 0;
    const std::string dir = DirectoryOf(target);
    const size_t slash = target.find_last_of('/');
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    RemoveStaleTemporaries(dir, name);
    const mode_t mode = NewFileMode(target);
    std::string temp;
    const int fd = NewLockedTemporary(&temp, dir + "/." + name + ".XXXXXX");
    if (fd < 0) return 0;
    // The lock is held until the rename, so the file is never taken for a
    // stale one while it is written.
    bool ok = ::fchmod(fd, mode) == 0 && WriteAll(fd, content) && ::fsync(fd) == 0 &&
              ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
    ::close(fd);
    if (!ok) return 0;
    // Make the rename itself durable.
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return 1;
}

}  // namespace z90
