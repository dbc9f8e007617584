// The registry's store under disk calls that fail or are killed, one at a
// time at every step of a compaction: a failure fails the change that
// asked for the compaction (unless the text that holds it was already in
// place) with the disk's error and loses nothing acknowledged; a kill
// leaves files from which a start reads every acknowledged change; either
// way the registry is writable again once the fault is gone. A change is
// acknowledged only once its record is synced, and a record that does not
// match its checksum is never replayed.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "files.h"
#include "ntsim/errors.h"
#include "ntsim/text.h"
#include "ntsim/regedit4.h"
#include "ntsim/registry.h"
#include "registry_journal.h"
#include "registry_store.h"

namespace {

using ntsim::Registry;
using ntsim::RegistryChange;
using ntsim::RegistryValue;
using ntsim::server::DiskCall;
using ntsim::server::EncodeJournalRecord;
using ntsim::server::JournalReading;
using ntsim::server::ReadJournal;
using ntsim::server::RegistryDiskError;
using ntsim::server::RegistryStore;

const std::string kKey = "\\Registry\\Machine\\SOFTWARE\\Store";
// A journal of four values is compacted.
constexpr uint64_t kCompactBytes = 4096;
constexpr size_t kValueSize = 1000;

// A folder of its own under $TMPDIR, removed with everything in it.
class Folder {
public:
    const std::string& path() const { return folder_.path(); }
    std::string operator/(const std::string& name) const { return path() + "/" + name; }

private:
    ntsim::testing::TempFolder folder_{"registry-store"};
};

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// Generation `generation` of a value: the number, then bytes made from it.
RegistryValue Value(const std::string& name, uint32_t generation) {
    std::vector<uint8_t> data(kValueSize);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = i < 4 ? static_cast<uint8_t>(generation >> (8 * i))
                        : static_cast<uint8_t>(generation * 7 + i);
    }
    return {name, 3 /* REG_BINARY */, data};
}

// The generation that a value of kKey holds; -1 when it holds none.
long GenerationOf(const Registry& registry, const std::string& name) {
    auto value = registry.QueryValue(kKey, name);
    if (!value || value->data.size() != kValueSize) {
        return -1;
    }
    uint32_t generation = 0;
    std::memcpy(&generation, value->data.data(), 4);
    return Value(name, generation).data == value->data ? static_cast<long>(generation) : -1;
}

// The registry as the machine process starts it: the store reads the
// folder, compacts, and from then on keeps every change.
struct Started {
    explicit Started(const std::string& folder) : store(folder, kCompactBytes) {
        store.Load(registry);
        store.LoadDenials(registry);
        store.Watch(registry);
    }
    Registry registry;
    RegistryStore store;
};

// What a start reads from the folder's files, read from a copy so that the
// files stay as they are.
std::unique_ptr<Registry> Reread(const Folder& folder) {
    Folder copy;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        std::filesystem::copy_file(entry.path(), copy / entry.path().filename().string());
    }
    auto registry = std::make_unique<Registry>();
    RegistryStore store(copy.path(), kCompactBytes);
    store.Load(*registry);
    return registry;
}

// Whether the folder's text alone holds generation `generation` of the value.
bool TextHolds(const Folder& folder, const std::string& name, uint32_t generation) {
    Registry registry;
    std::string error;
    ntsim::ImportRegedit4(registry, ReadFile(folder / "registry.reg"), &error);
    return GenerationOf(registry, name) == static_cast<long>(generation);
}

// Writes of generations in turn, three names round: what was acknowledged.
class Writes {
public:
    explicit Writes(Registry& registry) : registry_(registry) {}

    std::string NextName() const { return "V" + std::to_string(next_ % 3); }
    uint32_t NextGeneration() const { return next_; }

    // The next write's result.
    uint32_t Next() {
        std::string name = NextName();
        uint32_t result = registry_.SetValue(kKey, Value(name, next_));
        if (result == ntsim::kErrorSuccess) {
            acknowledged_[name] = next_;
        }
        ++next_;
        return result;
    }

    const std::map<std::string, uint32_t>& acknowledged() const { return acknowledged_; }

private:
    Registry& registry_;
    uint32_t next_ = 0;
    std::map<std::string, uint32_t> acknowledged_;
};

// Every value holds the generation last acknowledged, or that of a write
// in flight when the machine died (`unsettled`, which it may or may not
// have kept).
void ExpectHolds(const Registry& registry, const std::map<std::string, uint32_t>& acknowledged,
                 const std::pair<std::string, uint32_t>& unsettled = {}) {
    for (const auto& [name, generation] : acknowledged) {
        long held = GenerationOf(registry, name);
        if (name == unsettled.first && held == static_cast<long>(unsettled.second)) {
            continue;
        }
        EXPECT_EQ(held, static_cast<long>(generation)) << name;
    }
}

