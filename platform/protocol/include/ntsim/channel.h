// The fast path of device control: one shared-memory page per thread of a
// program, made by the machine process and handed to the thread on its
// request connection. A request is a record written into the page and a
// sequence number bumped; the reply comes back the same way. Each side
// spins a little while it waits and then sleeps on a futex word of the
// page, so an idle machine uses no processor time and a busy one makes no
// system call while the other side is awake.
//
// The machine trusts nothing in the page: it copies the record out once
// before it looks at it, and a program that changes or spoils its page
// meanwhile only spoils its own requests. The socket stays what it was:
// Hello, credentials, process death, every other request, and device
// control that does not fit into the page.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ntsim/protocol.h"

namespace ntsim::channel {

constexpr size_t kPageBytes = 8192;
constexpr size_t kCacheLine = 64;

// What a program writes before it bumps `request`, and what the machine
// writes before it sets `reply` to the request's number: the records of
// the request DeviceControlOnPage of requests.def.
using Request = protocol::DeviceControlOnPageRequest;
using Reply = protocol::DeviceControlOnPageRequest::Reply;

// Small requests travel in one cache line each way: the program's line holds
// its sequence number, the record and up to kInlineBytes of input; the
// machine's line its answer and up to kInlineBytes of output. Larger input
// and output go through `data`.
constexpr size_t kInlineBytes = kCacheLine - 8 - sizeof(Request);

struct Page {
    // Written by the program (but `serverAsleep` by the machine): the number
    // of its newest request, whether the machine sleeps waiting for it, the
    // request, and small input.
    alignas(kCacheLine) std::atomic<uint32_t> request;
    std::atomic<uint32_t> serverAsleep;
    Request call;
    uint8_t input[kInlineBytes];
    // Written by the machine (but `clientAsleep` by the program): the number
    // of the request answered last, whether the program sleeps waiting for
    // it, the answer, and small output.
    alignas(kCacheLine) std::atomic<uint32_t> reply;
    std::atomic<uint32_t> clientAsleep;
    Reply answer;
    uint8_t output[kInlineBytes];
    alignas(kCacheLine) uint8_t data[1];
};

// Room for input, and for output, in one page.
constexpr size_t kDataBytes = kPageBytes - offsetof(Page, data);
static_assert(sizeof(Request) == 16 && sizeof(Reply) == 16 && offsetof(Page, reply) == kCacheLine);
static_assert(std::atomic<uint32_t>::is_always_lock_free);

// Where input and output of a given length lie in the page.
inline uint8_t* InputArea(Page* page, size_t length) {
    return length <= kInlineBytes ? page->input : page->data;
}
inline uint8_t* OutputArea(Page* page, size_t length) {
    return length <= kInlineBytes ? page->output : page->data;
}

// How long a side spins before it sleeps: it learns from the last waits.
// A wait that ends while spinning keeps the budget; one that had to sleep
// but was over soon after doubles it (spinning longer would have caught
// it); one that slept long halves it, so that an idle side soon sleeps at
// once.
class Spinner {
public:
    // Spins of a pause instruction and a load each.
    static constexpr uint32_t kMinimumSpins = 64;
    static constexpr uint32_t kMaximumSpins = 1u << 15;
    // A sleep shorter than this was worth spinning through.
    static constexpr uint64_t kShortSleepNs = 100000;

    uint32_t budget() const { return budget_; }
    void Slept(uint64_t nanoseconds);

private:
    uint32_t budget_ = kMaximumSpins / 4;
};

// Publishes `value` in `word` and wakes the other side if it sleeps on it.
void Post(std::atomic<uint32_t>& word, uint32_t value, std::atomic<uint32_t>& peerAsleep);

// Waits until `word` differs from `seen`, `stop` is set, or (when
// `timeoutMs` is not 0) the timeout passes; then gives back the word's value
// (`seen` again after a stop or a timeout).
uint32_t WaitForChange(const std::atomic<uint32_t>& word, uint32_t seen,
                       std::atomic<uint32_t>& asleep, const std::atomic<bool>& stop,
                       Spinner& spinner, int timeoutMs);

// Wakes whoever sleeps on `word` (after setting a stop flag).
void WakeAll(const std::atomic<uint32_t>& word);

// A sealed memory file of one page: it can neither shrink nor grow, so no
// mapping of it ever faults. -1 on failure.
int CreatePageFile();
// Maps the page file read-write; null on failure (also when it is not a
// sealed file of the right size).
Page* MapPage(int fd);
void UnmapPage(Page* page);

// One frame with a descriptor attached, and its reception.
bool SendWithDescriptor(int socketFd, const void* data, size_t size, int fd);
// Reads exactly `size` bytes; `*fd` gets the descriptor that came with
// them, or -1.
bool ReceiveWithDescriptor(int socketFd, void* data, size_t size, int* fd);

} // namespace ntsim::channel
