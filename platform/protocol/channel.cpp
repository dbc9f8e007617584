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

constexpr unsigned kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

} // namespace

void Spinner::Slept(uint64_t nanoseconds) {
    if (nanoseconds < kShortSleepNs) {
        budget_ = budget_ * 2 > kMaximumSpins ? kMaximumSpins : budget_ * 2;
    } else {
        budget_ = budget_ / 2 < kMinimumSpins ? kMinimumSpins : budget_ / 2;
    }
}

void Post(std::atomic<uint32_t>& word, uint32_t value, std::atomic<uint32_t>& peerAsleep) {
    // Sequentially consistent on both sides: either the sleeper sees the
    // new value before it sleeps, or this side sees that it sleeps.
    word.store(value, std::memory_order_seq_cst);
    if (peerAsleep.load(std::memory_order_seq_cst) != 0) {
        Futex(word, FUTEX_WAKE, 1, nullptr);
    }
}

uint32_t WaitForChange(const std::atomic<uint32_t>& word, uint32_t seen,
                       std::atomic<uint32_t>& asleep, const std::atomic<bool>& stop,
                       Spinner& spinner, int timeoutMs) {
    uint32_t budget = spinner.budget();
    for (uint32_t spins = 0; spins < budget; ++spins) {
        uint32_t now = word.load(std::memory_order_acquire);
        if (now != seen) {
            return now;
        }
        CpuRelax();
    }

    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    timespec deadline = start;
    if (timeoutMs > 0) {
        deadline.tv_sec += timeoutMs / 1000;
        deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000;
        if (deadline.tv_nsec >= 1000000000) {
            deadline.tv_sec++;
            deadline.tv_nsec -= 1000000000;
        }
    }
    asleep.store(1, std::memory_order_seq_cst);
    uint32_t now = word.load(std::memory_order_seq_cst);
    while (now == seen && !stop.load(std::memory_order_acquire)) {
        timespec left{};
        if (timeoutMs > 0) {
            timespec current{};
            clock_gettime(CLOCK_MONOTONIC, &current);
            long long nanoseconds = (deadline.tv_sec - current.tv_sec) * 1000000000ll +
                                    (deadline.tv_nsec - current.tv_nsec);
            if (nanoseconds <= 0) {
                break;
            }
            left.tv_sec = static_cast<time_t>(nanoseconds / 1000000000ll);
            left.tv_nsec = static_cast<long>(nanoseconds % 1000000000ll);
        }
        Futex(word, FUTEX_WAIT, seen, timeoutMs > 0 ? &left : nullptr);
        now = word.load(std::memory_order_seq_cst);
    }
    asleep.store(0, std::memory_order_relaxed);
    timespec end{};
    clock_gettime(CLOCK_MONOTONIC, &end);
    spinner.Slept(static_cast<uint64_t>((end.tv_sec - start.tv_sec) * 1000000000ll +
                                        (end.tv_nsec - start.tv_nsec)));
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
