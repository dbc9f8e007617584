// The machine's System event log, and how the event viewer fills the
// insertion strings into a message text.
#include "ntsim/eventlog.h"

#include <algorithm>

#include "ntsim/text.h"

namespace ntsim {

// Keeps the log's entries in memory behind one mutex, and separately expands percent placeholders
// in message texts. Append stores an entry and then tells the single observer once the lock is
// released. Readers either take a copy of the whole list or walk it in place with Visit, which
// holds the lock throughout. The text side does not touch the store: FillInsertions starts an
// empty string and lets AppendFilled scan the message, drawing values from the one entry it is
// given.
struct EventLog::State {
    mutable std::mutex mutex;
    std::vector<EventLogEntry> entries;
    std::function<void(const EventLogEntry&)> observer;
};

EventLog::EventLog() : state_(std::make_shared<State>()) {}

void EventLog::Append(EventLogEntry entry) {
    std::function<void(const EventLogEntry&)> observer;
    {
        std::lock_guard lock(state_->mutex);
        state_->entries.push_back(entry);
        // The copy lets the observer run after the lock is released, so it may read this log
        // without blocking on a mutex its own thread holds.
        observer = state_->observer;
    }
    if (observer) {
        observer(entry);
    }
}

std::vector<EventLogEntry> EventLog::Entries() const {
    std::lock_guard lock(state_->mutex);
    return state_->entries;
}

size_t EventLog::Count() const {
    std::lock_guard lock(state_->mutex);
    return state_->entries.size();
}

// The mutex stays held across the callbacks, so visit must not call back into this log.
size_t EventLog::Visit(size_t first, size_t count,
                       const std::function<void(const EventLogEntry&)>& visit) const {
    std::lock_guard lock(state_->mutex);
    const auto& entries = state_->entries;
    if (first >= entries.size()) {
        return 0;
    }
    // Limiting count to what remains keeps the sum from overflowing: with 10 entries, first 8 and
    // count 5 give end 10.
    size_t end = first + std::min(count, entries.size() - first);
    for (size_t i = first; i < end; ++i) {
        visit(entries[i]);
    }
    return end - first;
}

void EventLog::Clear() {
    std::lock_guard lock(state_->mutex);
    state_->entries.clear();
}

void EventLog::SetAppendObserver(std::function<void(const EventLogEntry&)> observer) {
    std::lock_guard lock(state_->mutex);
    state_->observer = std::move(observer);
}

std::string FillInsertions(const std::string& text, const EventLogEntry& entry) {
    std::string filled;
    AppendFilled(text, entry, &filled);
    return filled;
}

void AppendFilled(std::string_view text, const EventLogEntry& entry, std::string* out) {
    std::string& filled = *out;
    size_t i = 0;
    while (i < text.size()) {
        size_t plain = text.find('%', i);
        if (plain == std::string_view::npos) {
            plain = text.size();
        }
        filled.append(text, i, plain - i);
        i = plain;
        if (i >= text.size()) {
            break;
        }
        char c = text[i];
        if (i + 1 >= text.size()) {
            filled += c;
            ++i;
            continue;
        }
        char next = text[i + 1];
        if (next == '%') {
            filled += '%';
            i += 2;
            continue;
        }
        // Only the percent sign is consumed here, so %0 comes out unchanged.
        if (next < '1' || next > '9') {
            filled += c;
            ++i;
            continue;
        }
        // %n with one or two digits, as the message compiler allows up to 99.
        size_t digits = 1;
        int number = next - '0';
        if (i + 2 < text.size() && text[i + 2] >= '0' && text[i + 2] <= '9') {
            number = number * 10 + (text[i + 2] - '0');
            digits = 2;
        }
        // %1 is the I/O object's name, so the strings start at %2: %12 reads strings[10] and needs
        // at least 11 strings.
        if (number == 1) {
            filled += entry.ioObject;
        } else if (static_cast<size_t>(number - 2) < entry.strings.size()) {
            filled += Narrow(entry.strings[number - 2]);
        } else {
            // A missing insertion string stays visible as written.
            filled += text.substr(i, 1 + digits);
        }
        i += 1 + digits;
    }
}

} // namespace ntsim
