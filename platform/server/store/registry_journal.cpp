// The records of the registry's journal (see registry_journal.h). A record
// is its payload length and a CRC-32 of the payload, then the payload: the
// kind of change, the key's path, the value's name, type and data, each
// string and byte array preceded by its 32-bit length, all little-endian.
#include "registry_journal.h"

#include <array>
#include <cstdint>

namespace ntsim::server {

namespace {

constexpr size_t kRecordHeader = 8;
// A record larger than this is damage, not a change.
constexpr uint32_t kMaximumPayload = 64u << 20;

uint32_t Crc32(const uint8_t* data, size_t size) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> entries{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            entries[i] = c;
        }
        return entries;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFu;
}

void PutWord(std::string& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>(value >> (8 * i)));
    }
}

void PutBytes(std::string& out, const void* data, size_t size) {
    PutWord(out, static_cast<uint32_t>(size));
    out.append(static_cast<const char*>(data), size);
}

class Cursor {
public:
    Cursor(const uint8_t* data, size_t size) : data_(data), left_(size) {}
    bool Word(uint32_t* value) {
        if (left_ < 4) {
            return false;
        }
        *value =
            data_[0] | (data_[1] << 8) | (data_[2] << 16) | (static_cast<uint32_t>(data_[3]) << 24);
        data_ += 4;
        left_ -= 4;
        return true;
    }
    bool Text(std::string* text) {
        uint32_t size = 0;
        if (!Word(&size) || size > left_) {
            return false;
        }
        text->assign(reinterpret_cast<const char*>(data_), size);
        data_ += size;
        left_ -= size;
        return true;
    }
    bool Bytes(std::vector<uint8_t>* bytes) {
        uint32_t size = 0;
        if (!Word(&size) || size > left_) {
            return false;
        }
        bytes->assign(data_, data_ + size);
        data_ += size;
        left_ -= size;
        return true;
    }
    // Passes over a string or byte array.
    bool Skip() {
        uint32_t size = 0;
        if (!Word(&size) || size > left_) {
            return false;
        }
        data_ += size;
        left_ -= size;
        return true;
    }
    bool AtEnd() const { return left_ == 0; }

private:
    const uint8_t* data_;
    size_t left_;
};

} // namespace

std::string EncodeJournalRecord(const RegistryChange& change) {
    std::string payload;
    PutWord(payload, static_cast<uint32_t>(change.kind));
    PutBytes(payload, change.keyPath.data(), change.keyPath.size());
    PutBytes(payload, change.value.name.data(), change.value.name.size());
    PutWord(payload, change.value.type);
    PutBytes(payload, change.value.data.data(), change.value.data.size());
    std::string record;
    PutWord(record, static_cast<uint32_t>(payload.size()));
    PutWord(record, Crc32(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
    return record + payload;
}

namespace {

// What the record at the start of `data` is.
enum class Record { Whole, CutShort, Damaged };

// Checks the record at the start of `data` (of `size` bytes): a whole record
// has a payload that fits, decodes to exactly its length, and matches its
// checksum. Its change and length are returned when `change` is given.
Record CheckRecord(const uint8_t* data, size_t size, RegistryChange* change, size_t* length) {
    if (size < kRecordHeader) {
        return Record::CutShort;
    }
    Cursor header(data, kRecordHeader);
    uint32_t payloadSize = 0, crc = 0;
    header.Word(&payloadSize);
    header.Word(&crc);
    if (payloadSize > kMaximumPayload) {
        return Record::Damaged;
    }
    if (size - kRecordHeader < payloadSize) {
        return Record::CutShort;
    }
    // The lengths inside the payload first: they rule out most places that
    // are no record at little cost, before the checksum of the whole.
    const uint8_t* payload = data + kRecordHeader;
    Cursor lengths(payload, payloadSize);
    uint32_t kind = 0, type = 0;
    if (!lengths.Word(&kind) || kind > RegistryChange::DeleteValue || !lengths.Skip() ||
        !lengths.Skip() || !lengths.Word(&type) || !lengths.Skip() || !lengths.AtEnd()) {
        return Record::Damaged;
    }
    if (Crc32(payload, payloadSize) != crc) {
        return Record::Damaged;
    }
    if (change != nullptr) {
        Cursor fields(payload, payloadSize);
        fields.Word(&kind);
        change->kind = static_cast<RegistryChange::Kind>(kind);
        fields.Text(&change->keyPath);
        fields.Text(&change->value.name);
        fields.Word(&change->value.type);
        fields.Bytes(&change->value.data);
        *length = kRecordHeader + payloadSize;
    }
    return Record::Whole;
}

// Where the first whole record after the one at `at` (which is not whole)
// begins; `bytes.size()` when there is none. The end that its length names
// is tried first: when only its payload or checksum was damaged, that is
// where the next record is, and no record inside its payload is taken
// for one.
size_t NextWholeRecord(const std::string& bytes, size_t at) {
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const size_t size = bytes.size();
    Cursor header(data + at, size - at);
    uint32_t payloadSize = 0;
    if (header.Word(&payloadSize) && payloadSize <= kMaximumPayload &&
        size - at - kRecordHeader >= payloadSize) {
        size_t named = at + kRecordHeader + payloadSize;
        if (named < size &&
            CheckRecord(data + named, size - named, nullptr, nullptr) == Record::Whole) {
            return named;
        }
    }
    for (size_t next = at + 1; next + kRecordHeader <= size; ++next) {
        if (CheckRecord(data + next, size - next, nullptr, nullptr) == Record::Whole) {
            return next;
        }
    }
    return size;
}

} // namespace

JournalReading ReadJournal(const std::string& bytes) {
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    JournalReading reading;
    size_t at = 0;
    while (at < bytes.size()) {
        RegistryChange change{};
        size_t length = 0;
        Record record = CheckRecord(data + at, bytes.size() - at, &change, &length);
        if (record == Record::Whole) {
            reading.changes.push_back(std::move(change));
            at += length;
            reading.whole = at;
            continue;
        }
        size_t next = NextWholeRecord(bytes, at);
        if (next == bytes.size() && record == Record::CutShort) {
            reading.cutShort = true;
        } else {
            reading.damaged.push_back({at, next - at});
        }
        at = next;
    }
    return reading;
}

} // namespace ntsim::server
