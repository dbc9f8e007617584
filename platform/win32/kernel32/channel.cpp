// The program's side of a thread's shared page (see channel.h): asking for
// it on a fresh request connection, and device control through it. One
// request is a record and two sequence numbers: no encoding, no allocation
// and, while the machine is awake, no system call.
#include "internal.h"

#include <poll.h>
#include <unistd.h>

#include <cstring>

#include "ntsim/transport.h"

namespace ntsim::client {

namespace {

// Each sleep of a waiting thread ends after this long to see whether the
// machine is still at the other end of its connection.
constexpr int kWaitSliceMs = 200;

// A thread that waits for its reply never stops early.
const std::atomic<bool> kNeverStop{false};

bool ConnectionAlive(int fd) {
    pollfd watched{fd, POLLRDHUP, 0};
    int ready = poll(&watched, 1, 0);
    return ready == 0 || (ready == 1 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0);
}

} // namespace

bool OpenChannel(int socketFd, ClientChannel* opened) {
    *opened = ClientChannel{};
    std::vector<uint8_t> frame = wire::EncodeFrame(static_cast<uint32_t>(protocol::Op::OpenChannel),
                                                   protocol::OpenChannelRequest{});
    if (!transport::SendAll(socketFd, frame)) {
        return false;
    }
    wire::FrameHeader header{};
    int pageFd = -1;
    if (!channel::ReceiveWithDescriptor(socketFd, &header, sizeof header, &pageFd)) {
        return false;
    }
    uint8_t payload[64];
    protocol::OpenChannelRequest::Reply reply;
    int strayFd = -1; // the descriptor comes with the header, never later
    bool understood = header.length <= sizeof payload &&
                      channel::ReceiveWithDescriptor(socketFd, payload, header.length, &strayFd) &&
                      wire::Decode(payload, header.length, reply);
    if (strayFd >= 0) {
        close(strayFd);
    }
    channel::Page* page = nullptr;
    if (understood && header.code == 0 && reply.pageBytes == channel::kPageBytes &&
        reply.dataBytes == channel::kDataBytes && pageFd >= 0) {
        page = channel::MapPage(pageFd);
    }
    if (pageFd >= 0) {
        close(pageFd);
    }
    if (!understood) {
        return false; // the connection is out of step: drop it
    }
    // A machine that made no page still serves this connection's requests.
    opened->page = page;
    opened->socketFd = socketFd;
    return true;
}

void CloseChannel(ClientChannel* opened) {
    channel::UnmapPage(opened->page);
    *opened = ClientChannel{};
}

channel::Reply ChannelDeviceControl(ClientChannel& opened, uint32_t handle, uint32_t ioControlCode,
                                    const void* input, uint32_t inputLength, void* output,
                                    uint32_t outputLength) {
    channel::Page* page = opened.page;
    page->call = channel::Request{handle, ioControlCode, inputLength, outputLength};
    if (inputLength != 0) {
        std::memcpy(channel::InputArea(page, inputLength), input, inputLength);
    }
    uint32_t number = ++opened.sequence;
    uint32_t seen = number - 1;
    channel::Post(page->request, number, page->serverState);
    for (;;) {
        seen = channel::WaitForChange(page->reply, seen, page->clientState, page->serverState,
                                      kNeverStop, opened.spinner, kWaitSliceMs);
        if (seen == number) {
            break;
        }
        if (!ConnectionAlive(opened.socketFd)) {
            return channel::Reply{ERROR_DEVICE_NOT_CONNECTED, 0, 0, 0};
        }
    }
    channel::Reply answer;
    std::memcpy(&answer, &page->answer, sizeof answer);
    if (answer.returned > outputLength) {
        return channel::Reply{ERROR_INVALID_DATA, 0, 0, 0};
    }
    if (answer.returned != 0) {
        std::memcpy(output, channel::OutputArea(page, outputLength), answer.returned);
    }
    return answer;
}

} // namespace ntsim::client
