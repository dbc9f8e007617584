// Reads the message table that a host driver file carries: the ELF section
// ".rsrc_msgtable" holds the bytes of a Win32 MESSAGETABLE resource. A small
// reader of our own, since all we need are the section headers.
#include "ntsim/eventlog.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "ntsim/text.h"

namespace ntsim {

namespace {

// Load refuses anything larger than this 64 MiB limit, as the whole file is read into memory at
// once.
constexpr size_t kMaximumFileSize = 64u << 20;

// Little-endian and unchecked, like Get32 and Get64: the caller must have passed the range through
// Fits first. The bytes 34 12 read as 0x1234.
uint16_t Get16(const std::vector<uint8_t>& bytes, uint64_t at) {
    return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

uint32_t Get32(const std::vector<uint8_t>& bytes, uint64_t at) {
    return UnpackDword(bytes.data() + at);
}

uint64_t Get64(const std::vector<uint8_t>& bytes, uint64_t at) {
    return Get32(bytes, at) | (static_cast<uint64_t>(Get32(bytes, at + 4)) << 32);
}

// Subtracts rather than adding at and size, since offsets read from a 64-bit file can be so large
// that the sum wraps. With 16 bytes, at 10 and size 8 fails because only 6 remain; the first test
// keeps the subtraction from going below zero.
bool Fits(const std::vector<uint8_t>& bytes, uint64_t at, uint64_t size) {
    return at <= bytes.size() && size <= bytes.size() - at;
}

// A byte range within the file, as its section header gives it; nothing is checked until
// FindSection passes it to Fits.
struct Section {
    uint64_t offset;
    uint64_t size;
};

// Finds a section by name in a little-endian ELF file of either class.
std::optional<Section> FindSection(const std::vector<uint8_t>& bytes, const std::string& name) {
    if (!Fits(bytes, 0, 16) ||
        std::memcmp(bytes.data(),
                    "\x7f"
                    "ELF",
                    4) != 0 ||
        bytes[5] != 1 /* little-endian */) {
        return std::nullopt;
    }
    // Byte 4 is the ELF class, 2 for 64-bit and 1 for 32-bit. It decides the header sizes and
    // field offsets below.
    bool wide = bytes[4] == 2;
    if (!wide && bytes[4] != 1) {
        return std::nullopt;
    }
    uint64_t headerSize = wide ? 64 : 52;
    if (!Fits(bytes, 0, headerSize)) {
        return std::nullopt;
    }
    uint64_t tableOffset = wide ? Get64(bytes, 0x28) : Get32(bytes, 0x20);
    uint16_t entrySize = Get16(bytes, wide ? 0x3A : 0x2E);
    uint16_t count = Get16(bytes, wide ? 0x3C : 0x30);
    uint16_t namesIndex = Get16(bytes, wide ? 0x3E : 0x32);
    uint64_t minimumEntry = wide ? 64 : 40;
    // These checks are what lets sectionAt read without any of its own, for each index below
    // count. An entry may be larger than the minimum, so the table is stepped by entrySize. A
    // count of 0 fails too, as no namesIndex is below it.
    if (entrySize < minimumEntry || namesIndex >= count ||
        !Fits(bytes, tableOffset, static_cast<uint64_t>(entrySize) * count)) {
        return std::nullopt;
    }
    auto sectionAt = [&](uint16_t index) {
        uint64_t at = tableOffset + static_cast<uint64_t>(index) * entrySize;
        Section section;
        section.offset = wide ? Get64(bytes, at + 0x18) : Get32(bytes, at + 0x10);
        section.size = wide ? Get64(bytes, at + 0x20) : Get32(bytes, at + 0x14);
        return std::make_pair(Get32(bytes, at), section);
    };
    Section names = sectionAt(namesIndex).second;
    if (!Fits(bytes, names.offset, names.size)) {
        return std::nullopt;
    }
    for (uint16_t index = 0; index < count; ++index) {
        auto [nameOffset, section] = sectionAt(index);
        // A name outside the name table rules out this section only. The test also keeps the
        // subtraction for room from wrapping.
        if (nameOffset >= names.size) {
            continue;
        }
        const char* start = reinterpret_cast<const char*>(bytes.data() + names.offset + nameOffset);
        size_t room = names.size - nameOffset;
        // The lengths must agree before the bytes are compared, so a longer name that merely
        // begins with the wanted one does not match.
        if (strnlen(start, room) == name.size() &&
            std::memcmp(start, name.data(), name.size()) == 0) {
            // Only the section asked for has its range checked, so a bad range elsewhere does no
            // harm. Load slices the file by this result without a further check.
            if (!Fits(bytes, section.offset, section.size)) {
                return std::nullopt;
            }
            return section;
        }
    }
    return std::nullopt;
}

// Looks the code up in a MESSAGE_RESOURCE_DATA block: block count, blocks
// {LowId, HighId, OffsetToEntries}, entries {Length, Flags, text}.
std::optional<std::string> FindMessage(const std::vector<uint8_t>& table, uint32_t code) {
    if (!Fits(table, 0, 4)) {
        return std::nullopt;
    }
    uint32_t blocks = Get32(table, 0);
    // Multiplied in 64 bits: 0x40000000 blocks of 12 bytes would wrap to 0 in 32 bits and pass the
    // check.
    if (!Fits(table, 4, static_cast<uint64_t>(blocks) * 12)) {
        return std::nullopt;
    }
    for (uint32_t block = 0; block < blocks; ++block) {
        uint64_t at = 4 + static_cast<uint64_t>(block) * 12;
        uint32_t low = Get32(table, at);
        uint32_t high = Get32(table, at + 4);
        uint64_t entry = Get32(table, at + 8);
        // Both ends of the range are inclusive. The first block that holds the code decides the
        // result: a damaged entry there ends the search, and later blocks are not tried.
        if (code < low || code > high) {
            continue;
        }
        // Entries vary in length and have no index, so the walk goes through those before the
        // wanted one. With low 0x100, code 0x102, a first entry at 28 and lengths 16 and 24, it
        // ends at 28 + 16 + 24 = 68. Refusing lengths below 4 makes each step advance, so a
        // damaged table cannot hold the loop in place.
        for (uint32_t id = low; id < code; ++id) {
            if (!Fits(table, entry, 4) || Get16(table, entry) < 4) {
                return std::nullopt;
            }
            entry += Get16(table, entry);
        }
        if (!Fits(table, entry, 4)) {
            return std::nullopt;
        }
        uint16_t length = Get16(table, entry);
        uint16_t flags = Get16(table, entry + 2);
        // The length counts the 4 bytes of Length and Flags, so a length of 4 is a valid entry
        // with empty text.
        if (length < 4 || !Fits(table, entry, length)) {
            return std::nullopt;
        }
        std::string text;
        if (flags & 1) {
            // UTF-16 text: Latin-1 goes through, the rest shows as '?'.
            for (uint64_t i = entry + 4; i + 1 < entry + length; i += 2) {
                uint16_t c = Get16(table, i);
                text += c <= 0xFF ? static_cast<char>(c) : '?';
            }
        } else {
            text.assign(table.begin() + entry + 4, table.begin() + entry + length);
        }
        // The entry is padded with zeros to a multiple of 4 bytes.
        while (!text.empty() && text.back() == '\0') {
            text.pop_back();
        }
        return text;
    }
    return std::nullopt;
}

} // namespace

std::optional<MessageTable> MessageTable::Load(const std::string& hostPath) {
    std::ifstream file(hostPath, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    file.seekg(0, std::ios::end);
    std::streamoff size = file.tellg();
    // A failed tellg gives -1, which this test turns away along with an empty file.
    if (size <= 0 || static_cast<uint64_t>(size) > kMaximumFileSize) {
        return std::nullopt;
    }
    file.seekg(0);
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    if (!file.read(reinterpret_cast<char*>(bytes.data()), size)) {
        return std::nullopt;
    }
    std::optional<Section> section = FindSection(bytes, ".rsrc_msgtable");
    if (!section) {
        return std::nullopt;
    }
    MessageTable table;
    // Only the section is copied, so the rest of the file's bytes are freed on return.
    table.table_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(section->offset),
                        bytes.begin() +
                            static_cast<std::ptrdiff_t>(section->offset + section->size));
    return table;
}

std::optional<std::string> MessageTable::Find(uint32_t eventCode) const {
    return FindMessage(table_, eventCode);
}

// Reads the whole file again on each call; for several lookups in one file, keep a MessageTable
// and call Find on it.
std::optional<std::string> LoadMessageText(const std::string& hostPath, uint32_t eventCode) {
    std::optional<MessageTable> table = MessageTable::Load(hostPath);
    return table ? table->Find(eventCode) : std::nullopt;
}

} // namespace ntsim
