// Shared-memory channel pages: the futex handshake both sides use, the
// sealed memory file behind a page, and handing its descriptor over the
// request connection.
#include "ntsim/channel.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ntsim/transport.h"

namespace ntsim::channel {

namespace {

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// The words live in memory shared between processes: no private futexes.
long Futex(const std::atomic<uint32_t>& word, int op, uint32_t value, const timespec* timeout) {
    return syscall(SYS_futex, reinterpret_cast<const uint32_t*>(&word), op, value, timeout, nullptr,
                   0);
}

uint64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

constexpr unsigned kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

} // namespace

void Spinner::Slept(uint64_t nanoseconds) {
    if (nanoseconds < kMaximumBudgetNs) {
        budgetNs_ = std::min(budgetNs_ * 2, kMaximumBudgetNs);
    } else {
        budgetNs_ = std::max(budgetNs_ / 2, kMinimumBudgetNs);
    }
}

void Post(std::atomic<uint32_t>& word, uint32_t value, std::atomic<uint32_t>& peerState) {
    // Sequentially consistent on both sides: either the sleeper sees the
    // new value before it sleeps, or this side sees that it sleeps.
    word.store(value, std::memory_order_seq_cst);
    uint32_t state = peerState.load(std::memory_order_seq_cst);
    if (state != kRunning) {
        if (state == kAsleep) {
            // Only a sleeper becomes woken: a side that is awake again
            // keeps saying that it runs.
            peerState.compare_exchange_strong(state, kWoken, std::memory_order_relaxed);
        }
        Futex(word, FUTEX_WAKE, 1, nullptr);
    }
}

uint32_t WaitForChange(const std::atomic<uint32_t>& word, uint32_t seen,
                       std::atomic<uint32_t>& ownState, const std::atomic<uint32_t>& peerState,
                       const std::atomic<bool>& stop, Spinner& spinner, int timeoutMs) {
    uint32_t now = word.load(std::memory_order_acquire);
    if (now != seen) {
        return now;
    }
    // Spin while the peer runs, within the budget; for a peer that was
    // woken, within the time a wake-up takes. The clock is read every few
    // pauses, the first time only after a few: most waits of a busy pair
    // end before that and read no clock at all.
    uint64_t spins = 0;
    uint64_t spinStart = 0;
    bool budgetSpent = false;
    for (uint32_t peer = peerState.load(std::memory_order_relaxed);
         peer == kRunning || peer == kWoken; peer = peerState.load(std::memory_order_relaxed)) {
        CpuRelax();
        ++spins;
        now = word.load(std::memory_order_acquire);
        if (now != seen) {
            spinner.spins_ += spins;
            return now;
        }
        if (spins % Spinner::kSpinsPerClockRead == 0) {
            uint64_t clock = MonotonicNs();
            uint64_t budget = peer == kWoken ? Spinner::kWakeBudgetNs : spinner.budgetNs_;
            if (spinStart == 0) {
                spinStart = clock;
            } else if (clock - spinStart >= budget) {
                // Only the spins for a running peer teach the budget.
                budgetSpent = peer == kRunning;
                break;
            }
        }
    }
    spinner.spins_ += spins;
    spinner.sleeps_++;
    if (spins == 0) {
        spinner.sleepsAtOnce_++;
    }

    uint64_t start = MonotonicNs();
    uint64_t deadline = start + static_cast<uint64_t>(timeoutMs) * 1000000u;
    // Asleep first, then the last look at the word: a peer that posts after
    // that look sees this side asleep and wakes it.
    ownState.store(kAsleep, std::memory_order_seq_cst);
    now = word.load(std::memory_order_seq_cst);
    while (now == seen && !stop.load(std::memory_order_acquire)) {
        timespec left{};
        if (timeoutMs > 0) {
            uint64_t current = MonotonicNs();
            if (current >= deadline) {
                break;
            }
            uint64_t nanoseconds = deadline - current;
            left.tv_sec = static_cast<time_t>(nanoseconds / 1000000000u);
            left.tv_nsec = static_cast<long>(nanoseconds % 1000000000u);
        }
        Futex(word, FUTEX_WAIT, seen, timeoutMs > 0 ? &left : nullptr);
        now = word.load(std::memory_order_seq_cst);
    }
    ownState.store(kRunning, std::memory_order_relaxed);
    if (budgetSpent) {
        spinner.Slept(MonotonicNs() - start);
    }
    return now;
}

void WakeAll(const std::atomic<uint32_t>& word) {
    Futex(word, FUTEX_WAKE, 0x7FFFFFFF, nullptr);
}

int CreatePageFile() {
    int fd = memfd_create("ntsim-channel", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        return -1;
    }
    if (ftruncate(fd, kPageBytes) != 0 || fcntl(fd, F_ADD_SEALS, kSeals) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

Page* MapPage(int fd) {
    struct stat info {};
    int seals = fcntl(fd, F_GET_SEALS);
    if (seals < 0 || (static_cast<unsigned>(seals) & kSeals) != kSeals || fstat(fd, &info) != 0 ||
        info.st_size != static_cast<off_t>(kPageBytes)) {
        return nullptr;
    }
    void* mapped = mmap(nullptr, kPageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return mapped == MAP_FAILED ? nullptr : static_cast<Page*>(mapped);
}

void UnmapPage(Page* page) {
    if (page != nullptr) {
        munmap(page, kPageBytes);
    }
}

namespace {

// Room for one descriptor beside the bytes of one message.
struct DescriptorMessage {
    iovec part;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};

    DescriptorMessage(void* data, size_t size) : part{data, size} {
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
    }
};

} // namespace

bool SendWithDescriptor(int socketFd, const void* data, size_t size, int fd) {
    DescriptorMessage room(const_cast<void*>(data), size);
    msghdr& message = room.message;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
    ssize_t sent;
    do {
        sent = sendmsg(socketFd, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        return false;
    }
    // The descriptor went with the first byte; the rest is plain data.
    const auto* bytes = static_cast<const uint8_t*>(data);
    return transport::SendAll(socketFd, bytes + sent, size - static_cast<size_t>(sent));
}

bool ReceiveWithDescriptor(int socketFd, void* data, size_t size, int* fd) {
    *fd = -1;
    auto* bytes = static_cast<uint8_t*>(data);
    size_t done = 0;
    while (done < size) {
        DescriptorMessage room(bytes + done, size - done);
        msghdr& message = room.message;
        ssize_t got = recvmsg(socketFd, &message, MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
             header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
                header->cmsg_len == CMSG_LEN(sizeof(int))) {
                int received = -1;
                std::memcpy(&received, CMSG_DATA(header), sizeof(int));
                if (*fd >= 0) {
                    close(*fd);
                }
                *fd = received;
            }
        }
        done += static_cast<size_t>(got);
    }
    if (done == size) {
        return true;
    }
    if (*fd >= 0) {
        close(*fd);
    }
    *fd = -1;
    return false;
}

} // namespace ntsim::channel
