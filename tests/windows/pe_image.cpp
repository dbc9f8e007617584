// A bounds-checked reader of 32-bit PE images; see pe_image.h.
#include "pe_image.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace pe {

namespace {

// Parses a PE32 image held whole in memory. The Image constructor reads the headers, the data
// directories and the section table once; Exports, Imports and Resources then walk their tables
// afresh on each call, turning RVAs into file offsets with OffsetOfRva and reading numbers through
// U8, which throws past the end of the file. Resources returns copies of the bytes, and
// ParseMessageTable and ParseVersionRecord decode such bytes with a Reader of their own, so these
// two need no Image. Numbers are little-endian and put together byte by byte, whatever the byte
// order of the host.
constexpr uint16_t kPe32Magic = 0x10B;
constexpr size_t kFileHeaderSize = 20;
constexpr size_t kSectionHeaderSize = 40;
// Cap on the length of a name, so that a string without its zero ends in an error instead of
// taking in the rest of the file.
constexpr size_t kMaxNameLength = 4096;

// The longest text, "0xFFFFFFFF", takes 11 bytes with its zero, so the buffer has room to spare.
std::string Hex(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "0x%X", value);
    return text;
}

} // namespace

// Errors of the parser are thrown again with the path in front, since the constructor sees bytes
// alone. The failure to open names the path itself and so stays outside the try block.
Image Image::Load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw PeError("cannot open " + path);
    }
    // The extra parentheses keep this from being read as the declaration of a function.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    try {
        return Image(std::move(bytes));
    } catch (const PeError& error) {
        throw PeError(path + ": " + error.what());
    }
}

// The bounds check that the wider reads rest on: U16 and U32 are split into calls of U8, so a
// number cut off by the end of the file throws too.
uint8_t Image::U8(size_t offset) const {
    if (offset >= bytes_.size()) {
        throw PeError("read beyond the end of the file at " + Hex(uint32_t(offset)));
    }
    return bytes_[offset];
}

// The low byte comes first: the bytes 4D 5A read as 0x5A4D.
uint16_t Image::U16(size_t offset) const {
    return uint16_t(U8(offset) | U8(offset + 1) << 8);
}

// The halves are widened before the shift; a 16-bit value promoted to int could run into the sign
// bit when shifted by 16.
uint32_t Image::U32(size_t offset) const {
    return uint32_t(U16(offset)) | uint32_t(U16(offset + 2)) << 16;
}

