// The System log of the machine: kept in the machine folder ("eventlog.dat",
// one line per entry, each field in hexadecimal so that packets stay byte
// for byte), and shown as the event viewer shows it, with the texts from
// the message files of each source.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "eventlog.h"

#include "ntsim/errors.h"
#include "ntsim/kernel.h"
#include "ntsim/paths.h"
#include "ntsim/server/machine.h"
#include "ntsim/server/process.h"
#include "ntsim/text.h"
#include "registry.h"

namespace ntsim::server {

namespace {

constexpr const char* kRecordTag = "E1";

std::string EventLogFile(Machine& machine) {
    return machine.folder() + "/eventlog.dat";
}

std::string Hex(const void* data, size_t size) {
    if (size == 0) {
        return "-";
    }
    static const char digits[] = "0123456789abcdef";
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::string text;
    text.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 15]);
    }
    return text;
}

bool Unhex(const std::string& text, std::vector<uint8_t>* bytes) {
    bytes->clear();
    if (text == "-") {
        return true;
    }
    if (text.size() % 2 != 0) {
        return false;
    }
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        return -1;
    };
    for (size_t i = 0; i < text.size(); i += 2) {
        int high = digit(text[i]);
        int low = digit(text[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        bytes->push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return true;
}

std::string Record(const EventLogEntry& entry) {
    std::ostringstream line;
    line << kRecordTag << ' ' << entry.timeUnix << ' ' << entry.eventCode << ' '
         << static_cast<uint32_t>(entry.finalStatus) << ' '
         << Hex(entry.source.data(), entry.source.size()) << ' '
         << Hex(entry.ioObject.data(), entry.ioObject.size()) << ' ' << entry.strings.size();
    for (const auto& text : entry.strings) {
        line << ' ' << Hex(text.data(), text.size() * 2);
    }
    line << ' ' << Hex(entry.packet.data(), entry.packet.size()) << ' '
         << Hex(entry.text.data(), entry.text.size()) << '\n';
    return line.str();
}

bool ParseRecord(const std::string& line, EventLogEntry* entry) {
    std::istringstream fields(line);
    std::string tag, source, ioObject, packet, text;
    uint32_t status = 0;
    size_t count = 0;
    if (!(fields >> tag >> entry->timeUnix >> entry->eventCode >> status >> source >> ioObject >>
          count) ||
        tag != kRecordTag || count > 64) {
        return false;
    }
    entry->finalStatus = static_cast<int32_t>(status);
    std::vector<uint8_t> bytes;
    if (!Unhex(source, &bytes)) {
        return false;
    }
    entry->source.assign(bytes.begin(), bytes.end());
    if (!Unhex(ioObject, &bytes)) {
        return false;
    }
    entry->ioObject.assign(bytes.begin(), bytes.end());
    for (size_t i = 0; i < count; ++i) {
        std::string hex;
        if (!(fields >> hex) || !Unhex(hex, &bytes) || bytes.size() % 2 != 0) {
            return false;
        }
        std::u16string string(bytes.size() / 2, u'\0');
        for (size_t c = 0; c < string.size(); ++c) {
            string[c] = static_cast<char16_t>(bytes[2 * c] | (bytes[2 * c + 1] << 8));
        }
        entry->strings.push_back(string);
    }
    if (!(fields >> packet >> text) || !Unhex(packet, &entry->packet) || !Unhex(text, &bytes)) {
        return false;
    }
    entry->text.assign(bytes.begin(), bytes.end());
    return true;
}

// Appended and synced at once; a crash can cut only the last line short,
// and a line without its end is not read back.
void AppendRecord(Machine& machine, const EventLogEntry& entry) {
    int fd = open(EventLogFile(machine).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    std::string line = Record(entry);
    off_t before = lseek(fd, 0, SEEK_END);
    ssize_t written = write(fd, line.data(), line.size());
    // A record that did not fit (disk full) is taken back whole.
    if (written != static_cast<ssize_t>(line.size()) && before >= 0 && ftruncate(fd, before) != 0) {
        std::fprintf(stderr, "ntsimd: %s ends in a record cut short\n",
                     EventLogFile(machine).c_str());
    }
    fsync(fd);
    close(fd);
}

// An event code has an NT status's severity.
std::string EventType(uint32_t code) {
    switch (SeverityOf(static_cast<int32_t>(code))) {
        case Severity::Error:
            return "Error";
        case Severity::Warning:
            return "Warning";
        default:
            return "Information";
    }
}

// The message files of the sources, for one request: each source's list
// is looked up once, and each file read once, however many entries name it.
class MessageFiles {
public:
    explicit MessageFiles(Machine& machine) : machine_(machine) {}

    // The text of a driver's entry from the message files of its source.
    std::optional<std::string> Text(const EventLogEntry& entry) {
        for (const MessageTable* table : TablesOf(entry.source)) {
            if (auto text = table->Find(entry.eventCode)) {
                return FillInsertions(*text, entry);
            }
        }
        return std::nullopt;
    }

private:
    const std::vector<const MessageTable*>& TablesOf(const std::string& source) {
        auto known = sources_.find(source);
        if (known != sources_.end()) {
            return known->second;
        }
        std::vector<const MessageTable*>& tables = sources_[source];
        auto files = machine_.kernel().registry().QueryValue(
            std::string(kEventLogSourcesKey) + "\\" + source, "EventMessageFile");
        if (!files) {
            return tables;
        }
        std::string list = UnpackText(files->data);
        size_t position = 0;
        while (position <= list.size()) {
            size_t next = list.find(';', position);
            if (next == std::string::npos) {
                next = list.size();
            }
            std::string file = list.substr(position, next - position);
            position = next + 1;
            if (file.empty()) {
                continue;
            }
            auto hostPath = paths::HostPath(machine_.folder(), file, true);
            if (!hostPath) {
                continue;
            }
            auto loaded = tables_.find(*hostPath);
            if (loaded == tables_.end()) {
                loaded = tables_.emplace(*hostPath, MessageTable::Load(*hostPath)).first;
            }
            if (loaded->second) {
                tables.push_back(&*loaded->second);
            }
        }
        return tables;
    }

    Machine& machine_;
    std::map<std::string, std::vector<const MessageTable*>> sources_;
    std::map<std::string, std::optional<MessageTable>> tables_; // by host path
};

std::string TrimLineEnd(std::string text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) {
        text.pop_back();
    }
    return text;
}

void AppendIndented(std::string& out, const std::string& text) {
    for (char c : text) {
        if (c == '\r') {
            continue;
        }
        out.push_back(c);
        if (c == '\n') {
            out += "          ";
        }
    }
}

void AppendHexDump(std::string& out, const std::vector<uint8_t>& bytes) {
    char line[32];
    for (size_t offset = 0; offset < bytes.size(); offset += 16) {
        std::snprintf(line, sizeof(line), "  %04zx:", offset);
        out += line;
        for (size_t i = offset; i < offset + 16 && i < bytes.size(); ++i) {
            std::snprintf(line, sizeof(line), " %02x", bytes[i]);
            out += line;
        }
        out += "\n";
    }
}

} // namespace

void LoadEventLog(Machine& machine) {
    std::ifstream file(EventLogFile(machine), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    file.close();
    size_t position = 0;
    while (position < content.size()) {
        size_t end = content.find('\n', position);
        if (end == std::string::npos) {
            break; // cut short by a crash
        }
        EventLogEntry entry;
        if (ParseRecord(content.substr(position, end - position), &entry)) {
            machine.kernel().eventLog().Append(std::move(entry));
        }
        position = end + 1;
    }
    // A record cut short (power lost, disk full) goes, so that the next one
    // starts on a line of its own instead of being lost with it.
    if (position < content.size()) {
        if (truncate(EventLogFile(machine).c_str(), static_cast<off_t>(position)) == 0) {
            std::fprintf(stderr, "ntsimd: %s ended in a record cut short; its %zu bytes are gone\n",
                         EventLogFile(machine).c_str(), content.size() - position);
        } else {
            std::fprintf(stderr, "ntsimd: %s ends in a record cut short and cannot be mended\n",
                         EventLogFile(machine).c_str());
        }
    }
}

void WatchEventLog(Machine& machine) {
    // Entries come from every thread that logs: one append at a time.
    auto appending = std::make_shared<std::mutex>();
    machine.kernel().eventLog().SetAppendObserver(
        [&machine, appending](const EventLogEntry& entry) {
            std::lock_guard lock(*appending);
            AppendRecord(machine, entry);
        });
}

void LogMachineEvent(Machine& machine, uint32_t eventCode, const std::string& text) {
    EventLogEntry entry;
    entry.timeUnix = static_cast<uint64_t>(std::time(nullptr));
    entry.source = "ntsim";
    entry.ioObject = "ntsim";
    entry.eventCode = eventCode;
    entry.finalStatus = 0;
    entry.text = text;
    machine.kernel().eventLog().Append(std::move(entry));
}

namespace {

// The System log as the event viewer shows it, oldest first, made a page at
// a time: the entries of the moment of the request are copied out of the
// log a few at a time, and each record is formatted once.
class EventLogPages : public TextSource {
public:
    EventLogPages(Machine& machine, bool raw)
        : machine_(machine), raw_(raw), files_(machine),
          count_(machine.kernel().eventLog().Count()) {}

    void Next(size_t limit, std::string* text) override {
        TakeCarried(limit, text);
        while (carried_.empty() && text->size() < limit && Refill()) {
            record_.clear();
            Format(batch_[inBatch_++], &record_);
            ++formatted_;
            if (text->size() + record_.size() <= limit) {
                text->append(record_);
            } else {
                carried_.swap(record_);
                TakeCarried(limit, text);
            }
        }
    }

    // The records' texts are known only once they are made: what is left
    // is guessed from the entries still to come, and is 0 only at the end.
    uint64_t MostLeft() const override {
        return carried_.size() - carriedAt_ + (count_ - formatted_) * kRecordGuess;
    }

private:
    static constexpr size_t kBatch = 512;
    static constexpr uint64_t kRecordGuess = 256;

    // What is left of a record that did not fit the last page (a record
    // larger than a page is given out in pieces).
    void TakeCarried(size_t limit, std::string* text) {
        if (carried_.empty() || text->size() >= limit) {
            return;
        }
        size_t piece = std::min(limit - text->size(), carried_.size() - carriedAt_);
        text->append(carried_, carriedAt_, piece);
        carriedAt_ += piece;
        if (carriedAt_ == carried_.size()) {
            carried_.clear();
            carriedAt_ = 0;
        }
    }

    bool Refill() {
        if (inBatch_ < batch_.size()) {
            return true;
        }
        batch_.clear();
        inBatch_ = 0;
        if (formatted_ < count_) {
            batch_ = machine_.kernel().eventLog().Range(formatted_,
                                                        std::min(kBatch, count_ - formatted_));
        }
        if (batch_.empty()) {
            count_ = formatted_; // the log was cleared meanwhile
            return false;
        }
        return true;
    }

    void Format(const EventLogEntry& entry, std::string* out) {
        if (entry.timeUnix != lastTime_ || lastTimeText_.empty()) {
            char buffer[64];
            time_t when = static_cast<time_t>(entry.timeUnix);
            tm local{};
            localtime_r(&when, &local);
            std::strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S", &local);
            lastTime_ = entry.timeUnix;
            lastTimeText_ = buffer;
        }
        if (formatted_ > 0) {
            *out += "\n";
        }
        *out += "Time:     ";
        *out += lastTimeText_;
        *out += "\nType:     ";
        *out += EventType(entry.eventCode);
        *out += "\nSource:   ";
        *out += entry.source;
        *out += "\nEvent ID: ";
        *out += std::to_string(entry.eventCode & 0xFFFF);
        *out += " (code ";
        *out += HexWord(entry.eventCode);
        *out += ")\nStatus:   ";
        *out += HexWord(static_cast<uint32_t>(entry.finalStatus));
        *out += "\nText:     ";
        if (!entry.text.empty()) {
            AppendIndented(*out, entry.text);
        } else if (auto message = files_.Text(entry)) {
            AppendIndented(*out, TrimLineEnd(std::move(*message)));
        } else {
            std::string text = "(the message files of " + entry.source +
                               " have no text for event " +
                               std::to_string(entry.eventCode & 0xFFFF) + ")";
            for (size_t i = 0; i < entry.strings.size(); ++i) {
                text += "\nString %" + std::to_string(i + 2) + ": " + Narrow(entry.strings[i]);
            }
            AppendIndented(*out, text);
        }
        *out += "\n";
        if (raw_ && !entry.packet.empty()) {
            *out += "Packet:   " + std::to_string(entry.packet.size()) + " bytes\n";
            AppendHexDump(*out, entry.packet);
        }
    }

    Machine& machine_;
    const bool raw_;
    MessageFiles files_;
    size_t count_;         // the entries of the request
    size_t formatted_ = 0; // of them
    std::vector<EventLogEntry> batch_;
    size_t inBatch_ = 0;
    std::string record_;
    std::string carried_;
    size_t carriedAt_ = 0;
    uint64_t lastTime_ = 0;
    std::string lastTimeText_;
};

} // namespace

uint32_t EventLogText(Caller& caller, const protocol::EventLogTextRequest& request,
                      protocol::TextPage& reply) {
    bool raw = request.raw != 0;
    return caller.process.ServeTextParts(
        protocol::Op::EventLogText, raw, request.offset,
        [raw] { return std::make_unique<EventLogPages>(TheMachine(), raw); }, reply);
}

} // namespace ntsim::server
