// The fast path of device control: one shared-memory page per thread of a
// program, made by the machine process and handed to the thread on its
// request connection. A request is a record written into the page and a
// sequence number bumped; the reply comes back the same way. Each side
// spins for about a round trip while the other runs and then sleeps on a
// futex word of the page, so an idle machine uses no processor time, a busy
// one makes no system call while both sides are awake, and on a loaded one
// neither side spins away the time that the other needs.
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

// What each side tells the other about itself, in a word on the line that
// it writes: running (at work, or spinning for the other's word), or asleep
// on the futex. A side says it is asleep before it checks the other's word
// for the last time and sleeps, and says it runs again once it is awake.
// The side that wakes a sleeper marks it woken: on its way, so that the
// waker's own wait spins for it again (without that, two sides that once
// fell asleep would find each other asleep ever after). Any state but
// running may be a sleeper, and a post wakes it.
constexpr uint32_t kRunning = 0;
constexpr uint32_t kAsleep = 1;
constexpr uint32_t kWoken = 2;

struct Page {
    // Written by the program: the number of its newest request, its state,
    // the request, and small input.
    alignas(kCacheLine) std::atomic<uint32_t> request;
    std::atomic<uint32_t> clientState;
    Request call;
    uint8_t input[kInlineBytes];
    // Written by the machine: the number of the request answered last, its
    // state, the answer, and small output.
    alignas(kCacheLine) std::atomic<uint32_t> reply;
    std::atomic<uint32_t> serverState;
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

// How long a side spins for the other's word before it sleeps: a budget in
// time of about a round trip, spent only while the other side says it runs
// (or, for a side just woken, about the time of a wake-up). A side whose
// peer is asleep (or about to be) goes to the futex at once, as its answer
// will take a wake-up anyway; one whose peer says it runs but
// makes no progress within the budget takes the peer for preempted and
// sleeps too, so that a spinning side never burns the processor time that
// its peer needs. The budget learns from the waits that spent it whole: one
// that slept but was over within the longest budget doubles it (spinning
// longer would have caught it); one that slept long halves it, so that an
// idle side soon stops spinning at all.
class Spinner {
public:
    static constexpr uint64_t kMinimumBudgetNs = 1000;
    static constexpr uint64_t kMaximumBudgetNs = 16000;
    static constexpr uint64_t kFirstBudgetNs = 4000;
    // For a peer that was woken: about the time a wake-up takes, so that
    // two sides that fell asleep once get back to spinning for each other.
    static constexpr uint64_t kWakeBudgetNs = 50000;
    // Pauses between two readings of the clock while spinning.
    static constexpr uint32_t kSpinsPerClockRead = 8;

    uint64_t budgetNs() const { return budgetNs_; }
    // After a wait that spent the whole budget and then slept this long.
    void Slept(uint64_t nanoseconds);

    // What the waits of this spinner did: pauses spun, sleeps on the futex,
    // and those of them that came without spinning (the peer was asleep).
    uint64_t spins() const { return spins_; }
    uint64_t sleeps() const { return sleeps_; }
    uint64_t sleepsAtOnce() const { return sleepsAtOnce_; }

private:
    friend uint32_t WaitForChange(const std::atomic<uint32_t>&, uint32_t, std::atomic<uint32_t>&,
                                  const std::atomic<uint32_t>&, const std::atomic<bool>&, Spinner&,
                                  int);

    uint64_t budgetNs_ = kFirstBudgetNs;
    uint64_t spins_ = 0;
    uint64_t sleeps_ = 0;
    uint64_t sleepsAtOnce_ = 0;
};

// Publishes `value` in `word` and wakes the other side unless its state
// says it runs.
void Post(std::atomic<uint32_t>& word, uint32_t value, std::atomic<uint32_t>& peerState);

// Waits until `word` differs from `seen`, `stop` is set, or (when
// `timeoutMs` is not 0) the timeout passes; then gives back the word's value
// (`seen` again after a stop or a timeout). `ownState` is this side's state
// word, `peerState` the other side's (see Spinner).
uint32_t WaitForChange(const std::atomic<uint32_t>& word, uint32_t seen,
                       std::atomic<uint32_t>& ownState, const std::atomic<uint32_t>& peerState,
                       const std::atomic<bool>& stop, Spinner& spinner, int timeoutMs);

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
