#include "config.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <type_traits>

#include "numbers.h"
#include "text_files.h"

namespace z90 {

namespace {

using namespace config_line;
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
        case kOutQueueSize: Z90_READ_INTEGER(b->OutQueueSize); break;
        case kInQueueSize: Z90_READ_INTEGER(b->InQueueSize); break;
        case kBaudCode: Z90_READ_INTEGER(b->BaudCode); break;
        case kPort: Z90_READ_INTEGER(b->Port); break;
        case kScanInterval:
            if (const auto v = ParseReal(text)) b->ScanInterval = *v;
            break;
        case kPointsPerScan: Z90_READ_INTEGER(b->PointsPerScan); break;
        case kRemoteAveraging: Z90_READ_INTEGER(b->RemoteAveraging); break;
        case kScanType: Z90_READ_INTEGER(b->ScanType); break;
        case kScanCodes: case kScanCodes + 1: case kScanCodes + 2: case kScanCodes + 3: case kScanCodes + 4:
        case kScanCodes + 5:
            Z90_READ_INTEGER(b->ScanCodes[line - kScanCodes]);
            break;
        case kSingleChannelCode: Z90_READ_INTEGER(b->SingleChannelCode); break;
        case kChannel: Z90_READ_INTEGER(b->Channel); break;
        case kSubChannel: Z90_READ_INTEGER(b->SubChannel); break;
        case kWordLength: Z90_READ_INTEGER(b->WordLength); break;
        case kPolarity: Z90_READ_INTEGER(b->Polarity); break;
        case kFilter: Z90_READ_INTEGER(b->Filter); break;
        case kGain: Z90_READ_INTEGER(b->Gain); break;
        case kSampleRate:
            if (const auto v = ParseSingle(text)) b->SampleRate = *v;
            break;
        case kModeRate: Z90_READ_INTEGER(b->ModeRate); break;
        case kModeFlags: Z90_READ_INTEGER(b->ModeFlags); break;
        case kModeGain: Z90_READ_INTEGER(b->ModeGain); break;
        case kLocalAverageCount: Z90_READ_INTEGER(*localAverageCount); break;
        default: break;
    }
}

#undef Z90_READ_INTEGER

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
    if (block->BaudCode > ADQ32_BAUD_CODES - 1) block->BaudCode = ADQ32_BAUD_CODES - 1;
    if (*localAverageCount < 1) *localAverageCount = 1;
}

bool ReadConfigurationLines(const std::string& path, std::string (&lines)[kLines]) {
    std::string data;
    if (!ReadFileStart(path, kMostBytesRead, &data)) return false;
    size_t pos = 0;
    std::string line;  // a missing line is the text of the last one present
    for (int n = 0; n < kLines; ++n) {
        TakeLine(data, &pos, &line);
        lines[n] = line;
    }
    return true;
}

void StoreConfigurationLines(const std::string (&lines)[kLines], DeviceBlock* block, int16_t* localAverageCount) {
    // The defaults stand for any line that holds no number, and for an empty file.
    StoreDefaultConfiguration(block, localAverageCount);
    for (int n = 1; n <= kLines; ++n) ParseLine(n, lines[n - 1], block, localAverageCount);
    ClampConfiguration(block, localAverageCount);
}

int ReadConfiguration(DeviceBlock* block, int16_t* localAverageCount, const std::string& path) {
    std::string lines[kLines];
    if (!ReadConfigurationLines(path, lines)) {
        StoreDefaultConfiguration(block, localAverageCount);
        return 0;
    }
    StoreConfigurationLines(lines, block, localAverageCount);
    return 1;
}

int WriteConfiguration(const DeviceBlock* block, int16_t localAverageCount, const std::string& path) {
    return SaveTextFileWhole(path, FormatConfiguration(block, localAverageCount)) ? 1 : 0;
}

}  // namespace z90