// A compaction as a change asks for it: the writes that fit in the journal
// before, and the calls of each kind that the next write makes, its
// compaction included.
struct CompactingChange {
    int writesBefore = 0;
    std::map<DiskCall, uint64_t> calls;
};

const CompactingChange& TheCompactingChange() {
    static const CompactingChange measured = [] {
        CompactingChange change;
        Folder folder;
        Started machine(folder.path());
        EXPECT_EQ(machine.registry.CreateKey(kKey), 0u);
        Writes writes(machine.registry);
        const DiskCall kinds[] = {DiskCall::Open,   DiskCall::Write,    DiskCall::Sync,
                                  DiskCall::Rename, DiskCall::Truncate, DiskCall::Unlink};
        for (;;) {
            std::map<DiskCall, uint64_t> before;
            for (DiskCall kind : kinds) {
                before[kind] = machine.store.Calls(kind);
            }
            EXPECT_EQ(writes.Next(), 0u);
            if (machine.store.Calls(DiskCall::Rename) != before[DiskCall::Rename]) {
                for (DiskCall kind : kinds) {
                    change.calls[kind] = machine.store.Calls(kind) - before[kind];
                }
                return change;
            }
            ++change.writesBefore;
        }
    }();
    return measured;
}

// The injected failure of each kind of call, with an errno that the disk
// gives for it.
struct Failure {
    const char* what;
    DiskCall call;
    int error;
};

void PrintTo(const Failure& failure, std::ostream* out) {
    *out << failure.what;
}

class CompactionFailureTest : public ::testing::TestWithParam<Failure> {};

TEST_P(CompactionFailureTest, FailsItsChangeWithTheDisksErrorAndLosesNothing) {
    const Failure& failure = GetParam();
    const CompactingChange& compacting = TheCompactingChange();
    ASSERT_GT(compacting.writesBefore, 0);
    ASSERT_GT(compacting.calls.at(failure.call), 0u) << "a compaction makes calls of each kind";
    for (uint64_t nth = 1; nth <= compacting.calls.at(failure.call); ++nth) {
        SCOPED_TRACE("call " + std::to_string(nth) + " of its kind");
        Folder folder;
        Started machine(folder.path());
        ASSERT_EQ(machine.registry.CreateKey(kKey), 0u);
        Writes writes(machine.registry);
        for (int i = 0; i < compacting.writesBefore; ++i) {
            ASSERT_EQ(writes.Next(), 0u);
        }

        machine.store.InjectFault(failure.call, static_cast<int>(nth), failure.error);
        const std::string name = writes.NextName();
        const uint32_t generation = writes.NextGeneration();
        const uint32_t result = writes.Next();
        machine.store.ClearFaults();
        if (result == 0) {
            EXPECT_TRUE(TextHolds(folder, name, generation))
                << "acknowledged, though its compaction failed before its text was in place";
        } else {
            EXPECT_EQ(result, RegistryDiskError(failure.error));
            EXPECT_NE(GenerationOf(machine.registry, name), static_cast<long>(generation))
                << "a failed change stays undone";
        }
        std::unique_ptr<Registry> reread = Reread(folder);
        ExpectHolds(*reread, writes.acknowledged());
        if (result != 0) {
            EXPECT_NE(GenerationOf(*reread, name), static_cast<long>(generation))
                << "a failed change comes back at the next start";
        }

        // Once the fault is gone, changes and compactions go on.
        for (int i = 0; i < 2 * compacting.writesBefore + 2; ++i) {
            ASSERT_EQ(writes.Next(), 0u);
        }
        EXPECT_FALSE(std::filesystem::exists(folder / "registry.journal.old"));
        EXPECT_LE(std::filesystem::file_size(folder / "registry.journal"), kCompactBytes);
        ExpectHolds(*Reread(folder), writes.acknowledged());
    }
}

INSTANTIATE_TEST_SUITE_P(EveryStep, CompactionFailureTest,
                         ::testing::Values(Failure{"Open", DiskCall::Open, EMFILE},
                                           Failure{"Write", DiskCall::Write, ENOSPC},
                                           Failure{"Sync", DiskCall::Sync, EIO},
                                           Failure{"Rename", DiskCall::Rename, EIO},
                                           Failure{"Unlink", DiskCall::Unlink, EIO}),
                         [](const ::testing::TestParamInfo<Failure>& info) {
                             return info.param.what;
                         });

// A kill of the machine process at each call of a compaction (a write is
// killed half done): the next start reads every acknowledged change, and
// writes and compacts on.
class CompactionKillTest : public ::testing::TestWithParam<Failure> {};

