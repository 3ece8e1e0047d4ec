/*
 * Checks how the table of library functions is filled from a shared library. Three tests give
 * BindLibraryFile a library with the full set of exports, one that lacks an export, and one that
 * cannot be loaded; the last lets LoadLibraryBindings find the device library itself. On success
 * the caller holds a module that has to outlive each call through the table, so the tests free it
 * at their end. On failure the module pointer and the slots looked at stay null, and the error
 * text names the file.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "bindings.h"
#include "library_file.h"

namespace {

// Builds a full path from the program's own folder, so the result does not depend on the current
// directory. As it contains a slash, dlopen takes it as a path and does not search the library
// folders.
std::string BinFile(const char* name) { return z90::ExecutableDirectory() + "/" + name; }

using LastCall = const char* (*)();

// A table can be complete and still have two slots swapped, which a check for null would not show.
// So each slot is called, and the library itself is asked which export ran.
TEST(BindingTest, EveryEntryPointIsBoundToItsOwnName) {
    z90::LibraryBindings b;
    void* module = nullptr;
    std::string error;
    ASSERT_TRUE(z90::BindLibraryFile(BinFile("libz90fake_whole.so"), &b, &module, &error)) << error;
    ASSERT_NE(module, nullptr);
    // FakeLastCall is not part of the table, so it is looked up by hand. It must come from the
    // module that was just bound, because that one holds the record of the calls.
    auto last = reinterpret_cast<LastCall>(dlsym(module, "FakeLastCall"));
    ASSERT_NE(last, nullptr);
    int32_t buffer[4] = {};
    int32_t handle = 0;
    double longest, shortest;
    // Lambdas without captures convert to this plain function pointer. All of them share one
    // signature, and each passes on only the arguments its slot needs.
    struct Call {
        const char* name;
        void (*call)(const z90::LibraryBindings&, int32_t*, int32_t*, double*, double*);
    };
    // Each slot called in turn must reach the export of the same name.
    const Call calls[] = {
        {"SignOn", [](auto& l, auto*, auto*, auto*, auto*) { l.SignOn(nullptr); }},
        {"GetDigIn", [](auto& l, auto*, auto*, auto*, auto*) { l.GetDigIn(nullptr); }},
        {"GetVer", [](auto& l, auto*, auto*, auto*, auto*) { l.GetVer(nullptr); }},
        {"SetDigOut", [](auto& l, auto*, auto*, auto*, auto*) { l.SetDigOut(3); }},
        {"RemoteAvg", [](auto& l, auto*, auto*, auto*, auto*) { l.RemoteAvg(nullptr); }},
        {"FullScaleCal", [](auto& l, auto*, auto*, auto*, auto*) { l.FullScaleCal(nullptr); }},
        {"OffsetCal", [](auto& l, auto*, auto*, auto*, auto*) { l.OffsetCal(nullptr); }},
        {"SysCal", [](auto& l, auto*, auto*, auto*, auto*) { l.SysCal(nullptr); }},
        {"Counts2Volts", [](auto& l, auto*, auto*, auto*, auto*) { l.Counts2Volts(1, 3, 1); }},
        {"GetConversion", [](auto& l, auto*, auto*, auto*, auto*) { l.GetConversion(nullptr); }},
        {"SetChanCode", [](auto& l, auto*, auto*, auto*, auto*) { l.SetChanCode(nullptr); }},
        {"StartScanning", [](auto& l, auto*, auto*, auto*, auto*) { l.StartScanning(nullptr); }},
        {"GetOneScan", [](auto& l, int32_t* buf, auto*, auto*, auto*) { l.GetOneScan(nullptr, buf); }},
        {"StopScanning", [](auto& l, auto*, auto*, auto*, auto*) { l.StopScanning(nullptr); }},
        {"Gconv", [](auto& l, int32_t* buf, auto*, auto*, auto*) { l.Gconv(nullptr, buf); }},
        {"RemoveFromBuffer", [](auto& l, int32_t* buf, auto*, auto*, auto*) { l.RemoveFromBuffer(0, buf); }},
        {"SetFilter", [](auto& l, auto*, auto*, auto*, auto*) { l.SetFilter(1); }},
        {"SendADMode", [](auto& l, auto*, auto*, auto*, auto*) { l.SendADMode(nullptr); }},
        {"GetCheckSum", [](auto& l, auto*, auto*, auto*, auto*) { l.GetCheckSum(); }},
        {"CloseDevice", [](auto& l, auto*, auto*, auto*, auto*) { l.CloseDevice(); }},
        {"GotoSleep", [](auto& l, auto*, auto*, auto*, auto*) { l.GotoSleep(); }},
        {"FilterDelay", [](auto& l, auto*, auto*, auto*, auto*) { l.FilterDelay(2); }},
        {"CheckScanTime", [](auto& l, auto*, auto*, double* a, double* s) { l.CheckScanTime(nullptr, a, s); }},
        {"GetComHandle", [](auto& l, auto*, int32_t* h, auto*, auto*) { l.GetComHandle(h); }},
        {"SetComHandle", [](auto& l, auto*, auto*, auto*, auto*) { l.SetComHandle(-1); }},
    };
    for (const Call& c : calls) {
        c.call(b, buffer, &handle, &longest, &shortest);
        EXPECT_STREQ(last(), c.name);
    }
    // Only the GetComHandle entry receives the address of handle, so the 5 shows that the pointer
    // reached the library and was written through.
    EXPECT_EQ(handle, 5);
    // The slots and last point into the module, so it is released after the final call.
    z90::FreeLibraryModule(module);
}

TEST(BindingTest, MissingExportIsNamedAndNothingIsBound) {
    z90::LibraryBindings b;
    void* module = nullptr;
    std::string error;
    const std::string file = BinFile("libz90fake_partial.so");
    EXPECT_FALSE(z90::BindLibraryFile(file, &b, &module, &error));
    // The quotes are part of the expected text: the message must give the export's whole name.
    EXPECT_NE(error.find("\"GetComHandle\""), std::string::npos) << error;
    EXPECT_NE(error.find(file), std::string::npos) << error;
    EXPECT_EQ(module, nullptr);
    EXPECT_EQ(b.SignOn, nullptr);  // the names found before it are not kept either
    EXPECT_EQ(b.CheckScanTime, nullptr);
}

TEST(BindingTest, MissingFileIsNamed) {
    z90::LibraryBindings b;
    void* module = nullptr;
    std::string error;
    const std::string file = BinFile("libz90fake_none.so");
    EXPECT_FALSE(z90::BindLibraryFile(file, &b, &module, &error));
    EXPECT_NE(error.find(file), std::string::npos) << error;
    EXPECT_EQ(module, nullptr);
    EXPECT_EQ(b.SignOn, nullptr);
}

// Binding alone does not tell which copy of the library was loaded. dladdr maps the address of a
// bound function back to its file, which must be the one in the program's folder.
TEST(BindingTest, TheDeviceLibraryBesideTheProgramIsBound) {
    // The tests run from the folder where libadq32.so is built.
    z90::LibraryBindings b;
    void* module = nullptr;
    std::string error;
    ASSERT_TRUE(z90::LoadLibraryBindings(&b, &module, &error)) << error;
    Dl_info info{};
    // dladdr returns 0 on failure, unlike most C calls, and info would then hold no file name.
    ASSERT_NE(dladdr(reinterpret_cast<void*>(b.SignOn), &info), 0);
    EXPECT_EQ(std::string(info.dli_fname), BinFile(z90::kLibraryFile));
    int32_t handle = 0;
    b.GetComHandle(&handle);
    EXPECT_EQ(handle, ADQ32_NO_PORT);  // nothing signed on yet
    b.SetComHandle(ADQ32_NO_PORT);
    EXPECT_EQ(b.CloseDevice(), 1);  // with no port: nothing to close
    z90::FreeLibraryModule(module);
}

}  // namespace
