// A process of the machine as the machine process keeps it: the objects
// that its handles refer to, its table of handles, its control connection,
// and the texts it reads in pages; and the caller of a request.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ntsim/protocol.h"

namespace ntsim::server {

// What a handle of a process refers to. Each kind belongs to the module that
// makes it (io: files, registry: keys, services: the manager and services)
// and says itself how it goes away.
class Object {
public:
    enum class Type { File, Key, ServiceManager, Service };

    Object(Type type, uint32_t access) : type(type), access(access) {}
    virtual ~Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    const Type type;
    const uint32_t access; // what the open granted

    // Whether the Win32 call behind `closeKind` (protocol::kClose...) closes it.
    virtual bool ClosedBy(uint32_t closeKind) const = 0;
    // The handle is gone: closed, or its process ended.
    virtual void Close() {}
};
using ObjectRef = std::shared_ptr<Object>;

// A text that is made as it is read, a part at a time (Process::ServeTextParts).
class TextSource {
public:
    virtual ~TextSource() = default;
    // Appends the next part, of at most `limit` bytes, to `text`; nothing at the end.
    virtual void Next(size_t limit, std::string* text) = 0;
    // How many bytes the rest may still come to; 0 at the end.
    virtual uint64_t MostLeft() const = 0;
};

// A process of the machine: a Linux process connected to it, with its own
// table of handles. Handle values are multiples of 4, the lowest free first.
class Process {
public:
    Process(uint32_t id, pid_t pid, uint64_t token, bool limited)
        : id(id), pid(pid), token(token), limited(limited) {}

    const uint32_t id;
    const pid_t pid;
    const uint64_t token;
    const bool limited;
    std::atomic<bool> ended{false};
    // Changes whenever a handle goes away, so that a cached lookup can be
    // checked without the table's lock.
    std::atomic<uint64_t> handleGeneration{0};

    // 0 when the table is full.
    uint32_t Insert(ObjectRef object);
    ObjectRef Lookup(uint32_t handle) const;
    // Only when the handle still names `expected` (if given).
    ObjectRef Remove(uint32_t handle, const Object* expected = nullptr);
    std::vector<ObjectRef> TakeAll();
    size_t Count() const;

    // The control connection, for notices.
    void SetControl(int fd);
    void SendNotice(uint32_t kind, const std::string& reason);

    // A text served in pages (protocol::TextPage) for the request `op` in
    // its form `variant` (raw, traced): made by `make` at offset 0 and kept
    // until its last page is out; a page of another request or form is refused.
    uint32_t ServeTextPage(protocol::Op op, bool variant, uint64_t offset,
                           const std::function<std::string()>& make, protocol::TextPage& reply);
    // The same for a text made as it is read: its source comes from `start`
    // at offset 0, and each page is the source's next part; a page is
    // served only at the offset where the last one ended.
    uint32_t ServeTextParts(protocol::Op op, bool variant, uint64_t offset,
                            const std::function<std::unique_ptr<TextSource>()>& start,
                            protocol::TextPage& reply);
    // An import in pieces: false when the text grew beyond what one import takes.
    bool AddImportPiece(const std::string& piece);
    std::string TakeImportText();

private:
    static constexpr size_t kMaxHandles = 65536;
    mutable std::mutex mutex_;
    std::vector<ObjectRef> slots_; // slot i holds handle 4 * (i + 1)
    std::vector<uint32_t> free_;
    size_t count_ = 0;
    std::mutex controlMutex_;
    int controlFd_ = -1;
    std::mutex pagesMutex_;
    uint32_t pagedOp_ = 0;
    std::string pagedText_;
    std::unique_ptr<TextSource> pagedSource_;
    uint64_t pagedOffset_ = 0; // what the source has given out
    std::string importText_;
};
using ProcessRef = std::shared_ptr<Process>;

// Who sends a request.
struct Caller {
    Process& process;
};

} // namespace ntsim::server
