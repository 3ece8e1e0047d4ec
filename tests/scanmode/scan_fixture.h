// A program on the in-memory console with the fake unit behind it, in a
// fresh working directory of its own (data-file names are relative).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fake_device.h"
#include "memory_console.h"
#include "program.h"
#include "temp_dir.h"

// Passes everything to the in-memory console, keeping what was written and
// the screen at each key or line read, since later drawing covers it.
class RecordingConsole final : public z90::Console {
public:
    explicit RecordingConsole(z90::MemoryConsole& inner) : inner_(inner) {}
    void ClearScreen() override { inner_.ClearScreen(); }
    void MoveTo(int column, int row) override { inner_.MoveTo(column, row); }
    void Write(std::string_view text) override {
        written.append(text);
        inner_.Write(text);
    }
    int ReadKey(bool echo) override {
        screens.push_back(inner_.Screen());
        return inner_.ReadKey(echo);
    }
    bool KeyWaiting() override { return inner_.KeyWaiting(); }
    std::string ReadLine(int max) override {
        screens.push_back(inner_.Screen());
        return inner_.ReadLine(max);
    }
    std::string written;
    std::vector<std::string> screens;

private:
    z90::MemoryConsole& inner_;
};

class ScanFixture : public ::testing::Test {
protected:
    ScanFixture() : recorder(console), program(recorder, (fake::Reset(&console), fake::Bindings())) {
        DeviceBlock& b = program.block;
        b.ScanInterval = 2.0;
        b.ScanType = 1;
        for (auto& w : b.ScanCodes) w = 16;
        b.WordLength = 3;
        b.Polarity = 1;
        b.Filter = 2;
        b.Gain = 1;
        b.SampleRate = 10.0f;
        b.RemoteAveraging = 8;
        b.InQueueSize = 1024;
        b.CounterPreset = -1;
    }

    void SetUp() override {
        old_ = std::filesystem::current_path();
        ASSERT_FALSE(dir_.path().empty());
        std::filesystem::current_path(dir_.path());
    }
    void TearDown() override { std::filesystem::current_path(old_); }

    static std::string ReadFile(const std::string& name) { return z90test::ReadText(name); }
    bool DirectoryEmpty() const { return std::filesystem::is_empty(dir_.path()); }

    // Screen row `row` of a screen captured as MemoryConsole::Screen().
    static std::string RowOf(const std::string& screen, int row) {
        return screen.substr(static_cast<size_t>(row - 1) * 81, 80);
    }
    static std::string AtOf(const std::string& screen, int column, int row, int length) {
        return RowOf(screen, row).substr(static_cast<size_t>(column - 1), static_cast<size_t>(length));
    }

    bool Wrote(const std::string& text) const { return recorder.written.find(text) != std::string::npos; }

    z90::MemoryConsole console;
    RecordingConsole recorder;
    z90::Program program;

private:
    std::filesystem::path old_;
    z90test::TempDir dir_;
};
