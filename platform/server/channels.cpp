// Serving the shared pages of request connections: one thread per page
// waits for the program's next record, copies it out, checks it, hands it
// to the I/O manager through the handle it names and writes the reply back.
// The page is the program's to spoil; nothing read from it is used before
// it is copied and checked.
#include <unistd.h>

#include <cstring>
#include <shared_mutex>
#include <thread>

#include "channels.h"

#include "io.h"
#include "ntsim/channel.h"
#include "ntsim/errors.h"
#include "ntsim/server/machine.h"
#include "ntsim/transport.h"

namespace ntsim::server {

struct ServedChannel {
    Process& process;
    int fd = -1;
    channel::Page* page = nullptr;
    std::atomic<bool> stop{false};
    std::thread thread;

    // The last handle used (see DeviceControlOnPage).
    CachedHandle cache;

    explicit ServedChannel(Process& owner) : process(owner) {}

    void Serve(const channel::Request& call, const uint8_t* input, uint8_t* output,
               channel::Reply* answer);
    void Run();
};

void ServedChannel::Serve(const channel::Request& call, const uint8_t* input, uint8_t* output,
                          channel::Reply* answer) {
    *answer = {};
    if (call.inputLength > channel::kDataBytes || call.outputLength > channel::kDataBytes) {
        answer->result = kErrorInvalidParameter;
        return;
    }
    auto& machine = TheMachine();
    std::shared_lock state(machine.stateLock());
    if (process.ended.load()) {
        answer->result = kErrorDeviceNotConnected;
        return;
    }
    Caller caller{process};
    DeviceControlOnPage(caller, cache, call, input, output, answer);
}

void ServedChannel::Run() {
    channel::Spinner spinner;
    alignas(16) uint8_t input[channel::kDataBytes];
    alignas(16) uint8_t output[channel::kDataBytes];
    uint32_t seen = 0; // a new page: the program's first request is number 1
    for (;;) {
        uint32_t number = channel::WaitForChange(page->request, seen, page->serverState,
                                                 page->clientState, stop, spinner, 0);
        if (stop.load(std::memory_order_acquire)) {
            break;
        }
        seen = number;

        // One copy out of the page; only the copy is looked at.
        channel::Request call;
        std::memcpy(&call, &page->call, sizeof call);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        uint32_t inputLength = call.inputLength <= channel::kDataBytes ? call.inputLength : 0;
        std::memcpy(input, channel::InputArea(page, inputLength), inputLength);
        std::atomic_signal_fence(std::memory_order_seq_cst);

        channel::Reply answer;
        Serve(call, input, output, &answer);
        if (answer.returned > call.outputLength) {
            answer.returned = 0;
        }
        if (answer.returned != 0) {
            std::memcpy(channel::OutputArea(page, call.outputLength), output, answer.returned);
        }
        std::memcpy(&page->answer, &answer, sizeof answer);
        channel::Post(page->reply, number, page->clientState);
        if (answer.result == kErrorDeviceNotConnected) {
            break; // the process ended: this page serves nothing more
        }
    }
    cache = CachedHandle{};
}

bool OpenChannel(Process& process, int socketFd, ServedChannel** served) {
    *served = nullptr;
    protocol::OpenChannelRequest::Reply reply{};
    auto* opened = new ServedChannel(process);
    opened->fd = channel::CreatePageFile();
    if (opened->fd >= 0) {
        opened->page = channel::MapPage(opened->fd);
    }
    if (opened->page == nullptr) {
        CloseChannel(opened);
        return transport::SendAll(socketFd, wire::EncodeFrame(kErrorDeviceNotConnected, reply));
    }
    try {
        opened->thread = std::thread(&ServedChannel::Run, opened);
    } catch (const std::system_error&) {
        CloseChannel(opened);
        return transport::SendAll(socketFd, wire::EncodeFrame(kErrorDeviceNotConnected, reply));
    }
    reply.pageBytes = channel::kPageBytes;
    reply.dataBytes = channel::kDataBytes;
    std::vector<uint8_t> frame = wire::EncodeFrame(0, reply);
    bool sent = channel::SendWithDescriptor(socketFd, frame.data(), frame.size(), opened->fd);
    // The program has its own descriptor now; the mapping keeps the page.
    close(opened->fd);
    opened->fd = -1;
    *served = opened;
    return sent;
}

void CloseChannel(ServedChannel* served) {
    if (served == nullptr) {
        return;
    }
    if (served->thread.joinable()) {
        served->stop.store(true, std::memory_order_release);
        channel::WakeAll(served->page->request);
        served->thread.join();
    }
    channel::UnmapPage(served->page);
    if (served->fd >= 0) {
        close(served->fd);
    }
    delete served;
}

} // namespace ntsim::server
