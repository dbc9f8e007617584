// zip_archive: packs files into a ZIP archive that depends on nothing but
// their names and contents, so that the same files give the same archive
// wherever and whenever they are packed. Built with the host compiler during
// the Windows build.
//
//   zip_archive ARCHIVE FOLDER ENTRY...
//
// Each ENTRY is a path relative to FOLDER, with "/" between its parts; it is
// stored under that name, in the order given. What the packing machine would
// otherwise add is fixed: every entry has the time 1 January 2000, 00:00, and
// the attributes of an ordinary file as MS-DOS and Windows record them; there
// are no extra fields (no Unix times, owners or modes), no directory entries
// and no comments. Contents are deflated at the highest level (or stored,
// when deflating would not make them smaller); text files, those of plain
// ASCII, are marked as such for the unpacking tools.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "tool_bytes.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// 2000-01-01 00:00:00 in MS-DOS form: (year - 1980) << 9 | month << 5 | day,
// and hour << 11 | minute << 5 | seconds / 2.
constexpr uint16_t kDosDate = (2000 - 1980) << 9 | 1 << 5 | 1;
constexpr uint16_t kDosTime = 0;
// Made by an MS-DOS (FAT) system following version 2.0 of the format, which
// is also the version needed for deflated entries (1.0 for stored ones).
constexpr uint16_t kMadeByDos20 = 20;
constexpr uint16_t kVersionDeflated = 20;
constexpr uint16_t kVersionStored = 10;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;
constexpr uint16_t kFlagMaximumCompression = 0x0002;
constexpr uint32_t kAttributeArchive = 0x20; // FILE_ATTRIBUTE_ARCHIVE
constexpr uint16_t kInternalText = 0x0001;

struct Entry {
    std::string name;
    uint32_t crc = 0;
    uint32_t size = 0;
    uint16_t method = kMethodStored;
    uint16_t flags = 0;
    uint16_t internal = 0;
    Bytes stored; // the contents as they go into the archive
    uint32_t offset = 0;
};

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw Failure("cannot read " + path);
    }
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Raw deflate (no zlib header), as ZIP keeps it.
Bytes Deflate(const Bytes& data) {
    z_stream stream = {};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        throw Failure("cannot start deflating");
    }
    Bytes out(deflateBound(&stream, uLong(data.size())));
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = uInt(data.size());
    stream.next_out = out.data();
    stream.avail_out = uInt(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END) {
        throw Failure("deflating failed");
    }
    return out;
}

bool IsAsciiText(const Bytes& data) {
    for (uint8_t byte : data) {
        if (!(byte == '\r' || byte == '\n' || byte == '\t' || (byte >= 0x20 && byte < 0x7F))) {
            return false;
        }
    }
    return true;
}

bool IsPlainName(const std::string& name) {
    if (name.empty() || name.size() > 0xFFFF || name.front() == '/' || name.back() == '/' ||
        name.find('\\') != std::string::npos) {
        return false;
    }
    size_t start = 0;
    while (start <= name.size()) {
        const size_t end = std::min(name.find('/', start), name.size());
        const std::string part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

Entry Pack(const std::string& folder, const std::string& name) {
    if (!IsPlainName(name)) {
        throw Failure("entry name " + name + " is not a plain relative path");
    }
    const Bytes data = ReadFile(folder + "/" + name);
    if (data.size() > 0xFFFFFFFEu) {
        throw Failure(name + " is too large for a ZIP archive without extensions");
    }
    Entry entry;
    entry.name = name;
    entry.size = uint32_t(data.size());
    entry.crc = uint32_t(crc32(crc32(0, nullptr, 0), data.data(), uInt(data.size())));
    entry.internal = IsAsciiText(data) ? kInternalText : 0;
    Bytes deflated = Deflate(data);
    if (deflated.size() < data.size()) {
        entry.method = kMethodDeflated;
        entry.flags = kFlagMaximumCompression;
        entry.stored = std::move(deflated);
    } else {
        entry.stored = data;
    }
    return entry;
}

// The fields that the local header and the central directory share, from
// "version needed" to the name's length.
void PutCommonFields(Bytes& out, const Entry& entry) {
    PutLe16(out, entry.method == kMethodDeflated ? kVersionDeflated : kVersionStored);
    PutLe16(out, entry.flags);
    PutLe16(out, entry.method);
    PutLe16(out, kDosTime);
    PutLe16(out, kDosDate);
    PutLe32(out, entry.crc);
    PutLe32(out, uint32_t(entry.stored.size()));
    PutLe32(out, entry.size);
    PutLe16(out, uint32_t(entry.name.size()));
    PutLe16(out, 0); // no extra field
}

Bytes Archive(std::vector<Entry>& entries) {
    Bytes out;
    for (Entry& entry : entries) {
        entry.offset = uint32_t(out.size());
        PutLe32(out, 0x04034B50);
        PutCommonFields(out, entry);
        out.insert(out.end(), entry.name.begin(), entry.name.end());
        out.insert(out.end(), entry.stored.begin(), entry.stored.end());
        if (out.size() > 0xFFFFFFFFu) {
            throw Failure("the archive grows beyond 4 GB");
        }
    }
    const uint32_t directoryOffset = uint32_t(out.size());
    for (const Entry& entry : entries) {
        PutLe32(out, 0x02014B50);
        PutLe16(out, kMadeByDos20);
        PutCommonFields(out, entry);
        PutLe16(out, 0); // no comment
        PutLe16(out, 0); // disk 0
        PutLe16(out, entry.internal);
        PutLe32(out, kAttributeArchive);
        PutLe32(out, entry.offset);
        out.insert(out.end(), entry.name.begin(), entry.name.end());
    }
    const uint32_t directorySize = uint32_t(out.size() - directoryOffset);
    PutLe32(out, 0x06054B50);
    PutLe16(out, 0); // this disk
    PutLe16(out, 0); // the disk of the directory
    PutLe16(out, uint32_t(entries.size()));
    PutLe16(out, uint32_t(entries.size()));
    PutLe32(out, directorySize);
    PutLe32(out, directoryOffset);
    PutLe16(out, 0); // no comment
    return out;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: zip_archive <archive> <folder> <entry>...\n");
        return 2;
    }
    const std::string archive = argv[1];
    try {
        if (argc - 3 > 0xFFFF) {
            throw Failure("too many entries for a ZIP archive without extensions");
        }
        std::vector<Entry> entries;
        for (int arg = 3; arg < argc; ++arg) {
            entries.push_back(Pack(argv[2], argv[arg]));
        }
        const Bytes bytes = Archive(entries);
        std::ofstream out(archive, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        if (!out) {
            throw Failure("cannot write " + archive);
        }
    } catch (const Failure& failure) {
        std::fprintf(stderr, "zip_archive: %s\n", failure.what());
        std::remove(archive.c_str());
        return 1;
    }
    return 0;
}
