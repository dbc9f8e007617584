/*
 * The installer's texts: a growable 8-bit text over the C runtime's heap,
 * so that the installer needs no C++ runtime library. When the heap is
 * exhausted a text keeps what it had, cut short, and the run goes on.
 */
#ifndef ZELSETUP_TEXT_H
#define ZELSETUP_TEXT_H

#include <stddef.h>
#include <stdint.h>

#include <string_view>

namespace zelsetup {

class Text {
public:
    Text() = default;
    Text(std::string_view text) { Append(text); }
    Text(const char* text) : Text(std::string_view(text)) {}
    Text(const Text& other) : Text(other.View()) {}
    Text(Text&& other) noexcept;
    Text& operator=(Text other) noexcept;
    ~Text();

    Text& operator+=(std::string_view text) {
        Append(text);
        return *this;
    }
    Text& operator+=(char c) {
        Append(std::string_view(&c, 1));
        return *this;
    }

    std::string_view View() const { return std::string_view(data_, size_); }
    // Zero-terminated, also when empty.
    const char* CString() const { return data_ != nullptr ? data_ : ""; }
    // The characters themselves, for the system's in-place conversions.
    char* Data() { return data_; }
    size_t Size() const { return size_; }
    bool Empty() const { return size_ == 0; }
    char Back() const { return data_[size_ - 1]; }
    void PopBack() { data_[--size_] = '\0'; }

    friend bool operator==(const Text& left, std::string_view right) {
        return left.View() == right;
    }

private:
    void Append(std::string_view text);

    char* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// A number as decimal digits, with a minus sign when negative.
Text DecimalText(int32_t value);
// A number as eight upper-case hexadecimal digits.
Text HexadecimalText(uint32_t value);

} // namespace zelsetup

#endif
