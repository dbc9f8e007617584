// Files and devices: opening objects of the I/O manager for a process and
// buffered device control through their handles.
#include "io.h"
#include "handles.h"
#include "statusmap.h"
#include "ntsim/kernel.h"
#include "ntsim/platform.h"
#include "ntsim/server/machine.h"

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

// Device control on an open file into the caller's buffers.
uint32_t ControlFile(const FileObject& object, uint32_t ioControlCode, const uint8_t* input,
                     uint32_t inputLength, uint8_t* output, uint32_t outputLength, int32_t* status,
                     uint32_t* returned) {
    DeviceControlResult result = TheMachine().kernel().DeviceControl(
        object.file, ioControlCode, input, inputLength, output, outputLength);
    *status = result.status;
    *returned = std::min(result.information, outputLength);
    // A warning or error status fails the call; NT still hands back what
    // the driver returned with a warning, and nothing with an error.
    if (result.status < 0) {
        if ((static_cast<uint32_t>(result.status) >> 30) == 3) {
            *returned = 0;
        }
        return Win32ErrorFromStatus(result.status);
    }
    return kErrorSuccess;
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

uint32_t DeviceControl(Caller& caller, const protocol::DeviceControlRequest& request,
                       protocol::DeviceControlRequest::Reply& reply) {
    std::shared_ptr<FileObject> object;
    if (uint32_t result = GetHandleObject(caller, request.handle, 0, &object)) {
        return result;
    }
    if (request.outputLength > wire::kMaxPayload) {
        return kErrorInvalidParameter;
    }
    reply.output.resize(request.outputLength);
    uint32_t returned = 0;
    uint32_t result = ControlFile(*object, request.ioControlCode, request.input.data(),
                                  static_cast<uint32_t>(request.input.size()), reply.output.data(),
                                  request.outputLength, &reply.status, &returned);
    reply.output.resize(returned);
    return result;
}

uint32_t DeviceControlInto(Caller& caller, CachedHandle& cache, uint32_t handle,
                           uint32_t ioControlCode, const uint8_t* input, uint32_t inputLength,
                           uint8_t* output, uint32_t outputLength, int32_t* status,
                           uint32_t* returned) {
    *status = 0;
    *returned = 0;
    // A closed handle changes the generation: the cache is then looked up anew.
    uint64_t generation = caller.process.handleGeneration.load(std::memory_order_acquire);
    if (cache.object == nullptr || cache.handle != handle || cache.generation != generation) {
        std::shared_ptr<FileObject> object;
        cache.object = nullptr;
        if (uint32_t result = GetHandleObject(caller, handle, 0, &object)) {
            return result;
        }
        cache = CachedHandle{handle, generation, std::move(object)};
    }
    return ControlFile(static_cast<const FileObject&>(*cache.object), ioControlCode, input,
                       inputLength, output, outputLength, status, returned);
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
