// adq32.dll as a Windows program meets it: loaded with LoadLibrary, each
// export found by its name with GetProcAddress, against simulated units on
// COM ports. scripts/windows maps the ports of a fresh Wine prefix to z90sim
// pseudo-terminals; ADQ32_TEST_COM names the first of four:
//   COM n     a unit
//   COM n+1   a unit that never answers
//   COM n+2   a unit whose line goes away after it sent 300 bytes
//   COM n+3   no device
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "adq32.h"
#include "device_blocks.h"
#include "port_check.h"

#if defined(_WIN64)
constexpr bool k32Bit = false;
#else
constexpr bool k32Bit = true;
// Declared for 32-bit builds alone, so a use of it has to sit behind the same _WIN64 test or the
// 64-bit build fails to compile.
extern "C" uint32_t StackBytesPopped(const void* fn, uint32_t n, const uint32_t* args);
#endif

namespace {

// DeviceBlock is packed: its fields are compared as values (+field), never
// bound to the references that the comparison macros take.

// ---- The library, loaded by name -------------------------------------------------

#define ADQ32_EXPORT_LIST(X)                                                                                 \
    X(SignOn, 1) X(RemoteAvg, 2) X(FullScaleCal, 3) X(OffsetCal, 4) X(SysCal, 5) X(Counts2Volts, 6)        \
    X(GetDigIn, 7) X(SetDigOut, 8) X(GetVer, 9) X(GetConversion, 10) X(SetChanCode, 11)                    \
    X(StartScanning, 12) X(GetOneScan, 13) X(StopScanning, 14) X(Gconv, 15) X(RemoveFromBuffer, 16)        \
    X(SetFilter, 17) X(SendADMode, 18) X(GetCheckSum, 19) X(CloseDevice, 20) X(GotoSleep, 21)              \
    X(WriteCntr, 22) X(FilterDelay, 23) X(CheckScanTime, 24) X(GetComHandle, 25) X(SetComHandle, 26)

// One member per entry of the export list. Each pointer takes its type from the header's
// declaration through decltype, which does not evaluate its operand, so the test needs no import
// library and follows a signature change by itself.
struct Library {
    HMODULE module = nullptr;
#define ADQ32_POINTER(name, ordinal) decltype(&::name) name = nullptr;
    ADQ32_EXPORT_LIST(ADQ32_POINTER)
#undef ADQ32_POINTER
    std::string missing;  // exports that GetProcAddress did not find
};

// Loads the DLL on the first call and hands out the same object from then on; nothing frees the
// module, so the pointers stay good for the life of the process. When loading fails, module is
// null and missing is still empty, so callers have to test module first.
Library& Dll() {
    static Library lib = [] {
        Library l;
        l.module = LoadLibraryA("adq32.dll");
        if (!l.module) return l;
// The detour through void (*)() is the generic function pointer that GCC accepts without a warning
// about mismatched function types. Each name not found is appended with a leading space, and the
// lookup goes on, so one run reports them together.
#define ADQ32_LOOKUP(name, ordinal)                                                        \
    l.name = reinterpret_cast<decltype(&::name)>(                                          \
        reinterpret_cast<void (*)()>(GetProcAddress(l.module, #name)));                    \
    if (!l.name) l.missing += " " #name;
        ADQ32_EXPORT_LIST(ADQ32_LOOKUP)
#undef ADQ32_LOOKUP
        return l;
    }();
    return lib;
}

// ---- The module's own tables -------------------------------------------------------

const uint8_t* Base() { return reinterpret_cast<const uint8_t*>(Dll().module); }

// A module handle is the address where the image is mapped, so the headers can be read in place:
// e_lfanew leads from the DOS header to the NT headers. The entry returned holds an offset from
// Base(), not a pointer. The module must be loaded, since a null base would be read through here.
const IMAGE_DATA_DIRECTORY& Directory(int entry) {
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(Base());
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(Base() + dos->e_lfanew);
    return nt->OptionalHeader.DataDirectory[entry];
}

std::map<std::string, int> ExportedNames() {
    std::map<std::string, int> names;
    const auto* dir =
        reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(Base() + Directory(IMAGE_DIRECTORY_ENTRY_EXPORT).VirtualAddress);
    const auto* nameRvas = reinterpret_cast<const DWORD*>(Base() + dir->AddressOfNames);
    // Name i belongs to ordinals[i], which is an index into the function table and not yet the
    // public ordinal. Adding dir->Base gives that: with a base of 1, index 8 becomes ordinal 9,
    // the one listed for GetVer.
    const auto* ordinals = reinterpret_cast<const WORD*>(Base() + dir->AddressOfNameOrdinals);
    for (DWORD i = 0; i < dir->NumberOfNames; ++i)
        names[reinterpret_cast<const char*>(Base() + nameRvas[i])] = static_cast<int>(dir->Base + ordinals[i]);
    // An export without a name would not show above.
    if (dir->NumberOfFunctions != dir->NumberOfNames) names["(exports without a name)"] = 0;
    return names;
}

std::vector<std::string> ImportedModules() {
    std::vector<std::string> modules;
    const auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(
        Base() + Directory(IMAGE_DIRECTORY_ENTRY_IMPORT).VirtualAddress);
    // The descriptor array carries no count; an entry whose Name is 0 ends it.
    for (; d->Name; ++d) modules.emplace_back(reinterpret_cast<const char*>(Base() + d->Name));
    return modules;
}

// The library's CreateFileA, replaced in its import table by one that
// records how the serial port is opened.
struct OpenCall {
    std::string name;
    // share starts at all ones because 0 is a meaningful value here: it is the exclusive use that
    // WholeSession looks for.
    DWORD access = 0, share = ~0u, disposition = 0, flags = 0;
};
// Grows with each open the library makes once the hook is in, across tests too, so a test clears
// it just before the call it wants to look at.
std::vector<OpenCall> g_opens;
// Also the mark that the hook is in place: null means the import table is still untouched.
decltype(&CreateFileA) g_realCreateFileA = nullptr;

// The library calls this through its import slot, so calling convention and parameters must match
// CreateFileA exactly. The call is recorded before it is passed on, which keeps failed opens in
// the list and leaves the real function's last-error value undisturbed for the library.
HANDLE WINAPI RecordingCreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                   DWORD disposition, DWORD flags, HANDLE templateFile) {
    // A std::string must not be built from a null pointer, hence the empty string in its place.
    g_opens.push_back({name ? name : "", access, share, disposition, flags});
    return g_realCreateFileA(name, access, share, security, disposition, flags, templateFile);
}

// Redirects the library's opens alone: the test program has its own import table, so its direct
// CreateFileA calls are not recorded. A second call finds the hook in place and returns true;
// false means that no import by that name was found or that the slot could not be made writable.
bool HookCreateFileA() {
    if (g_realCreateFileA) return true;
    auto* base = const_cast<uint8_t*>(Base());
    auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + Directory(IMAGE_DIRECTORY_ENTRY_IMPORT).VirtualAddress);
    for (; d->Name; ++d) {
        if (_stricmp(reinterpret_cast<const char*>(base + d->Name), "kernel32.dll") != 0) continue;
        // Two parallel arrays describe the imports. OriginalFirstThunk still leads to the names,
        // while the loader has overwritten FirstThunk with addresses, so both pointers must
        // advance together for a name to match its slot.
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
        for (; names->u1.AddressOfData; ++names, ++slots) {
            // An import by ordinal has no name record; its value would be taken for an offset
            // below.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), "CreateFileA") != 0) continue;
            DWORD old = 0;
            // The loader may leave the import table read-only, in which case a plain store would
            // fault.
            if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old)) return false;
            // The real address has to be saved before the slot changes, because the replacement
            // forwards through it. Setting it only after VirtualProtect succeeded also keeps a
            // failed attempt from passing as a finished hook.
            g_realCreateFileA = reinterpret_cast<decltype(&CreateFileA)>(slots->u1.Function);
            slots->u1.Function = reinterpret_cast<decltype(slots->u1.Function)>(&RecordingCreateFileA);
            // VirtualProtect fails without a place to store the previous protection, so old is
            // passed again although its new value goes unused.
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
            return true;
        }
    }
    return false;
}

