// The driver file itself: it needs nothing but the kernel and the HAL, shows
// the loader only its entry routine, and carries the message table.
#include <gtest/gtest.h>

#include <elf.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ntsim/eventlog.h"

namespace {

// Just enough of a 64-bit little-endian ELF reader for the questions below.
class ElfFile {
public:
    explicit ElfFile(const std::string& path) {
        // The whole file is held in memory, and the other methods read from that copy. A file that
        // cannot be opened throws nothing: it yields no bytes and so valid() is false.
        std::ifstream in(path, std::ios::binary);
        bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // The size test has to come first: it stops the evaluation before the magic and the
        // identification bytes of a shorter file are read.
        valid_ = bytes_.size() >= sizeof(Elf64_Ehdr) &&
                 std::memcmp(bytes_.data(), ELFMAG, SELFMAG) == 0 &&
                 bytes_[EI_CLASS] == ELFCLASS64 && bytes_[EI_DATA] == ELFDATA2LSB;
        if (valid_) {
            std::memcpy(&header_, bytes_.data(), sizeof(header_));
            // The section header table must lie inside the file, because Sections copies it
            // unchecked. With e_shoff 14000 and 30 sections of 64 bytes, the file needs at least
            // 15920 bytes.
            valid_ =
                header_.e_shoff + uint64_t{header_.e_shnum} * sizeof(Elf64_Shdr) <= bytes_.size();
        }
    }

    // To be checked before the readers below are used; they do not look at it themselves.
    bool valid() const { return valid_; }

    std::vector<Elf64_Shdr> Sections() const {
        std::vector<Elf64_Shdr> sections(header_.e_shnum);
        // Copied rather than cast, since the byte buffer promises no alignment for the header
        // structs.
        std::memcpy(sections.data(), bytes_.data() + header_.e_shoff,
                    sections.size() * sizeof(Elf64_Shdr));
        return sections;
    }

    std::string SectionName(const Elf64_Shdr& section) const {
        // e_shstrndx is the index of the section that holds the section names, and sh_name is an
        // offset into that section.
        const Elf64_Shdr names = Sections()[header_.e_shstrndx];
        return String(names.sh_offset + section.sh_name);
    }

    std::optional<Elf64_Shdr> Section(const std::string& name) const {
        // The first section of that name wins, and the caller gets a copy of its header.
        for (const Elf64_Shdr& section : Sections()) {
            if (SectionName(section) == name) {
                return section;
            }
        }
        return std::nullopt;
    }

    std::vector<uint8_t> Contents(const Elf64_Shdr& section) const {
        // Takes sh_size bytes from the file, so it suits only sections stored there, not one like
        // .bss.
        return std::vector<uint8_t>(bytes_.begin() + section.sh_offset,
                                    bytes_.begin() + section.sh_offset + section.sh_size);
    }

    // DT_NEEDED entries of the dynamic section.
    std::vector<std::string> Needed() const {
        std::vector<std::string> needed;
        std::optional<Elf64_Shdr> dynamic = Section(".dynamic");
        std::optional<Elf64_Shdr> dynstr = Section(".dynstr");
        // A file without these sections gives an empty list, just like one that needs no library.
        if (!dynamic || !dynstr) {
            return needed;
        }
        for (uint64_t at = 0; at + sizeof(Elf64_Dyn) <= dynamic->sh_size; at += sizeof(Elf64_Dyn)) {
            Elf64_Dyn entry;
            std::memcpy(&entry, bytes_.data() + dynamic->sh_offset + at, sizeof(entry));
            // DT_NULL ends the list; the section may have spare entries after it.
            if (entry.d_tag == DT_NULL) {
                break;
            }
            if (entry.d_tag == DT_NEEDED) {
                // The entry holds only an offset into .dynstr, where the library's name is.
                needed.push_back(String(dynstr->sh_offset + entry.d_un.d_val));
            }
        }
        return needed;
    }

    struct Symbol {
        std::string name;
        bool defined;
        unsigned binding;
        unsigned type;
    };

