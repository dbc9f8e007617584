// The machine through our Win32 libraries: devices and handles across
// processes, concurrent requests, the service database, limited users,
// the machine's reset and what it keeps across a restart.
#include <windows.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "ntsim/client.h"
#include "machine_fixture.h"
#include "probe_driver.h"

namespace {

using ntsim::testing::HeldProgram;
using ntsim::testing::MachineTest;
using ntsim::testing::RunResult;

// Gives runas the program by its path in the build folder; the Run calls here name programs bare,
// as in machine_client.
std::string Bin(const char* program) {
    return ntsim::testing::BinDir() + "/" + program;
}

// Fails with INVALID_HANDLE_VALUE, not null, so callers compare against that. The flags are 0,
// which makes the handle synchronous and lets the DeviceIoControl calls pass a null OVERLAPPED.
// Both share modes are granted, so that a refused second open comes from the device being
// exclusive and not from the sharing asked for here.
HANDLE OpenDevice(const char* path) {
    return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
}

// Uses EXPECT because ASSERT needs a function that returns void. If the request fails, the zeroed
// structure goes back, so a caller that expects a count of 1 or 2 fails as well.
ProbeStatistics Statistics(HANDLE handle) {
    ProbeStatistics statistics{};
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(handle, PROBE_STATISTICS, nullptr, 0, &statistics,
                                sizeof(statistics), &returned, nullptr));
    return statistics;
}

class MachineProcessTest : public MachineTest {
protected:
    // Installs the probe driver as a demand-start service and starts it.
    void StartProbe(const char* start = "demand") {
        // The image has to be in the drivers folder before net start loads it, and its name there
        // must match the end of binPath below. A failed ASSERT in this helper leaves the helper
        // only, not the test that called it.
        InstallDriverFile(PROBE_DRIVER_FILE, "MachineProbe.sys");
        RunResult created =
            Run({"ntsim", "sc", "create", "MachineProbe", "type=", "kernel", "start=", start,
                 "binPath=", "%SystemRoot%\\system32\\drivers\\MachineProbe.sys"});
        ASSERT_EQ(created.exitCode, 0) << created.out << created.err;
        RunResult started = Run({"ntsim", "net", "start", "MachineProbe"});
        ASSERT_EQ(started.exitCode, 0) << started.out << started.err;
    }