// ---- Clocks and counts ------------------------------------------------------------

double WallSeconds() {
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

// Sums kernel and user time over all threads of the process, so work on a thread of the library
// would count as well.
double CpuSeconds() {
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    auto seconds = [](FILETIME t) {
        // A FILETIME is a 64-bit count of 100 ns units in two halves: 10,000,000 units times 1e-7
        // is 1 s.
        return static_cast<double>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) * 1e-7;
    };
    return seconds(kernel) + seconds(user);
}

// Counts the handles of the whole process. Tests compare it before and after a session, so
// anything else opened in between and kept would show up as a leak.
DWORD Handles() {
    DWORD n = 0;
    GetProcessHandleCount(GetCurrentProcess(), &n);
    return n;
}

// Wall and CPU time of a stretch of the test.
struct Stopwatch {
    // The member initialisers take the starting times, so the watch runs from the point where it
    // is declared.
    double wall0 = WallSeconds(), cpu0 = CpuSeconds();
    double Wall() const { return WallSeconds() - wall0; }
    double Cpu() const { return CpuSeconds() - cpu0; }
};

// The process's CPU time stays within 1% of the wall time; the figures go
// to the log as well. The system counts CPU time in 10 ms ticks, so each
// stretch lasts some 10 s for the 1% to be a hundred ticks.
void ExpectAsleep(const Stopwatch& watch, const char* what) {
    // Both times are read once, before printing, so that the logged figures are the ones checked.
    const double wall = watch.Wall(), cpu = watch.Cpu();
    std::printf("[ CPU      ] %s: %.3f s in %.3f s (%.2f%%)\n", what, cpu, wall, 100.0 * cpu / wall);
    EXPECT_LE(cpu, 0.01 * wall) << what << ": CPU " << cpu << " s in " << wall << " s";
}

