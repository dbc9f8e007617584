// Files: the open, buffered device control and close of a device as the
// host's processes do them, each turned into one request to the driver.
#include "io/file.h"

#include "io/device.h"
#include "io/irp.h"
#include "namespace.h"
#include "ntsim/errors.h"
#include "state.h"
#include "thread.h"

#include <cstdlib>
#include <cstring>

namespace ntsim {

namespace {

// Larger transfers than this get no system buffer.
constexpr uint32_t kMaximumSystemBuffer = 16u << 20;
// Transfers up to this size use a buffer on the caller's stack.
constexpr uint32_t kSmallSystemBuffer = 256;

void SendClose(Kernel::State& state, File& file) {
    DeviceRecord& device = *file.device;
    if (AdmitRequest(device)) {
        IrpFrame frame;
        PrepareFrame(frame, device, &file, IRP_MJ_CLOSE);
        CallDriver(state, device, frame, 0);
        EndRequest(*device.driver);
    }
    std::lock_guard lock(state.mutex);
    --device.openFiles;
}

// Ends one request on the file; the last one out of a closed file sends
// its close.
void FinishRequest(Kernel::State& state, File& file) {
    if (file.EndRequest()) {
        SendClose(state, file);
    }
}

} // namespace

// Both sides count first and look second (sequentially consistent): a
// request that sees the file open is seen by the close, and the close
// waits for it; whoever finds the file closed with nothing inside sends
// the close, once.
bool File::BeginRequest() {
    requests.Add(1);
    if (!closing.load()) {
        return true;
    }
    if (EndRequest()) {
        SendClose(*state, *this);
    }
    return false;
}

bool File::EndRequest() {
    requests.Add(-1);
    return closing.load() && requests.Sum() == 0 && !closeSent.exchange(true);
}

bool File::MarkClosing() {
    if (closing.exchange(true)) {
        return false;
    }
    return requests.Sum() == 0 && !closeSent.exchange(true);
}

File::~File() {
    // Dropped without CloseFile: close it now, while its machine lives.
    if (!closeSent && requests.Sum() == 0 && device && state != nullptr &&
        KernelAccess::Current() == state) {
        closeSent = true;
        SendClose(*state, *this);
    }
}

Status Kernel::OpenFile(const std::u16string& name, uint32_t access, FileRef* file) {
    if (file == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    file->reset();
    std::u16string path = name;
    // "\??\" is the DOS device directory under its short name.
    if (path.size() >= 4 && path.compare(0, 4, u"\\??\\") == 0) {
        path = u"\\DosDevices\\" + path.substr(4);
    }
    if (path.empty() || path[0] != u'\\') {
        return STATUS_OBJECT_NAME_INVALID;
    }

    std::shared_ptr<DeviceRecord> device;
    {
        std::lock_guard lock(state_->mutex);
        device = ResolveDevice(*state_, path);
        if (!device) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        if (device->exclusive && device->openFiles > 0) {
            return STATUS_ACCESS_DENIED;
        }
        ++device->openFiles;
    }

    auto opened = std::make_shared<File>();
    opened->state = state_.get();
    opened->device = device;
    opened->access = access;

    NTSTATUS status = STATUS_NO_SUCH_DEVICE;
    if (AdmitRequest(*device)) {
        IrpFrame frame;
        PrepareFrame(frame, *device, opened.get(), IRP_MJ_CREATE);
        status = CallDriver(*state_, *device, frame, 0);
        EndRequest(*device->driver);
    }
    if (!NT_SUCCESS(status)) {
        // The driver refused: no file, and no close will follow.
        opened->closeSent = true;
        std::lock_guard lock(state_->mutex);
        --device->openFiles;
        return status;
    }
    *file = std::move(opened);
    return status;
}

DeviceControlResult Kernel::DeviceControl(const FileRef& file, uint32_t ioControlCode,
                                          const void* input, uint32_t inputLength, void* output,
                                          uint32_t outputLength) {
    if (!file || file->state != state_.get()) {
        return {STATUS_INVALID_HANDLE, 0};
    }
    File& opened = *file;
    if (!opened.BeginRequest()) {
        return {STATUS_INVALID_HANDLE, 0};
    }
    DeviceControlResult result{STATUS_SUCCESS, 0};
    do {
        // The code's required-access bits against the access of the open.
        uint32_t required = (ioControlCode >> 14) & 3;
        if (((required & 2) && !(opened.access & kFileWriteData)) ||
            ((required & 1) && !(opened.access & kFileReadData))) {
            result.status = STATUS_ACCESS_DENIED;
            break;
        }
        if ((input == nullptr && inputLength != 0) || (output == nullptr && outputLength != 0)) {
            result.status = STATUS_ACCESS_VIOLATION;
            break;
        }
        uint32_t bufferLength = inputLength > outputLength ? inputLength : outputLength;
        if (bufferLength > kMaximumSystemBuffer) {
            result.status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        alignas(16) uint8_t small[kSmallSystemBuffer];
        uint8_t* buffer = small;
        std::unique_ptr<uint8_t, decltype(&std::free)> large(nullptr, &std::free);
        if (bufferLength > kSmallSystemBuffer) {
            large.reset(static_cast<uint8_t*>(std::malloc(bufferLength)));
            if (!large) {
                result.status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            buffer = large.get();
        }
        if (inputLength != 0) {
            std::memcpy(buffer, input, inputLength);
        }
        // What the input does not fill reads as zeros, never as old data.
        if (bufferLength > inputLength) {
            std::memset(buffer + inputLength, 0, bufferLength - inputLength);
        }

        DeviceRecord& device = *opened.device;
        if (!AdmitRequest(device)) {
            result.status = STATUS_NO_SUCH_DEVICE;
            break;
        }
        IrpFrame frame;
        PrepareFrame(frame, device, &opened, IRP_MJ_DEVICE_CONTROL);
        frame.irp.AssociatedIrp.SystemBuffer = bufferLength != 0 ? buffer : nullptr;
        frame.irp.UserBuffer = output;
        frame.stack.Parameters.DeviceIoControl.OutputBufferLength = outputLength;
        frame.stack.Parameters.DeviceIoControl.InputBufferLength = inputLength;
        frame.stack.Parameters.DeviceIoControl.IoControlCode = ioControlCode;
        result.status = CallDriver(*state_, device, frame, outputLength);
        EndRequest(*device.driver);

        // Errors copy nothing back; success and warnings copy the first
        // Information bytes, never more than the caller's buffer holds.
        if (SeverityOf(result.status) != Severity::Error) {
            ULONG_PTR information = frame.irp.IoStatus.Information;
            result.information =
                static_cast<uint32_t>(information < outputLength ? information : outputLength);
            if (result.information != 0) {
                std::memcpy(output, buffer, result.information);
            }
        }
    } while (false);
    // The caller's count follows what came back: set after success and
    // warnings, as it was after an error (also one of the I/O manager's own).
    result.countReturned = SeverityOf(result.status) != Severity::Error;
    FinishRequest(*state_, opened);
    return result;
}

void Kernel::CloseFile(FileRef& file) {
    if (!file) {
        return;
    }
    FileRef held = std::move(file);
    file.reset();
    if (held->state != state_.get()) {
        return;
    }
    if (held->MarkClosing()) {
        SendClose(*state_, *held);
    }
}

int Kernel::OpenFileCount(const std::u16string& name) const {
    std::lock_guard lock(state_->mutex);
    std::shared_ptr<DeviceRecord> device = ResolveDevice(*state_, name);
    return device ? device->openFiles : 0;
}

} // namespace ntsim