    std::vector<Symbol> DynamicSymbols() const {
        std::vector<Symbol> symbols;
        std::optional<Elf64_Shdr> dynsym = Section(".dynsym");
        std::optional<Elf64_Shdr> dynstr = Section(".dynstr");
        if (!dynsym || !dynstr) {
            return symbols;
        }
        // Starts at index 1: entry 0 is the reserved null symbol, which would otherwise appear as
        // an undefined import without a name.
        for (uint64_t at = sizeof(Elf64_Sym); at + sizeof(Elf64_Sym) <= dynsym->sh_size;
             at += sizeof(Elf64_Sym)) {
            Elf64_Sym sym;
            std::memcpy(&sym, bytes_.data() + dynsym->sh_offset + at, sizeof(sym));
            // st_info packs two numbers: 0x12 is binding 1 (global) and type 2 (function).
            symbols.push_back({String(dynstr->sh_offset + sym.st_name), sym.st_shndx != SHN_UNDEF,
                               ELF64_ST_BIND(sym.st_info), ELF64_ST_TYPE(sym.st_info)});
        }
        return symbols;
    }

private:
    std::string String(uint64_t offset) const {
        std::string text;
        // Ends at the zero byte or at the end of the file, so an offset beyond the file gives an
        // empty string.
        while (offset < bytes_.size() && bytes_[offset] != 0) {
            text += static_cast<char>(bytes_[offset++]);
        }
        return text;
    }