// Wine's ntdll.dll exports this function and the one in Windows does not. The module is present in
// every Windows process, so its handle can be had without loading it.
bool UnderWine() { return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr; }

// An unset or empty variable means COM1. Text that is not a number comes out of atoi as 0.
int FirstCom() {
    const char* v = std::getenv("ADQ32_TEST_COM");
    return v && *v ? std::atoi(v) : 1;
}

// Widening through intptr_t keeps the sign, so a 32-bit -1 becomes INVALID_HANDLE_VALUE in a
// 64-bit process too; zero extension would give 0x00000000FFFFFFFF instead.
HANDLE AsHandle(int32_t h) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(h)); }

// The console program's settings at the fastest conversion rate, with a scan
// list of channels 0 and 1, control code 0 (the simulator holds them at
// 1000 and 2500 mV), on COM(first + offset).
DeviceBlock Block(int offset) {
    DeviceBlock b = adq::test::FastBlock();
    // Port counts from 0, so COM1 is 0. With the first unit on COM1, offset 2 gives Port 2, which
    // is COM3.
    b.Port = static_cast<int16_t>(FirstCom() - 1 + offset);
    b.ScanInterval = 0.2;
    b.ScanCodes[0] = 0;
    b.ScanCodes[1] = 0;
    b.PointsPerScan = 2;
    return b;
}
constexpr int kUnit = 0, kSilent = 1, kLost = 2, kNothing = 3;
// Indexed by channel, so a block used with Scan() for single-channel scans needs Channel 0 or 1.
constexpr double kLevels[2] = {1000.0, 2500.0};
// A 24-bit unipolar count is 5000 / 2^24 mV.
constexpr double kSlack = 0.01;

// Each test gets a new fixture with a zeroed buffer, but lib refers to the one loaded library,
// whose state outlives the test.
struct DeviceTest : ::testing::Test {
    Library& lib = Dll();
    std::vector<int32_t> buffer = std::vector<int32_t>(ADQ32_SCAN_BUFFER_CAPACITY);

    void SetUp() override {
        ASSERT_NE(lib.module, nullptr) << "adq32.dll did not load: " << GetLastError();
        ASSERT_EQ(lib.missing, "");
    }
    // Runs after a failed assertion in a test body as well, so the next test does not inherit an
    // open port. The result is ignored because some tests have closed the port already or did not
    // open one.
    void TearDown() override { lib.CloseDevice(); }

    // Leaves the block's Channel changed for the caller. The checks are EXPECTs since a fatal
    // assertion cannot be used in a function that returns a value; after a failure the returned
    // Millivolts may be an old one.
    double Reading(DeviceBlock& b, int16_t channel) {
        b.Channel = channel;
        EXPECT_EQ(lib.SetChanCode(&b), 1);
        EXPECT_EQ(lib.GetConversion(&b), 1) << "error code " << b.ErrorCode;
        return b.Millivolts;
    }

    // Collects `scans` scans of the block's type and checks their readings.
    void Scan(DeviceBlock& b, int scans) {
        // The block must be signed on. A failed ASSERT leaves this helper alone, not the calling
        // test, and then StopScanning() is not reached.
        ASSERT_EQ(lib.StartScanning(&b), 1);
        for (int s = 0; s < scans; ++s) {
            ASSERT_EQ(lib.GetOneScan(&b, buffer.data()), 1) << "scan " << s << ", error code " << b.ErrorCode;
            // A single-channel scan yields one reading, and no end mark is looked for after it.
            if (b.ScanType == ADQ32_SCAN_SINGLE) {
                lib.Gconv(&b, buffer.data());
                // At about 0.0003 mV a count, kSlack allows some 33 counts either way.
                EXPECT_NEAR(b.Millivolts, kLevels[b.Channel], kSlack);
                continue;
            }
            if (b.ScanType == ADQ32_SCAN_SELFCAL) {
                // The two calibration readings come first.
                lib.Gconv(&b, buffer.data());
                // Each Gconv() uses up one reading, so these two calls are needed to bring the
                // channel readings to the front; their values are not checked.
                lib.Gconv(&b, buffer.data());
            }
            for (double level : kLevels) {
                lib.Gconv(&b, buffer.data());
                EXPECT_NEAR(b.Millivolts, level, kSlack);
            }
            // With the readings used up, the end mark must have moved to the front: a normal scan
            // takes two Gconv() calls to get there, a self-calibrating one four. The mark is then
            // removed so that the next scan's readings come first.
            EXPECT_EQ(buffer[0], ADQ32_SCAN_END);
            lib.RemoveFromBuffer(1, buffer.data());
        }
        ASSERT_EQ(lib.StopScanning(&b), 1);
    }
};

// ---- The DLL as a module -------------------------------------------------------------

