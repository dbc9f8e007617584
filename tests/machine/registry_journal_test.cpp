// The registry's journal: no acknowledged change is lost when the machine
// is killed at any moment, a change cut short at the end of the journal is
// left out, the journals of an interrupted compaction are read in order,
// and a clean shutdown leaves everything in the REGEDIT4 file. A
// compaction that the disk or the descriptor limit stops fails its write
// and loses nothing; damage in the middle of a journal costs only the
// changes it hit.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "machine_fixture.h"

namespace {

using ntsim::testing::HeldProgram;
using ntsim::testing::MachineTest;
using ntsim::testing::RunResult;

class RegistryJournalTest : public MachineTest {
protected:
    std::string Query(const std::string& subkey) {
        RunResult query = Run({"ntsim", "reg", "query", "HKLM\\" + subkey});
        EXPECT_EQ(query.exitCode, 0) << query.err;
        return query.out;
    }

    void Set(const std::string& subkey, const std::string& name, const std::string& data) {
        RunResult added = Run({"ntsim", "reg", "add", "HKLM\\" + subkey, "/v", name, "/d", data});
        ASSERT_EQ(added.exitCode, 0) << added.err;
    }

    void KillMachine() {
        pid_t daemon = DaemonPid();
        ASSERT_GT(daemon, 0);
        ASSERT_EQ(kill(daemon, SIGKILL), 0);
        for (int i = 0; i < 200 && kill(daemon, 0) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::string Journal() const { return folder() + "/registry.journal"; }

    static void WriteFile(const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
};

bool HasValue(const std::string& listing, const std::string& name, const std::string& data) {
    return listing.find("    " + name + "    REG_SZ    " + data + "\r\n") != std::string::npos ||
           listing.find("    " + name + "    REG_SZ    " + data + "\n") != std::string::npos;
}

TEST_F(RegistryJournalTest, NoAcknowledgedChangeIsLostWhenTheMachineIsKilled) {
    for (int round = 0; round < 4; ++round) {
        std::string subkey = "SOFTWARE\\Count" + std::to_string(round);
        long acknowledged = -1;
        {
            HeldProgram writer({"machine_client", "count", subkey, "1000000"});
            ASSERT_EQ(writer.FirstLine(), "acked=0") << writer.Errors();
            // At least one change beyond the first is acknowledged before the
            // kill, however slowly a loaded machine lets the writer start.
            std::string second = writer.Line();
            ASSERT_FALSE(second.empty()) << writer.Errors();
            acknowledged = std::stol(second.substr(6));
            std::this_thread::sleep_for(std::chrono::milliseconds(40 + 30 * round));
            KillMachine();
            // What it printed last was acknowledged before the machine died.
            for (std::string line = writer.Line(); !line.empty(); line = writer.Line()) {
                acknowledged = std::stol(line.substr(6));
            }
            writer.Wait();
        }
        ASSERT_GT(acknowledged, 0);
        std::string listing = Query(subkey);
        for (long i = 0; i <= acknowledged; ++i) {
            char expected[64];
            std::snprintf(expected, sizeof expected, "    N%ld    REG_DWORD    0x%lx", i, i);
            ASSERT_NE(listing.find(expected), std::string::npos)
                << "value " << i << " of " << acknowledged << " acknowledged in round " << round;
        }
    }
}

TEST_F(RegistryJournalTest, AChangeCutShortAtTheEndIsLeftOutAndTheRestKept) {
    Set("SOFTWARE\\Torn", "First", "one");
    Set("SOFTWARE\\Torn", "Second", "two");
    KillMachine();
    auto size = std::filesystem::file_size(Journal());
    ASSERT_GT(size, 8u);
    // The last record loses its last byte, as when the machine died in its write.
    std::filesystem::resize_file(Journal(), size - 1);
    std::string listing = Query("SOFTWARE\\Torn");
    EXPECT_TRUE(HasValue(listing, "First", "one")) << listing;
    EXPECT_FALSE(HasValue(listing, "Second", "two")) << listing;
    EXPECT_FALSE(std::filesystem::exists(folder() + "/registry.reg.damaged"));
    // And the machine goes on journaling after it.
    Set("SOFTWARE\\Torn", "Third", "three");
    KillMachine();
    listing = Query("SOFTWARE\\Torn");
    EXPECT_TRUE(HasValue(listing, "First", "one")) << listing;
    EXPECT_TRUE(HasValue(listing, "Third", "three")) << listing;
}

TEST_F(RegistryJournalTest, TheJournalsOfAnInterruptedCompactionAreReadInOrder) {
    // Two journals made on the same text, as a compaction that died before
    // its text was on disk leaves them: the old one, then the new one.
    Set("SOFTWARE\\Order", "Kept", "text");
    RunResult stopped = Run({"ntsim", "shutdown"});
    ASSERT_EQ(stopped.exitCode, 0) << stopped.err;
    std::string text = folder() + "/registry.reg";
    std::filesystem::copy_file(text, folder() + "/base.reg");

    Set("SOFTWARE\\Order", "A", "old");
    Set("SOFTWARE\\Order", "B", "old");
    KillMachine();
    std::filesystem::rename(Journal(), folder() + "/first.journal");
    std::filesystem::copy_file(folder() + "/base.reg", text,
                               std::filesystem::copy_options::overwrite_existing);

    Set("SOFTWARE\\Order", "B", "new");
    Set("SOFTWARE\\Order", "C", "new");
    KillMachine();
    std::filesystem::copy_file(folder() + "/base.reg", text,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(folder() + "/first.journal", Journal() + ".old");

    std::string listing = Query("SOFTWARE\\Order");
    EXPECT_TRUE(HasValue(listing, "Kept", "text")) << listing;
    EXPECT_TRUE(HasValue(listing, "A", "old")) << listing;
    EXPECT_TRUE(HasValue(listing, "B", "new")) << listing;
    EXPECT_TRUE(HasValue(listing, "C", "new")) << listing;
    // The start compacts: the old journal is gone, the text holds it all.
    EXPECT_FALSE(std::filesystem::exists(Journal() + ".old"));
    std::ifstream file(text, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(file)), {});
    EXPECT_NE(content.find("\"B\"=\"new\""), std::string::npos) << content;
}

TEST_F(RegistryJournalTest, ACleanShutdownLeavesEverythingInTheText) {
    Set("SOFTWARE\\Clean", "Value", "kept");
    EXPECT_GT(std::filesystem::file_size(Journal()), 0u) << "a change goes to the journal";
    RunResult stopped = Run({"ntsim", "shutdown"});
    ASSERT_EQ(stopped.exitCode, 0) << stopped.err;
    EXPECT_EQ(std::filesystem::file_size(Journal()), 0u);
    std::ifstream file(folder() + "/registry.reg", std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(file)), {});
    EXPECT_NE(content.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Clean]\r\n\"Value\"=\"kept\"\r\n"),
              std::string::npos)
        << content;
}

// --- Compactions that cannot run, and damage ----------------------------------

// The largest value the registry takes: nine of them pass the journal's
// size at which it is compacted.
constexpr size_t kLargeValue = 1u << 20;

// A program that writes values of kLargeValue bytes, each made from a
// generation number, and what it was told: per name, the generation whose
// write was acknowledged last.
class LargeValues {
public:
    explicit LargeValues(const std::string& subkey)
        : program_({"machine_client", "values", subkey}) {}

