// The console's settings file for a test: the console's defaults, changed
// where the test needs, and written by the console's own writer, so that no
// test spells the file's lines out again.
#pragma once

#include <string>

#include "adq32.h"
#include "config.h"
#include "temp_dir.h"

namespace z90test {

struct Settings {
    DeviceBlock block{};
    int16_t localAverage = 1;
    Settings() { z90::StoreDefaultConfiguration(&block, &localAverage); }
};

// The file's text for `s`, each line ended by `lineEnd`.
inline std::string SettingsText(const Settings& s, const std::string& lineEnd = "\n") {
    TempDir dir("z90-settings");
    const std::string path = dir.File("z90term.cfg");
    z90::WriteConfiguration(&s.block, s.localAverage, path);
    std::string out;
    for (const char c : ReadText(path)) out += c == '\n' ? lineEnd : std::string(1, c);
    return out;
}

inline void WriteSettings(const std::string& path, const Settings& s, const std::string& lineEnd = "\n") {
    WriteText(path, SettingsText(s, lineEnd));
}

}  // namespace z90test