TEST(DllTest, ExportsTheTwentySixNamesUndecoratedWithTheirOrdinalsAndNothingElse) {
    // These tests have no fixture to check the load for them, and ExportedNames() would read
    // through a null base.
    ASSERT_NE(Dll().module, nullptr) << "adq32.dll did not load: " << GetLastError();
    EXPECT_EQ(Dll().missing, "") << "not found by name";
    const std::map<std::string, int> want = {
#define ADQ32_ENTRY(name, ordinal) {#name, ordinal},
        ADQ32_EXPORT_LIST(ADQ32_ENTRY)
#undef ADQ32_ENTRY
    };
    // Comparing whole maps catches a missing name, an extra one and a changed ordinal alike. A
    // decorated export such as _SignOn@4 would be a different key and fail too.
    EXPECT_EQ(ExportedNames(), want);
}

TEST(DllTest, NeedsNoRuntimeDllBesideIt) {
    ASSERT_NE(Dll().module, nullptr);
    for (const std::string& m : ImportedModules()) {
        std::string lower = m;
        // Case in import tables varies. The unsigned char parameter matters because tolower is
        // undefined for negative values.
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        // rfind with position 0 looks at the start of the string only: libstdc++-6.dll gives 0 and
        // fails, kernel32.dll gives npos and passes.
        EXPECT_NE(lower.rfind("lib", 0), 0u) << m << ": the C++ runtime belongs inside the DLL";
    }
}

TEST(DllTest, ExportsRemoveTheirOwnArguments) {
    ASSERT_NE(Dll().module, nullptr);
    // The rest is also compiled out for 64 bits, where StackBytesPopped() is not declared; the
    // run-time skip makes the log say so instead of showing a pass.
    if (!k32Bit) GTEST_SKIP() << "64-bit Windows has one calling convention";
#if !defined(_WIN64)
    Library& lib = Dll();
    int32_t handle = 0;
    std::vector<int32_t> buffer(ADQ32_SCAN_BUFFER_CAPACITY);
    DeviceBlock block = Block(kUnit);
    double longest = 0, shortest = 0;
    // A pointer fits into 32 bits here because this part is built for 32-bit Windows alone.
    auto arg = [](const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); };
    struct Case {
        const char* name;
        const void* fn;
        std::vector<uint32_t> args;
    };
    // Exports that touch no port.
    const Case cases[] = {
        {"GetComHandle", reinterpret_cast<const void*>(lib.GetComHandle), {arg(&handle)}},
        {"RemoveFromBuffer", reinterpret_cast<const void*>(lib.RemoveFromBuffer), {0, arg(buffer.data())}},
        {"CheckScanTime", reinterpret_cast<const void*>(lib.CheckScanTime),
         {arg(&block), arg(&longest), arg(&shortest)}},
    };
    // Under stdcall the called function removes its arguments, four bytes for each: 4 for
    // GetComHandle, 8 for RemoveFromBuffer and 12 for CheckScanTime. A cdecl function would leave
    // them to the caller and give 0.
    for (const Case& c : cases)
        EXPECT_EQ(StackBytesPopped(c.fn, static_cast<uint32_t>(c.args.size()), c.args.data()), 4 * c.args.size())
            << c.name;
    EXPECT_GT(shortest, 0.0) << "CheckScanTime ran on the arguments it was given";
#endif
}

// ---- Sessions against the simulated units --------------------------------------------

// First of the sessions: the process has not signed on yet.
TEST_F(DeviceTest, CurrentSlotIsEmptyBeforeAnySignOn) {
    // Starts at a value other than ADQ32_NO_PORT, so a call that wrote nothing would fail the
    // check.
    int32_t handle = 0;
    lib.GetComHandle(&handle);
    EXPECT_EQ(handle, ADQ32_NO_PORT);
    EXPECT_EQ(AsHandle(handle), INVALID_HANDLE_VALUE);
}

