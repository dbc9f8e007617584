// The registry's journal (see registry_journal.h). A record is its payload
// length and a CRC-32 of the payload, then the payload: the kind of change,
// the key's path, the value's name, type and data, each string and byte
// array preceded by its 32-bit length, all little-endian.
#include "registry_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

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
    bool AtEnd() const { return left_ == 0; }

private:
    const uint8_t* data_;
    size_t left_;
};

bool WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t written = write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            if (written == 0) {
                errno = ENOSPC;
            }
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}

std::string ReadWhole(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    if (file) {
        text << file.rdbuf();
    }
    return text.str();
}

void SyncFolder(const std::string& folder) {
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
}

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

size_t DecodeJournal(const std::string& bytes, std::vector<RegistryChange>* changes) {
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    size_t at = 0;
    while (bytes.size() - at >= kRecordHeader) {
        Cursor header(data + at, kRecordHeader);
        uint32_t size = 0, crc = 0;
        header.Word(&size);
        header.Word(&crc);
        if (size > kMaximumPayload || bytes.size() - at - kRecordHeader < size ||
            Crc32(data + at + kRecordHeader, size) != crc) {
            break;
        }
        Cursor payload(data + at + kRecordHeader, size);
        uint32_t kind = 0;
        RegistryChange change{};
        if (!payload.Word(&kind) || kind > RegistryChange::DeleteValue ||
            !payload.Text(&change.keyPath) || !payload.Text(&change.value.name) ||
            !payload.Word(&change.value.type) || !payload.Bytes(&change.value.data) ||
            !payload.AtEnd()) {
            break;
        }
        change.kind = static_cast<RegistryChange::Kind>(kind);
        changes->push_back(std::move(change));
        at += kRecordHeader + size;
    }
    return at;
}

RegistryJournal::~RegistryJournal() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

size_t RegistryJournal::Replay(Registry& registry) const {
    size_t applied = 0;
    for (const std::string& path : {OldJournalPath(), JournalPath()}) {
        std::vector<RegistryChange> changes;
        std::string bytes = ReadWhole(path);
        size_t whole = DecodeJournal(bytes, &changes);
        if (whole != bytes.size()) {
            std::fprintf(stderr, "ntsimd: %s ends in %zu bytes of a change cut short; ignored\n",
                         path.c_str(), bytes.size() - whole);
        }
        // As they were applied: a change of a key that is gone is left out.
        std::vector<size_t> skipped;
        registry.Apply(changes, RegistryWriter::System, nullptr, &skipped);
        applied += changes.size() - skipped.size();
    }
    return applied;
}

bool RegistryJournal::OpenFresh() {
    int fd = open(JournalPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    if (fd_ >= 0) {
        close(fd_);
    }
    fd_ = fd;
    bytes_ = 0;
    return true;
}

int RegistryJournal::Write(const std::vector<RegistryChange>& changes) {
    std::string records;
    for (const RegistryChange& change : changes) {
        records += EncodeJournalRecord(change);
    }
    std::lock_guard lock(mutex_);
    if (fd_ < 0) {
        return EBADF; // no journal: the change cannot be kept
    }
    if (!WriteAll(fd_, records) || fdatasync(fd_) != 0) {
        int error = errno != 0 ? errno : ENOSPC;
        // Nothing of the step stays: replaying it would bring back a change
        // that is undone.
        if (ftruncate(fd_, static_cast<off_t>(bytes_)) != 0) {
            std::fprintf(stderr, "ntsimd: cannot cut %s back\n", JournalPath().c_str());
        }
        return error;
    }
    bytes_ += records.size();
    return 0;
}

bool RegistryJournal::WantsCompaction() const {
    std::lock_guard lock(mutex_);
    return bytes_ > kCompactBytes;
}

bool RegistryJournal::Compact(const std::function<bool()>& writeText) {
    {
        // From here on changes go to a new journal; the old one stays until
        // the text that holds it is on disk. When an old journal is left
        // from a compaction that could not write its text, the journal goes
        // on as it is: the next text holds both.
        std::lock_guard lock(mutex_);
        struct stat old {};
        if (stat(OldJournalPath().c_str(), &old) != 0) {
            if (rename(JournalPath().c_str(), OldJournalPath().c_str()) != 0 && errno != ENOENT) {
                return false;
            }
            if (!OpenFresh()) {
                return false;
            }
            SyncFolder(folder_);
        }
    }
    if (!writeText()) {
        return false; // the journals stay: nothing is lost
    }
    unlink(OldJournalPath().c_str());
    SyncFolder(folder_);
    return true;
}

} // namespace ntsim::server
