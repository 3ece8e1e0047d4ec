// The console's settings file for a test: the console's defaults, changed
// where the test needs, and written by the console's own writer, so that no
// test spells the file's lines out again. Edits replace whole lines of the
// writer's text afterwards, as a hand edit leaves them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "adq32.h"
#include "config.h"
#include "temp_dir.h"

namespace z90test {

struct Settings {
    DeviceBlock block{};
    int16_t localAverage = 1;
    Settings() { z90::StoreDefaultConfiguration(&block, &localAverage); }
};

// Lines of the file, numbered from 1, and the text that replaces each.
using SettingsEdits = std::vector<std::pair<int, std::string>>;

// The file's text for `s` with `edits` made, each line ended by `lineEnd`;
// empty when the writer failed.
inline std::string SettingsText(const Settings& s, const SettingsEdits& edits, const std::string& lineEnd = "\n") {
    TempDir dir("z90-settings");
    const std::string path = dir.File("z90term.cfg");
    if (z90::WriteConfiguration(&s.block, s.localAverage, path) != 1) return "";
    std::vector<std::string> lines = Lines(ReadText(path));
    for (const auto& [line, text] : edits) lines.at(static_cast<std::size_t>(line - 1)) = text;
    std::string out;
    for (const auto& line : lines) out += line + lineEnd;
    return out;
}

inline std::string SettingsText(const Settings& s, const std::string& lineEnd = "\n") {
    return SettingsText(s, {}, lineEnd);
}

// Writes the file; false when the writer failed.
inline bool WriteSettings(const std::string& path, const Settings& s, const SettingsEdits& edits,
                          const std::string& lineEnd = "\n") {
    const std::string text = SettingsText(s, edits, lineEnd);
    WriteText(path, text);
    return !text.empty();
}

inline bool WriteSettings(const std::string& path, const Settings& s, const std::string& lineEnd = "\n") {
    return WriteSettings(path, s, {}, lineEnd);
}

}  // namespace z90test