    // Opens the probe, retrying for up to `ms` while another holder goes away.
    HANDLE OpenProbeWithin(int ms) {
        // The open is tried before the clock is looked at, so there is at least one attempt even
        // for a tiny `ms`. With 1000 ms and a 5 ms pause that makes about 200 attempts at most. On
        // a timeout the last failed open has set GetLastError, which the callers print.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            HANDLE handle = OpenDevice(PROBE_WIN32_PATH);
            if (handle != INVALID_HANDLE_VALUE || std::chrono::steady_clock::now() > deadline) {
                return handle;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Asks the machine for its counters over the client protocol, where a result of 0 means
    // success. The calling test process counts as one of the machine's programs. Tests compare the
    // handle count with zero at their end to catch a handle left open.
    ntsim::protocol::MachineStatsRequest::Reply Stats() {
        ntsim::protocol::MachineStatsRequest request;
        ntsim::protocol::MachineStatsRequest::Reply reply;
        EXPECT_EQ(ntsim::client::Call(request, &reply), 0u);
        return reply;
    }
};

TEST_F(MachineProcessTest, DeviceHandlesAreSmallMultiplesOfFourAndCloseOnce) {
    StartProbe();
    HANDLE handle = OpenDevice(PROBE_WIN32_PATH);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE) << GetLastError();
    // NT handles are multiples of four, which leaves the low two bits free. The standard input
    // handle is expected to have remainder 3 further down, so a device handle cannot be mistaken
    // for it.
    auto value = reinterpret_cast<uintptr_t>(handle);
    EXPECT_EQ(value % 4, 0u);
    EXPECT_LT(value, 0x10000u);

    // Six bytes go in and the output has room for eight. The driver reports 6, so output[6] must
    // still hold its 0xEE filling. The count starts at 99 so that a call that forgets to set it is
    // noticed.
    uint8_t input[6] = {1, 2, 3, 4, 5, 6};
    uint8_t output[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    DWORD returned = 99;
    ASSERT_TRUE(DeviceIoControl(handle, PROBE_ECHO, input, 6, output, 8, &returned, nullptr));
    EXPECT_EQ(returned, 6u);
    EXPECT_EQ(std::memcmp(output, input, 6), 0);
    EXPECT_EQ(output[6], 0xEE) << "bytes beyond Information are not the caller's to change";

    // An unknown code: the driver's STATUS_INVALID_DEVICE_REQUEST is error 1,
    // and an error status leaves the caller's byte count as it was.
    returned = 0xDEADBEEF;
    EXPECT_FALSE(
        DeviceIoControl(handle, PROBE_CODE(0x8FF), input, 6, output, 8, &returned, nullptr));
    EXPECT_EQ(GetLastError(), 1u);
    EXPECT_EQ(returned, 0xDEADBEEFu);

    // The value is closed twice with no open in between, since a new open might be given the same
    // number and make the second close succeed. Error 6 is ERROR_INVALID_HANDLE, and a request on
    // the closed handle gets it too.
    EXPECT_TRUE(CloseHandle(handle));
    EXPECT_FALSE(CloseHandle(handle));
    EXPECT_EQ(GetLastError(), 6u);
    EXPECT_FALSE(DeviceIoControl(handle, PROBE_ECHO, input, 6, output, 8, &returned, nullptr));
    EXPECT_EQ(GetLastError(), 6u);
    EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
    EXPECT_EQ(GetLastError(), 6u);
}

// Every call takes only its own kind of handle, with the rights it needs: a
// handle of another kind is an invalid handle (and stays open), a handle
// opened without the right is refused.
TEST_F(MachineProcessTest, EachCallTakesOnlyItsKindOfHandleWithItsRights) {
    StartProbe();
    HANDLE file = OpenDevice(PROBE_WIN32_PATH);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM", 0, KEY_READ, &key), ERROR_SUCCESS);
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(manager, nullptr) << GetLastError();
    SC_HANDLE service = OpenServiceA(manager, "MachineProbe", SERVICE_QUERY_STATUS);
    ASSERT_NE(service, nullptr) << GetLastError();
    // HKEY and SC_HANDLE are distinct pointer types, so the compiler would reject these mix-ups
    // without a cast. HANDLE is a plain void pointer, which is why the key can go to
    // DeviceIoControl as it is.
    auto asKey = [](void* handle) { return reinterpret_cast<HKEY>(handle); };
    auto asService = [](void* handle) { return reinterpret_cast<SC_HANDLE>(handle); };

    const DWORD one = 1;
    SERVICE_STATUS status{};
    DWORD returned = 0;
    // The call is made as the argument, before the body runs, so GetLastError is read straight
    // after it and before another call can overwrite the error. The registry functions return
    // their error directly and do not need this.
    auto lastError = [](BOOL succeeded) -> DWORD {
        return succeeded ? ERROR_SUCCESS : GetLastError();
    };
    struct Misuse {
        const char* what;
        DWORD result;
        DWORD expected;
    };
    // The calls run while the array is being filled, from the first row to the last, and the loop
    // below only compares. The rows that expect ERROR_ACCESS_DENIED use the right kind of handle
    // without the right: the key was opened with KEY_READ and the service with
    // SERVICE_QUERY_STATUS. StartServiceA on that service therefore gives 5, while a handle of the
    // wrong kind gives 6.
    const Misuse misuses[] = {
        {"CloseServiceHandle on a key", lastError(CloseServiceHandle(asService(key))),
         ERROR_INVALID_HANDLE},
        {"CloseServiceHandle on a file", lastError(CloseServiceHandle(asService(file))),
         ERROR_INVALID_HANDLE},
        {"RegCloseKey on a file", static_cast<DWORD>(RegCloseKey(asKey(file))),
         ERROR_INVALID_HANDLE},
        {"RegCloseKey on a service", static_cast<DWORD>(RegCloseKey(asKey(service))),
         ERROR_INVALID_HANDLE},
        {"CloseHandle on the manager", lastError(CloseHandle(manager)), ERROR_INVALID_HANDLE},
        {"DeviceIoControl on a key",
         lastError(DeviceIoControl(key, PROBE_ECHO, nullptr, 0, nullptr, 0, &returned, nullptr)),
         ERROR_INVALID_HANDLE},
        {"RegQueryValueExA on a service",
         static_cast<DWORD>(
             RegQueryValueExA(asKey(service), "Type", nullptr, nullptr, nullptr, nullptr)),
         ERROR_INVALID_HANDLE},
        {"QueryServiceStatus on the manager", lastError(QueryServiceStatus(manager, &status)),
         ERROR_INVALID_HANDLE},
        {"OpenServiceA on a service",
         lastError(OpenServiceA(service, "MachineProbe", SERVICE_QUERY_STATUS) != nullptr),
         ERROR_INVALID_HANDLE},
        {"RegSetValueExA without KEY_SET_VALUE",
         static_cast<DWORD>(RegSetValueExA(key, "Written", 0, REG_DWORD,
                                           reinterpret_cast<const BYTE*>(&one), sizeof(one))),
         ERROR_ACCESS_DENIED},
        {"StartServiceA without SERVICE_START", lastError(StartServiceA(service, 0, nullptr)),
         ERROR_ACCESS_DENIED},
        {"ChangeServiceConfigA without SERVICE_CHANGE_CONFIG",
         lastError(ChangeServiceConfigA(service, SERVICE_NO_CHANGE, SERVICE_AUTO_START,
                                        SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, nullptr)),
         ERROR_ACCESS_DENIED},
        {"DeleteService without DELETE", lastError(DeleteService(service)), ERROR_ACCESS_DENIED},
    };
    for (const auto& misuse : misuses) {
        EXPECT_EQ(misuse.result, misuse.expected) << misuse.what;
    }

    // Each handle still does its own work, and closes once with its own call;
    // CloseHandle also closes a key, as on NT.
    uint8_t byte = 7;
    EXPECT_TRUE(DeviceIoControl(file, PROBE_ECHO, &byte, 1, &byte, 1, &returned, nullptr));
    EXPECT_TRUE(QueryServiceStatus(service, &status)) << GetLastError();
    // A value that does not exist is asked for on purpose: ERROR_FILE_NOT_FOUND can only come from
    // a lookup in a key that is still open, while a dead handle would give ERROR_INVALID_HANDLE.
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(key, "NoSuchValue", nullptr, nullptr, nullptr, &size),
              ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_TRUE(CloseHandle(key));
    EXPECT_TRUE(CloseServiceHandle(service));
    EXPECT_TRUE(CloseServiceHandle(manager));
    // Four handles were opened and four closed. A count above zero would mean that one of the
    // refused calls had left something behind.
    EXPECT_EQ(Stats().handles, 0u);
}

TEST_F(MachineProcessTest, OpeningWhatIsNotThereNamesTheError) {
    struct Case {
        const char* path;
        DWORD error;
    };
    // A device name that nobody has registered gives 2, ERROR_FILE_NOT_FOUND, and so does a bare
    // name. The device prefix with no name after it gives 3, ERROR_PATH_NOT_FOUND, and so does a
    // path on drive C.
    const Case cases[] = {
        {"\\\\.\\ZellmarkDevice", 2}, // no driver runs
        {"\\\\.\\", 3},
        {"C:\\WINNT\\win.ini", 3},
        {"plainname", 2},
    };
    for (const auto& c : cases) {
        // Cleared first, so that the error of the row before cannot pass for the error of this
        // one.
        SetLastError(0);
        EXPECT_EQ(OpenDevice(c.path), INVALID_HANDLE_VALUE) << c.path;
        EXPECT_EQ(GetLastError(), c.error) << c.path;
    }
}

TEST_F(MachineProcessTest, ExclusiveDeviceIsFreeAgainWhenItsHolderCloses) {
    StartProbe();
    HeldProgram holder({"machine_client", "hold", PROBE_WIN32_PATH});
    // The rfind with position 0 tests how the line begins. Reading the line first makes sure that
    // the holder has its handle before our own open is tried; otherwise our open could win the
    // race.
    ASSERT_EQ(holder.Line().rfind("handle=", 0), 0u);
    EXPECT_EQ(OpenDevice(PROBE_WIN32_PATH), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), 5u);
    holder.Release(); // it exits without closing: the machine closes for it
    EXPECT_EQ(holder.Wait(), 0);
    // The end of the holder process and the machine's close of its handle are two events, so the
    // open is retried for up to a second instead of being expected to work at once.
    HANDLE handle = OpenProbeWithin(1000);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE) << GetLastError();
    ProbeStatistics statistics = Statistics(handle);
    // The two creates are the holder's open and ours. The open refused with error 5 in between is
    // not among them, so it was turned away before the driver counted it.
    EXPECT_EQ(statistics.creates, 2u);
    EXPECT_EQ(statistics.closes, 1u) << "the driver saw the close of the ended holder";
    CloseHandle(handle);
}

