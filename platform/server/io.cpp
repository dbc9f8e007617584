// Files and devices: opening objects of the I/O manager for a process and
// buffered device control through their handles, on the request
// connection and on the thread's shared page alike; what comes back is the
// kernel's to decide.
#include "io.h"

#include "handles.h"
#include "ntsim/errors.h"
#include "ntsim/kernel.h"
#include "ntsim/server/machine.h"
#include "statusmap.h"

namespace ntsim::server {

namespace {

constexpr size_t kMaxNameLength = 32767;

// A file object of the I/O manager, opened on a device.
class FileObject : public Object {
public:
    static constexpr Type kType = Type::File;

    FileObject(FileRef file, uint32_t access) : Object(kType, access), file(std::move(file)) {}

    bool ClosedBy(uint32_t closeKind) const override {
        return closeKind == protocol::kCloseKernelObject;
    }
    // The last handle of the file goes: IRP_MJ_CLOSE.
    void Close() override { TheMachine().kernel().CloseFile(file); }

    FileRef file;
};

// Device control on an open file into the caller's buffers: the kernel's
// result, with the Win32 error that the status maps to.
uint32_t ControlFile(const FileObject& object, uint32_t ioControlCode, const uint8_t* input,
                     uint32_t inputLength, uint8_t* output, uint32_t outputLength,
                     DeviceControlResult* result) {
    *result = TheMachine().kernel().DeviceControl(object.file, ioControlCode, input, inputLength,
                                                  output, outputLength);
    return Win32ErrorFromStatus(result->status);
}

} // namespace

uint32_t OpenFile(Caller& caller, const protocol::OpenFileRequest& request,
                  protocol::OpenFileRequest::Reply& reply) {
    if (request.name.empty() || request.name.size() > kMaxNameLength) {
        return kErrorInvalidParameter;
    }
    uint32_t access = request.access & (kFileReadData | kFileWriteData);
    FileRef file;
    Status status = TheMachine().kernel().OpenFile(request.name, access, &file);
    if (status < 0 || file == nullptr) {
        return status < 0 ? Win32ErrorFromStatus(status) : kErrorInvalidFunction;
    }
    return InsertHandle(caller, std::make_shared<FileObject>(file, access), &reply.handle);
}

uint32_t DeviceControlOnConnection(Caller& caller,
                                   const protocol::DeviceControlOnConnectionRequest& request,
                                   protocol::DeviceControlOnConnectionRequest::Reply& reply) {
    std::shared_ptr<FileObject> object;
    if (uint32_t result = GetHandleObject(caller, request.handle, 0, &object)) {
        return result;
    }
    if (request.outputLength > wire::kMaxPayload) {
        return kErrorInvalidParameter;
    }
    reply.output.resize(request.outputLength);
    DeviceControlResult done;
    uint32_t result = ControlFile(*object, request.ioControlCode, request.input.data(),
                                  static_cast<uint32_t>(request.input.size()), reply.output.data(),
                                  request.outputLength, &done);
    reply.status = done.status;
    reply.output.resize(done.information);
    reply.countReturned = done.countReturned ? 1 : 0;
    return result;
}

void DeviceControlOnPage(Caller& caller, CachedHandle& cache,
                         const protocol::DeviceControlOnPageRequest& call, const uint8_t* input,
                         uint8_t* output, protocol::DeviceControlOnPageRequest::Reply* answer) {
    *answer = {};
    // A closed handle changes the generation: the cache is then looked up anew.
    uint64_t generation = caller.process.handleGeneration.load(std::memory_order_acquire);
    if (cache.object == nullptr || cache.handle != call.handle || cache.generation != generation) {
        std::shared_ptr<FileObject> object;
        cache.object = nullptr;
        if (uint32_t result = GetHandleObject(caller, call.handle, 0, &object)) {
            answer->result = result;
            return;
        }
        cache = CachedHandle{call.handle, generation, std::move(object)};
    }
    DeviceControlResult done;
    answer->result = ControlFile(static_cast<const FileObject&>(*cache.object), call.ioControlCode,
                                 input, call.inputLength, output, call.outputLength, &done);
    answer->status = done.status;
    answer->returned = done.information;
    answer->countReturned = done.countReturned ? 1 : 0;
}

uint32_t WriteFile(Caller& caller, const protocol::WriteFileRequest& request,
                   protocol::WriteFileRequest::Reply&) {
    std::shared_ptr<FileObject> object;
    if (uint32_t result = GetHandleObject(caller, request.handle, 0, &object)) {
        return result;
    }
    // The machine's devices serve device control only.
    return kErrorInvalidFunction;
}

} // namespace ntsim::server
