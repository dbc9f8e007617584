// pe_finish: finishes a driver image after GNU ld. It marks the named
// sections discardable (the INIT section of the start-up code, which the
// kernel loader frees once DriverEntry has returned; GNU ld has no way to say
// so) and then writes the image checksum into the optional header, which the
// NT kernel verifies when it loads a driver and GNU ld leaves zero. Built
// with the host compiler during the Windows build.
//
//   pe_finish [--discardable SECTION]... IMAGE
//
// The checksum is the sum of the file as little-endian 16-bit words (the
// checksum field counted as zero), carries folded back into 16 bits after
// each addition, plus the length of the file.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kSectionDiscardable = 0x02000000;
// File header: PE signature (4), machine (2), section count (2), ..., size of
// the optional header at offset 16 of the file header.
constexpr size_t kFileHeaderSize = 20;
constexpr size_t kSectionHeaderSize = 40;

uint32_t ReadLe32(const std::vector<uint8_t>& image, size_t offset) {
    return uint32_t(image[offset]) | uint32_t(image[offset + 1]) << 8 |
           uint32_t(image[offset + 2]) << 16 | uint32_t(image[offset + 3]) << 24;
}

uint16_t ReadLe16(const std::vector<uint8_t>& image, size_t offset) {
    return uint16_t(image[offset] | image[offset + 1] << 8);
}

void WriteLe32(std::vector<uint8_t>& image, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        image[offset + i] = uint8_t(value >> (8 * i));
    }
}

uint32_t ImageChecksum(const std::vector<uint8_t>& image, size_t checksumOffset) {
    uint32_t sum = 0;
    for (size_t at = 0; at < image.size(); at += 2) {
        if (at == checksumOffset || at == checksumOffset + 2) {
            continue;
        }
        uint32_t word = image[at];
        if (at + 1 < image.size()) {
            word |= uint32_t(image[at + 1]) << 8;
        }
        sum += word;
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    return sum + uint32_t(image.size());
}

// Sets the discardable flag of the section `name`; false when there is none.
bool MarkDiscardable(std::vector<uint8_t>& image, size_t peOffset, const std::string& name) {
    const size_t sectionCount = ReadLe16(image, peOffset + 6);
    const size_t optionalHeaderSize = ReadLe16(image, peOffset + 4 + 16);
    const size_t table = peOffset + 4 + kFileHeaderSize + optionalHeaderSize;
    for (size_t index = 0; index < sectionCount; ++index) {
        const size_t header = table + index * kSectionHeaderSize;
        if (header + kSectionHeaderSize > image.size()) {
            return false;
        }
        char stored[9] = {};
        std::memcpy(stored, &image[header], 8);
        if (name == stored) {
            WriteLe32(image, header + 36, ReadLe32(image, header + 36) | kSectionDiscardable);
            return true;
        }
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> discardable;
    int arg = 1;
    for (; arg + 1 < argc && std::strcmp(argv[arg], "--discardable") == 0; arg += 2) {
        discardable.push_back(argv[arg + 1]);
    }
    if (arg + 1 != argc) {
        std::fprintf(stderr, "usage: pe_finish [--discardable SECTION]... <image>\n");
        return 2;
    }
    const char* path = argv[arg];
    std::vector<uint8_t> image;
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "pe_finish: cannot open %s\n", path);
            return 1;
        }
        image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (image.size() < 64 || image[0] != 'M' || image[1] != 'Z') {
        std::fprintf(stderr, "pe_finish: %s is not an MZ image\n", path);
        return 1;
    }
    const size_t peOffset = ReadLe32(image, 60);
    // PE signature (4), file header (20), then the checksum at offset 64 of
    // the optional header.
    const size_t checksumOffset = peOffset + 4 + kFileHeaderSize + 64;
    if (peOffset > image.size() - 4 || checksumOffset + 4 > image.size() ||
        ReadLe32(image, peOffset) != 0x4550) {
        std::fprintf(stderr, "pe_finish: %s is not a PE image\n", path);
        return 1;
    }
    for (const std::string& name : discardable) {
        if (!MarkDiscardable(image, peOffset, name)) {
            std::fprintf(stderr, "pe_finish: %s has no section %s\n", path, name.c_str());
            return 1;
        }
    }
    WriteLe32(image, checksumOffset, ImageChecksum(image, checksumOffset));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    if (!out) {
        std::fprintf(stderr, "pe_finish: cannot write %s\n", path);
        return 1;
    }
    return 0;
}