TEST_F(MachineProcessTest, HolderKilledWithSigkillFreesTheDeviceWithinASecond) {
    StartProbe();
    HeldProgram holder({"machine_client", "hold", PROBE_WIN32_PATH});
    ASSERT_EQ(holder.Line().rfind("handle=", 0), 0u);
    ASSERT_EQ(OpenDevice(PROBE_WIN32_PATH), INVALID_HANDLE_VALUE);
    // SIGKILL cannot be caught, so the holder gets no chance to run any closing code and the
    // machine has to notice its end by itself.
    holder.Kill();
    holder.Wait();
    auto killed = std::chrono::steady_clock::now();
    HANDLE handle = OpenProbeWithin(1000);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE) << GetLastError();
    // Needed besides the limit of the helper, because an attempt that begins just before the
    // deadline may still succeed after it.
    EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(1));
    CloseHandle(handle);
}

TEST_F(MachineProcessTest, AnotherProcessCannotUseOrCloseOurHandle) {
    StartProbe();
    HANDLE handle = OpenDevice(PROBE_WIN32_PATH);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    // The handle goes to the other program as a decimal number. The same number means nothing
    // there: both its request and its close fail with 6, since a handle value belongs to the
    // process that opened it.
    std::string value = std::to_string(reinterpret_cast<uintptr_t>(handle));
    RunResult other = Run({"machine_client", "use", value});
    EXPECT_EQ(other.out, "ioctl=6\nclose=6\n");
    // Ours still works.
    uint8_t byte = 7, echo = 0;
    DWORD returned = 0;
    // Would fail if the other program's close had reached our handle. The echo variable starts at
    // 0, so the 7 must have come back from the driver.
    EXPECT_TRUE(DeviceIoControl(handle, PROBE_ECHO, &byte, 1, &echo, 1, &returned, nullptr));
    EXPECT_EQ(echo, 7);
    CloseHandle(handle);
}

