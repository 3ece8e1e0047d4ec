// libadq32.so as a caller sees it: its SONAME, a dynamic symbol table that
// defines the 26 export names and nothing else, and the port-handle exports
// before any sign-on.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "adq32.h"

namespace {

// Both the symbol table test and the lookup test use this set, so a new export has to be added
// here. A name listed twice would collapse into one entry, which is why the size is checked
// separately.
const std::set<std::string> kExports = {
    "SignOn",        "RemoteAvg",    "FullScaleCal",     "OffsetCal",   "SysCal",        "Counts2Volts", "GetDigIn",
    "SetDigOut",     "GetVer",       "GetConversion",    "SetChanCode", "StartScanning", "GetOneScan",   "StopScanning",
    "Gconv",         "RemoveFromBuffer", "SetFilter",    "SendADMode",  "GetCheckSum",   "CloseDevice",  "GotoSleep",
    "WriteCntr",     "FilterDelay",  "CheckScanTime",    "GetComHandle", "SetComHandle",
};

// The names the ELF file's dynamic symbol table defines, and its SONAME.
struct DynamicTable {
    // Stays empty when the file has no dynamic symbol table, just as `soname` does without a
    // DT_SONAME entry, so the comparisons fail rather than pass by default.
    std::set<std::string> defined;
    std::string soname;
};

// Gives a typed view of the image at a byte offset, throwing if the object would run past the end.
// The pointer refers into the vector and is valid only while the image lives, which is why names
// are copied into strings.
template <typename T>
const T* At(const std::vector<char>& image, size_t offset) {
    if (offset + sizeof(T) > image.size()) throw std::runtime_error("ELF file cut short");
    return reinterpret_cast<const T*>(image.data() + offset);
}

DynamicTable ReadDynamicTable(const char* file) {
    std::ifstream in(file, std::ios::binary);
    // A file that cannot be opened yields an empty image, so the first At call throws.
    const std::vector<char> image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto* eh = At<Elf64_Ehdr>(image, 0);
    if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64)
        throw std::runtime_error("not a 64-bit ELF file");
    DynamicTable table;
    for (int i = 0; i < eh->e_shnum; ++i) {
        // Section headers are stepped by the entry size the file states, not by the size of the
        // struct.
        const auto* sh = At<Elf64_Shdr>(image, eh->e_shoff + static_cast<size_t>(i) * eh->e_shentsize);
        if (sh->sh_type != SHT_DYNSYM && sh->sh_type != SHT_DYNAMIC) continue;
        // For both section types `sh_link` is the index of the string table section their names
        // are offsets into.
        const auto* strtab = At<Elf64_Shdr>(image, eh->e_shoff + static_cast<size_t>(sh->sh_link) * eh->e_shentsize);
        const auto name = [&](size_t off) { return std::string(At<char>(image, strtab->sh_offset + off)); };
        if (sh->sh_type == SHT_DYNSYM) {
            // Entry 0 of a symbol table is the reserved null symbol, so the walk starts at entry
            // 1.
            for (size_t off = sizeof(Elf64_Sym); off < sh->sh_size; off += sizeof(Elf64_Sym)) {
                const auto* sym = At<Elf64_Sym>(image, sh->sh_offset + off);
                // Undefined entries are imports from other libraries, and local ones cannot be
                // linked against. What remains, weak symbols included, is what a caller could bind
                // to.
                if (sym->st_shndx != SHN_UNDEF && ELF64_ST_BIND(sym->st_info) != STB_LOCAL)
                    table.defined.insert(name(sym->st_name));
            }
        } else {
            for (size_t off = 0; off < sh->sh_size; off += sizeof(Elf64_Dyn)) {
                const auto* dyn = At<Elf64_Dyn>(image, sh->sh_offset + off);
                if (dyn->d_tag == DT_SONAME) table.soname = name(dyn->d_un.d_val);
            }
        }
    }
    return table;
}

TEST(LibraryAbiTest, DynamicSymbolTableHoldsExactlyTheExports) {
    const DynamicTable table = ReadDynamicTable(ADQ32_LIBRARY_FILE);
    EXPECT_EQ(kExports.size(), 26u);
    // Set equality works in both directions: a missing export fails, and so does an extra symbol
    // that leaks out.
    EXPECT_EQ(table.defined, kExports);
    EXPECT_EQ(table.soname, "libadq32.so.1");
}

TEST(LibraryAbiTest, EveryExportResolvesByItsUndecoratedName) {
    // RTLD_NOW resolves the library's own undefined functions at load, so one that is missing
    // fails here and not at a later call.
    void* lib = dlopen(ADQ32_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
    // Must stop the test on null, because glibc treats a null handle as RTLD_DEFAULT and dlsym
    // would then search the whole process instead of this library.
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const auto& name : kExports) EXPECT_NE(dlsym(lib, name.c_str()), nullptr) << name;
    EXPECT_EQ(dlsym(lib, "_ZN3adq7TheLinkEv"), nullptr) << "internal names stay hidden";
    dlclose(lib);
}

TEST(LibraryAbiTest, ComHandleBeforeAnySignOnIsTheEmptySlot) {
    // Starts at 0, so reading -1 afterwards shows that the call really wrote to it.
    int32_t handle = 0;
    GetComHandle(&handle);
    EXPECT_EQ(handle, -1);
    EXPECT_EQ(handle, ADQ32_NO_PORT);

    SetComHandle(1234);
    GetComHandle(&handle);
    EXPECT_EQ(handle, 1234);
    // Puts the empty value back, since the handle is library state that outlives this test.
    SetComHandle(ADQ32_NO_PORT);
    GetComHandle(&handle);
    EXPECT_EQ(handle, -1);
}

}  // namespace
