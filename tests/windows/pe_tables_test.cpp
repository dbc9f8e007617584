// The tables of the Windows binaries, read from the files of the Windows
// build: what an NT 4 loader checks (machine, versions, subsystem, entry),
// what binds the binaries to each other (exports, imports) and the resources
// they carry (the driver's message table, the installer's version record).
#include "pe_image.h"
#include "windows_binaries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace {

using windows::WindowsBinary;

// Compares the built Windows binaries, parsed by pe::Image, with the values written here, with
// expected_imports.txt, with the driver's link map and with the driver of the host build. Each
// PeTables test loads its own image, so the tests pass nothing to each other. ExpectLoadableOnNt4
// and ExpectImports hold the checks that several binaries share, and the tests add the exports,
// sections and resources of their own binary. EXPECT lets a test go on and report further
// differences, while ASSERT stops it where later lines need what was checked. The last test feeds
// hand-made bytes to the parsers instead.
constexpr uint16_t kMachineI386 = 0x14C;
constexpr uint16_t kFileDll = 0x2000;
constexpr uint16_t kSubsystemNative = 1;
constexpr uint16_t kSubsystemConsole = 3;
constexpr uint32_t kLanguageEnglishUs = 0x0409;

// The fixture of the tests that read built files; the PeReader test at the end makes its bytes in
// memory and does without it.
class PeTables : public windows::WindowsBuildTest {};

// Module names are spelled in mixed case in the import tables, so they are lowered before the
// lookup in a set of allowed modules. The lambda takes an unsigned char because std::tolower is
// undefined for negative values.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// Imports of one binary as "module function" lines, in the order of the file.
std::vector<std::string> ImportLines(const pe::Image& image) {
    std::vector<std::string> lines;
    for (const pe::ImportedModule& module : image.Imports()) {
        for (const pe::ImportedFunction& function : module.functions) {
            // An import by ordinal is written "#17", the form that pe_dump prints, so its output
            // can be compared with these lines.
            lines.push_back(
                module.name + " " +
                (function.ordinal ? "#" + std::to_string(*function.ordinal) : function.name));
        }
    }
    return lines;
}

// expected_imports.txt: "<binary> <module> <function>" per line.
std::vector<std::string> ExpectedImportLines(const std::string& binary) {
    std::ifstream in(EXPECTED_IMPORTS);
    // The function returns a value, so ASSERT cannot be used here. With an unreadable file the
    // list stays empty, and the comparison in ExpectImports fails for a binary that has imports.
    EXPECT_TRUE(in) << "cannot read " << EXPECTED_IMPORTS;
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        // Blank lines and lines that start with "#" are skipped. An ordinal such as "#17" is the
        // third field of its line and so is not mistaken for a comment.
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream fields(line);
        std::string file, module, function;
        fields >> file >> module >> function;
        // The name must match in case too: "Zellmark.sys" and "zellmark.sys" are different
        // binaries here.
        if (file == binary) {
            lines.push_back(module + " " + function);
        }
    }
    return lines;
}

// A UTF-16 text of the version record, readable in a failure message.
std::string Narrow(const std::u16string& text) {
    std::string narrow;
    for (char16_t unit : text) {
        if (unit >= 0x20 && unit < 0x7F) {
            narrow.push_back(char(unit));
        } else {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04X", unsigned(unit));
            narrow += escaped;
        }
    }
    return narrow;
}

// One text with a line per import lets a failed comparison show the differing lines instead of two
// long lists.
std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