    bool Ready() { return program_.FirstLine() == "ready=0"; }
    std::string Errors() { return program_.Errors(); }

    // The write's Win32 result; -1 when the program is gone.
    long Set(const std::string& name, uint32_t generation) {
        std::string answer = program_.Ask("set " + name + " " + std::to_string(kLargeValue) + " " +
                                          std::to_string(generation));
        if (answer.rfind(name + "=", 0) != 0) {
            return -1;
        }
        long result = std::stol(answer.substr(name.size() + 1));
        if (result == 0) {
            acknowledged_[name] = generation;
        }
        return result;
    }

    const std::map<std::string, uint32_t>& acknowledged() const { return acknowledged_; }

private:
    ntsim::testing::HeldProgram program_;
    std::map<std::string, uint32_t> acknowledged_;
};

// Sets the soft limit `resource` of a process; the limit it had.
rlimit SetLimit(pid_t pid, int resource, rlim_t soft) {
    rlimit old{};
    EXPECT_EQ(prlimit(pid, static_cast<__rlimit_resource>(resource), nullptr, &old), 0);
    rlimit now = old;
    now.rlim_cur = soft;
    EXPECT_EQ(prlimit(pid, static_cast<__rlimit_resource>(resource), &now, nullptr), 0)
        << std::strerror(errno);
    return old;
}

// The lowest descriptor that a process has free: with its limit there, it
// can open nothing more.
rlim_t LowestFreeDescriptor(pid_t pid) {
    std::set<long> used;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        used.insert(std::stol(entry.path().filename().string()));
    }
    rlim_t free = 0;
    while (used.count(static_cast<long>(free)) != 0) {
        ++free;
    }
    return free;
}