    std::vector<uint8_t> bytes_;
    Elf64_Ehdr header_{};
    bool valid_ = false;
};

std::set<std::string> DefinedSymbols(const std::string& path) {
    std::set<std::string> names;
    // No failure is reported from here, so the caller has to check for names it knows must be
    // present.
    ElfFile file(path);
    for (const ElfFile::Symbol& symbol : file.DynamicSymbols()) {
        if (symbol.defined) {
            names.insert(symbol.name);
        }
    }
    return names;
}

// The kernel exports the copy routines too: no C library, no C++ runtime.
TEST(DriverImage, NeedsOnlyTheKernelAndTheHal) {
    ElfFile driver(ZELLMARK_SYS_PATH);
    ASSERT_TRUE(driver.valid());
    std::vector<std::string> needed = driver.Needed();
    // The entries come in link order, which does not matter here; an additional library still
    // fails the comparison.
    std::sort(needed.begin(), needed.end());
    EXPECT_EQ(needed, (std::vector<std::string>{"libhal.so", "libntoskrnl.so"}));
}

TEST(DriverImage, EveryImportComesFromTheKernelOrTheHal) {
    ElfFile driver(ZELLMARK_SYS_PATH);
    ASSERT_TRUE(driver.valid());
    std::set<std::string> provided = DefinedSymbols(NTOSKRNL_PATH);
    for (const std::string& name : DefinedSymbols(HAL_PATH)) {
        provided.insert(name);
    }
    // One known name for each kind of export expected. If a library's symbols were not read, the
    // test stops here instead of blaming the driver's imports.
    ASSERT_TRUE(provided.count("IoCreateDevice"));
    ASSERT_TRUE(provided.count("READ_PORT_UCHAR"));
    ASSERT_TRUE(provided.count("memcpy"));

    std::set<std::string> imports;
    std::vector<std::string> exports;
    for (const ElfFile::Symbol& symbol : driver.DynamicSymbols()) {
        if (!symbol.defined) {
            imports.insert(symbol.name);
            // Weak references are not excused: one to __gmon_start__, as C startup files bring in,
            // would fail here.
            EXPECT_TRUE(provided.count(symbol.name)) << "imports " << symbol.name;
        } else if (symbol.binding != STB_LOCAL && symbol.type != STT_SECTION) {
            exports.push_back(symbol.name);
        }
    }
    // The request path and the start use these; nothing else of C++ or libc.
    for (const char* name : {"IoCompleteRequest", "IoReportResourceUsage", "HalTranslateBusAddress",
                             "RtlQueryRegistryValues", "IoAllocateErrorLogEntry"}) {
        // Also shows that the imports were really read, since the check above passes on an empty
        // list.
        EXPECT_TRUE(imports.count(name)) << name;
    }
    EXPECT_EQ(exports, std::vector<std::string>{"DriverEntry"});
}

struct Message {
    uint32_t code;
    const char* text;
};

// Kept in ascending order of code without gaps, because ExpectedMessageTable writes the entries in
// this order under a single range. A new message also means changing that range's upper bound.
const Message kMessages[] = {
    {0xC1060191, "The port addresses claimed for %2 are already in use by another device.\r\n"},
    {0xC1060192, "%2 was unable to register as a Windows NT device.\r\n"},
    {0xC1060193, "%2 was unable to register a symbolic (Win32) name for the %2 device.\r\n"},
    {0xC1060194, "Missing or incorrect Registry entries for %2.\r\n"},
    {0xC1060195, "Not enough Paged Memory available.\r\n"},
    {0xC1060196,
     "No mapping space available. Check if all %2 installation parameters are correct.\r\n"},
    {0xC1060197,
     "%2 couldn't report its resources. Check if all installation parameters are correct.\r\n"},
};

// The message table as a Win32 MESSAGETABLE resource: one block, seven 8-bit entries.
std::vector<uint8_t> ExpectedMessageTable() {
    std::vector<uint8_t> table;
    auto put32 = [&](uint32_t v) {
        // Lowest byte first, whatever the byte order of the host.
        for (int i = 0; i < 4; ++i) {
            table.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
    };
    auto put16 = [&](uint16_t v) {
        table.push_back(static_cast<uint8_t>(v));
        table.push_back(static_cast<uint8_t>(v >> 8));
    };
    put32(1);
    put32(0xC1060191);
    put32(0xC1060197);
    // Offset of the first entry from the start of the table, just behind the four 32-bit words
    // written here.
    put32(16);
    for (const Message& m : kMessages) {
        size_t length = std::strlen(m.text);
        // The size includes the entry's own 4-byte header. A text of 47 bytes gives 55 / 4 * 4 =
        // 52, leaving one zero; one of 36 gives 44, leaving four.
        size_t entry = (4 + length + 1 + 3) / 4 * 4; // at least one zero, whole ULONGs
        put16(static_cast<uint16_t>(entry));
        // Flags of the entry: 0 marks 8-bit text, 1 would mean UTF-16.
        put16(0);
        table.insert(table.end(), m.text, m.text + length);
        table.resize(table.size() + entry - 4 - length, 0);
    }
    return table;
}

TEST(DriverImage, CarriesTheMessageTableByteForByte) {
    ElfFile driver(ZELLMARK_SYS_PATH);
    ASSERT_TRUE(driver.valid());
    std::optional<Elf64_Shdr> section = driver.Section(".rsrc_msgtable");
    ASSERT_TRUE(section.has_value());
    // Compares the whole section, so extra bytes after the last entry would fail as well.
    EXPECT_EQ(driver.Contents(*section), ExpectedMessageTable());
}

TEST(DriverImage, TheEventLogFindsEachTextAndNoOther) {
    for (const Message& m : kMessages) {
        EXPECT_EQ(ntsim::LoadMessageText(ZELLMARK_SYS_PATH, m.code), std::string(m.text));
    }
    // The first two lie just outside the range; the others share their low 16 bits with real codes
    // (0x0191, 0x0194) but differ above, so a lookup must compare all 32 bits.
    for (uint32_t code : {0xC1060190u, 0xC1060198u, 0x00000191u, 0x40060194u}) {
        EXPECT_EQ(ntsim::LoadMessageText(ZELLMARK_SYS_PATH, code), std::nullopt) << code;
    }
}

TEST(DriverImage, InsertionsShowTheDriverName) {
    ntsim::EventLogEntry entry{};
    entry.source = "Zellmark";
    entry.ioObject = "Zellmark";
    // This text contains %2 twice, so both places have to be filled.
    entry.eventCode = 0xC1060193;
    entry.strings = {u"Zellmark"};
    std::optional<std::string> text = ntsim::LoadMessageText(ZELLMARK_SYS_PATH, 0xC1060193);
    // Fatal, because the text is dereferenced next.
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(ntsim::FillInsertions(*text, entry),
              "Zellmark was unable to register a symbolic (Win32) name for the Zellmark "
              "device.\r\n");
}

} // namespace