// Every binary: i386, operating system and subsystem 4.0, no delay-load
// imports (NT 4's loader knows none), an entry point inside the image.
void ExpectLoadableOnNt4(const pe::Image& image, uint16_t subsystem) {
    const pe::Headers& h = image.headers();
    EXPECT_EQ(h.machine, kMachineI386);
    EXPECT_EQ(h.majorOsVersion, 4);
    EXPECT_EQ(h.minorOsVersion, 0);
    EXPECT_EQ(h.majorSubsystemVersion, 4);
    EXPECT_EQ(h.minorSubsystemVersion, 0);
    EXPECT_EQ(h.subsystem, subsystem);
    EXPECT_FALSE(image.HasDataDirectory(pe::kDirectoryDelayImport));
    // The entry point must lie in a section marked executable (0x20000000), measured by its size
    // in memory. An entry RVA of 0 fails unless such a section starts there.
    bool entryInCode = false;
    for (const pe::Section& section : image.sections()) {
        const bool executable = (section.characteristics & 0x20000000u) != 0;
        if (executable && h.entryPointRva >= section.virtualAddress &&
            h.entryPointRva < section.virtualAddress + section.virtualSize) {
            entryInCode = true;
        }
    }
    EXPECT_TRUE(entryInCode) << "entry point RVA 0x" << std::hex << h.entryPointRva;
}

// The imports are exactly the expected ones, function by function, so that a
// new import shows up here and is judged; user-mode binaries import only from
// the system's base libraries and from each other.
void ExpectImports(const std::string& binary, const pe::Image& image,
                   const std::set<std::string>& allowedModules) {
    // The order of the file counts, as do repeated lines: the same imports in another order fail.
    // The case of the module names must match as well, although the check of the allowed modules
    // below ignores it.
    const std::vector<std::string> actual = ImportLines(image);
    EXPECT_EQ(Joined(actual), Joined(ExpectedImportLines(binary)))
        << binary << " imports differ from expected_imports.txt";
    for (const pe::ImportedModule& module : image.Imports()) {
        EXPECT_TRUE(allowedModules.count(Lower(module.name)))
            << binary << " imports from " << module.name;
        for (const pe::ImportedFunction& function : module.functions) {
            // Even an ordinal that expected_imports.txt lists is refused, because ordinals of
            // system libraries may differ between Windows versions.
            EXPECT_FALSE(function.ordinal.has_value())
                << binary << " imports by ordinal from " << module.name;
        }
    }
}

// Written in lower case because ExpectImports looks up the lowered name. The set serves
// korvane.dll and the programs; the driver and ZELPAX.dll pass narrower sets of their own.
const std::set<std::string> kUserModeModules = {"kernel32.dll", "advapi32.dll", "user32.dll",
                                                "msvcrt.dll",   "zelpax.dll",   "korvane.dll"};

