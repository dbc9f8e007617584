// A small reader of 32-bit PE images, for checking the tables of the
// Windows binaries as the NT loader sees them: headers, exports, imports,
// resources, and the two resource formats the system ships (message tables
// and version records).
//
// Every read is bounds-checked; a malformed image throws PeError with a text
// that says what is wrong.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pe {

class PeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Headers {
    uint16_t machine = 0;
    uint16_t characteristics = 0;
    uint16_t magic = 0;
    uint32_t entryPointRva = 0;
    uint32_t imageBase = 0;
    uint32_t sectionAlignment = 0;
    uint32_t fileAlignment = 0;
    uint16_t majorOsVersion = 0;
    uint16_t minorOsVersion = 0;
    uint16_t majorSubsystemVersion = 0;
    uint16_t minorSubsystemVersion = 0;
    uint32_t checksum = 0;
    uint16_t subsystem = 0;
    uint16_t dllCharacteristics = 0;
};

struct Section {
    std::string name;
    uint32_t virtualAddress = 0;
    uint32_t virtualSize = 0;
    uint32_t rawOffset = 0;
    uint32_t rawSize = 0;
    uint32_t characteristics = 0;
};

// One slot of the export address table and the names that lead to it.
struct Export {
    uint32_t ordinal = 0;
    uint32_t rva = 0; // 0: the ordinal is not assigned
    std::vector<std::string> names;
};

struct ExportTable {
    std::string moduleName;
    uint32_t ordinalBase = 0;
    std::vector<Export> entries; // in ordinal order, gaps included
};

struct ImportedFunction {
    std::string name;  // empty when imported by ordinal
    uint16_t hint = 0; // with a name: where the loader looks for it first in the exports
    std::optional<uint16_t> ordinal;
};

struct ImportedModule {
    std::string name;
    std::vector<ImportedFunction> functions;
};

// A resource is addressed by type, name and language; names and types here
// are numeric, as in every resource this system ships.
struct ResourceKey {
    uint32_t type = 0;
    uint32_t name = 0;
    uint32_t language = 0;
    auto operator<=>(const ResourceKey&) const = default;
};

class Image {
public:
    static Image Load(const std::string& path);
    explicit Image(std::vector<uint8_t> bytes);

    const Headers& headers() const { return headers_; }
    const std::vector<Section>& sections() const { return sections_; }
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    bool HasDataDirectory(unsigned index) const;

    std::optional<ExportTable> Exports() const;
    std::vector<ImportedModule> Imports() const;
    // The names of the functions imported from `module` (its name exactly as
    // the import table gives it), sorted.
    std::vector<std::string> ImportedNames(const std::string& module) const;
    // Resources with numeric type, name and language; a named entry anywhere
    // in the tree is an error, since none of ours has one.
    std::map<ResourceKey, std::vector<uint8_t>> Resources() const;

    // The checksum that the header should hold for the file as it is.
    uint32_t ComputeChecksum() const;

private:
    struct Directory {
        uint32_t rva = 0;
        uint32_t size = 0;
    };

    size_t OffsetOfRva(uint32_t rva, size_t length) const;
    uint8_t U8(size_t offset) const;
    uint16_t U16(size_t offset) const;
    uint32_t U32(size_t offset) const;
    std::string CStringAtRva(uint32_t rva) const;
    void WalkResources(uint32_t base, uint32_t offset, int level, ResourceKey key,
                       std::map<ResourceKey, std::vector<uint8_t>>& out) const;

    std::vector<uint8_t> bytes_;
    Headers headers_;
    size_t checksumOffset_ = 0;
    std::vector<Directory> directories_;
    std::vector<Section> sections_;
};

// A message-table resource: the entries keyed by message id.
struct Message {
    uint16_t flags = 0;              // 0: 8-bit text, 1: UTF-16
    std::vector<uint8_t> entryBytes; // the text with its padding, as stored
};
std::map<uint32_t, Message> ParseMessageTable(const std::vector<uint8_t>& data);

// A version record: the fixed part and the strings of each string table.
struct VersionRecord {
    uint32_t signature = 0;
    uint32_t structVersion = 0;
    uint32_t fileVersionMs = 0, fileVersionLs = 0;
    uint32_t productVersionMs = 0, productVersionLs = 0;
    uint32_t fileFlagsMask = 0, fileFlags = 0;
    uint32_t fileOs = 0, fileType = 0, fileSubtype = 0;
    // Block name ("040904B0") to its key/value pairs, in stored order. Values
    // are UTF-16 code units; without their terminating zero.
    std::map<std::u16string, std::vector<std::pair<std::u16string, std::u16string>>> strings;
    std::vector<uint32_t> translations; // language in the low word, code page in the high
};
VersionRecord ParseVersionRecord(const std::vector<uint8_t>& data);

constexpr uint32_t kResourceTypeVersion = 16;
constexpr uint32_t kResourceTypeMessageTable = 11;

constexpr unsigned kDirectoryExport = 0;
constexpr unsigned kDirectoryImport = 1;
constexpr unsigned kDirectoryResource = 2;
constexpr unsigned kDirectoryBaseReloc = 5;
constexpr unsigned kDirectoryTls = 9;
constexpr unsigned kDirectoryDelayImport = 13;

} // namespace pe