class CompactionTest : public RegistryJournalTest {
protected:
    // Every value holds the generation last acknowledged: no acknowledged
    // write is lost, no failed one came back.
    void ExpectAcknowledged(const std::string& subkey,
                            const std::map<std::string, uint32_t>& acknowledged) {
        ntsim::testing::HeldProgram reader({"machine_client", "values", subkey});
        ASSERT_EQ(reader.FirstLine(), "ready=0") << reader.Errors();
        for (const auto& [name, generation] : acknowledged) {
            EXPECT_EQ(reader.Ask("get " + name), name + "=0 " + std::to_string(kLargeValue) + " " +
                                                     std::to_string(generation));
        }
    }
};

// With the machine process at its descriptor limit, a compaction cannot
// open its files: the write that needs it fails, and nothing acknowledged
// is lost, neither when the machine is killed then nor once descriptors
// are free again and later compactions run.
TEST_F(CompactionTest, AtTheDescriptorLimitACompactionFailsItsWriteAndLosesNothing) {
    const std::string subkey = "SOFTWARE\\Limit";
    std::map<std::string, uint32_t> acknowledged;
    uint32_t generation = 0;
    auto next = [&generation] { return "V" + std::to_string(generation % 4); };
    for (bool liftLimit : {true, false}) {
        SCOPED_TRACE(liftLimit ? "limit lifted before the kill" : "killed at the limit");
        LargeValues writer(subkey);
        ASSERT_TRUE(writer.Ready()) << writer.Errors();
        pid_t daemon = DaemonPid();
        rlimit old = SetLimit(daemon, RLIMIT_NOFILE, LowestFreeDescriptor(daemon));
        int failed = 0;
        for (int i = 0; i < 16; ++i, ++generation) {
            long result = writer.Set(next(), generation);
            if (result != 0) {
                EXPECT_EQ(result, 1016) << "ERROR_REGISTRY_IO_FAILED";
                ++failed;
            }
        }
        EXPECT_GT(failed, 0) << "a compaction that could open no file succeeded";
        if (liftLimit) {
            SetLimit(daemon, RLIMIT_NOFILE, old.rlim_cur);
            for (int i = 0; i < 20; ++i, ++generation) {
                EXPECT_EQ(writer.Set(next(), generation), 0) << "with descriptors free again";
            }
        }
        for (const auto& [name, value] : writer.acknowledged()) {
            acknowledged[name] = value;
        }
        KillMachine();
        ExpectAcknowledged(subkey, acknowledged);
    }
    // The machine that starts after it writes on.
    LargeValues writer(subkey);
    ASSERT_TRUE(writer.Ready()) << writer.Errors();
    for (int i = 0; i < 10; ++i, ++generation) {
        ASSERT_EQ(writer.Set(next(), generation), 0);
    }
    acknowledged = writer.acknowledged();
    KillMachine();
    ExpectAcknowledged(subkey, acknowledged);
}