TEST_P(CompactionKillTest, LeavesFilesThatTheNextStartReadsWhole) {
    const Failure& at = GetParam();
    const CompactingChange& compacting = TheCompactingChange();
    for (uint64_t nth = 1; nth <= compacting.calls.at(at.call); ++nth) {
        SCOPED_TRACE("killed at call " + std::to_string(nth) + " of its kind");
        Folder folder;
        int acknowledgements[2];
        ASSERT_EQ(pipe(acknowledgements), 0);
        pid_t child = fork();
        if (child == 0) {
            close(acknowledgements[0]);
            Started machine(folder.path());
            machine.registry.CreateKey(kKey);
            Writes writes(machine.registry);
            for (int i = 0; i <= compacting.writesBefore; ++i) {
                if (i == compacting.writesBefore) {
                    machine.store.InjectFault(at.call, static_cast<int>(nth),
                                              RegistryStore::kKilledHere);
                }
                std::string name = writes.NextName();
                uint32_t generation = writes.NextGeneration();
                if (writes.Next() == 0) {
                    std::string line = name + " " + std::to_string(generation) + "\n";
                    ssize_t written = write(acknowledgements[1], line.data(), line.size());
                    (void)written;
                }
            }
            _exit(0);
        }
        close(acknowledgements[1]);
        std::map<std::string, uint32_t> acknowledged;
        {
            std::string told;
            char buffer[256];
            ssize_t got;
            while ((got = read(acknowledgements[0], buffer, sizeof buffer)) > 0) {
                told.append(buffer, static_cast<size_t>(got));
            }
            close(acknowledgements[0]);
            std::istringstream lines(told);
            std::string name;
            uint32_t generation = 0;
            while (lines >> name >> generation) {
                acknowledged[name] = generation;
            }
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
        EXPECT_EQ(acknowledged.size(), std::min<size_t>(3, compacting.writesBefore));
        const std::pair<std::string, uint32_t> inFlight = {
            "V" + std::to_string(compacting.writesBefore % 3),
            static_cast<uint32_t>(compacting.writesBefore)};
        ExpectHolds(*Reread(folder), acknowledged, inFlight);

        // The next start takes changes and compacts.
        Started restarted(folder.path());
        ExpectHolds(restarted.registry, acknowledged, inFlight);
        Writes later(restarted.registry);
        for (int i = 0; i < 2 * compacting.writesBefore + 2; ++i) {
            ASSERT_EQ(later.Next(), 0u);
        }
        EXPECT_FALSE(std::filesystem::exists(folder / "registry.journal.old"));
        ExpectHolds(*Reread(folder), later.acknowledged());
    }
}

INSTANTIATE_TEST_SUITE_P(
    EveryStep, CompactionKillTest,
    ::testing::Values(Failure{"Open", DiskCall::Open, 0}, Failure{"Write", DiskCall::Write, 0},
                      Failure{"Sync", DiskCall::Sync, 0}, Failure{"Rename", DiskCall::Rename, 0},
                      Failure{"Unlink", DiskCall::Unlink, 0}),
    [](const ::testing::TestParamInfo<Failure>& info) { return info.param.what; });

// A change is acknowledged only once its record is synced: when the
// journal's write or sync fails, the change fails with the disk's error,
// is undone, and its record is cut off again, so that no later start
// brings it back; when the cut fails too, the next change makes it first.
TEST(RegistryStoreTest, AChangeIsAcknowledgedOnlyOnceItsRecordIsSynced) {
    struct Case {
        const char* what;
        std::vector<std::pair<DiskCall, int>> faults;
        uint32_t error;
        bool cutAtOnce;
    };
    const Case cases[] = {
        {"its write", {{DiskCall::Write, ENOSPC}}, ntsim::kErrorDiskFull, true},
        {"its sync", {{DiskCall::Sync, EIO}}, ntsim::kErrorRegistryIoFailed, true},
        {"its sync and the cut after it",
         {{DiskCall::Sync, EIO}, {DiskCall::Truncate, EIO}},
         ntsim::kErrorRegistryIoFailed,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Folder folder;
        Started machine(folder.path());
        ASSERT_EQ(machine.registry.CreateKey(kKey), 0u);
        ASSERT_EQ(machine.registry.SetValue(kKey, Value("Kept", 1)), 0u);
        const auto journalSize = std::filesystem::file_size(folder / "registry.journal");

        for (const auto& [call, error] : c.faults) {
            machine.store.InjectFault(call, 1, error);
        }
        EXPECT_EQ(machine.registry.SetValue(kKey, Value("Failed", 2)), c.error);
        machine.store.ClearFaults();
        EXPECT_EQ(GenerationOf(machine.registry, "Failed"), -1);
        if (c.cutAtOnce) {
            EXPECT_EQ(std::filesystem::file_size(folder / "registry.journal"), journalSize);
            EXPECT_EQ(GenerationOf(*Reread(folder), "Failed"), -1);
        }

        ASSERT_EQ(machine.registry.SetValue(kKey, Value("Next", 3)), 0u);
        EXPECT_EQ(
            std::filesystem::file_size(folder / "registry.journal"),
            journalSize +
                EncodeJournalRecord({RegistryChange::SetValue, kKey, Value("Next", 3)}).size());
        std::unique_ptr<Registry> reread = Reread(folder);
        EXPECT_EQ(GenerationOf(*reread, "Kept"), 1);
        EXPECT_EQ(GenerationOf(*reread, "Failed"), -1);
        EXPECT_EQ(GenerationOf(*reread, "Next"), 3);
    }
}

// A damaged text is read as far as it can be and copied beside; it stays
// where a start reads it until the compaction has written the mended one,
// so that a kill before then loses nothing of it.
TEST(RegistryStoreTest, ADamagedTextStaysInPlaceUntilTheMendedOneIsWritten) {
    Folder folder;
    const std::string damaged = "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Store]\r\n"
                                "\"Good\"=dword:00000001\r\n\"Bad\"=hex:zz\r\n";
    std::ofstream(folder / "registry.reg", std::ios::binary) << damaged;
    pid_t child = fork();
    if (child == 0) {
        Registry registry;
        RegistryStore store(folder.path(), kCompactBytes);
        store.Load(registry);
        store.InjectFault(DiskCall::Open, 1, RegistryStore::kKilledHere);
        store.Watch(registry);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "killed at the start's compaction";
    EXPECT_EQ(ReadFile(folder / "registry.reg"), damaged);
    EXPECT_EQ(ReadFile(folder / "registry.reg.damaged"), damaged);

    Started machine(folder.path());
    auto good = machine.registry.QueryValue(kKey, "Good");
    ASSERT_TRUE(good.has_value()) << "what was read of the damaged text";
    EXPECT_EQ(good->data, ntsim::PackDword(1));
    std::vector<std::string> reports = machine.store.TakeDamageReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("registry.reg was damaged; kept as "), std::string::npos)
        << reports[0];
    EXPECT_EQ(ReadFile(folder / "registry.reg").find("Bad"), std::string::npos) << "mended";
}

// Reading a journal: every whole record is read, also after damage; the
// damage is named by its bytes; a record that the file ends inside is cut
// short, which is no damage.
TEST(RegistryJournalReading, DamageCostsOnlyTheRecordsItHits) {
    const std::vector<RegistryChange> changes = {
        {RegistryChange::SetValue, kKey, {"a", 4, ntsim::PackDword(1)}},
        {RegistryChange::SetValue, kKey, {"b", 4, ntsim::PackDword(2)}},
        {RegistryChange::SetValue, kKey, {"c", 4, ntsim::PackDword(3)}},
    };
    std::string journal;
    std::vector<size_t> starts;
    for (const RegistryChange& change : changes) {
        starts.push_back(journal.size());
        journal += EncodeJournalRecord(change);
    }
    const size_t second = starts[1], third = starts[2], end = journal.size();
    auto flip = [](size_t at) {
        return [at](std::string& bytes) { bytes[at] = static_cast<char>(bytes[at] ^ 0x01); };
    };
    struct Case {
        const char* what;
        std::function<void(std::string&)> damage;
        std::string kept; // the names read, in order
        std::vector<std::pair<size_t, size_t>> damaged;
        bool cutShort;
    };
    const Case cases[] = {
        {"none", [](std::string&) {}, "abc", {}, false},
        {"the middle record's checksum", flip(second + 4), "ac", {{second, third - second}}, false},
        // 2 becomes 3: a record that decodes, told from a change only by its checksum.
        {"the middle record's data", flip(third - 4), "ac", {{second, third - second}}, false},
        {"the middle record's length", flip(second + 1), "ac", {{second, third - second}}, false},
        {"bytes between records",
         [second](std::string& bytes) { bytes.insert(second, "12345"); },
         "abc",
         {{second, 5}},
         false},
        {"the last record cut short", [](std::string& bytes) { bytes.pop_back(); }, "ab", {}, true},
        {"the last record's checksum", flip(third + 4), "ab", {{third, end - third}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = journal;
        c.damage(bytes);
        JournalReading reading = ReadJournal(bytes);
        std::string kept;
        for (const RegistryChange& change : reading.changes) {
            kept += change.value.name;
            const RegistryChange& original = changes[change.value.name[0] - 'a'];
            EXPECT_EQ(change.keyPath, original.keyPath);
            EXPECT_EQ(change.value.data, original.value.data) << change.value.name;
        }
        EXPECT_EQ(kept, c.kept);
        std::vector<std::pair<size_t, size_t>> damaged;
        for (const auto& stretch : reading.damaged) {
            damaged.emplace_back(stretch.offset, stretch.size);
        }
        EXPECT_EQ(damaged, c.damaged);
        EXPECT_EQ(reading.cutShort, c.cutShort);
    }
}

} // namespace
