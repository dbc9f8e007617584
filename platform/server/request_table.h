// The table of handlers of the requests in requests.def, indexed by
// session.cpp: each entry decodes its request, calls the handler of the
// module that serves it and encodes the reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ntsim/protocol.h"
#include "ntsim/server/process.h"

namespace ntsim::server {

// How a request takes the machine's state: shared with the other requests,
// or alone (reset and shutdown: the handler waits for every other request).
enum class Serving { Shared, Exclusive };

// One entry of the table of handlers: decodes the request, calls its
// handler and encodes the reply frame; false when the request is malformed.
struct RequestEntry {
    protocol::Op op{};
    Serving serving = Serving::Shared;
    bool (*serve)(Caller&, const uint8_t* payload, size_t size,
                  std::vector<uint8_t>* frame) = nullptr;
};

template <class Request>
using Handler = uint32_t (*)(Caller&, const Request&, typename Request::Reply&);

template <class Request, Handler<Request> handler>
bool ServeRequest(Caller& caller, const uint8_t* payload, size_t size,
                  std::vector<uint8_t>* frame) {
    Request request;
    if (!wire::Decode(payload, size, request)) {
        return false;
    }
    typename Request::Reply reply{};
    uint32_t result = handler(caller, request, reply);
    *frame = wire::EncodeFrame(result, reply);
    return true;
}

// The entry of a request comes from its type: its op, its handler's
// signature and its decoding cannot disagree.
template <class Request, Handler<Request> handler>
constexpr RequestEntry MakeEntry(Serving serving) {
    return {Request::kOp, serving, &ServeRequest<Request, handler>};
}

} // namespace ntsim::server

// The handlers' prototypes and the table of requests, made from requests.def.
#include "request_handlers.h"
