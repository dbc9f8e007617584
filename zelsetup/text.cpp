/*
 * The installer's texts on the C runtime's heap.
 */
#include "text.h"

#include <stdlib.h>
#include <string.h>

namespace zelsetup {

// Keeps each text in a heap block owned by one Text: constructors and += go through Append, the
// only place that allocates, and moves hand the block on. Without a block, size and capacity are
// 0; otherwise a zero follows the last character and counts towards the capacity.
Text::Text(Text&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
    other.data_ = nullptr;
    other.size_ = 0;
    other.capacity_ = 0;
}

// Taking the operand by value makes self-assignment harmless.
Text& Text::operator=(Text other) noexcept {
    // The old characters leave with `other`.
    char* const data = data_;
    const size_t size = size_;
    const size_t capacity = capacity_;
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = data;
    other.size_ = size;
    other.capacity_ = capacity;
    return *this;
}

Text::~Text() {
    free(data_);
}

void Text::Append(std::string_view text) {
    if (text.empty()) {
        return;
    }
    size_t length = text.size();
    if (size_ + length + 1 > capacity_) {
        // Doubling keeps a run of appends linear.
        size_t wanted = capacity_ < 32 ? 32 : capacity_;
        // Appending 40 characters to an empty text needs 41 bytes, so 32 becomes 64.
        while (wanted < size_ + length + 1) {
            wanted *= 2;
        }
        char* grown = static_cast<char*>(realloc(data_, wanted));
        if (grown == nullptr) {
            if (capacity_ == 0) {
                return;
            }
            // The old block survives a failed realloc, so its free room is filled: capacity 32 and
            // size 20 leave 11 characters.
            length = capacity_ - size_ - 1;
        } else {
            data_ = grown;
            capacity_ = wanted;
        }
    }
    memcpy(data_ + size_, text.data(), length);
    size_ += length;
    data_[size_] = '\0';
}

Text DecimalText(int32_t value) {
    // Room for "-2147483648", which has 11 characters.
    char digits[12];
    size_t start = sizeof digits;
    // The magnitude as unsigned, so that the smallest value has one too.
    uint32_t rest = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    // Runs at least once, so 0 gives "0".
    do {
        digits[--start] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    if (value < 0) {
        digits[--start] = '-';
    }
    return Text(std::string_view(digits + start, sizeof digits - start));
}

Text HexadecimalText(uint32_t value) {
    char digits[8];
    // Fills from the right, keeping leading zeros: 255 gives "000000FF".
    for (int index = 7; index >= 0; --index) {
        digits[index] = "0123456789ABCDEF"[value & 0xF];
        value >>= 4;
    }
    return Text(std::string_view(digits, sizeof digits));
}

} // namespace zelsetup
