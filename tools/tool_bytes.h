// Little-endian numbers appended to a byte buffer, as the binary formats that
// the build's host tools write (ZIP, COFF, import libraries) store them.
#pragma once

#include <cstdint>
#include <vector>

inline void PutLe16(std::vector<uint8_t>& out, uint32_t value) {
    out.push_back(uint8_t(value));
    out.push_back(uint8_t(value >> 8));
}

inline void PutLe32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(uint8_t(value >> shift));
    }
}