TEST_F(DeviceTest, WholeSession) {
    ASSERT_TRUE(HookCreateFileA());
    const DWORD handlesBefore = Handles();
    DeviceBlock b = Block(kUnit);
    g_opens.clear();
    ASSERT_EQ(lib.SignOn(&b), 1);
    EXPECT_EQ(+b.Version, 90);

    // The port: opened by its device name for exclusive use and overlapped
    // I/O, set up 8N1 at the working rate with no flow control.
    ASSERT_FALSE(g_opens.empty());
    const std::string name = "\\\\.\\COM" + std::to_string(FirstCom());
    for (const OpenCall& o : g_opens) {
        EXPECT_EQ(o.name, name);
        EXPECT_EQ(o.access, GENERIC_READ | GENERIC_WRITE);
        EXPECT_EQ(o.share, 0u) << "no sharing";
        EXPECT_EQ(o.disposition, static_cast<DWORD>(OPEN_EXISTING));
        EXPECT_EQ(o.flags, static_cast<DWORD>(FILE_FLAG_OVERLAPPED)) << "every wait is a kernel wait on an event";
    }
    int32_t handle = 0;
    lib.GetComHandle(&handle);
    ASSERT_NE(handle, ADQ32_NO_PORT);
    EXPECT_EQ(GetFileType(AsHandle(handle)), static_cast<DWORD>(FILE_TYPE_CHAR));
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(GetCommState(AsHandle(handle), &dcb));
    EXPECT_EQ(dcb.BaudRate, 9600u);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.Parity, NOPARITY);
    EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
    EXPECT_FALSE(dcb.fOutxCtsFlow || dcb.fOutxDsrFlow || dcb.fOutX || dcb.fInX);

    // Polled readings, digital lines, calibrations on the references.
    EXPECT_NEAR(Reading(b, 0), 1000.0, kSlack);
    EXPECT_NEAR(Reading(b, 1), 2500.0, kSlack);
    EXPECT_EQ(lib.GetDigIn(&b), 1);
    EXPECT_EQ(+b.DigitalInputs, 0xA5);
    EXPECT_EQ(lib.SetDigOut(0x5A), 1);
    b.Channel = 7;
    EXPECT_EQ(lib.OffsetCal(&b), 1);
    b.Channel = 6;
    EXPECT_EQ(lib.FullScaleCal(&b), 1);
    EXPECT_EQ(lib.SysCal(&b), 1);
    EXPECT_NEAR(Reading(b, 0), 1000.0, kSlack);
    EXPECT_EQ(lib.GetCheckSum(), 1) << "every byte the unit sent arrived";

    // Each scan type, stopped and started again.
    for (int16_t type : {ADQ32_SCAN_NORMAL, ADQ32_SCAN_SELFCAL, ADQ32_SCAN_SINGLE}) {
        SCOPED_TRACE(testing::Message() << "scan type " << type);
        b.ScanType = type;
        b.Channel = 1;
        ASSERT_EQ(lib.SetChanCode(&b), 1);
        Scan(b, 3);
    }

    EXPECT_EQ(lib.CloseDevice(), 1);
    lib.GetComHandle(&handle);
    EXPECT_EQ(handle, ADQ32_NO_PORT);
    EXPECT_EQ(Handles(), handlesBefore);
}

