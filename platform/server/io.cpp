// Files and devices: opening objects of the I/O manager for a process,
// buffered device control through its handles, and closing handles.
#include "server.h"

namespace ntsim::server {

namespace {

constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorInvalidFunction = 1;
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorInvalidParameter = 87;

} // namespace

HandleRef FileHandle(Process& process, uint32_t handle) {
    HandleRef object = process.Lookup(handle);
    if (object == nullptr || object->kind != ObjectKind::File)
        return nullptr;
    return object;
}

uint32_t OpenFile(Caller& caller, const protocol::OpenFileRequest& request,
                  protocol::OpenFileRequest::Reply& reply) {
    if (request.name.empty() || request.name.size() > 32767)
        return kErrorInvalidParameter;
    auto object = std::make_shared<HandleObject>();
    object->kind = ObjectKind::File;
    object->access = request.access & (kFileReadData | kFileWriteData);
    Status status = TheMachine().kernel().OpenFile(request.name, object->access, &object->file);
    if (status < 0 || object->file == nullptr)
        return status < 0 ? Win32ErrorFromStatus(status) : kErrorInvalidFunction;
    reply.handle = caller.process.Insert(object);
    if (reply.handle == 0) {
        TheMachine().kernel().CloseFile(object->file);
        return kErrorNotEnoughMemory;
    }
    return 0;
}

uint32_t DeviceControlInto(const HandleObject& file, uint32_t ioControlCode, const uint8_t* input,
                           uint32_t inputLength, uint8_t* output, uint32_t outputLength,
                           int32_t* status, uint32_t* returned) {
    DeviceControlResult result = TheMachine().kernel().DeviceControl(
        file.file, ioControlCode, input, inputLength, output, outputLength);
    *status = result.status;
    *returned = std::min(result.information, outputLength);
    // A warning or error status fails the call; NT still hands back what
    // the driver returned with a warning, and nothing with an error.
    if (result.status < 0) {
        if ((static_cast<uint32_t>(result.status) >> 30) == 3)
            *returned = 0;
        return Win32ErrorFromStatus(result.status);
    }
    return 0;
}

uint32_t DeviceControl(Caller& caller, const protocol::DeviceControlRequest& request,
                       protocol::DeviceControlRequest::Reply& reply) {
    HandleRef object = FileHandle(caller.process, request.handle);
    if (object == nullptr)
        return kErrorInvalidHandle;
    if (request.outputLength > wire::kMaxPayload)
        return kErrorInvalidParameter;
    reply.output.resize(request.outputLength);
    uint32_t returned = 0;
    uint32_t result =
        DeviceControlInto(*object, request.ioControlCode, request.input.data(),
                          static_cast<uint32_t>(request.input.size()), reply.output.data(),
                          request.outputLength, &reply.status, &returned);
    reply.output.resize(returned);
    return result;
}

uint32_t CloseHandle(Caller& caller, const protocol::CloseHandleRequest& request,
                     protocol::Empty&) {
    HandleRef object = caller.process.Lookup(request.handle);
    if (object == nullptr)
        return kErrorInvalidHandle;
    bool accepted = false;
    switch (request.kind) {
        case protocol::kCloseKernelObject:
            accepted = object->kind == ObjectKind::File || object->kind == ObjectKind::Key;
            break;
        case protocol::kCloseKey:
            accepted = object->kind == ObjectKind::Key;
            break;
        case protocol::kCloseService:
            accepted = object->kind == ObjectKind::ScManager || object->kind == ObjectKind::Service;
            break;
    }
    if (!accepted)
        return kErrorInvalidHandle;
    // Another thread may have closed it meanwhile: only one close wins.
    if (caller.process.Remove(request.handle, object.get()) == nullptr)
        return kErrorInvalidHandle;
    TheMachine().CloseObject(object);
    return 0;
}

uint32_t WriteFile(Caller& caller, const protocol::WriteFileRequest& request,
                   protocol::WriteFileRequest::Reply&) {
    if (FileHandle(caller.process, request.handle) == nullptr)
        return kErrorInvalidHandle;
    // The machine's devices serve device control only.
    return kErrorInvalidFunction;
}

} // namespace ntsim::server