// A disk too full for the text of a compaction (a file-size limit stands
// in for it): the write that needs the compaction fails with
// ERROR_DISK_FULL and stays out; once there is space, writes and
// compactions go on, also after a kill.
TEST_F(CompactionTest, AFullDiskAtACompactionFailsItsWriteUntilThereIsSpace) {
    const std::string subkey = "SOFTWARE\\Full";
    uint32_t generation = 0;
    auto next = [&generation] { return "V" + std::to_string(generation % 4); };
    LargeValues writer(subkey);
    ASSERT_TRUE(writer.Ready()) << writer.Errors();
    pid_t daemon = DaemonPid();
    // The journal fits below the limit, the text of four large values does not.
    rlimit old = SetLimit(daemon, RLIMIT_FSIZE, 10u << 20);
    int firstFailed = -1;
    for (int i = 0; i < 20; ++i, ++generation) {
        long result = writer.Set(next(), generation);
        if (result != 0) {
            EXPECT_EQ(result, 112) << "ERROR_DISK_FULL";
            firstFailed = firstFailed < 0 ? i : firstFailed;
        }
    }
    // The journal alone has room for nine values: the first write to fail
    // is the one whose compaction could not write its text.
    EXPECT_GE(firstFailed, 0) << "a compaction whose text did not fit succeeded";
    EXPECT_LT(firstFailed, 9) << "a compaction whose text did not fit succeeded";
    SetLimit(daemon, RLIMIT_FSIZE, old.rlim_cur);
    for (int i = 0; i < 20; ++i, ++generation) {
        EXPECT_EQ(writer.Set(next(), generation), 0) << "with space again";
    }
    EXPECT_FALSE(std::filesystem::exists(Journal() + ".old")) << "a later compaction finished";
    std::map<std::string, uint32_t> acknowledged = writer.acknowledged();
    KillMachine();
    ExpectAcknowledged(subkey, acknowledged);
    LargeValues after(subkey);
    ASSERT_TRUE(after.Ready()) << after.Errors();
    EXPECT_EQ(after.Set("V0", generation), 0);
}

// What a machine killed at a step of a compaction leaves: the text before
// or after, the journal, the set-aside journal, a fresh journal and a text
// written beside its file. Each is read whole at the next start, which
// then takes writes and compacts.
TEST_F(CompactionTest, EachStepOfAKilledCompactionIsReadWholeAndWritesGoOn) {
    Set("SOFTWARE\\Steps", "Before", "text");
    ASSERT_EQ(Run({"ntsim", "shutdown"}).exitCode, 0);
    const std::string text = folder() + "/registry.reg";
    const std::string before = ReadFile(text);
    Set("SOFTWARE\\Steps", "First", "journal");
    Set("SOFTWARE\\Steps", "Second", "journal");
    KillMachine();
    const std::string journal = ReadFile(Journal());
    ASSERT_FALSE(journal.empty());
    Query("SOFTWARE\\Steps"); // a start, which compacts
    ASSERT_EQ(Run({"ntsim", "shutdown"}).exitCode, 0);
    const std::string after = ReadFile(text);
    ASSERT_NE(after.find("\"Second\"=\"journal\""), std::string::npos) << after;

    struct Leftover {
        const char* step;
        const std::string* text;
        const char* journalFile; // where the journal's changes are
        bool freshJournal;       // an empty registry.journal
        bool freshBeside;        // an empty registry.journal.new
        bool halfText;           // registry.reg.tmp: half of the new text
    };
    const Leftover leftovers[] = {
        {"fresh journal opened beside", &before, "registry.journal", false, true, false},
        {"journal set aside", &before, "registry.journal.old", false, true, false},
        {"journal set aside, none in its place", &before, "registry.journal.old", false, false,
         false},
        {"fresh journal in place", &before, "registry.journal.old", true, false, false},
        {"text half written beside", &before, "registry.journal.old", true, false, true},
        {"text in place", &after, "registry.journal.old", true, false, false},
    };
    int round = 0;
    for (const Leftover& leftover : leftovers) {
        SCOPED_TRACE(leftover.step);
        for (const char* name : {"registry.journal", "registry.journal.old", "registry.journal.new",
                                 "registry.reg.tmp"}) {
            std::filesystem::remove(folder() + "/" + name);
        }
        WriteFile(text, *leftover.text);
        WriteFile(folder() + "/" + leftover.journalFile, journal);
        if (leftover.freshJournal) {
            WriteFile(Journal(), "");
        }
        if (leftover.freshBeside) {
            WriteFile(Journal() + ".new", "");
        }
        if (leftover.halfText) {
            WriteFile(text + ".tmp", after.substr(0, after.size() / 2));
        }
        std::string listing = Query("SOFTWARE\\Steps");
        EXPECT_TRUE(HasValue(listing, "Before", "text")) << listing;
        EXPECT_TRUE(HasValue(listing, "First", "journal")) << listing;
        EXPECT_TRUE(HasValue(listing, "Second", "journal")) << listing;
        std::string name = "Later" + std::to_string(round++);
        RunResult added =
            Run({"ntsim", "reg", "add", "HKLM\\SOFTWARE\\Steps", "/v", name, "/d", "kept"});
        EXPECT_EQ(added.exitCode, 0) << added.err;
        KillMachine();
        listing = Query("SOFTWARE\\Steps");
        EXPECT_TRUE(HasValue(listing, "Second", "journal")) << listing;
        EXPECT_TRUE(HasValue(listing, name, "kept")) << listing;
        EXPECT_FALSE(std::filesystem::exists(Journal() + ".old")) << "the start compacted";
        EXPECT_FALSE(std::filesystem::exists(Journal() + ".new"));
        KillMachine();
    }
}

