// The error log: packets that a driver allocates, fills and hands over,
// turned into entries of the machine's event log.
#include "io/errorlog.h"

#include "driver_strings.h"
#include "ntsim/text.h"
#include "state.h"
#include "thread.h"
#include "verifier.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

using namespace ntsim;

// Tracks error-log packets from allocation until they are written or taken back. Allocation ties a
// zeroed packet to its driver and I/O object name in a map keyed by the packet's address. Writing
// removes that map entry, copies the bytes, frees the packet and appends a decoded entry to the
// event log. Packets never written are freed by the two release functions, so a block has one
// owner at a time: whoever removes it from the map must free it.
void ntsim::ReleaseErrorLogEntriesOf(Kernel::State& state,
                                     const std::shared_ptr<DriverRecord>& driver,
                                     std::vector<std::string>* left) {
    for (auto it = state.errorLogBlocks.begin(); it != state.errorLogBlocks.end();) {
        if (it->second.driver == driver) {
            left->push_back("an error-log entry that was never written");
            std::free(it->first);
            it = state.errorLogBlocks.erase(it);
        } else {
            ++it;
        }
    }
}

// Takes no lock itself and reports nothing; the map is emptied afterwards so that no freed address
// stays in it.
void ntsim::FreeAllErrorLogEntries(Kernel::State& state) {
    for (const auto& [block, info] : state.errorLogBlocks) {
        std::free(block);
    }
    state.errorLogBlocks.clear();
}

NTKERNELAPI PVOID NTAPI IoAllocateErrorLogEntry(PVOID IoObject, UCHAR EntrySize) {
    Kernel::State* state = KernelAccess::Current();
    if (state == nullptr || IoObject == nullptr) {
        return nullptr;
    }
    std::lock_guard lock(state->mutex);
    ErrorLogBlock block{};
    block.size = EntrySize;
    // The pointer serves only as a lookup key in both maps, so its kind is known before anything
    // is read through it.
    auto driverEntry = state->driverObjects.find(static_cast<const DRIVER_OBJECT*>(IoObject));
    auto deviceEntry = state->deviceObjects.find(static_cast<const DEVICE_OBJECT*>(IoObject));
    if (driverEntry != state->driverObjects.end()) {
        block.driver = driverEntry->second;
        block.ioObjectName = block.driver->name;
    } else if (deviceEntry != state->deviceObjects.end()) {
        block.driver = deviceEntry->second->driver;
        // An unnamed device is logged under its driver's name.
        block.ioObjectName = deviceEntry->second->name.empty() ? block.driver->name
                                                               : Narrow(deviceEntry->second->name);
    } else {
        AddViolation(*state, DriverNameOf(CurrentThread().driver) +
                                 ": IoAllocateErrorLogEntry for an object that is neither a "
                                 "driver nor a device");
        return nullptr;
    }
    // The lower bound guarantees a complete header, which the write path relies on when it copies
    // one out.
    if (EntrySize < sizeof(IO_ERROR_LOG_PACKET) || EntrySize > ERROR_LOG_MAXIMUM_SIZE) {
        return nullptr;
    }
    if (FaultFires(*state, Fault::ErrorLogEntry)) {
        return nullptr;
    }
    // Fields the driver leaves unset read as zero, so by default the packet has no insertion
    // strings.
    void* packet = std::calloc(1, EntrySize);
    if (packet == nullptr) {
        return nullptr;
    }
    state->errorLogBlocks[packet] = block;
    return packet;
}

NTKERNELAPI VOID NTAPI IoWriteErrorLogEntry(PVOID ElEntry) {
    Kernel::State* state = KernelAccess::Current();
    if (state == nullptr) {
        return;
    }
    ErrorLogBlock block;
    {
        std::lock_guard lock(state->mutex);
        auto found = state->errorLogBlocks.find(ElEntry);
        if (found == state->errorLogBlocks.end()) {
            AddViolation(*state, DriverNameOf(CurrentThread().driver) +
                                     ": IoWriteErrorLogEntry of an entry that is not allocated "
                                     "(or was written before)");
            return;
        }
        // Taking the block out under the lock lets only one of two competing writes get the
        // packet; the other is reported as a violation.
        block = found->second;
        state->errorLogBlocks.erase(found);
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(ElEntry);
    EventLogEntry entry;
    entry.timeUnix = static_cast<uint64_t>(std::time(nullptr));
    entry.source = block.driver->name;
    entry.ioObject = block.ioObjectName;
    entry.packet.assign(bytes, bytes + block.size);
    // The bytes have been copied into the entry, so all decoding below uses that copy.
    std::free(ElEntry);

    IO_ERROR_LOG_PACKET header;
    std::memcpy(&header, entry.packet.data(), sizeof header);
    entry.eventCode = static_cast<uint32_t>(header.ErrorCode);
    entry.finalStatus = header.FinalStatus;
    // The insertion strings: zero-terminated UTF-16, back to back from
    // StringOffset, never read beyond the packet.
    size_t at = header.StringOffset;
    // Stops at the packet's end even if the driver claims more strings. With a size of 50 and an
    // offset of 48, one character fits; an offset of 49 yields no string.
    for (USHORT i = 0; i < header.NumberOfStrings && at + 1 < block.size; ++i) {
        std::u16string text;
        // A string without a terminator ends with the packet and is kept as far as it got; an odd
        // last byte is ignored.
        while (at + 1 < block.size) {
            char16_t c = static_cast<char16_t>(entry.packet[at] | (entry.packet[at + 1] << 8));
            at += 2;
            if (c == 0) {
                break;
            }
            text += c;
        }
        entry.strings.push_back(text);
    }
    state->eventLog.Append(std::move(entry));
}