TEST_F(MachineProcessTest, ThreadsOfOneProcessAreInsideTheDriverAtOnce) {
    StartProbe();
    auto begin = std::chrono::steady_clock::now();
    // Four requests of 300 ms would take at least 1200 ms one after the other, which is over the
    // limit of 1000 ms below. Run side by side they take about 300 ms and the start of the
    // program, and the driver reports that up to 4 were inside it at once.
    RunResult result = Run({"machine_client", "sleep", PROBE_WIN32_PATH, "300", "4"});
    auto elapsed = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(result.out, "failures=0\nmost=4\n") << result.err;
    EXPECT_LT(elapsed, std::chrono::milliseconds(1000)) << "the four requests ran one by one";

    // This run is judged by its failures alone, with no limit on its time.
    RunResult echoes = Run({"machine_client", "threads", PROBE_WIN32_PATH, "8", "500"});
    EXPECT_EQ(echoes.out, "failures=0\n") << echoes.err;
}

TEST_F(MachineProcessTest, ServiceDeletedWhileHeldStaysMarkedUntilReleased) {
    StartProbe();
    HeldProgram holder({"machine_client", "holdservice", "MachineProbe"});
    ASSERT_EQ(holder.Line(), "service=0");

    // The driver is stopped before the delete, so that the handle of the holder is the only thing
    // that keeps the service in the database. A delete with the driver still running is the
    // subject of the next test.
    RunResult stopped = Run({"ntsim", "net", "stop", "MachineProbe"});
    EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
    RunResult deleted = Run({"ntsim", "sc", "delete", "MachineProbe"});
    EXPECT_EQ(deleted.exitCode, 0) << deleted.out;
    RunResult again = Run({"ntsim", "sc", "create", "MachineProbe", "type=", "kernel",
                           "start=", "demand", "binPath=", "system32\\drivers\\MachineProbe.sys"});
    EXPECT_NE(again.exitCode, 0);
    // 1072 is ERROR_SERVICE_MARKED_FOR_DELETE: the delete succeeded, but the name stays taken
    // while a handle to the service is open. The sc commands print their failures to standard
    // output, whereas net prints them to standard error.
    EXPECT_NE(again.out.find("FAILED 1072"), std::string::npos) << again.out;

    // The end of the holder closes the last handle, and the marked service goes with it. The query
    // then gives 1060, ERROR_SERVICE_DOES_NOT_EXIST, and the same create that was refused before
    // succeeds.
    holder.Release();
    EXPECT_EQ(holder.Wait(), 0);
    RunResult query = Run({"ntsim", "sc", "query", "MachineProbe"});
    EXPECT_NE(query.out.find("FAILED 1060"), std::string::npos) << query.out;
    again = Run({"ntsim", "sc", "create", "MachineProbe", "type=", "kernel", "start=", "demand",
                 "binPath=", "system32\\drivers\\MachineProbe.sys"});
    EXPECT_EQ(again.exitCode, 0) << again.out;
}

TEST_F(MachineProcessTest, DeletingARunningServiceWaitsForItsDriverToStop) {
    StartProbe();
    // The delete reports success at once although the driver runs. It only marks the service,
    // which can still be queried and shows RUNNING until the driver stops.
    EXPECT_EQ(Run({"ntsim", "sc", "delete", "MachineProbe"}).exitCode, 0);
    RunResult query = Run({"ntsim", "sc", "query", "MachineProbe"});
    EXPECT_NE(query.out.find("RUNNING"), std::string::npos) << query.out;
    HANDLE handle = OpenDevice(PROBE_WIN32_PATH);
    EXPECT_NE(handle, INVALID_HANDLE_VALUE) << "the driver still runs";
    CloseHandle(handle);
    // The stop completes the pending delete, so no second sc delete is needed before the query
    // gives 1060.
    EXPECT_EQ(Run({"ntsim", "net", "stop", "MachineProbe"}).exitCode, 0);
    query = Run({"ntsim", "sc", "query", "MachineProbe"});
    EXPECT_NE(query.out.find("FAILED 1060"), std::string::npos) << query.out;
}

