// pe_checksum: writes the image checksum into the optional header of a PE
// file. The NT kernel verifies it when it loads a driver, and GNU ld leaves
// it zero. Built with the host compiler during the Windows build.
//
// The checksum is the sum of the file as little-endian 16-bit words (the
// checksum field counted as zero), carries folded back into 16 bits after
// each addition, plus the length of the file.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

uint32_t ReadLe32(const std::vector<uint8_t>& image, size_t offset) {
    return uint32_t(image[offset]) | uint32_t(image[offset + 1]) << 8 |
           uint32_t(image[offset + 2]) << 16 | uint32_t(image[offset + 3]) << 24;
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

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: pe_checksum <image>\n");
        return 2;
    }
    std::vector<uint8_t> image;
    {
        std::ifstream in(argv[1], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "pe_checksum: cannot open %s\n", argv[1]);
            return 1;
        }
        image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (image.size() < 64 || image[0] != 'M' || image[1] != 'Z') {
        std::fprintf(stderr, "pe_checksum: %s is not an MZ image\n", argv[1]);
        return 1;
    }
    const size_t peOffset = ReadLe32(image, 60);
    // PE signature (4), file header (20), then the checksum at offset 64 of
    // the optional header.
    const size_t checksumOffset = peOffset + 4 + 20 + 64;
    if (peOffset > image.size() - 4 || checksumOffset + 4 > image.size() ||
        ReadLe32(image, peOffset) != 0x4550) {
        std::fprintf(stderr, "pe_checksum: %s is not a PE image\n", argv[1]);
        return 1;
    }
    const uint32_t checksum = ImageChecksum(image, checksumOffset);
    for (int i = 0; i < 4; ++i) {
        image[checksumOffset + i] = uint8_t(checksum >> (8 * i));
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    if (!out) {
        std::fprintf(stderr, "pe_checksum: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
