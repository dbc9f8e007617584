// The import libraries that the Windows build writes of the system DLLs, as
// GNU ld links them: every kind of entry (a function reached through its
// jump or through its import address, under its own name or under another,
// a variable) binds to its own import. And the tool that writes them
// refuses a definition it cannot read, leaving no library behind.
#include "pe_image.h"
#include "process.h"
#include "windows_binaries.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

namespace {

using windows::RunResult;

const std::vector<std::string> kEnvironment = {"PATH=/usr/bin:/bin", "LC_ALL=C"};

class ImportLibraries : public windows::WindowsBuildTest {};

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Bytes of the image at a virtual address, or none outside its sections.
std::vector<uint8_t> ImageBytes(const pe::Image& image, uint32_t address, uint32_t size) {
    const uint32_t rva = address - image.headers().imageBase;
    for (const pe::Section& section : image.sections()) {
        if (rva >= section.virtualAddress &&
            rva - section.virtualAddress + size <= section.rawSize) {
            const auto start =
                image.bytes().begin() + (section.rawOffset + rva - section.virtualAddress);
            return std::vector<uint8_t>(start, start + size);
        }
    }
    return {};
}

uint32_t Le32(const std::vector<uint8_t>& bytes, size_t at) {
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
           uint32_t(bytes[at + 3]) << 24;
}

// The name of the import that a jump leads to: "jmp dword ptr [slot]" and
// two nops, where the slot of the address table holds, before binding, the
// address of the import's hint and name.
std::string JumpTarget(const pe::Image& image, uint32_t address) {
    const std::vector<uint8_t> code = ImageBytes(image, address, 8);
    if (code.size() != 8 || code[0] != 0xFF || code[1] != 0x25 || code[6] != 0x90 ||
        code[7] != 0x90) {
        return "(no jump through an import address)";
    }
    const std::vector<uint8_t> slot = ImageBytes(image, Le32(code, 2), 4);
    if (slot.size() != 4) {
        return "(a jump outside the image)";
    }
    std::string name;
    const uint32_t hintName = image.headers().imageBase + Le32(slot, 0);
    for (uint32_t at = hintName + 2;; ++at) {
        const std::vector<uint8_t> byte = ImageBytes(image, at, 1);
        if (byte.empty() || byte[0] == 0) {
            return name;
        }
        name.push_back(char(byte[0]));
    }
}

// The address of a symbol of our own object in a link map, which names it
// without the leading underscore of C.
uint32_t MapAddress(const std::string& map, const std::string& symbol) {
    std::ifstream in(map);
    const std::regex line("^\\s+0x([0-9a-f]+)\\s+" + symbol + "$");
    std::string text;
    std::smatch match;
    while (std::getline(in, text)) {
        if (std::regex_match(text, match, line)) {
            return uint32_t(std::stoul(match[1], nullptr, 16));
        }
    }
    ADD_FAILURE() << symbol << " not in " << map;
    return 0;
}

TEST_F(ImportLibraries, EveryKindOfEntryBindsToItsImport) {
    windows::TempFolder folder("zellmark-imports-");
    // _time32 and _difftime32 are bound to msvcrt's time and difftime;
    // vfprintf and _time32 are called through their jumps, whose addresses
    // "jumps" holds.
    WriteFile(folder.path() + "/probe.c",
              "__declspec(dllimport) void __stdcall Sleep(unsigned long);\n"
              "long _time32(long *);\n"
              "__declspec(dllimport) double _difftime32(long, long);\n"
              "int vfprintf(void *, const char *, char *);\n"
              "__declspec(dllimport) extern char _iob[];\n"
              "void *const jumps[2] = {(void *)_time32, (void *)vfprintf};\n"
              "int start(void) {\n"
              "    Sleep(0);\n"
              "    return (int)_time32(0) + (int)_difftime32(0, 0) + vfprintf(0, 0, 0) + _iob[0];\n"
              "}\n");
    const std::string exe = folder.path() + "/probe.exe";
    const std::string map = folder.path() + "/probe.map";
    const RunResult link = windows::RunInEnvironment(
        {MINGW_GCC, "-O2", "-fno-builtin", "-nostdlib", "-Wl,--entry,_start",
         "-Wl,--disable-auto-import", "-Wl,-Map," + map, "-o", exe, folder.path() + "/probe.c",
         windows::WindowsBuildFile("lib/system/msvcrt.lib"),
         windows::WindowsBuildFile("lib/system/kernel32.lib")},
        kEnvironment, "", folder.path(), 120);
    ASSERT_EQ(link.exitCode, 0) << link.err;

    const pe::Image image = pe::Image::Load(exe);
    std::string imports;
    for (const pe::ImportedModule& module : image.Imports()) {
        for (const pe::ImportedFunction& function : module.functions) {
            imports +=
                module.name + " " + function.name + " hint " + std::to_string(function.hint) + "\n";
        }
    }
    // The DLLs in the order of their libraries' names, each one's imports in
    // the order of its definition file; no system DLL is at hand to give
    // hints.
    EXPECT_EQ(imports, "KERNEL32.dll Sleep hint 0\n"
                       "msvcrt.dll _iob hint 0\n"
                       "msvcrt.dll difftime hint 0\n"
                       "msvcrt.dll time hint 0\n"
                       "msvcrt.dll vfprintf hint 0\n");
    const std::vector<uint8_t> jumps = ImageBytes(image, MapAddress(map, "jumps"), 8);
    ASSERT_EQ(jumps.size(), 8u);
    EXPECT_EQ(JumpTarget(image, Le32(jumps, 0)), "time");
    EXPECT_EQ(JumpTarget(image, Le32(jumps, 4)), "vfprintf");
}

TEST_F(ImportLibraries, AMalformedDefinitionIsRefusedWithoutALibrary) {
    const std::string tool = windows::WindowsBuildFile("tools/import_library");
    const struct {
        const char* definition;
        const char* error; // the start of the tool's message after "import_library: "
        bool withDll;      // checked against the built ZELPAX.dll
    } cases[] = {
        {"EXPORTS\n    f\n", "the definition names no DLL", false},
        {"LIBRARY \"x.dll\"\n    f\n", "line 2: expected LIBRARY or EXPORTS", false},
        {"LIBRARY x.dll\nEXPORTS\n    f = g\n", "line 3: expected [== name]", false},
        {"LIBRARY x.dll\nEXPORTS\n    f=g\n", "line 3: f=g is neither", false},
        {"LIBRARY x.dll\nEXPORTS\n    f@x\n", "line 3: f@x is neither", false},
        {"LIBRARY x.dll\nEXPORTS\n    @f\n", "line 3: @f is neither", false},
        {"LIBRARY x.dll\nEXPORTS\n    f ==\n", "line 3: == needs the exported name", false},
        {"LIBRARY x.dll\nEXPORTS\n    f DATA DATA\n", "line 3: expected [== name]", false},
        {"LIBRARY x.dll\nEXPORTS\n    f@4 DATA\n", "line 3: f@4 is a variable", false},
        {"LIBRARY x.dll\nEXPORTS\n    f\n    f\n", "line 4: f is listed twice", false},
        {"LIBRARY \"ZELPAX.dll\"\nEXPORTS\n    OpenPort@4\n", "ZELPAX.dll exports no OpenPort",
         true},
        {"LIBRARY \"korvane.dll\"\nEXPORTS\n    OpenZellmark@4\n",
         "the DLL calls itself ZELPAX.dll", true},
    };
    windows::TempFolder folder("zellmark-import-tool-");
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.definition);
        const std::string definition = folder.path() + "/bad.def";
        const std::string library = folder.path() + "/bad.lib";
        WriteFile(definition, entry.definition);
        std::vector<std::string> argv = {tool, definition, library};
        if (entry.withDll) {
            argv.push_back(windows::WindowsBinary("ZELPAX.dll"));
        }
        const RunResult run = windows::RunInEnvironment(argv, kEnvironment, "", folder.path(), 30);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err.rfind(std::string("import_library: ") + entry.error, 0), 0u) << run.err;
        EXPECT_FALSE(std::filesystem::exists(library));
    }
}

} // namespace