TEST_F(MachineProcessTest, StartFailuresComeBackAsWin32Errors) {
    // No image file: ERROR_FILE_NOT_FOUND.
    RunResult created =
        Run({"ntsim", "sc", "create", "Missing", "type=", "kernel", "start=", "demand",
             "binPath=", "\\SystemRoot\\system32\\drivers\\Missing.sys"});
    // Creating a service does not check its image. The create succeeds with no file there, and the
    // error appears only at the start.
    ASSERT_EQ(created.exitCode, 0);
    RunResult started = Run({"ntsim", "net", "start", "Missing"});
    EXPECT_EQ(started.exitCode, 1);
    // The colon belongs to the search text: without it, "error 2" would also match a message with
    // error 21 or 299.
    EXPECT_NE(started.err.find("error 2:"), std::string::npos) << started.err;

    // A file that is no driver image.
    std::ofstream(DriversFolder() + "/Bogus.sys") << "not an image";
    // The temporary stream above is destroyed at the end of its statement, so the text is written
    // out before the service is started. 193 is ERROR_BAD_EXE_FORMAT.
    Run({"ntsim", "sc", "create", "Bogus", "type=", "kernel", "start=", "demand",
         "binPath=", "system32\\drivers\\Bogus.sys"});
    started = Run({"ntsim", "net", "start", "Bogus"});
    EXPECT_EQ(started.exitCode, 1);
    EXPECT_NE(started.err.find("error 193:"), std::string::npos) << started.err;

    // Running twice, stopping what is not running, a disabled service, no service.
    StartProbe();
    // The steps from here on build on each other. The running driver gives 1056, the first stop
    // makes the second one fail with 1062, and the stopped service is then disabled so that a
    // start gives 1058.
    started = Run({"ntsim", "net", "start", "MachineProbe"});
    EXPECT_NE(started.err.find("error 1056:"), std::string::npos) << started.err;
    Run({"ntsim", "net", "stop", "MachineProbe"});
    RunResult stopped = Run({"ntsim", "net", "stop", "MachineProbe"});
    EXPECT_NE(stopped.err.find("error 1062:"), std::string::npos) << stopped.err;
    Run({"ntsim", "sc", "config", "MachineProbe", "start=", "disabled"});
    started = Run({"ntsim", "net", "start", "MachineProbe"});
    EXPECT_NE(started.err.find("error 1058:"), std::string::npos) << started.err;
    started = Run({"ntsim", "net", "start", "NoSuchService"});
    EXPECT_NE(started.err.find("error 1060:"), std::string::npos) << started.err;
}

TEST_F(MachineProcessTest, LimitedUserIsRefusedTheManagerAndRegistryWritesButOpensDevices) {
    StartProbe();
    // 0xF003F is SC_MANAGER_ALL_ACCESS and 1 is SC_MANAGER_CONNECT. The limited user is refused
    // the first with error 5 and granted the second. The unrestricted run below shows that the
    // full mask itself is accepted.
    RunResult full = Run({"ntsim", "runas", "limited", Bin("machine_client"), "scm", "0xF003F"});
    EXPECT_EQ(full.out, "scm=5\n");
    RunResult connect = Run({"ntsim", "runas", "limited", Bin("machine_client"), "scm", "1"});
    EXPECT_EQ(connect.out, "scm=0\n");
    RunResult admin = Run({"machine_client", "scm", "0xF003F"});
    EXPECT_EQ(admin.out, "scm=0\n");

    RunResult writes = Run({"ntsim", "runas", "limited", Bin("machine_client"), "regwrite",
                            "SYSTEM\\CurrentControlSet\\Services\\MachineProbe"});
    // Reading the service's key is allowed, while creating and setting are refused with 5,
    // ERROR_ACCESS_DENIED.
    EXPECT_EQ(writes.out, "create=5\nopenread=0\nsetread=5\n");
    RunResult device =
        Run({"ntsim", "runas", "limited", Bin("machine_client"), "open", PROBE_WIN32_PATH});
    EXPECT_EQ(device.out, "open=0\nclose=0\n");
    // The limits reach the programs that a limited program starts.
    RunResult nested = Run({"ntsim", "runas", "limited", Bin("ntsim"), "reg", "add",
                            "HKLM\\SOFTWARE\\Nested", "/v", "X", "/d", "1"});
    EXPECT_EQ(nested.exitCode, 1);
    EXPECT_NE(nested.err.find("error 5:"), std::string::npos) << nested.err;
}

