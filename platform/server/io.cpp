// Files and devices: opening objects of the I/O manager for a process and
// buffered device control through their handles.
#include "server.h"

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
    DeviceControlResult result = TheMachine().kernel().DeviceControl(
        object->file, request.ioControlCode, request.input.data(),
        static_cast<uint32_t>(request.input.size()), reply.output.data(), request.outputLength);
    reply.status = result.status;
    reply.output.resize(std::min(result.information, request.outputLength));
    // A warning or error status fails the call; NT still hands back what
    // the driver returned with a warning, and nothing with an error.
    if (result.status < 0) {
        if ((static_cast<uint32_t>(result.status) >> 30) == 3) {
            reply.output.clear();
        }
        return Win32ErrorFromStatus(result.status);
    }
    return kErrorSuccess;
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
