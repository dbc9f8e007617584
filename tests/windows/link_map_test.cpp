// What went into each shipped Windows binary, from its link map: the code and
// data of this build's own objects only. The toolchain's libraries give
// nothing but the entries of the import tables of the system DLLs and, for a
// call made without dllimport, the jump through the import address that the
// linker puts in its place; none of their compiled code, and so no unwind
// table, gets in.
#include "pe_image.h"
#include "windows_binaries.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace {

class LinkMap : public windows::WindowsBuildTest {};

struct Binary {
    const char* file;
    const char* map; // in maps/ of the Windows build
};

const Binary kBinaries[] = {
    {"Zellmark.sys", "Zellmark.map"}, {"ZELPAX.dll", "ZELPAX.map"},
    {"korvane.dll", "korvane.map"},   {"zelsetup.exe", "zelsetup.map"},
    {"wdogdemo.exe", "wdogdemo.map"}, {"portio.exe", "portio.map"},
};

// One input section that the linker placed in the image.
struct Placed {
    std::string section;
    uint32_t address = 0;
    uint32_t size = 0;
    std::string file;
};

// The input sections of GNU ld's memory map that hold bytes. A section
// whose name is too long for its column stands on a line of its own, with
// address, size and file on the next.
std::vector<Placed> PlacedSections(const std::string& mapPath) {
    std::ifstream in(mapPath);
    EXPECT_TRUE(in) << "no link map " << mapPath;
    const std::regex whole("^ ([^\\s*(][^\\s(]*)\\s+0x([0-9a-f]+)\\s+0x([0-9a-f]+) (.+)$");
    const std::regex nameOnly("^ ([^\\s*(][^\\s(]*)$");
    const std::regex rest("^\\s+0x([0-9a-f]+)\\s+0x([0-9a-f]+) (.+)$");
    std::vector<Placed> placed;
    std::string line, pending;
    bool inMemoryMap = false;
    std::smatch match;
    while (std::getline(in, line)) {
        if (line == "Linker script and memory map") {
            inMemoryMap = true;
            continue;
        }
        if (!inMemoryMap) {
            continue;
        }
        Placed section;
        if (std::regex_match(line, match, whole)) {
            section = {match[1], uint32_t(std::stoul(match[2], nullptr, 16)),
                       uint32_t(std::stoul(match[3], nullptr, 16)), match[4]};
        } else if (!pending.empty() && std::regex_match(line, match, rest)) {
            section = {pending, uint32_t(std::stoul(match[1], nullptr, 16)),
                       uint32_t(std::stoul(match[2], nullptr, 16)), match[3]};
        }
        pending = std::regex_match(line, match, nameOnly) ? match[1].str() : "";
        if (section.size != 0) {
            placed.push_back(section);
        }
    }
    EXPECT_TRUE(inMemoryMap) << mapPath << " has no memory map";
    return placed;
}

// Our objects and libraries reach the linker by paths inside the build
// folder, relative to the binary's own; what the toolchain brings, through
// its library search, by absolute paths of its own.
bool IsOurs(const std::string& file) {
    return file[0] != '/' || file.rfind(windows::WindowsBuildFile(""), 0) == 0;
}

// The image bytes at a virtual address, or none when it lies outside the file.
std::string ImageBytes(const pe::Image& image, uint32_t address, uint32_t size) {
    const uint32_t rva = address - image.headers().imageBase;
    for (const pe::Section& section : image.sections()) {
        if (rva >= section.virtualAddress &&
            rva - section.virtualAddress + size <= section.rawSize) {
            const auto start =
                image.bytes().begin() + (section.rawOffset + rva - section.virtualAddress);
            return std::string(start, start + size);
        }
    }
    return "";
}

// jmp dword ptr [address] and two nops, the address inside the import table.
bool IsImportJump(const pe::Image& image, const Placed& placed) {
    const std::string code = ImageBytes(image, placed.address, placed.size);
    if (placed.size != 8 || code.size() != 8 || code.compare(0, 2, "\xFF\x25") != 0 ||
        code.compare(6, 2, "\x90\x90") != 0) {
        return false;
    }
    uint32_t target = 0;
    for (int index = 5; index >= 2; --index) {
        target = target << 8 | static_cast<unsigned char>(code[index]);
    }
    const uint32_t rva = target - image.headers().imageBase;
    for (const pe::Section& section : image.sections()) {
        if (section.name == ".idata" && rva >= section.virtualAddress &&
            rva - section.virtualAddress < section.virtualSize) {
            return true;
        }
    }
    return false;
}

TEST_F(LinkMap, ToolchainLibrariesGiveOnlyImportEntries) {
    const std::regex importPart("\\.idata\\$[2-7]");
    for (const Binary& binary : kBinaries) {
        SCOPED_TRACE(binary.file);
        const pe::Image image = pe::Image::Load(windows::WindowsBinary(binary.file));
        const std::vector<Placed> placed =
            PlacedSections(windows::WindowsBuildFile(std::string("maps/") + binary.map));
        ASSERT_FALSE(placed.empty());
        bool ownCode = false;
        std::ostringstream foreign;
        for (const Placed& section : placed) {
            if (IsOurs(section.file)) {
                ownCode = ownCode || section.section.rfind(".text", 0) == 0;
                continue;
            }
            const bool importEntry = std::regex_match(section.section, importPart);
            const bool importJump = section.section == ".text" && IsImportJump(image, section);
            if (!importEntry && !importJump) {
                foreign << section.section << " 0x" << std::hex << section.size << " "
                        << section.file << "\n";
            }
        }
        EXPECT_TRUE(ownCode) << "no code of our own objects: the map is not read right";
        EXPECT_EQ(foreign.str(), "") << "sections from the toolchain's libraries";
    }
}

// No binary carries unwind or exception tables: nothing of ours makes them,
// and nothing in the binaries would use them.
TEST_F(LinkMap, NoBinaryHasAnUnwindSection) {
    for (const Binary& binary : kBinaries) {
        SCOPED_TRACE(binary.file);
        const pe::Image image = pe::Image::Load(windows::WindowsBinary(binary.file));
        for (const pe::Section& section : image.sections()) {
            for (const char* unwind : {".eh_fram", ".pdata", ".xdata", ".gcc_exc"}) {
                EXPECT_NE(section.name.rfind(unwind, 0), 0u) << section.name;
            }
        }
    }
}

} // namespace