TEST_F(MachineProcessTest, ResetEndsEveryProgramAndRestartsAutomaticDrivers) {
    // The start type has to be auto: no net start follows the reset, so a demand-start driver
    // would stay stopped and the open at the end would fail.
    StartProbe("auto");
    HeldProgram idle({"machine_client", "idle"});
    // Both programs have printed a line before the reset, so both are known to be up. One of them
    // holds a device and the other does not, and the reset has to end both.
    ASSERT_EQ(idle.Line(), "open=2");
    HeldProgram holder({"machine_client", "hold", PROBE_WIN32_PATH});
    ASSERT_EQ(holder.Line().rfind("handle=", 0), 0u);

    RunResult reboot = Run({"ntsim", "reboot"});
    EXPECT_EQ(reboot.exitCode, 0) << reboot.err;
    EXPECT_NE(idle.Wait(), 0);
    EXPECT_EQ(idle.Errors(), "ntsim: the machine was reset (ntsim reboot)\n");
    EXPECT_NE(holder.Wait(), 0);

    // The automatic driver runs again, with no handle left from before.
    HANDLE handle = OpenProbeWithin(1000);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE) << GetLastError();
    // The count would be 2, for the holder's open and ours, if the driver had kept running through
    // the reset.
    EXPECT_EQ(Statistics(handle).creates, 1u) << "a fresh start of the driver";
    CloseHandle(handle);

    RunResult log = Run({"ntsim", "eventvwr"});
    EXPECT_NE(log.out.find("Source:   ntsim"), std::string::npos) << log.out;
    EXPECT_NE(log.out.find("The machine was reset: ntsim reboot."), std::string::npos) << log.out;
}

TEST_F(MachineProcessTest, RegistryDenialsAndDriversSurviveARestart) {
    StartProbe("auto");
    // The value is written before the key is denied, because the denial would refuse this write as
    // well.
    ASSERT_EQ(Run({"ntsim", "reg", "add", "HKLM\\SOFTWARE\\Kept", "/v", "Number", "/t", "REG_DWORD",
                   "/d", "0x1234"})
                  .exitCode,
              0);
    ASSERT_EQ(Run({"ntsim", "reg", "deny", "HKLM\\SOFTWARE\\Kept"}).exitCode, 0);
    ASSERT_EQ(Run({"ntsim", "shutdown"}).exitCode, 0);
    // No waiting loop is used here, so the shutdown command must return only after the daemon has
    // ended and its socket is gone.
    EXPECT_FALSE(DaemonAlive());
    EXPECT_FALSE(std::filesystem::exists(folder() + "/ntsimd.sock"));

    RunResult query = Run({"ntsim", "reg", "query", "HKLM\\SOFTWARE\\Kept", "/v", "Number"});
    // The query is the first command after the shutdown, and it brings the machine up again by
    // itself. The value it finds can only have come from what was kept on disk.
    EXPECT_NE(query.out.find("Number    REG_DWORD    0x1234"), std::string::npos) << query.out;
    RunResult write =
        Run({"ntsim", "reg", "add", "HKLM\\SOFTWARE\\Kept", "/v", "Other", "/d", "x"});
    // A new value is refused with error 5, so the denial was kept as well as the data.
    EXPECT_NE(write.err.find("error 5:"), std::string::npos) << write.err;
    // The automatic driver started with the machine.
    HANDLE handle = OpenDevice(PROBE_WIN32_PATH);
    EXPECT_NE(handle, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(handle);
}

// A key whose writes are refused refuses an open for writing too, as NT's
// access check does at the open, not only at the later write; reading stays
// open, and so do the keys beside it.
TEST_F(MachineProcessTest, ADeniedKeyRefusesEveryOpenThatAsksToWrite) {
    // Both keys are made before the denial, since creating a subkey under a denied key would be
    // refused.
    ASSERT_EQ(Run({"ntsim", "reg", "add", "HKLM\\SOFTWARE\\Denied\\Below"}).exitCode, 0);
    ASSERT_EQ(Run({"ntsim", "reg", "add", "HKLM\\SOFTWARE\\Beside"}).exitCode, 0);
    ASSERT_EQ(Run({"ntsim", "reg", "deny", "HKLM\\SOFTWARE\\Denied"}).exitCode, 0);
    struct Case {
        const char* key;
        REGSAM access;
        LONG expected;
    };
    // One right that writes is enough to refuse the whole open, so KEY_ALL_ACCESS fails although
    // it also contains the reading rights. DELETE and GENERIC_WRITE count as writing. The denial
    // covers the subkey Below but not its neighbour Beside.
    const Case cases[] = {
        {"SOFTWARE\\Denied", KEY_READ, ERROR_SUCCESS},
        {"SOFTWARE\\Denied", KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS, ERROR_SUCCESS},
        {"SOFTWARE\\Denied", KEY_SET_VALUE, ERROR_ACCESS_DENIED},
        {"SOFTWARE\\Denied", KEY_CREATE_SUB_KEY, ERROR_ACCESS_DENIED},
        {"SOFTWARE\\Denied", KEY_WRITE, ERROR_ACCESS_DENIED},
        {"SOFTWARE\\Denied", KEY_ALL_ACCESS, ERROR_ACCESS_DENIED},
        {"SOFTWARE\\Denied", DELETE, ERROR_ACCESS_DENIED},
        {"SOFTWARE\\Denied", GENERIC_WRITE, ERROR_ACCESS_DENIED},
        {"SOFTWARE\\Denied\\Below", KEY_READ, ERROR_SUCCESS},
        {"SOFTWARE\\Denied\\Below", KEY_SET_VALUE, ERROR_ACCESS_DENIED},
        {"SOFTWARE\\Beside", KEY_ALL_ACCESS, ERROR_SUCCESS},
    };
    for (const Case& c : cases) {
        // Puts the row into the failure messages of this pass, as in "SOFTWARE\Denied for 0x2" for
        // KEY_SET_VALUE.
        SCOPED_TRACE(::testing::Message() << c.key << " for 0x" << std::hex << c.access);
        HKEY key = nullptr;
        EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, c.key, 0, c.access, &key), c.expected);
        if (c.expected == ERROR_SUCCESS) {
            EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
        } else {
            // The variable was set to null before the call, so this shows that a refused open
            // hands out no handle.
            EXPECT_EQ(key, nullptr);
        }
        // Creating a key that is there opens it, with the same check.
        key = nullptr;
        DWORD disposition = 0;
        EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, c.key, 0, nullptr, 0, c.access, nullptr, &key,
                                  &disposition),
                  c.expected);
        if (c.expected == ERROR_SUCCESS) {
            EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
            EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
        }
    }
    // Refused opens and creates must not leave a handle in the machine either.
    EXPECT_EQ(Stats().handles, 0u);
}