// The record of the journal that holds the change of value `name`: its
// offset and size. A record is its payload's length and checksum, then the
// payload (kind, key, value name, type, data).
std::pair<size_t, size_t> RecordOfValue(const std::string& journal, const std::string& name) {
    auto word = [&journal](size_t at) {
        uint32_t value = 0;
        std::memcpy(&value, journal.data() + at, 4);
        return value;
    };
    std::string named(4, '\0');
    named[0] = static_cast<char>(name.size());
    named += name;
    for (size_t at = 0; at + 8 <= journal.size();) {
        size_t size = 8 + word(at);
        if (journal.compare(at + 8, 4, std::string("\2\0\0\0", 4)) == 0 &&
            journal.substr(at, size).find(named) != std::string::npos) {
            return {at, size};
        }
        at += size;
    }
    return {0, 0};
}

// One damaged byte in the middle of the journal costs the change it hit
// and no other, wherever in its record it is: a record whose checksum
// does not match is never replayed. The damaged journal is kept beside,
// and the System log says what was lost.
TEST_F(RegistryJournalTest, ADamagedByteMidJournalCostsOnlyTheChangeItHit) {
    struct Damage {
        const char* where;
        int offset; // in the record; from its end when negative
    };
    const Damage damages[] = {
        {"the payload's length", 1},
        {"the checksum", 4},
        {"the value's data", -4}, // the number 10 becomes 11: only the checksum tells
    };
    int round = 0;
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.where);
        std::string subkey = "SOFTWARE\\Damage" + std::to_string(round++);
        RunResult written = Run({"machine_client", "count", subkey, "20"});
        ASSERT_EQ(written.exitCode, 0) << written.err;
        KillMachine();
        std::string journal = ReadFile(Journal());
        auto [at, size] = RecordOfValue(journal, "N10");
        ASSERT_GT(size, 0u) << "the change of N10 is in the journal";
        size_t hit = damage.offset >= 0 ? at + damage.offset : at + size + damage.offset;
        journal[hit] = static_cast<char>(journal[hit] ^ 0x01);
        WriteFile(Journal(), journal);

        std::string listing = Query(subkey);
        for (int i = 0; i < 20; ++i) {
            char line[64];
            std::snprintf(line, sizeof line, "    N%d    REG_DWORD    0x%x\n", i, i);
            EXPECT_EQ(listing.find(line) != std::string::npos, i != 10) << "N" << i << "\n"
                                                                        << listing;
        }
        EXPECT_TRUE(ReadFile(Journal() + ".damaged") == journal) << "the damaged journal kept";
        RunResult viewer = Run({"ntsim", "eventvwr"});
        size_t last = viewer.out.rfind("Event ID: 102");
        ASSERT_NE(last, std::string::npos) << viewer.out;
        EXPECT_NE(viewer.out.find("registry.journal was damaged", last), std::string::npos)
            << viewer.out.substr(last);
        // The machine journals on after it.
        Set(subkey, "After", "kept");
        KillMachine();
        EXPECT_TRUE(HasValue(Query(subkey), "After", "kept"));
    }
}

} // namespace
