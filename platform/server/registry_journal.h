// The registry's journal: every change that took effect, appended to a file
// beside the REGEDIT4 file as one checked record, so that a change costs
// one append and one flush to disk whatever the size of the registry. The
// REGEDIT4 file is written whole only now and then (compaction): when the
// journal has grown past kCompactBytes, and at start and clean shutdown.
//
// Files in the machine folder: registry.reg (the last whole text),
// registry.journal (changes since), and, during a compaction,
// registry.journal.old (the changes the new text is being made of). At
// start the text is read, then the old journal, then the journal; a record
// cut short by a crash, and everything after it, is ignored. Replaying a
// change that the text already holds gives the same registry, so a crash
// at any step of a compaction loses nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ntsim/registry.h"

namespace ntsim::server {

class RegistryJournal {
public:
    static constexpr uint64_t kCompactBytes = 8u << 20;

    explicit RegistryJournal(std::string folder) : folder_(std::move(folder)) {}
    ~RegistryJournal();
    RegistryJournal(const RegistryJournal&) = delete;
    RegistryJournal& operator=(const RegistryJournal&) = delete;

    std::string JournalPath() const { return folder_ + "/registry.journal"; }
    std::string OldJournalPath() const { return folder_ + "/registry.journal.old"; }

    // Applies what the journals hold, in order, on the registry loaded from
    // the text; the number of changes applied.
    size_t Replay(Registry& registry) const;

    // The changes of one step, written to the journal and flushed to disk
    // before the step is acknowledged (the hive calls it in the order of
    // its changes, one step at a time): 0, or the errno of the failure,
    // after which the journal is as before.
    int Write(const std::vector<RegistryChange>& changes);
    bool WantsCompaction() const;

    // A compaction: `writeText` writes the whole text (of a moment after
    // the switch to a new journal); then the old journal goes. Also how the
    // journal starts, after Replay.
    bool Compact(const std::function<bool()>& writeText);

private:
    bool OpenFresh();

    std::string folder_;
    mutable std::mutex mutex_;
    int fd_ = -1;
    uint64_t bytes_ = 0; // in the current journal
};

// The record form of one change, and its reading back.
std::string EncodeJournalRecord(const RegistryChange& change);
// Reads the records of `bytes` in order until the end or the first record
// that is cut short or damaged; the bytes that held whole records.
size_t DecodeJournal(const std::string& bytes, std::vector<RegistryChange>* changes);

} // namespace ntsim::server