// A key handle refers to the key it opened, not to its name: once the key
// is deleted, by a program or by the service manager, every handle of it
// answers ERROR_KEY_DELETED, also after a key of the same name is made.
TEST_F(MachineProcessTest, HandlesOfADeletedKeyStayDeadWhenTheNameIsMadeAgain) {
    const char* kKey = "SOFTWARE\\Doomed";
    HKEY old = nullptr, child = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &old, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(
        RegCreateKeyExA(old, "Child", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr),
        ERROR_SUCCESS);
    // The subkey is closed and opened again, so that the loop below covers a handle from
    // RegOpenKeyExA as well as one from RegCreateKeyExA.
    ASSERT_EQ(RegCloseKey(child), ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExA(old, "Child", 0, KEY_ALL_ACCESS, &child), ERROR_SUCCESS);
    // The subkey goes first because RegDeleteKeyA refuses a key that still has subkeys. Both
    // deletes succeed while handles to the keys are open.
    ASSERT_EQ(RegDeleteKeyA(old, "Child"), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, kKey), ERROR_SUCCESS);
    HKEY again = nullptr;
    // The lower-case spelling names the same key, since registry names ignore case. This brings
    // back both the key and its subkey, so each dead handle has a live key of its old name that it
    // might wrongly reach.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\doomed\\Child", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &again, nullptr),
              ERROR_SUCCESS);

    const DWORD one = 1;
    for (HKEY dead : {old, child}) {
        SCOPED_TRACE(dead == old ? "the deleted key" : "its deleted subkey");
        EXPECT_EQ(RegSetValueExA(dead, "Written", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one),
                                 sizeof(one)),
                  ERROR_KEY_DELETED);
        DWORD size = 0;
        EXPECT_EQ(RegQueryValueExA(dead, "Written", nullptr, nullptr, nullptr, &size),
                  ERROR_KEY_DELETED);
        EXPECT_EQ(RegDeleteValueA(dead, "Written"), ERROR_KEY_DELETED);
        HKEY below = nullptr;
        EXPECT_EQ(RegOpenKeyExA(dead, "", 0, KEY_READ, &below), ERROR_KEY_DELETED);
        EXPECT_EQ(
            RegCreateKeyExA(dead, "Below", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &below, nullptr),
            ERROR_KEY_DELETED);
        // Closing a dead handle still works, once.
        EXPECT_EQ(RegCloseKey(dead), ERROR_SUCCESS);
        // After the close the value is no handle at all, so the answer changes from
        // ERROR_KEY_DELETED to ERROR_INVALID_HANDLE.
        EXPECT_EQ(RegCloseKey(dead), ERROR_INVALID_HANDLE);
    }
    // Nothing reached the new key.
    RunResult query = Run({"ntsim", "reg", "query", "HKLM\\SOFTWARE\\Doomed\\Child"});
    EXPECT_EQ(query.exitCode, 0) << query.err;
    EXPECT_EQ(query.out.find("Written"), std::string::npos) << query.out;
    EXPECT_EQ(query.out.find("Below"), std::string::npos) << query.out;
    // The same write works through the new handle, so the refusals above came from the old handles
    // and not from the key.
    EXPECT_EQ(RegSetValueExA(again, "Written", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one),
                             sizeof(one)),
              ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(again), ERROR_SUCCESS);

    // The service manager removes a deleted service's key with everything
    // below it; handles of those keys die with them too.
    InstallDriverFile(PROBE_DRIVER_FILE, "MachineProbe.sys");
    // Run twice, before and after the delete, with the same arguments, so that the second service
    // gets a key of the same name.
    auto create = [&] {
        return Run({"ntsim", "sc", "create", "MachineProbe", "type=", "kernel", "start=", "demand",
                    "binPath=", "%SystemRoot%\\system32\\drivers\\MachineProbe.sys"});
    };
    ASSERT_EQ(create().exitCode, 0);
    HKEY service = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\MachineProbe",
                            0, KEY_READ, &service),
              ERROR_SUCCESS);
    // The service was never started and no service handle is open, so the delete takes effect at
    // once and the second create is not refused with 1072. The open registry handle does not hold
    // the service back.
    ASSERT_EQ(Run({"ntsim", "sc", "delete", "MachineProbe"}).exitCode, 0);
    ASSERT_EQ(create().exitCode, 0);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(service, "Type", nullptr, nullptr, nullptr, &size),
              ERROR_KEY_DELETED);
    EXPECT_EQ(RegCloseKey(service), ERROR_SUCCESS);
}

