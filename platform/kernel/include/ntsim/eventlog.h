// The machine's System event log: the error-log packets that drivers write,
// and the machine's own entries (such as a watchdog reset), oldest first.
// Texts are taken from the message tables of the source's message files,
// named in the registry under
// \Registry\Machine\SYSTEM\CurrentControlSet\Services\EventLog\System\<source>.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ntsim {

class Registry;

struct EventLogEntry {
    uint64_t timeUnix;    // seconds since 1970, when the entry was written
    std::string source;   // the driver's (service) name, or "ntsim" for the machine's own
    std::string ioObject; // name of the I/O object, e.g. "Zellmark" or "\Device\Zellmark0"
    uint32_t eventCode;   // full 32-bit code (ErrorCode of the packet)
    int32_t finalStatus;
    std::vector<std::u16string> strings; // insertion strings %2, %3, ... of the packet
    std::vector<uint8_t> packet; // the IO_ERROR_LOG_PACKET, byte for byte as the driver left it
    std::string text;            // machine entries: their text; driver entries: empty
};

class EventLog {
public:
    EventLog();
    void Append(EventLogEntry entry);
    std::vector<EventLogEntry> Entries() const;
    size_t Count() const;
    // A copy of at most `count` entries from the `first` (fewer at the end).
    // Shows `visit` the entries from `first` on, at most `count` of them, in
    // order and with the log's lock held, so that a reader copies nothing;
    // returns how many it showed. `visit` must not log.
    size_t Visit(size_t first, size_t count,
                 const std::function<void(const EventLogEntry&)>& visit) const;
    void Clear();
    // Called after each Append, with the log's lock released (for saving).
    void SetAppendObserver(std::function<void(const EventLogEntry&)> observer);

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The message text of `eventCode` in the message table (language 0x0409) of
// the file at `hostPath`, as stored (8-bit, ending in CR LF); nullopt when the
// file or the message is missing. On the host the table is the ELF section
// ".rsrc_msgtable" of the file, holding the bytes of a Win32 MESSAGETABLE
// resource (MESSAGE_RESOURCE_DATA: block count, blocks, entries).
std::optional<std::string> LoadMessageText(const std::string& hostPath, uint32_t eventCode);

// The message table of one message file, read once for all the messages
// that are looked up in it (as the event viewer loads a message file once).
class MessageTable {
public:
    // nullopt when the file or its table is missing or malformed.
    static std::optional<MessageTable> Load(const std::string& hostPath);
    std::optional<std::string> Find(uint32_t eventCode) const;

private:
    std::vector<uint8_t> table_; // the MESSAGE_RESOURCE_DATA block
};

// Fills %1 (the I/O object's name) and %2... (the insertion strings) into a
// message text, as the event viewer shows it.
std::string FillInsertions(const std::string& text, const EventLogEntry& entry);
// The same, appended to `out`.
void AppendFilled(std::string_view text, const EventLogEntry& entry, std::string* out);

} // namespace ntsim
