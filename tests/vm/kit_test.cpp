// The kit for Linux users as the build packs it: its archive's entries,
// owners, times and modes, the same bytes when packed again, and the
// launcher in it, as far as it can be run without taking the I/O privilege.
#include "process.h"
#include "windows_binaries.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

using windows::RunInEnvironment;
using windows::RunResult;

const std::vector<std::string> kEnvironment = {"PATH=/usr/bin:/bin", "LC_ALL=C", "TZ=UTC"};

class Kit : public windows::WindowsBuildTest {
protected:
    void SetUp() override {
        WindowsBuildTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(std::filesystem::exists(KIT_ARCHIVE))
            << KIT_ARCHIVE << " is missing: build both trees (scripts/build.sh)";
    }
    windows::TempFolder folder_{"zellmark-kit"};
};

TEST_F(Kit, TheArchiveHoldsTheLauncherTheReadMeAndTheWindowsFilesWithFixedOwnersTimesAndModes) {
    const RunResult list = RunInEnvironment({"/bin/tar", "tvzf", KIT_ARCHIVE, "--numeric-owner"},
                                            kEnvironment, "", folder_.path(), 60);
    ASSERT_EQ(list.exitCode, 0) << list.err;
    // Mode, owner, name of each entry; every entry at 2000-01-01 00:00.
    std::string entries;
    for (size_t at = 0; at < list.out.size();) {
        const size_t end = list.out.find('\n', at);
        const std::string line = list.out.substr(at, end - at);
        at = end == std::string::npos ? list.out.size() : end + 1;
        char mode[16], owner[16], name[256];
        if (std::sscanf(line.c_str(), "%15s %15s %*s 2000-01-01 00:00 %255s", mode, owner, name) ==
            3) {
            entries += std::string(mode) + " " + owner + " " + name + "\n";
        } else {
            entries += "unexpected: " + line + "\n";
        }
    }
    EXPECT_EQ(entries, "drwxr-xr-x 0/0 zellmark-wine-kit/\n"
                       "-rw-r--r-- 0/0 zellmark-wine-kit/README\n"
                       "drwxr-xr-x 0/0 zellmark-wine-kit/windows/\n"
                       "-rw-r--r-- 0/0 zellmark-wine-kit/windows/ZELPAX.dll\n"
                       "-rw-r--r-- 0/0 zellmark-wine-kit/windows/Zellmark.sys\n"
                       "-rw-r--r-- 0/0 zellmark-wine-kit/windows/hal.dll\n"
                       "-rw-r--r-- 0/0 zellmark-wine-kit/windows/korvane.dll\n"
                       "-rw-r--r-- 0/0 zellmark-wine-kit/windows/portio.exe\n"
                       "-rw-r--r-- 0/0 zellmark-wine-kit/windows/wdogdemo.exe\n"
                       "-rw-r--r-- 0/0 zellmark-wine-kit/windows/zelsetup.exe\n"
                       "-rwxr-xr-x 0/0 zellmark-wine-kit/zellmark-wine\n");

    // Packed again from the same builds, into another folder: the same bytes.
    const std::string again = folder_.path() + "/again.tar.gz";
    const RunResult pack = RunInEnvironment(
        {CMAKE_COMMAND, "-DLAUNCHER=" LAUNCHER, "-DREADME=" README,
         "-DWINDOWS_BUILD=" WINDOWS_BUILD, "-DSTAGE=" + folder_.path() + "/stage",
         "-DARCHIVE=" + again, "-DTAR=" TAR, "-DGZIP=" GZIP, "-DSTRIP=" STRIP, "-P", PACK_SCRIPT},
        kEnvironment, "", folder_.path(), 120);
    ASSERT_EQ(pack.exitCode, 0) << pack.out << pack.err;
    EXPECT_TRUE(windows::ReadWholeFile(again) == windows::ReadWholeFile(KIT_ARCHIVE))
        << "a second packing differs";
}

// The launcher of the kit: its usage, a refused option, and, as root with
// the word of sudo, Wine's account: root is given up before the prefix is
// looked at (--install takes no privilege).
TEST_F(Kit, TheLauncherShowsItsUsageRefusesBadOptionsAndGivesUpRootForTheUserOfSudo) {
    const RunResult unpack =
        RunInEnvironment({"/bin/tar", "xzf", KIT_ARCHIVE, "-C", folder_.path()}, kEnvironment, "",
                         folder_.path(), 60);
    ASSERT_EQ(unpack.exitCode, 0) << unpack.err;
    const std::string launcher = folder_.path() + "/zellmark-wine-kit/zellmark-wine";
    const RunResult help = RunInEnvironment({launcher, "--help"}, kEnvironment, "", "/", 30);
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.rfind("usage: zellmark-wine [--prefix DIR] PROGRAM [ARGUMENTS...]\n", 0), 0u)
        << help.out;
    const RunResult bad = RunInEnvironment({launcher, "--frobnicate"}, kEnvironment, "", "/", 30);
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_EQ(bad.err.rfind("zellmark-wine: unknown option --frobnicate\n", 0), 0u) << bad.err;
    const RunResult none = RunInEnvironment({launcher}, kEnvironment, "", "/", 30);
    EXPECT_EQ(none.exitCode, 2);

    if (geteuid() != 0) {
        GTEST_SKIP() << "giving up root needs root";
    }
    // A prefix of root's that nobody can see but does not own, and one that
    // nobody cannot even reach.
    const std::string prefix = folder_.path() + "/open/prefix";
    std::filesystem::create_directories(prefix);
    std::filesystem::permissions(folder_.path(), std::filesystem::perms(0755));
    std::filesystem::permissions(folder_.path() + "/open", std::filesystem::perms(0755));
    const std::string closed = folder_.path() + "/closed/prefix";
    std::filesystem::create_directories(closed);
    std::filesystem::permissions(folder_.path() + "/closed", std::filesystem::perms(0700));
    std::vector<std::string> sudo = kEnvironment;
    sudo.push_back("SUDO_UID=65534");
    const RunResult install =
        RunInEnvironment({launcher, "--prefix", prefix, "--install"}, sudo, "", "/", 30);
    EXPECT_EQ(install.exitCode, 1);
    EXPECT_EQ(install.err, "zellmark-wine: the prefix " + prefix +
                               " is not owned by nobody, the user Wine runs as\n");
    const RunResult unreachable =
        RunInEnvironment({launcher, "--prefix", closed, "--install"}, sudo, "", "/", 30);
    EXPECT_EQ(unreachable.exitCode, 1);
    EXPECT_EQ(unreachable.err, "zellmark-wine: cannot reach the prefix " + closed +
                                   " as nobody: Permission denied\n");
}

} // namespace