TEST_F(MachineProcessTest, ConcurrentFirstProgramsStartOneMachine) {
    std::vector<std::unique_ptr<HeldProgram>> children;
    // All eight are launched before a line is read from any of them, so their first contacts with
    // the machine can overlap. Reading inside this loop would start them one by one.
    for (int i = 0; i < 8; ++i) {
        children.push_back(
            std::make_unique<HeldProgram>(std::vector<std::string>{"machine_client", "idle"}));
    }
    for (auto& child : children) {
        EXPECT_EQ(child->Line(), "open=2");
    }
    EXPECT_EQ(Stats().processes, 9u) << "eight children and this test, all on one machine";
    pid_t daemon = DaemonPid();
    for (auto& child : children) {
        child->Kill();
        child->Wait();
    }
    // The daemon has the same process id after its eight programs were killed, so it neither ended
    // with them nor was replaced.
    EXPECT_EQ(DaemonPid(), daemon);
}

TEST(MachineTexts, FormatMessageGivesOwnTextsEndingInCrLf) {
    char buffer[256];
    for (DWORD code : {1u, 2u, 5u, 6u, 87u, 122u, 998u, 1056u, 1058u, 1060u, 1062u, 1072u, 1073u}) {
        DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, code, 0, buffer, sizeof(buffer), nullptr);
        ASSERT_GT(length, 2u) << code;
        // The length does not count the closing null, so the last two characters begin at length -
        // 2. The check above makes sure that there is text before them.
        EXPECT_EQ(std::string(buffer + length - 2), "\r\n") << code;
    }
    SetLastError(0);
    // An unknown code gives length 0 and error 317, ERROR_MR_MID_NOT_FOUND. The known code 5 with
    // room for only 4 characters gives 122, ERROR_INSUFFICIENT_BUFFER.
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x12345, 0, buffer,
                             sizeof(buffer), nullptr),
              0u);
    EXPECT_EQ(GetLastError(), 317u);
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 5, 0, buffer, 4, nullptr), 0u);
    EXPECT_EQ(GetLastError(), 122u);
}

TEST(MachineTexts, CharUpperAFollowsCodePage1252) {
    // Most accented letters lie 0x20 above their capitals, as e0 does above c0, but ff becomes 9f
    // and 9a becomes 8a. The bytes f7 and df have no capital in this code page and stay. The space
    // after \x9a ends the escape, which would otherwise take in the digits 09.
    char text[] = "zellmark \xe0\xe9\xfe\xf7\xff\xdf\x9a 09";
    EXPECT_EQ(CharUpperA(text), text);
    EXPECT_STREQ(text, "ZELLMARK \xc0\xc9\xde\xf7\x9f\xdf\x8a 09");
    // A value whose upper bits are zero is taken as a single character and not as a pointer, and
    // the result comes back in the same form.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(CharUpperA(reinterpret_cast<LPSTR>(uintptr_t{'q'}))),
              uintptr_t{'Q'});
}

TEST(MachineStdHandles, WriteFileToStandardHandlesWritesBytesAsTheyAre) {
    int pipes[2];
    ASSERT_EQ(pipe(pipes), 0);
    // The real standard output is kept aside and put back before any check runs, because the test
    // framework prints its failures there.
    int saved = dup(1);
    dup2(pipes[1], 1);
    DWORD written = 0;
    BOOL done = WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "a\r\nb\n", 5, &written, nullptr);
    dup2(saved, 1);
    close(saved);
    // With the last writing end closed, the read below returns 0 if nothing was written, instead
    // of waiting forever.
    close(pipes[1]);
    char buffer[16] = {};
    ssize_t got = read(pipes[0], buffer, sizeof(buffer));
    close(pipes[0]);
    EXPECT_TRUE(done);
    EXPECT_EQ(written, 5u);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(got)), "a\r\nb\n");
    EXPECT_EQ(reinterpret_cast<uintptr_t>(GetStdHandle(STD_INPUT_HANDLE)) % 4, 3u);
}

} // namespace