// Each step finds the next: offset 0x3C leads to the PE signature, the file header behind it gives
// the number of sections and the size of the optional header, and the section table starts where
// the optional header ends. A failed check throws, so an Image that exists has passed them all.
Image::Image(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {
    // The DOS header is 64 bytes long, and its last four, at 0x3C, are read next.
    if (bytes_.size() < 64 || U16(0) != 0x5A4D) {
        throw PeError("no MZ header");
    }
    const size_t peOffset = U32(0x3C);
    if (U32(peOffset) != 0x4550) {
        throw PeError("no PE signature");
    }
    const size_t fileHeader = peOffset + 4;
    headers_.machine = U16(fileHeader);
    const unsigned sectionCount = U16(fileHeader + 2);
    const size_t optionalSize = U16(fileHeader + 16);
    headers_.characteristics = U16(fileHeader + 18);

    const size_t optional = fileHeader + kFileHeaderSize;
    headers_.magic = U16(optional);
    // PE32+ has wider fields, which would shift the offsets used below, so it is refused here.
    if (headers_.magic != kPe32Magic) {
        throw PeError("not a PE32 image (magic " + Hex(headers_.magic) + ")");
    }
    headers_.entryPointRva = U32(optional + 16);
    headers_.imageBase = U32(optional + 28);
    headers_.sectionAlignment = U32(optional + 32);
    headers_.fileAlignment = U32(optional + 36);
    headers_.majorOsVersion = U16(optional + 40);
    headers_.minorOsVersion = U16(optional + 42);
    headers_.majorSubsystemVersion = U16(optional + 48);
    headers_.minorSubsystemVersion = U16(optional + 50);
    // Kept for ComputeChecksum, which has to leave this field out of the sum.
    checksumOffset_ = optional + 64;
    headers_.checksum = U32(checksumOffset_);
    headers_.subsystem = U16(optional + 68);
    headers_.dllCharacteristics = U16(optional + 70);
    const uint32_t directoryCount = U32(optional + 92);
    // The fixed fields take 96 bytes and a directory takes 8, so 16 directories need 96 + 128 =
    // 224 bytes. Were the optional header shorter, the last entries would be read out of the
    // section table.
    if (96 + size_t(directoryCount) * 8 > optionalSize || directoryCount > 16) {
        throw PeError("data directories do not fit the optional header");
    }
    for (uint32_t i = 0; i < directoryCount; ++i) {
        directories_.push_back({U32(optional + 96 + 8 * i), U32(optional + 100 + 8 * i)});
    }

    const size_t sectionTable = optional + optionalSize;
    for (unsigned i = 0; i < sectionCount; ++i) {
        const size_t at = sectionTable + i * kSectionHeaderSize;
        Section section;
        // A name of eight characters fills its field and has no zero. The count is tested first,
        // so the byte after the field is not taken for part of the name.
        for (size_t c = 0; c < 8 && U8(at + c) != 0; ++c) {
            section.name.push_back(char(U8(at + c)));
        }
        section.virtualSize = U32(at + 8);
        section.virtualAddress = U32(at + 12);
        section.rawSize = U32(at + 16);
        section.rawOffset = U32(at + 20);
        section.characteristics = U32(at + 36);
        // OffsetOfRva relies on this check: the file data of a section that it finds lies inside
        // the file.
        if (size_t(section.rawOffset) + section.rawSize > bytes_.size()) {
            throw PeError("section " + section.name + " extends beyond the file");
        }
        sections_.push_back(section);
    }
}

// An index beyond the directories that the header lists counts as absent, as does an entry without
// address or size. After a true result directories_ may be indexed.
bool Image::HasDataDirectory(unsigned index) const {
    return index < directories_.size() && directories_[index].rva != 0 &&
           directories_[index].size != 0;
}

// The whole range must lie in the file data of one section. For a section at RVA 0x1000 with 0x200
// bytes from file offset 0x400, RVA 0x1010 gives 0x410, while 0x11FE with length 4 would end at
// 0x1202, beyond 0x1200, and throws.
size_t Image::OffsetOfRva(uint32_t rva, size_t length) const {
    for (const Section& section : sections_) {
        const uint64_t start = section.virtualAddress;
        // Bounded by the size in the file, not in memory, because the zero-filled tail of a
        // section has no bytes to read. The sums are 64-bit so that an RVA near the top of the
        // range does not wrap.
        const uint64_t end = start + section.rawSize;
        if (rva >= start && uint64_t(rva) + length <= end) {
            return section.rawOffset + (rva - section.virtualAddress);
        }
    }
    throw PeError("RVA " + Hex(rva) + " (+" + std::to_string(length) +
                  ") lies in no section's file data");
}

std::string Image::CStringAtRva(uint32_t rva) const {
    size_t at = OffsetOfRva(rva, 1);
    std::string text;
    while (U8(at) != 0) {
        text.push_back(char(U8(at)));
        ++at;
        // A name of exactly kMaxNameLength characters still passes; one more throws.
        if (text.size() > kMaxNameLength) {
            throw PeError("unterminated string at RVA " + Hex(rva));
        }
    }
    return text;
}

// Fills one entry for each slot of the address table first, then attaches the names to them, so
// slots without a name or an address stay in the list and the position of an entry is its ordinal
// minus the base.
std::optional<ExportTable> Image::Exports() const {
    if (!HasDataDirectory(kDirectoryExport)) {
        return std::nullopt;
    }
    const size_t dir = OffsetOfRva(directories_[kDirectoryExport].rva, 40);
    ExportTable table;
    table.moduleName = CStringAtRva(U32(dir + 12));
    table.ordinalBase = U32(dir + 16);
    const uint32_t functionCount = U32(dir + 20);
    const uint32_t nameCount = U32(dir + 24);
    if (functionCount > 0x10000 || nameCount > 0x10000) {
        throw PeError("implausible export counts");
    }
    // With no functions the table's RVA may be zero, which lies in no section, so it is not looked
    // up.
    const size_t functions = functionCount ? OffsetOfRva(U32(dir + 28), functionCount * 4) : 0;
    for (uint32_t i = 0; i < functionCount; ++i) {
        table.entries.push_back({table.ordinalBase + i, U32(functions + 4 * i), {}});
    }
    if (nameCount != 0) {
        const size_t names = OffsetOfRva(U32(dir + 32), nameCount * 4);
        const size_t ordinals = OffsetOfRva(U32(dir + 36), nameCount * 2);
        for (uint32_t i = 0; i < nameCount; ++i) {
            // The ordinal table holds positions in the address table, without the base: with base
            // 1, a 10 here means ordinal 11. Two names may carry the same position and then both
            // land in one entry.
            const uint16_t index = U16(ordinals + 2 * i);
            if (index >= functionCount) {
                throw PeError("export name points beyond the address table");
            }
            table.entries[index].names.push_back(CStringAtRva(U32(names + 4 * i)));
        }
    }
    return table;
}

// The comparison heeds case. A function imported by ordinal adds an empty string, which sorts to
// the front.
std::vector<std::string> Image::ImportedNames(const std::string& module) const {
    std::vector<std::string> names;
    for (const ImportedModule& imported : Imports()) {
        if (imported.name == module) {
            for (const ImportedFunction& function : imported.functions) {
                names.push_back(function.name);
            }
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<ImportedModule> Image::Imports() const {
    std::vector<ImportedModule> modules;
    if (!HasDataDirectory(kDirectoryImport)) {
        return modules;
    }
    // The list ends at a descriptor without name and address table; the size in the directory is
    // not consulted. Running out of the section throws in OffsetOfRva, and the count below stops a
    // list that goes on too long.
    for (uint32_t descriptor = directories_[kDirectoryImport].rva;; descriptor += 20) {
        const size_t at = OffsetOfRva(descriptor, 20);
        const uint32_t lookup = U32(at);
        const uint32_t nameRva = U32(at + 12);
        const uint32_t addressTable = U32(at + 16);
        if (nameRva == 0 && addressTable == 0) {
            break;
        }
        ImportedModule module;
        module.name = CStringAtRva(nameRva);
        // The lookup table names the imports; the address table holds the
        // same before binding, so either will do when one is missing.
        uint32_t thunk = lookup != 0 ? lookup : addressTable;
        for (;; thunk += 4) {
            const uint32_t entry = U32(OffsetOfRva(thunk, 4));
            if (entry == 0) {
                break;
            }
            ImportedFunction function;
            // The high bit marks an import by ordinal: 0x80000011 is ordinal 17. Without it the
            // entry is the RVA of a two-byte hint, with the name right behind it.
            if (entry & 0x80000000u) {
                function.ordinal = uint16_t(entry & 0xFFFF);
            } else {
                function.hint = U16(OffsetOfRva(entry, 2));
                function.name = CStringAtRva(entry + 2);
            }
            module.functions.push_back(function);
            if (module.functions.size() > 0x10000) {
                throw PeError("unterminated import lookup table of " + module.name);
            }
        }
        modules.push_back(module);
        if (modules.size() > 1024) {
            throw PeError("unterminated import directory");
        }
    }
    return modules;
}

// Descends the tree of types, names and languages, filling one field of the key per level. Levels
// 0 and 1 must hold directories and level 2 must hold data, so even a tree that points back into
// itself cannot recurse deeper than three levels.
void Image::WalkResources(uint32_t base, uint32_t offset, int level, ResourceKey key,
                          std::map<ResourceKey, std::vector<uint8_t>>& out) const {
    const size_t dir = OffsetOfRva(base + offset, 16);
    const unsigned named = U16(dir + 12);
    const unsigned numbered = U16(dir + 14);
    // Named entries would stand ahead of the numbered ones. With none, the numbered entries start
    // right behind the 16-byte header.
    if (named != 0) {
        throw PeError("named resource entry at level " + std::to_string(level));
    }
    for (unsigned i = 0; i < numbered; ++i) {
        const size_t entry = OffsetOfRva(base + offset + 16 + 8 * i, 8);
        const uint32_t id = U32(entry);
        const uint32_t target = U32(entry + 4);
        ResourceKey next = key;
        (level == 0 ? next.type : level == 1 ? next.name : next.language) = id;
        // The high bit tells a directory from a data entry; the other 31 bits are the offset from
        // the start of the resources.
        const bool isDirectory = (target & 0x80000000u) != 0;
        if (level < 2) {
            if (!isDirectory) {
                throw PeError("resource leaf above the language level");
            }
            WalkResources(base, target & 0x7FFFFFFFu, level + 1, next, out);
            continue;
        }
        if (isDirectory) {
            throw PeError("resource directory below the language level");
        }
        const size_t data = OffsetOfRva(base + target, 16);
        // Unlike the offsets in the tree, this address is an RVA of the image, so base is not
        // added.
        const uint32_t dataRva = U32(data);
        const uint32_t dataSize = U32(data + 4);
        const size_t from = OffsetOfRva(dataRva, dataSize);
        out[next] = std::vector<uint8_t>(bytes_.begin() + long(from),
                                         bytes_.begin() + long(from + dataSize));
    }
}

std::map<ResourceKey, std::vector<uint8_t>> Image::Resources() const {
    std::map<ResourceKey, std::vector<uint8_t>> out;
    if (HasDataDirectory(kDirectoryResource)) {
        WalkResources(directories_[kDirectoryResource].rva, 0, 0, {}, out);
    }
    return out;
}

// Sums the file as 16-bit words, folding each carry back in, and adds the file's length. The
// result does not depend on the checksum stored in the header, so the two can be compared.
uint32_t Image::ComputeChecksum() const {
    uint32_t sum = 0;
    for (size_t at = 0; at < bytes_.size(); at += 2) {
        if (at == checksumOffset_ || at == checksumOffset_ + 2) {
            continue;
        }
        uint32_t word = bytes_[at];
        // The last byte of a file of odd length counts as a word with a zero high byte.
        if (at + 1 < bytes_.size()) {
            word |= uint32_t(bytes_[at + 1]) << 8;
        }
        sum += word;
        // A carry out of the low 16 bits is added back: 0xFFFF + 2 = 0x10001 becomes 0x0002.
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    return sum + uint32_t(bytes_.size());
}

namespace {

// Little-endian reads from a resource's bytes.
struct Reader {
    // Only a reference, so the bytes must outlive the Reader.
    const std::vector<uint8_t>& data;

    uint16_t U16(size_t at) const {
        if (at + 2 > data.size()) {
            throw PeError("resource data too short at " + std::to_string(at));
        }
        return uint16_t(data[at] | data[at + 1] << 8);
    }
    uint32_t U32(size_t at) const { return uint32_t(U16(at)) | uint32_t(U16(at + 2)) << 16; }
};

// Rounds up to a multiple of four: 5 gives 8, and 8 stays 8.
size_t Align4(size_t at) {
    return (at + 3) & ~size_t(3);
}

// One node of a version record: its key, its value bytes and its children.
struct VersionNode {
    std::u16string key;
    uint16_t type = 0;
    // This and the offsets below count from the start of the resource, not of the node; end is the
    // first byte after the node.
    size_t valueOffset = 0;
    size_t valueBytes = 0;
    size_t childrenBegin = 0;
    size_t end = 0;
};

// Reads length, value length and type, then the key up to its zero, and works out where value and
// children lie. For the root, 6 bytes of header and 32 of "VS_VERSION_INFO" with its zero end at
// 38, so the value starts at 40; with 52 bytes of value the children start at 92.
VersionNode ReadVersionNode(const Reader& reader, size_t at, size_t limit) {
    VersionNode node;
    const uint16_t length = reader.U16(at);
    const uint16_t valueLength = reader.U16(at + 2);
    node.type = reader.U16(at + 4);
    node.end = at + length;
    // The minimum of 6 also makes ReadChildren move forward with every node, and limit keeps a
    // child inside its parent.
    if (length < 6 || node.end > limit) {
        throw PeError("version record node at " + std::to_string(at) + " has a bad length");
    }
    size_t cursor = at + 6;
    for (;;) {
        const uint16_t unit = reader.U16(cursor);
        cursor += 2;
        if (unit == 0) {
            break;
        }
        node.key.push_back(char16_t(unit));
        if (cursor >= node.end) {
            throw PeError("unterminated key in the version record");
        }
    }
    node.valueOffset = Align4(cursor);
    // Text values count their length in UTF-16 units, binary ones in bytes.
    node.valueBytes = node.type == 1 ? size_t(valueLength) * 2 : valueLength;
    if (node.valueOffset + node.valueBytes > node.end) {
        throw PeError("version record value beyond its node");
    }
    node.childrenBegin = Align4(node.valueOffset + node.valueBytes);
    return node;
}

// Siblings start at multiples of four. The padding after the last child may carry the position
// past the parent's end, which ends the loop just as well; a parent without children gives an
// empty list.
std::vector<VersionNode> ReadChildren(const Reader& reader, const VersionNode& parent) {
    std::vector<VersionNode> children;
    for (size_t at = parent.childrenBegin; at < parent.end;) {
        children.push_back(ReadVersionNode(reader, at, parent.end));
        at = Align4(children.back().end);
    }
    return children;
}

std::u16string ReadText(const Reader& reader, const VersionNode& node) {
    std::u16string text;
    for (size_t at = node.valueOffset; at + 2 <= node.valueOffset + node.valueBytes; at += 2) {
        text.push_back(char16_t(reader.U16(at)));
    }
    // An empty value fails here as well. Just one zero is taken off, so a further one stays in the
    // text for the caller to see.
    if (text.empty() || text.back() != u'\0') {
        throw PeError("version string without its terminating zero");
    }
    text.pop_back();
    return text;
}

} // namespace

// The table starts with the number of blocks, then 12 bytes for each: first id, last id, and the
// offset of the first entry from the start of the table. Entries do not hold their id; it follows
// from their place in the block.
std::map<uint32_t, Message> ParseMessageTable(const std::vector<uint8_t>& data) {
    const Reader reader{data};
    std::map<uint32_t, Message> messages;
    const uint32_t blockCount = reader.U32(0);
    if (blockCount > 1024) {
        throw PeError("implausible message block count");
    }
    for (uint32_t b = 0; b < blockCount; ++b) {
        const uint32_t low = reader.U32(4 + 12 * b);
        const uint32_t high = reader.U32(8 + 12 * b);
        size_t at = reader.U32(12 + 12 * b);
        if (high < low || high - low > 0x10000) {
            throw PeError("bad message block bounds");
        }
        // The counter is 64-bit because high may be 0xFFFFFFFF, after which a 32-bit one would
        // wrap to 0 and never end.
        for (uint64_t id = low; id <= high; ++id) {
            const uint16_t length = reader.U16(at);
            const uint16_t flags = reader.U16(at + 2);
            // The length includes the 4 bytes of length and flags, so a smaller one would turn the
            // range copied below backwards.
            if (length < 4 || at + length > data.size()) {
                throw PeError("bad message entry length");
            }
            // Assigning to the map would silently replace the earlier text.
            if (messages.count(uint32_t(id)) != 0) {
                throw PeError("message id listed twice");
            }
            messages[uint32_t(id)] = {flags,
                                      std::vector<uint8_t>(data.begin() + long(at + 4),
                                                           data.begin() + long(at + length))};
            at += length;
        }
    }
    return messages;
}

// The 52 bytes of the fixed part are 13 numbers, of which the first 11 are kept. The children of
// the root follow in either order; a block that is neither strings nor variables is an error,
// while a variable other than Translation is passed over.
VersionRecord ParseVersionRecord(const std::vector<uint8_t>& data) {
    const Reader reader{data};
    const VersionNode root = ReadVersionNode(reader, 0, data.size());
    if (root.key != u"VS_VERSION_INFO" || root.valueBytes != 52) {
        throw PeError("not a VS_VERSION_INFO record with a fixed part");
    }
    VersionRecord record;
    const size_t fixed = root.valueOffset;
    record.signature = reader.U32(fixed);
    record.structVersion = reader.U32(fixed + 4);
    record.fileVersionMs = reader.U32(fixed + 8);
    record.fileVersionLs = reader.U32(fixed + 12);
    record.productVersionMs = reader.U32(fixed + 16);
    record.productVersionLs = reader.U32(fixed + 20);
    record.fileFlagsMask = reader.U32(fixed + 24);
    record.fileFlags = reader.U32(fixed + 28);
    record.fileOs = reader.U32(fixed + 32);
    record.fileType = reader.U32(fixed + 36);
    record.fileSubtype = reader.U32(fixed + 40);
    for (const VersionNode& child : ReadChildren(reader, root)) {
        if (child.key == u"StringFileInfo") {
            for (const VersionNode& table : ReadChildren(reader, child)) {
                // The entry is made even when the table has no strings, so an empty table still
                // shows up in the record.
                auto& strings = record.strings[table.key];
                for (const VersionNode& entry : ReadChildren(reader, table)) {
                    strings.emplace_back(entry.key, ReadText(reader, entry));
                }
            }
        } else if (child.key == u"VarFileInfo") {
            for (const VersionNode& var : ReadChildren(reader, child)) {
                if (var.key != u"Translation") {
                    continue;
                }
                // A Translation value may list several pairs of 4 bytes. The bytes 09 04 B0 04
                // read as 0x04B00409: language 0x0409, code page 0x04B0.
                for (size_t at = var.valueOffset; at + 4 <= var.valueOffset + var.valueBytes;
                     at += 4) {
                    record.translations.push_back(reader.U32(at));
                }
            }
        } else {
            throw PeError("unknown block in the version record");
        }
    }
    return record;
}

} // namespace pe
