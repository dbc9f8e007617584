// The records of the registry's journal: each change that took effect, as
// one checked record, and their reading back. A reading keeps every whole
// record, also those after a stretch of damage, and says what it could not
// read and whether the journal ends in a record cut short by a crash.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "ntsim/registry.h"

namespace ntsim::server {

// The record form of one change.
std::string EncodeJournalRecord(const RegistryChange& change);

struct JournalReading {
    std::vector<RegistryChange> changes; // of the whole records, in order
    // Stretches that held no whole record, with whole records after them
    // or (unless cut short) at the end: damage.
    struct Stretch {
        size_t offset;
        size_t size;
    };
    std::vector<Stretch> damaged;
    // Where the last whole record ends.
    size_t whole = 0;
    // The bytes after `whole` are a record that a crash cut short: the file
    // ends inside it. Not damage: the change was never acknowledged.
    bool cutShort = false;
};

JournalReading ReadJournal(const std::string& bytes);

} // namespace ntsim::server
