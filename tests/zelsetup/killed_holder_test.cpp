// A program killed (SIGKILL) while it holds the installed service open, or a
// key of the service, leaves nothing behind that outlives it: the machine
// closes its handles when it ends, so the service can be deleted and
// zelsetup installs again at once, without a reset of the machine.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "machine_fixture.h"

namespace {

using ntsim::testing::HeldProgram;
using ntsim::testing::RunResult;

const std::string kServiceKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Zellmark";
const std::string kRangeKey = kServiceKey + "\\Range0";

class KilledHolderTest : public ntsim::testing::MachineTest {
protected:
    static std::string Holder() { return ntsim::testing::BinDir() + "/zellmark_holder"; }

    void Install(const std::vector<std::string>& range) {
        std::vector<std::string> argv = {"zelsetup"};
        argv.insert(argv.end(), range.begin(), range.end());
        const RunResult result = Run(argv);
        ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
        EXPECT_NE(result.out.find("Installation complete."), std::string::npos) << result.out;
    }

    bool KeyExists(const std::string& path) {
        return Run({"ntsim", "reg", "query", path}).exitCode == 0;
    }

    // The range value `name` as `ntsim reg query` shows it.
    std::string RangeValue(const std::string& name) {
        return Run({"ntsim", "reg", "query", kRangeKey, "/v", name}).out;
    }

    // Kills the holder with SIGKILL and waits for its end.
    static void Kill(HeldProgram& holder) {
        holder.Kill();
        EXPECT_EQ(holder.Wait(), 128 + SIGKILL);
    }

    // The machine learns of a killed process when its connection drops, a
    // moment after the kill; gives it that moment to close what the process held.
    bool KeyGoneSoon(const std::string& path) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (KeyExists(path)) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }
};

TEST_F(KilledHolderTest, AServiceHeldByAKilledProgramIsDeletedAndInstallsAgain) {
    Install({"eisa", "2", "1000", "16"});
    HeldProgram holder({Holder(), "service", "Zellmark"});
    ASSERT_EQ(holder.FirstLine(), "held");

    // Held open, the service is only marked for deletion.
    const RunResult deleted = Run({"ntsim", "sc", "delete", "Zellmark"});
    ASSERT_EQ(deleted.exitCode, 0) << deleted.out << deleted.err;
    EXPECT_TRUE(KeyExists(kServiceKey));

    // Its holder's end closes the last handle, and the service goes with it.
    Kill(holder);
    EXPECT_TRUE(KeyGoneSoon(kServiceKey)) << "the killed program's service handle stayed open";
    Install({"isa", "0", "300", "8"});
    EXPECT_NE(RangeValue("Base").find("0x300"), std::string::npos) << RangeValue("Base");
}

TEST_F(KilledHolderTest, AKeyHeldByAKilledProgramStandsInNoOnesWay) {
    Install({"eisa", "2", "1000", "16"});
    HeldProgram holder({Holder(), "key", "SYSTEM\\CurrentControlSet\\Services\\Zellmark\\Range0"});
    ASSERT_EQ(holder.FirstLine(), "held");
    Kill(holder);

    Install({"isa", "0", "300", "8"});
    EXPECT_NE(RangeValue("Base").find("0x300"), std::string::npos) << RangeValue("Base");
    const RunResult deleted = Run({"ntsim", "sc", "delete", "Zellmark"});
    ASSERT_EQ(deleted.exitCode, 0) << deleted.out << deleted.err;
    EXPECT_TRUE(KeyGoneSoon(kServiceKey));
    Install({"pcibus", "0", "400", "4"});
    EXPECT_NE(RangeValue("Base").find("0x400"), std::string::npos) << RangeValue("Base");
}

} // namespace
