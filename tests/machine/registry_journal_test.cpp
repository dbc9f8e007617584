// The registry's journal: no acknowledged change is lost when the machine
// is killed at any moment, a change cut short at the end of the journal is
// left out, the journals of an interrupted compaction are read in order,
// and a clean shutdown leaves everything in the REGEDIT4 file.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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

} // namespace