TEST_F(DeviceTest, SecondOpenerIsRefused) {
    DeviceBlock b = Block(kUnit);
    ASSERT_EQ(lib.SignOn(&b), 1);
    if (UnderWine())
        GTEST_SKIP() << "Wine opens a serial device twice whatever the share mode; "
                        "WholeSession checks the share mode asked for";
    const std::string name = "\\\\.\\COM" + std::to_string(FirstCom());
    const HANDLE second = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(second, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // Reached with a valid handle when the check above failed; closing it keeps that failure from
    // upsetting the handle counts of later tests.
    if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
}

TEST_F(DeviceTest, SignOnsThatCannotOpenFailAtOnceAndKeepNoHandle) {
    const DWORD handlesBefore = Handles();
    struct Case {
        const char* what;
        int16_t port, baudCode;
    };
    // Port counts from 0, so 16 stands for COM17. The last case names the working unit's port,
    // which leaves the baud code as the only reason to refuse.
    const Case cases[] = {
        {"no device", static_cast<int16_t>(FirstCom() - 1 + kNothing), 0},
        {"port beyond COM16", 16, 0},
        {"negative port", -1, 0},
        {"baud code beyond the table", static_cast<int16_t>(FirstCom() - 1), 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new block for each case, so nothing that a failed sign-on wrote carries over.
        DeviceBlock b = Block(kUnit);
        b.Port = c.port;
        b.BaudCode = c.baudCode;
        const Stopwatch watch;
        EXPECT_EQ(lib.SignOn(&b), 0);
        EXPECT_LT(watch.Wall(), 1.0);
        EXPECT_EQ(Handles(), handlesBefore);
    }
}

// ADQ32_COM<n> names the COM port that slot n opens, whatever its number;
// anything but a COM port name is refused by the library and the port check
// alike. scripts/windows maps COM<20 + k> to the same unit as COM<k>.
TEST_F(DeviceTest, TheSlotsVariableNamesAnyComPortAndNothingElse) {
    const int unit = FirstCom(), spare = FirstCom() + kNothing;
    const std::string high = "COM" + std::to_string(20 + unit);
    struct Case {
        int slot;
        std::string value;
        bool opens;
        const char* words;  // in the port check's words when it does not
    };
    const Case cases[] = {
        {spare, high, true, ""},
        {spare, "\\\\.\\" + high, true, ""},
        {spare, "com" + std::to_string(unit), true, ""},
        {unit, "/nonexistent", false, "=COM23"},
        {unit, "/dev/ttyUSB0", false, "Device Manager"},
        {unit, "COM0", false, "=COM23"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.slot) + "=" + c.value);
        const std::string var = "ADQ32_COM" + std::to_string(c.slot);
        ASSERT_EQ(_putenv_s(var.c_str(), c.value.c_str()), 0);
        char why[512] = "";
        EXPECT_EQ(CheckPort(c.slot, why, sizeof why), c.opens ? 1 : 0) << why;
        EXPECT_NE(std::string(why).find(c.words), std::string::npos) << why;
        EXPECT_EQ(std::string(why).find("export"), std::string::npos) << why;
        DeviceBlock b = Block(kUnit);
        b.Port = static_cast<int16_t>(c.slot - 1);
        EXPECT_EQ(lib.SignOn(&b), c.opens ? 1 : 0);
        if (c.opens) {
            EXPECT_NEAR(Reading(b, 0), 1000.0, 0.5);
        }
        lib.CloseDevice();
        _putenv_s(var.c_str(), "");
    }
    // Without the variable the slot is its own COM port, where no unit is
    // (Wine opens the missing link as a device that is no serial port): the
    // hint is what to do on Windows.
    char why[512] = "";
    const PortProblem problem = FindPortProblem(spare, why, sizeof why);
    EXPECT_TRUE(problem == PORT_NO_SUCH_DEVICE || problem == PORT_NOT_A_TERMINAL) << why;
    EXPECT_NE(std::string(why).find("Device Manager:  set ADQ32_COM" + std::to_string(spare) + "=COM"),
              std::string::npos)
        << why;
}

// NameDevice takes what the library opens here, a COM port, and nothing else.
TEST(NameDeviceTest, TakesComPortNamesOnly) {
    const struct {
        const char* device;
        int taken;
    } cases[] = {{"COM23", 1}, {"\\\\.\\COM7", 1}, {"/dev/ttyUSB0", 0}, {"rfc2217://192.0.2.7:2217", 0}, {"", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        char why[256] = "", path[DEVICE_PATH_MAX];
        EXPECT_EQ(NameDevice(9, c.device, why, sizeof why), c.taken) << why;
        if (c.taken) {
            EXPECT_STREQ(DevicePathFor(9, path, sizeof path), c.device);
        }
        _putenv_s("ADQ32_COM9", "");
    }
}

TEST_F(DeviceTest, NullPointersAreRefusedAndTheSessionGoesOn) {
    DeviceBlock b = Block(kUnit);
    ASSERT_EQ(lib.SignOn(&b), 1);
    double limit = 0;
    int32_t* const noBuffer = nullptr;
    DeviceBlock* const noBlock = nullptr;
    // The lambdas capture nothing and so convert to this plain function pointer. They share one
    // signature, and each ignores the arguments it has no use for.
    struct Case {
        const char* name;
        int16_t (*call)(Library&, DeviceBlock&, int32_t*, double*);
    };
    const Case cases[] = {
        {"SignOn", [](Library& l, DeviceBlock&, int32_t*, double*) { return l.SignOn(nullptr); }},
        {"SetChanCode", [](Library& l, DeviceBlock&, int32_t*, double*) { return l.SetChanCode(nullptr); }},
        {"RemoteAvg", [](Library& l, DeviceBlock&, int32_t*, double*) { return l.RemoteAvg(nullptr); }},
        {"SendADMode", [](Library& l, DeviceBlock&, int32_t*, double*) { return l.SendADMode(nullptr); }},
        {"GetDigIn", [](Library& l, DeviceBlock&, int32_t*, double*) { return l.GetDigIn(nullptr); }},
        {"GetVer", [](Library& l, DeviceBlock&, int32_t*, double*) { return l.GetVer(nullptr); }},
        {"WriteCntr", [](Library& l, DeviceBlock&, int32_t*, double*) { return l.WriteCntr(nullptr, 0, 1); }},
        {"GetConversion", [](Library& l, DeviceBlock&, int32_t*, double*) { return l.GetConversion(nullptr); }},
        {"OffsetCal", [](Library& l, DeviceBlock&, int32_t*, double*) { return l.OffsetCal(nullptr); }},
        {"FullScaleCal", [](Library& l, DeviceBlock&, int32_t*, double*) { return l.FullScaleCal(nullptr); }},
        {"SysCal", [](Library& l, DeviceBlock&, int32_t*, double*) { return l.SysCal(nullptr); }},
        {"StartScanning", [](Library& l, DeviceBlock&, int32_t*, double*) { return l.StartScanning(nullptr); }},
        {"StopScanning", [](Library& l, DeviceBlock&, int32_t*, double*) { return l.StopScanning(nullptr); }},
        {"GetOneScan block", [](Library& l, DeviceBlock&, int32_t* buf, double*) { return l.GetOneScan(nullptr, buf); }},
        {"GetOneScan buffer", [](Library& l, DeviceBlock& blk, int32_t*, double*) { return l.GetOneScan(&blk, nullptr); }},
        {"CheckScanTime block",
         [](Library& l, DeviceBlock&, int32_t*, double* d) { return l.CheckScanTime(nullptr, d, d); }},
        {"CheckScanTime limits",
         [](Library& l, DeviceBlock& blk, int32_t*, double* d) { return l.CheckScanTime(&blk, nullptr, d); }},
    };
    for (const Case& c : cases) EXPECT_EQ(c.call(lib, b, buffer.data(), &limit), 0) << c.name;
    // These calls have no result to check; they pass by coming back.
    lib.GetComHandle(nullptr);
    lib.Gconv(noBlock, buffer.data());
    lib.Gconv(&b, noBuffer);
    lib.RemoveFromBuffer(1, noBuffer);
    // Nothing reached the unit: the port is still signed on and in step.
    EXPECT_NEAR(Reading(b, 0), 1000.0, kSlack);
}

TEST_F(DeviceTest, HostileCountsAndWordLengths) {
    DeviceBlock b = Block(kUnit);
    ASSERT_EQ(lib.SignOn(&b), 1);
    // None of these counts fits the buffer's contents: two are negative, one is zero and INT_MAX
    // lies far beyond its capacity. Returning without a crash is the check.
    for (int32_t count : {-5, 0, INT_MAX, INT_MIN}) lib.RemoveFromBuffer(count, buffer.data());
    for (int16_t wordLength : {0, 1, 4, 100, -1}) {
        SCOPED_TRACE(testing::Message() << "word length " << wordLength);
        b.WordLength = wordLength;
        const Stopwatch watch;
        // The result is left unchecked because only the length of the wait matters for these word
        // lengths.
        lib.GetConversion(&b);
        EXPECT_LT(watch.Wall(), 3.0) << "a reply waits at most its time-out (2 s here)";
    }
    // With the length back at 3, a correct reading shows that no bytes of the odd replies were
    // left over to shift this one.
    b.WordLength = 3;
    EXPECT_NEAR(Reading(b, 0), 1000.0, kSlack);

    // No StartScanning() comes first: GetOneScan() itself has to turn down a scan of this size and
    // say why in ErrorCode.
    b.PointsPerScan = 1000;
    EXPECT_EQ(lib.GetOneScan(&b, buffer.data()), 0);
    EXPECT_EQ(+b.ErrorCode, ADQ32_SCAN_ERR_OVERFLOW);
}

TEST_F(DeviceTest, WaitsSleep) {
    {
        SCOPED_TRACE("sign-on to a unit that never answers");
        DeviceBlock b = Block(kSilent);
        const Stopwatch watch;
        // Two attempts make the stretch long enough for the CPU share to be measured.
        for (int i = 0; i < 2; ++i) EXPECT_EQ(lib.SignOn(&b), 0);
        EXPECT_GT(watch.Wall(), 10.0) << "ten wake-up bytes, ten ticks apart, each time";
        ExpectAsleep(watch, "sign-on to a silent unit");
    }
    {
        SCOPED_TRACE("a scan each second");
        DeviceBlock b = Block(kUnit);
        b.ScanInterval = 1.0;
        ASSERT_EQ(lib.SignOn(&b), 1);
        const Stopwatch watch;
        // Eight scans have seven full intervals of 1 s between them, hence the floor of 7 s. The
        // sign-on stays outside the measured stretch.
        Scan(b, 8);
        EXPECT_GT(watch.Wall(), 7.0);
        ExpectAsleep(watch, "eight scans at 1 s");
    }
}

// ---- A window on the calling thread ---------------------------------------------------

constexpr UINT kPing = WM_APP + 1, kLeftForTheCaller = WM_APP + 2;
constexpr LRESULT kPong = 0x2590;

LRESULT CALLBACK AnsweringWindow(HWND window, UINT message, WPARAM w, LPARAM l) {
    return message == kPing ? kPong : DefWindowProcA(window, message, w, l);
}

// Another thread sends the window a message every 100 ms, as the system and
// other programs do, and notes how long each took to be answered.
struct Sender {
    HWND window;
    volatile LONG stop = 0;
    int sent = 0, unanswered = 0;
    double longest = 0;  // seconds
    HANDLE thread = nullptr;

    explicit Sender(HWND w) : window(w) { thread = CreateThread(nullptr, 0, &Sender::Run, this, 0, nullptr); }
    // The sender may be in the middle of a send when the flag goes up: the
    // calling thread answers what is sent to it until the sender has ended,
    // as the library's waits do, so that no send is left to its time-out.
    void Stop() {
        InterlockedExchange(&stop, 1);
        const double until = WallSeconds() + 5.0;
        for (double now = WallSeconds(); now < until; now = WallSeconds()) {
            const auto left = static_cast<DWORD>((until - now) * 1000.0) + 1;
            if (MsgWaitForMultipleObjectsEx(1, &thread, left, QS_SENDMESSAGE, MWMO_INPUTAVAILABLE) != WAIT_OBJECT_0 + 1)
                break;
            MSG msg;
            PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
        }
        CloseHandle(thread);
    }
    static DWORD WINAPI Run(void* self) {
        auto* s = static_cast<Sender*>(self);
        while (!s->stop) {
            const double start = WallSeconds();
            DWORD_PTR answer = 0;
            const bool answered = SendMessageTimeoutA(s->window, kPing, 0, 0, SMTO_NORMAL, 2000, &answer) != 0;
            const double took = WallSeconds() - start;
            ++s->sent;
            if (!answered || answer != static_cast<DWORD_PTR>(kPong)) ++s->unanswered;
            s->longest = std::max(s->longest, took);
            Sleep(100);
        }
        return 0;
    }
};

TEST_F(DeviceTest, AWindowOnTheCallingThreadIsAnsweredDuringEveryWait) {
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = AnsweringWindow;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "adq32 device test";
    RegisterClassA(&windowClass);
    // A message-only window: it needs no display.
    const HWND window = CreateWindowExA(0, windowClass.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                        windowClass.hInstance, nullptr);
    ASSERT_NE(window, nullptr) << GetLastError();
    // A message of the caller's own waits in the queue all along: the waits
    // neither take it nor wake for it again and again.
    ASSERT_TRUE(PostMessageA(window, kLeftForTheCaller, 7, 0));

    struct Stretch {
        const char* what;
        std::function<void()> run;
    };
    const Stretch stretches[] = {
        {"sign-on to a unit that never answers",
         [&] {
             DeviceBlock b = Block(kSilent);
             EXPECT_EQ(lib.SignOn(&b), 0);
         }},
        {"sign-on, scans at 1 s and a stop",
         [&] {
             DeviceBlock b = Block(kUnit);
             b.ScanInterval = 1.0;
             ASSERT_EQ(lib.SignOn(&b), 1);
             Scan(b, 3);
         }},
        {"a single-channel start's settling pauses",
         [&] {
             DeviceBlock b = Block(kUnit);
             b.ScanType = ADQ32_SCAN_SINGLE;
             b.Channel = 1;
             ASSERT_EQ(lib.SignOn(&b), 1);
             ASSERT_EQ(lib.SetChanCode(&b), 1);
             Scan(b, 1);
         }},
    };
    const auto answered = [&](const Stretch& s) {
        SCOPED_TRACE(s.what);
        Sender sender(window);
        const Stopwatch watch;
        s.run();
        sender.Stop();
        std::printf("[ WINDOW   ] %s: %d messages in %.1f s, longest answer %.1f ms\n", s.what, sender.sent,
                    watch.Wall(), 1000.0 * sender.longest);
        EXPECT_GT(sender.sent, 10);
        EXPECT_EQ(sender.unanswered, 0);
        EXPECT_LE(sender.longest, 0.2) << "seconds until a sent message was answered";
    };
    // Readings back to back, the caller never looking at its queue: most of
    // their short sleeps look at it not at all, and one at least every
    // 50 ms does. Busy by design, so outside the CPU check below.
    answered({"polled readings back to back",
              [&] {
                  DeviceBlock b = Block(kUnit);
                  ASSERT_EQ(lib.SignOn(&b), 1);
                  ASSERT_EQ(lib.SetChanCode(&b), 1);
                  for (int i = 0; i < 400; ++i) ASSERT_EQ(lib.GetConversion(&b), 1) << "reading " << i;
              }});
    const Stopwatch whole;
    for (const Stretch& s : stretches) answered(s);
    ExpectAsleep(whole, "waits with a window and a queued message");

    MSG msg{};
    ASSERT_TRUE(PeekMessageA(&msg, window, kLeftForTheCaller, kLeftForTheCaller, PM_REMOVE))
        << "the caller's message is still queued";
    EXPECT_EQ(msg.wParam, 7u);
    DestroyWindow(window);
}

TEST_F(DeviceTest, UnitLostMidScan) {
    const DWORD handlesBefore = Handles();
    DeviceBlock b = Block(kLost);
    ASSERT_EQ(lib.SignOn(&b), 1);
    ASSERT_EQ(lib.StartScanning(&b), 1);
    const Stopwatch whole;
    int scans = 0;
    // The cap ends the loop should the loss go unnoticed. At three bytes a reading, a scan of two
    // takes at least 6 bytes, so the unit's 300 bytes cover 50 scans at most.
    for (; scans < 200; ++scans) {
        // Times one GetOneScan() call, while the outer watch covers the whole loop for the CPU
        // check.
        const Stopwatch watch;
        const int16_t got = lib.GetOneScan(&b, buffer.data());
        // One scan interval and 2 s, then a sign-on that finds no device.
        EXPECT_LT(watch.Wall(), b.ScanInterval + 3.0) << "scan " << scans;
        if (!got) break;
        // A count beyond the contents empties the buffer, so unread scans do not pile up in it.
        lib.RemoveFromBuffer(INT_MAX, buffer.data());
    }
    EXPECT_LT(scans, 200) << "the line went away";
    EXPECT_EQ(+b.ErrorCode, ADQ32_SCAN_ERR_SHORT);
    ExpectAsleep(whole, "scans until the line went away");
    const Stopwatch close;
    // Closing must succeed quickly and give back its handles even though the line is gone.
    EXPECT_EQ(lib.CloseDevice(), 1);
    EXPECT_LT(close.Wall(), 1.0);
    EXPECT_EQ(Handles(), handlesBefore);
}

}  // namespace
