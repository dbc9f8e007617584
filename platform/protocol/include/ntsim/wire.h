// The byte format of requests and replies between programs and the machine
// process: little-endian fixed-width numbers, and strings and byte arrays
// preceded by their 32-bit length. A Reader never reads beyond its buffer;
// a malformed message only clears its `ok` flag.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace ntsim::wire {

// Largest payload of one frame. A frame that announces more is malformed.
constexpr uint32_t kMaxPayload = 4u << 20;

// Every frame starts with this header: the payload length, then the request
// code (program to machine) or the Win32 result (machine to program).
struct FrameHeader {
    uint32_t length;
    uint32_t code;
};
constexpr size_t kHeaderSize = 8;

class Writer {
public:
    explicit Writer(std::vector<uint8_t>& out) : out_(out) {}

    void operator()(uint32_t value) { Put(&value, 4); }
    void operator()(int32_t value) { Put(&value, 4); }
    void operator()(uint64_t value) { Put(&value, 8); }
    void operator()(const std::string& text) { PutBytes(text.data(), text.size()); }
    void operator()(const std::u16string& text) { PutBytes(text.data(), text.size() * 2); }
    void operator()(const std::vector<uint8_t>& bytes) { PutBytes(bytes.data(), bytes.size()); }
    void operator()(const std::vector<std::string>& list) {
        (*this)(static_cast<uint32_t>(list.size()));
        for (const auto& item : list) {
            (*this)(item);
        }
    }
    template <class T> void operator()(const std::vector<T>& list) {
        (*this)(static_cast<uint32_t>(list.size()));
        for (const auto& item : list) {
            const_cast<T&>(item).Visit(*this);
        }
    }
    template <class T>
    requires std::is_class_v<T>
    void operator()(const T& record) { const_cast<T&>(record).Visit(*this); }

private:
    void Put(const void* data, size_t size) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        out_.insert(out_.end(), bytes, bytes + size);
    }
    void PutBytes(const void* data, size_t size) {
        (*this)(static_cast<uint32_t>(size));
        Put(data, size);
    }
    std::vector<uint8_t>& out_;
};

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), left_(size) {}

    bool ok() const { return ok_; }
    // A message must be read to its last byte: trailing bytes make it malformed.
    bool Finished() const { return ok_ && left_ == 0; }

    void operator()(uint32_t& value) { Get(&value, 4); }
    void operator()(int32_t& value) { Get(&value, 4); }
    void operator()(uint64_t& value) { Get(&value, 8); }
    void operator()(std::string& text) {
        uint32_t size = Length(1);
        text.assign(reinterpret_cast<const char*>(data_), size);
        Skip(size);
    }
    void operator()(std::u16string& text) {
        uint32_t size = Length(1);
        if (size % 2 != 0) {
            Fail();
            return;
        }
        text.resize(size / 2);
        if (size != 0) {
            std::memcpy(text.data(), data_, size);
        }
        Skip(size);
    }
    void operator()(std::vector<uint8_t>& bytes) {
        uint32_t size = Length(1);
        bytes.assign(data_, data_ + size);
        Skip(size);
    }
    void operator()(std::vector<std::string>& list) {
        uint32_t count = Length(4);
        list.clear();
        for (uint32_t i = 0; i < count && ok_; ++i) {
            list.emplace_back();
            (*this)(list.back());
        }
    }
    template <class T> void operator()(std::vector<T>& list) {
        // Every record takes at least one byte on the wire.
        uint32_t count = Length(1);
        list.clear();
        for (uint32_t i = 0; i < count && ok_; ++i) {
            list.emplace_back();
            list.back().Visit(*this);
        }
    }
    template <class T>
    requires std::is_class_v<T>
    void operator()(T& record) { record.Visit(*this); }

private:
    void Fail() {
        ok_ = false;
        left_ = 0;
    }
    void Get(void* out, size_t size) {
        if (!ok_ || left_ < size) {
            Fail();
            std::memset(out, 0, size);
            return;
        }
        std::memcpy(out, data_, size);
        Skip(size);
    }
    // A length prefix, checked against what is left: `unit` is the least
    // number of bytes that each counted item occupies.
    uint32_t Length(uint32_t unit) {
        uint32_t count = 0;
        Get(&count, 4);
        if (!ok_ || static_cast<uint64_t>(count) * unit > left_) {
            Fail();
            return 0;
        }
        return count;
    }
    void Skip(size_t size) {
        data_ += size;
        left_ -= size;
    }

    const uint8_t* data_;
    size_t left_;
    bool ok_ = true;
};

// A whole frame: header and the encoded message.
template <class Message> std::vector<uint8_t> EncodeFrame(uint32_t code, const Message& message) {
    // Room for the header and a small message from the start.
    std::vector<uint8_t> frame;
    frame.reserve(64);
    frame.resize(kHeaderSize);
    Writer writer(frame);
    writer(message);
    FrameHeader header{static_cast<uint32_t>(frame.size() - kHeaderSize), code};
    std::memcpy(frame.data(), &header, kHeaderSize);
    return frame;
}

template <class Message> bool Decode(const uint8_t* data, size_t size, Message& message) {
    Reader reader(data, size);
    reader(message);
    return reader.Finished();
}

} // namespace ntsim::wire
