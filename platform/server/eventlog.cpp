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

    // The message text of a driver's entry from the message files of its
    // source, as stored; nullptr when none of them has one. Each source's
    // text of a code is looked up once per request.
    const std::string* Message(const EventLogEntry& entry) {
        // Entries come in runs of the same event: the last one found is
        // looked at first, without making a key.
        if (last_ == messages_.end() || last_->first.second != entry.eventCode ||
            last_->first.first != entry.source) {
            last_ = messages_.find({entry.source, entry.eventCode});
        }
        if (last_ == messages_.end()) {
            std::optional<std::string> text;
            auto tables = sources_.find(entry.source);
            const std::vector<const MessageTable*> none;
            for (const MessageTable* table : tables != sources_.end() ? tables->second : none) {
                if ((text = table->Find(entry.eventCode))) {
                    break;
                }
            }
            last_ =
                messages_.emplace(std::make_pair(entry.source, entry.eventCode), std::move(text))
                    .first;
        }
        return last_->second.has_value() ? &*last_->second : nullptr;
    }

    bool Knows(const std::string& source) const { return sources_.count(source) != 0; }

    // Looks the source's list of files up and reads each file not read yet.
    void Load(const std::string& source) {
        if (Knows(source)) {
            return;
        }
        std::vector<const MessageTable*>& tables = sources_[source];
        auto files = machine_.kernel().registry().QueryValue(
            std::string(kEventLogSourcesKey) + "\\" + source, "EventMessageFile");
        if (!files) {
            return;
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
    }

private:
    Machine& machine_;
    std::map<std::string, std::vector<const MessageTable*>> sources_;
    std::map<std::string, std::optional<MessageTable>> tables_; // by host path
    // Each source's text of an event code, or none.
    using Messages = std::map<std::pair<std::string, uint32_t>, std::optional<std::string>>;
    Messages messages_;
    Messages::const_iterator last_ = messages_.end(); // the one found last
};

std::string_view TrimLineEnd(std::string_view text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// Continuation lines are indented under the first; carriage returns go.
void AppendIndented(std::string& out, std::string_view text) {
    size_t run = 0; // the start of the characters not yet appended
    for (size_t at = 0; at < text.size(); ++at) {
        char c = text[at];
        if (c == '\r' || c == '\n') {
            out.append(text, run, at - run);
            if (c == '\n') {
                out += "\n          ";
            }
            run = at + 1;
        }
    }
    out.append(text, run, text.size() - run);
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
// a time: the entries of the moment of the request are formatted a batch at
// a time where the log holds them, each record once, and the text of a
// batch is given out in pages.
class EventLogPages : public TextSource {
public:
    EventLogPages(Machine& machine, bool raw)
        : machine_(machine), raw_(raw), files_(machine),
          count_(machine.kernel().eventLog().Count()) {}

    void Next(size_t limit, std::string* text) override {
        while (text->size() < limit && (pendingAt_ < pending_.size() || FormatBatch())) {
            size_t piece = std::min(limit - text->size(), pending_.size() - pendingAt_);
            text->append(pending_, pendingAt_, piece);
            pendingAt_ += piece;
        }
    }

    // The records' texts are known only once they are made: what is left
    // is guessed from the entries still to come, and is 0 only at the end.
    uint64_t MostLeft() const override {
        return pending_.size() - pendingAt_ + (count_ - formatted_) * kRecordGuess;
    }

private:
    static constexpr size_t kBatch = 512;
    static constexpr uint64_t kRecordGuess = 256;

    // The next entries' records in place of the text given out.
    bool FormatBatch() {
        pending_.clear();
        pendingAt_ = 0;
        size_t shown = 0;
        if (formatted_ < count_) {
            const EventLog& log = machine_.kernel().eventLog();
            size_t batch = std::min(kBatch, count_ - formatted_);
            // The message files of new sources are read first, apart from
            // the log's lock, which the registry's own entries need.
            unknownSources_.clear();
            log.Visit(formatted_, batch, [this](const EventLogEntry& entry) {
                if (entry.text.empty() && !files_.Knows(entry.source) &&
                    std::find(unknownSources_.begin(), unknownSources_.end(), entry.source) ==
                        unknownSources_.end()) {
                    unknownSources_.push_back(entry.source);
                }
            });
            for (const std::string& source : unknownSources_) {
                files_.Load(source);
            }
            shown = log.Visit(formatted_, batch, [this](const EventLogEntry& entry) {
                Format(entry, &pending_);
                ++formatted_;
            });
        }
        if (shown == 0) {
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
        AppendHexWord(out, entry.eventCode);
        *out += ")\nStatus:   ";
        AppendHexWord(out, static_cast<uint32_t>(entry.finalStatus));
        *out += "\nText:     ";
        if (!entry.text.empty()) {
            AppendIndented(*out, entry.text);
        } else if (const std::string* message = files_.Message(entry)) {
            filled_.clear();
            AppendFilled(*message, entry, &filled_);
            AppendIndented(*out, TrimLineEnd(filled_));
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
    size_t count_;                            // the entries of the request
    size_t formatted_ = 0;                    // of them
    std::string pending_;                     // the records of the last batch
    size_t pendingAt_ = 0;                    // what of them is given out
    std::string filled_;                      // a message with its insertions
    std::vector<std::string> unknownSources_; // of a batch, before their files are read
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