// The section of an ELF file that holds the host build's message table.
std::vector<uint8_t> ElfSection(const std::string& path, const std::string& wanted) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> elf((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    // The at() calls throw when a header field points beyond the file, which fails the test
    // instead of reading foreign memory.
    auto u16 = [&](size_t at) { return uint16_t(elf.at(at) | elf.at(at + 1) << 8); };
    auto u64 = [&](size_t at) {
        uint64_t value = 0;
        for (int i = 7; i >= 0; --i) {
            value = value << 8 | elf.at(at + i);
        }
        return value;
    };
    // Takes the low half of an 8-byte read, so 8 bytes must be there. The one field read this way
    // starts a section header of 64 bytes.
    auto u32 = [&](size_t at) { return uint32_t(u64(at) & 0xFFFFFFFFu); };
    // The ELF header is 64 bytes long, so once the size is checked its fields below can be read.
    // The literal is split because E is a hex digit and would otherwise become part of the escape
    // \x7f. The last two bytes stand for 64-bit and little-endian.
    if (elf.size() < 64 || std::memcmp(elf.data(),
                                       "\x7f"
                                       "ELF\x02\x01",
                                       6) != 0) {
        ADD_FAILURE() << path << " is not a 64-bit little-endian ELF file";
        return {};
    }
    const uint64_t sectionTable = u64(0x28);
    const unsigned entrySize = u16(0x3A);
    const unsigned count = u16(0x3C);
    const unsigned namesIndex = u16(0x3E);
    // The names of the sections are kept in a section of their own; the field at 24 of its header
    // is the offset of its data in the file.
    const uint64_t namesOffset = u64(sectionTable + uint64_t(namesIndex) * entrySize + 24);
    for (unsigned i = 0; i < count; ++i) {
        const uint64_t header = sectionTable + uint64_t(i) * entrySize;
        std::string name;
        // The first field of a section header is not the name but its offset among the names.
        for (size_t at = namesOffset + u32(header); elf.at(at) != 0; ++at) {
            name.push_back(char(elf[at]));
        }
        if (name == wanted) {
            const uint64_t offset = u64(header + 24);
            const uint64_t size = u64(header + 32);
            return std::vector<uint8_t>(elf.begin() + long(offset),
                                        elf.begin() + long(offset + size));
        }
    }
    // The empty result cannot equal a table with bytes in it, so the caller's comparison fails as
    // well.
    ADD_FAILURE() << path << " has no section " << wanted;
    return {};
}

// --- Zellmark.sys ------------------------------------------------------------

// The driver's routines by their plain names (no "_" prefix, no parameter
// list, no "@" suffix) and their addresses, from the link map.
std::map<std::string, uint64_t> LinkMapRoutines() {
    const std::string mapFile = windows::WindowsBuildFile("maps/zellmark.map");
    std::ifstream map(mapFile);
    EXPECT_TRUE(map) << "no link map " << mapFile;
    std::map<std::string, uint64_t> routines;
    std::string line;
    while (std::getline(map, line)) {
        std::istringstream fields(line);
        std::string address, symbol;
        // Only lines that start with an address and have a second word count. The rfind from
        // position 0 tests the prefix without searching the rest of the word.
        if (fields >> address >> symbol && address.rfind("0x", 0) == 0) {
            // "_DriverEntry@8" becomes "DriverEntry". For a name with a parameter list the stream
            // has already stopped at the first space, and the rest is cut off at the parenthesis;
            // a name with neither mark stays whole.
            symbol = symbol.substr(symbol[0] == '_' ? 1 : 0);
            symbol = symbol.substr(0, symbol.find_first_of("(@"));
            // If a name occurs twice, the later address stays. The addresses include the image
            // base, so users have to add or subtract it.
            routines[symbol] = std::stoull(address, nullptr, 16);
        }
    }
    return routines;
}

// The pointer leads into the image's own list, so it is good only as long as the image lives. Null
// means that no section has the name.
const pe::Section* FindSection(const pe::Image& image, const std::string& name) {
    for (const pe::Section& section : image.sections()) {
        if (section.name == name) {
            return &section;
        }
    }
    return nullptr;
}

// Two sources have to agree on the entry: the header gives it as an RVA, the link map as a full
// address, so the image base is added before they are compared.
TEST_F(PeTables, DriverIsANativeImageEnteredAtDriverEntry) {
    const pe::Image image = pe::Image::Load(WindowsBinary("Zellmark.sys"));
    ExpectLoadableOnNt4(image, kSubsystemNative);
    // The kernel loader relocates a driver wherever it lands and verifies its
    // checksum; it runs no TLS callbacks.
    EXPECT_TRUE(image.HasDataDirectory(pe::kDirectoryBaseReloc));
    EXPECT_FALSE(image.HasDataDirectory(pe::kDirectoryTls));
    EXPECT_EQ(image.headers().checksum, image.ComputeChecksum());
    // Rules out a header whose checksum was left at zero, the value that stands for none.
    EXPECT_NE(image.headers().checksum, 0u);

    // The entry point is DriverEntry, as the link map names it.
    const std::map<std::string, uint64_t> routines = LinkMapRoutines();
    ASSERT_EQ(routines.count("DriverEntry"), 1u) << "DriverEntry not in the link map";
    EXPECT_EQ(routines.at("DriverEntry"),
              uint64_t(image.headers().imageBase) + image.headers().entryPointRva);
}

// As the DDK builds a driver for NT 4: an executable image that is no DLL,
// exports nothing, has no DLL characteristics of later systems, and keeps its
// start-up code in a discardable INIT section, which the routines that run
// after the start stay out of.
TEST_F(PeTables, DriverLooksLikeADdkBuiltNt4Driver) {
    const pe::Image image = pe::Image::Load(WindowsBinary("Zellmark.sys"));
    const pe::Headers& h = image.headers();
    // Executable, line numbers, symbols and debug information stripped, 32-bit
    // machine; relocations kept; no DLL flag.
    EXPECT_EQ(h.characteristics, 0x030Eu);
    EXPECT_EQ(h.dllCharacteristics, 0u);
    EXPECT_FALSE(image.HasDataDirectory(pe::kDirectoryExport));
    // Asked of the reader too, which gives no table at all when the directory is absent.
    EXPECT_FALSE(image.Exports().has_value());

    const pe::Section* init = FindSection(image, "INIT");
    ASSERT_NE(init, nullptr) << "no INIT section";
    // Code, executable, readable, discardable; not writable.
    EXPECT_EQ(init->characteristics, 0x62000020u);
    const pe::Section* text = FindSection(image, ".text");
    ASSERT_NE(text, nullptr) << "no .text section";
    // The same flags as INIT without 0x02000000, so this code stays in memory.
    EXPECT_EQ(text->characteristics, 0x60000020u);

    const std::map<std::string, uint64_t> routines = LinkMapRoutines();
    // Returns a text in parentheses when the routine is in no section, so that the failure message
    // itself tells which of the two lookups went wrong.
    auto sectionOf = [&](const std::string& routine) -> std::string {
        if (routines.count(routine) == 0) {
            return "(not in the link map)";
        }
        // With image base 0x10000, a routine at 0x10480 has RVA 0x480. An address below the base
        // wraps to a huge 64-bit number and so matches no section.
        const uint64_t rva = routines.at(routine) - h.imageBase;
        for (const pe::Section& section : image.sections()) {
            if (rva >= section.virtualAddress &&
                rva < section.virtualAddress + section.virtualSize) {
                return section.name;
            }
        }
        return "(outside every section)";
    };
    // A routine that the linker map does not list, for example because it was inlined or renamed,
    // fails here too; the list has to follow the names in the driver.
    for (const char* startup :
         {"DriverEntry", "ReadRangeConfig", "BuildRangeKeyPath", "LogDriverError"}) {
        EXPECT_EQ(sectionOf(startup), "INIT") << startup;
    }
    // The request path and the unload run long after INIT is gone.
    for (const char* later : {"DispatchRequest", "UnloadDriver"}) {
        EXPECT_EQ(sectionOf(later), ".text") << later;
    }
}

// The allowed set has no user-mode library in it, since a driver cannot be linked to one.
TEST_F(PeTables, DriverImportsFromTheKernelAndTheHalOnly) {
    const pe::Image image = pe::Image::Load(WindowsBinary("Zellmark.sys"));
    ExpectImports("Zellmark.sys", image, {"ntoskrnl.exe", "hal.dll"});
}

// The seven texts of the driver's events, each stored as 8-bit text ending in
// CR LF, padded with zero bytes to a multiple of four.
TEST_F(PeTables, DriverCarriesTheSevenEventTextsInOneMessageTable) {
    const pe::Image image = pe::Image::Load(WindowsBinary("Zellmark.sys"));
    const auto resources = image.Resources();
    ASSERT_EQ(resources.size(), 1u) << "the driver carries exactly one resource";
    const pe::ResourceKey key{pe::kResourceTypeMessageTable, 1, kLanguageEnglishUs};
    ASSERT_EQ(resources.count(key), 1u) << "no message table 1 in language 0x0409";

    // Together with the comparison of the sizes below, finding each of these codes proves that the
    // table holds no others. %2 is stored as it stands; it is a placeholder that is filled in when
    // the event is shown.
    const std::pair<uint32_t, const char*> expected[] = {
        {0xC1060191, "The port addresses claimed for %2 are already in use by another device."},
        {0xC1060192, "%2 was unable to register as a Windows NT device."},
        {0xC1060193, "%2 was unable to register a symbolic (Win32) name for the %2 device."},
        {0xC1060194, "Missing or incorrect Registry entries for %2."},
        {0xC1060195, "Not enough Paged Memory available."},
        {0xC1060196, "No mapping space available. Check if all %2 installation parameters are "
                     "correct."},
        {0xC1060197, "%2 couldn't report its resources. Check if all installation parameters "
                     "are correct."},
    };
    const auto messages = pe::ParseMessageTable(resources.at(key));
    ASSERT_EQ(messages.size(), std::size(expected));
    for (const auto& [code, text] : expected) {
        // Names the event code in the failures of this round, which would otherwise all point at
        // the same lines.
        SCOPED_TRACE(testing::Message() << "event code 0x" << std::hex << code);
        ASSERT_EQ(messages.count(code), 1u);
        const pe::Message& message = messages.at(code);
        EXPECT_EQ(message.flags, 0) << "8-bit text";
        std::string stored = std::string(text) + "\r\n";
        // At least one zero is added, even when the length is already a multiple of four. "Not
        // enough Paged Memory available." has 34 characters, 36 with CR LF, and so gets four zeros
        // and ends at 40.
        do {
            stored.push_back('\0');
        } while (stored.size() % 4 != 0);
        EXPECT_EQ(std::string(message.entryBytes.begin(), message.entryBytes.end()), stored);
    }
}

// The whole table is compared, block headers and padding included. Its offsets count from its own
// start, so they do not depend on where a PE or an ELF file places it.
TEST_F(PeTables, DriverMessageTableIsTheHostTableByteForByte) {
    const std::string hostDriver = windows::HostBinary("Zellmark.sys");
    // An empty path means that there is nothing to compare with, and the test stops before it
    // opens the file.
    ASSERT_FALSE(hostDriver.empty()) << "the host build has no Zellmark.sys";
    const pe::Image image = pe::Image::Load(WindowsBinary("Zellmark.sys"));
    const auto resources = image.Resources();
    const pe::ResourceKey key{pe::kResourceTypeMessageTable, 1, kLanguageEnglishUs};
    ASSERT_EQ(resources.count(key), 1u);
    EXPECT_EQ(resources.at(key), ElfSection(hostDriver, ".rsrc_msgtable"));
}

// --- ZELPAX.dll --------------------------------------------------------------

TEST_F(PeTables, ZelpaxExportsEachFunctionUnderBothNamesAtFixedOrdinals) {
    const pe::Image image = pe::Image::Load(WindowsBinary("ZELPAX.dll"));
    ExpectLoadableOnNt4(image, kSubsystemConsole);
    EXPECT_TRUE(image.headers().characteristics & kFileDll);
    const auto exports = image.Exports();
    ASSERT_TRUE(exports.has_value());
    EXPECT_EQ(exports->moduleName, "ZELPAX.dll");
    EXPECT_EQ(exports->ordinalBase, 1u);

    const std::pair<const char*, const char*> functions[] = {
        {"OpenZellmark", "OpenZellmark@4"},
        {"CloseZellmark", "CloseZellmark@4"},
        {"WriteByte", "WriteByte@12"},
        {"WriteWord", "WriteWord@12"},
        {"WriteDWord", "WriteDWord@12"},
        {"ReadByte", "ReadByte@12"},
        {"ReadWord", "ReadWord@12"},
        {"ReadDWord", "ReadDWord@12"},
        {"GetZellmarkVersion", "GetZellmarkVersion@8"},
    };
    ASSERT_EQ(exports->entries.size(), 19u) << "ordinals 1 to 19";
    std::set<uint32_t> entryPoints;
    for (size_t i = 0; i < std::size(functions); ++i) {
        const pe::Export& plain = exports->entries[i];
        // Entries start at ordinal 1, so index 10 + i is ordinal 11 + i: for WriteByte, i = 2, the
        // plain name has ordinal 3 and the decorated one 13.
        const pe::Export& decorated = exports->entries[10 + i];
        SCOPED_TRACE(functions[i].first);
        EXPECT_EQ(plain.ordinal, i + 1);
        EXPECT_EQ(decorated.ordinal, i + 11);
        // Comparing the whole list also rules out a second name on the same ordinal.
        EXPECT_EQ(plain.names, std::vector<std::string>{functions[i].first});
        EXPECT_EQ(decorated.names, std::vector<std::string>{functions[i].second});
        EXPECT_NE(plain.rva, 0u);
        EXPECT_EQ(plain.rva, decorated.rva) << "both names lead to the same entry";
        entryPoints.insert(plain.rva);
    }
    // The pairs above would also match if two functions shared one address; a set of nine
    // addresses shows that they do not.
    EXPECT_EQ(entryPoints.size(), std::size(functions)) << "nine distinct functions";
    const pe::Export& unassigned = exports->entries[9];
    EXPECT_EQ(unassigned.ordinal, 10u);
    EXPECT_EQ(unassigned.rva, 0u) << "ordinal 10 stays unassigned";
    EXPECT_TRUE(unassigned.names.empty());
}

// The set leaves out zelpax.dll and korvane.dll, which kUserModeModules allows, so this library
// depends on the system alone.
TEST_F(PeTables, ZelpaxImportsNothingOfOurs) {
    const pe::Image image = pe::Image::Load(WindowsBinary("ZELPAX.dll"));
    ExpectImports("ZELPAX.dll", image,
                  {"kernel32.dll", "advapi32.dll", "user32.dll", "msvcrt.dll"});
}

// --- korvane.dll -------------------------------------------------------------

TEST_F(PeTables, KorvaneExportsThreeUndecoratedFunctions) {
    const pe::Image image = pe::Image::Load(WindowsBinary("korvane.dll"));
    ExpectLoadableOnNt4(image, kSubsystemConsole);
    EXPECT_TRUE(image.headers().characteristics & kFileDll);
    const auto exports = image.Exports();
    ASSERT_TRUE(exports.has_value());
    EXPECT_EQ(exports->moduleName, "korvane.dll");
    EXPECT_EQ(exports->ordinalBase, 1u);
    const char* const names[] = {"disabletimer", "programtimer", "resettimer"};
    // The loop below indexes the entries by the position of the name, so the count has to be right
    // first. It also means that no ordinal is left unassigned.
    ASSERT_EQ(exports->entries.size(), std::size(names));
    for (size_t i = 0; i < std::size(names); ++i) {
        EXPECT_EQ(exports->entries[i].ordinal, i + 1);
        EXPECT_EQ(exports->entries[i].names, std::vector<std::string>{names[i]});
        EXPECT_NE(exports->entries[i].rva, 0u);
    }
}

TEST_F(PeTables, KorvaneImportsThreeDecoratedFunctionsOfZelpaxByName) {
    const pe::Image image = pe::Image::Load(WindowsBinary("korvane.dll"));
    ExpectImports("korvane.dll", image, kUserModeModules);
    // The names come back sorted, so the order in the file does not matter here. The module has to
    // be spelled "ZELPAX.dll", as ImportedNames does not ignore case.
    EXPECT_EQ(image.ImportedNames("ZELPAX.dll"),
              (std::vector<std::string>{"CloseZellmark@4", "OpenZellmark@4", "WriteByte@12"}));
}

// --- zelsetup.exe ------------------------------------------------------------

TEST_F(PeTables, ZelsetupIsAConsoleProgramWithItsVersionRecord) {
    const pe::Image image = pe::Image::Load(WindowsBinary("zelsetup.exe"));
    ExpectLoadableOnNt4(image, kSubsystemConsole);
    EXPECT_FALSE(image.headers().characteristics & kFileDll);
    ExpectImports("zelsetup.exe", image, kUserModeModules);

    const auto resources = image.Resources();
    ASSERT_EQ(resources.size(), 1u) << "the version record is the only resource";
    const pe::ResourceKey key{pe::kResourceTypeVersion, 1, kLanguageEnglishUs};
    ASSERT_EQ(resources.count(key), 1u) << "no version record 1 in language 0x0409";
    const pe::VersionRecord record = pe::ParseVersionRecord(resources.at(key));
    EXPECT_EQ(record.signature, 0xFEEF04BDu);
    EXPECT_EQ(record.fileVersionMs, 0u);
    EXPECT_EQ(record.fileVersionLs, 0u);
    EXPECT_EQ(record.productVersionMs, 0u);
    EXPECT_EQ(record.productVersionLs, 0u);
    EXPECT_EQ(record.fileFlags, 0u);
    EXPECT_EQ(record.fileOs, 0x40004u);
    EXPECT_EQ(record.fileType, 1u);
    EXPECT_EQ(record.fileSubtype, 0u);
    // The language 0x0409 is in the low half and the code page 0x04B0 in the high half, while the
    // name of the string table, 040904B0, puts the language first.
    EXPECT_EQ(record.translations, std::vector<uint32_t>{0x04B00409u});

    const std::vector<std::pair<std::string, std::string>> expected = {
        {"FileDescription", "Configuration Program for Zellmark Device Driver"},
        {"FileVersion", "1.2x"},
        {"InternalName", "zelsetup.exe"},
        {"OriginalFilename", "zelsetup.exe"},
        {"ProductName", "Zellmark Device Driver"},
        {"ProductVersion", "1.2x"},
    };
    ASSERT_EQ(record.strings.size(), 1u) << "one string table";
    ASSERT_EQ(record.strings.count(u"040904B0"), 1u) << "the string table is 040904B0";
    std::vector<std::pair<std::string, std::string>> stored;
    for (const auto& [name, value] : record.strings.at(u"040904B0")) {
        stored.emplace_back(Narrow(name), Narrow(value));
    }
    EXPECT_EQ(stored, expected) << "the six strings, in order, as UTF-16 without extra units";
}

// --- wdogdemo.exe and portio.exe ---------------------------------------------

TEST_F(PeTables, WdogdemoIsAConsoleProgramBoundToKorvane) {
    const pe::Image image = pe::Image::Load(WindowsBinary("wdogdemo.exe"));
    ExpectLoadableOnNt4(image, kSubsystemConsole);
    EXPECT_FALSE(image.headers().characteristics & kFileDll);
    ExpectImports("wdogdemo.exe", image, kUserModeModules);
    std::vector<std::string> fromKorvane;
    for (const pe::ImportedModule& module : image.Imports()) {
        // kUserModeModules allows zelpax.dll, so ExpectImports alone would let a direct import
        // pass once it was listed in expected_imports.txt.
        EXPECT_NE(Lower(module.name), "zelpax.dll") << "wdogdemo reaches zelpax only via korvane";
        if (module.name == "korvane.dll") {
            for (const pe::ImportedFunction& function : module.functions) {
                fromKorvane.push_back(function.name);
            }
        }
    }
    // The names stand in the order of the import table, not sorted as ImportedNames would give
    // them.
    EXPECT_EQ(fromKorvane, (std::vector<std::string>{"programtimer", "resettimer"}));
}

// Which functions are imported is left to expected_imports.txt; the set by itself would admit any
// of the user-mode modules.
TEST_F(PeTables, PortioIsAConsoleProgramBoundToZelpax) {
    const pe::Image image = pe::Image::Load(WindowsBinary("portio.exe"));
    ExpectLoadableOnNt4(image, kSubsystemConsole);
    ExpectImports("portio.exe", image, kUserModeModules);
}

// --- the reader itself, on a damaged image -----------------------------------

TEST(PeReader, RefusesTruncatedAndForeignFiles) {
    // Ten bytes are fewer than the 64 of a DOS header, so the constructor stops before it reads a
    // field.
    EXPECT_THROW(pe::Image(std::vector<uint8_t>(10, 0)), pe::PeError);
    std::vector<uint8_t> mzOnly(256, 0);
    mzOnly[0] = 'M';
    mzOnly[1] = 'Z';
    mzOnly[0x3C] = 0xF0; // PE header offset beyond the data
    // Offset 0xF0 is 240, and the four zero bytes read there are no PE signature. The braces
    // matter: with parentheses the statement would declare a variable named mzOnly instead of
    // making an image from it.
    EXPECT_THROW(pe::Image{mzOnly}, pe::PeError);
    // The table claims one block but ends after 6 bytes. The first id starts at 4 and needs 4
    // bytes, so reading its upper half at 6 throws.
    EXPECT_THROW(pe::ParseMessageTable({1, 0, 0, 0, 0x91, 0x01}), pe::PeError);
}

} // namespace
