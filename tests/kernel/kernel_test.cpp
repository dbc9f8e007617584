// The kernel's services as drivers and the machine see them, with the test
// driver: loading, the object namespace, the I/O manager's buffered
// transfer, registry queries, the error log, resource claims, mappings and
// port access, fault injection, and the verifier's rules.
#include <ntddk.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "files.h"
#include "kernel_fixture.h"
#include "test_driver.h"

namespace ntsim {
namespace {

using testing::DwordValue;
using testing::ServiceKey;
using testing::StringValue;

// Default access for Open. It carries both rights, so a test that isn't about access checks can
// send control codes requiring read or write access without being refused at the I/O manager.
constexpr uint32_t kReadWrite = kFileReadData | kFileWriteData;

class KernelServices : public testing::KernelTest {
protected:
    // The key has to be written before the load, because the driver queries its settings while it
    // starts and fails with STATUS_OBJECT_NAME_NOT_FOUND when there is no key. The same binary is
    // loaded whatever the name, so two drivers differ only in name and values. A failed start
    // comes back as the returned status; nothing is asserted here.
    Status LoadTest(const std::string& name, const std::vector<RegistryValue>& values = {}) {
        WriteServiceKey(name, values);
        return Load(name, "KtestDriver.sys");
    }

    // A second test driver beside Ktest, "Other", with its own device and
    // the link \DosDevices\O.
    Status LoadOther(std::vector<RegistryValue> values = {}) {
        // Both names have to be overridden: by default the driver creates \Device\Ktest0 and
        // \DosDevices\Ktest, which would collide with a Ktest already loaded.
        values.push_back(StringValue("DeviceName", "\\Device\\O"));
        values.push_back(StringValue("LinkName", "\\DosDevices\\O"));
        return LoadTest("Other", values);
    }

    // Uses EXPECT rather than ASSERT because gtest's fatal assertions need a function returning
    // void. When the open fails the test goes on with whatever is in `file`, so the first failure
    // reported is the one to look at.
    FileRef Open(const std::u16string& name = u"\\DosDevices\\Ktest",
                 uint32_t access = kReadWrite) {
        FileRef file;
        EXPECT_EQ(kernel().OpenFile(name, access, &file), STATUS_SUCCESS);
        return file;
    }

    // Sends the words as the raw input buffer, four bytes each: {0x300, 4} becomes 8 bytes. An
    // empty list gives length 0, for codes that take no input. The whole result is returned so
    // that callers can check both status and byte count.
    DeviceControlResult Call(const FileRef& file, uint32_t code, std::vector<uint32_t> words,
                             void* output = nullptr, uint32_t outputLength = 0) {
        return kernel().DeviceControl(file, code, words.data(),
                                      static_cast<uint32_t>(words.size() * 4), output,
                                      outputLength);
    }

    // Sends address and width and takes the answer in a zeroed 32-bit variable. An access the
    // kernel refuses still completes with STATUS_SUCCESS and shows up as 0xFFFFFFFF, so the status
    // check alone does not prove the access was allowed.
    uint32_t Read(const FileRef& file, uint32_t code, uint32_t address, uint32_t width) {
        uint32_t value = 0;
        DeviceControlResult result = Call(file, code, {address, width}, &value, 4);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        return value;
    }

    // The numbers come from the driver itself through an ordinary request, so an open file is
    // needed and that file's own create is already counted in Creates.
    KtestStatistics Statistics(const FileRef& file) {
        KtestStatistics statistics{};
        DeviceControlResult result = kernel().DeviceControl(file, KTEST_STATISTICS, nullptr, 0,
                                                            &statistics, sizeof statistics);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        return statistics;
    }

    // The driver reports the address of its driver object as an integer. Turning it back into a
    // pointer lets a test call kernel services in that driver's name, without a control code for
    // each service.
    PDRIVER_OBJECT DriverObjectOf(const FileRef& file) {
        return reinterpret_cast<PDRIVER_OBJECT>(Statistics(file).DriverObject);
    }
};

// ---------------------------------------------------------------------------
// Loading and the namespace.

TEST_F(KernelServices, LoadCreatesDeviceAndLinkAndUnloadRemovesThem) {
    ASSERT_EQ(LoadTest("Ktest"), STATUS_SUCCESS);
    // The key was written as "Ktest"; the lower-case name checks that driver names are compared
    // without regard to case.
    EXPECT_TRUE(kernel().IsDriverLoaded("ktest"));
    EXPECT_TRUE(kernel().ObjectExists(u"\\Device\\Ktest0"));
    EXPECT_TRUE(kernel().ObjectExists(u"\\DosDevices\\Ktest"));
    std::vector<ObjectInfo> objects = kernel().Objects();
    // Exactly the device and its link. A third object would mean that the start created something
    // the unload checks below don't look for.
    ASSERT_EQ(objects.size(), 2u);
    ASSERT_EQ(kernel().Drivers().size(), 1u);
    EXPECT_EQ(kernel().Drivers()[0].name, "Ktest");

    EXPECT_EQ(kernel().UnloadDriver("Ktest"), STATUS_SUCCESS);
    EXPECT_FALSE(kernel().IsDriverLoaded("Ktest"));
    EXPECT_FALSE(kernel().ObjectExists(u"\\Device\\Ktest0"));
    EXPECT_FALSE(kernel().ObjectExists(u"\\DosDevices\\Ktest"));
    EXPECT_EQ(kernel().UnloadDriver("Ktest"), STATUS_OBJECT_NAME_NOT_FOUND);
    // And it loads again.
    EXPECT_EQ(Load("Ktest", "KtestDriver.sys"), STATUS_SUCCESS);
}

// The files fail at successive stages: no such file, a file that is no image, and a library that
// loads as an image but lacks a procedure the loader needs. Each stage has its own status, so a
// caller can tell them apart.
TEST_F(KernelServices, LoadRefusesWhatIsNoDriver) {
    WriteServiceKey("Ktest", {});
    EXPECT_EQ(kernel().LoadDriver("Ktest", testing::BinaryPath("Missing.sys"), u"\\x"),
              STATUS_OBJECT_NAME_NOT_FOUND);
    const testing::TempFolder folder("kernel-test");
    std::string junk = folder.path() + "/junk.sys";
    std::ofstream(junk) << "not a driver";
    EXPECT_EQ(kernel().LoadDriver("Ktest", junk, u"\\x"), kStatusInvalidImageFormat);
    EXPECT_FALSE(kernel().LastLoadError().empty());
    EXPECT_EQ(kernel().LoadDriver("Ktest", testing::BinaryPath("libhal.so"), u"\\x"),
              kStatusProcedureNotFound);
    ASSERT_EQ(Load("Ktest", "KtestDriver.sys"), STATUS_SUCCESS);
    // Same driver in another spelling. It is refused as already loaded, and the count below shows
    // that the refusal neither added a second entry nor removed the first.
    EXPECT_EQ(Load("KTEST", "KtestDriver.sys"), kStatusImageAlreadyLoaded);
    EXPECT_EQ(kernel().Drivers().size(), 1u);
}

// Two starts that fail at different depths. Nokey gets no further than its query, while Ktest has
// claimed ports 0x300-0x307 before StartStatus makes it fail, so a count of one claim afterwards
// shows that the ports were given back.
TEST_F(KernelServices, FailedStartUnloadsAtOnceWithoutUnloadRoutine) {
    // No service key: the driver's own query fails and so does its start.
    EXPECT_EQ(Load("Nokey", "KtestDriver.sys"), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_FALSE(kernel().IsDriverLoaded("Nokey"));
    // A start that cleans up after itself and fails.
    EXPECT_EQ(
        LoadTest("Ktest", {DwordValue("StartStatus", 0xC0000001), DwordValue("PortBase", 0x300),
                           DwordValue("PortLength", 8), DwordValue("PortBus", 1)}),
        STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(kernel().IsDriverLoaded("Ktest"));
    EXPECT_FALSE(kernel().ObjectExists(u"\\Device\\Ktest0"));
    EXPECT_EQ(kernel().Claims().size(), 1u); // the serial port's only
}

TEST_F(KernelServices, SecondObjectOfTheSameNameIsRefused) {
    ASSERT_EQ(LoadTest("First", {StringValue("DeviceName", "\\Device\\Shared"),
                                 StringValue("LinkName", "\\DosDevices\\One")}),
              STATUS_SUCCESS);
    // Fails at the device, whose name differs from the first driver's only in case. The link is
    // created after the device, so \DosDevices\Two must not appear.
    EXPECT_EQ(LoadTest("Second", {StringValue("DeviceName", "\\DEVICE\\shared"),
                                  StringValue("LinkName", "\\DosDevices\\Two")}),
              STATUS_OBJECT_NAME_COLLISION);
    // Gets one step further: \Device\Other is free and is created, then the link collides. The
    // device must be gone again after the failed start, which the ObjectExists check below
    // confirms.
    EXPECT_EQ(LoadTest("Third", {StringValue("DeviceName", "\\Device\\Other"),
                                 StringValue("LinkName", "\\dosdevices\\ONE")}),
              STATUS_OBJECT_NAME_COLLISION);
    EXPECT_FALSE(kernel().ObjectExists(u"\\Device\\Other"));
    EXPECT_FALSE(kernel().ObjectExists(u"\\DosDevices\\Two"));
    EXPECT_EQ(kernel().Drivers().size(), 1u);
}

TEST_F(KernelServices, OpenFollowsLinksAndCreateAndCloseReachTheDriver) {
    ASSERT_EQ(LoadTest("Ktest"), STATUS_SUCCESS);
    FileRef byLink = Open(u"\\DosDevices\\KTEST");
    FileRef byDevice = Open(u"\\Device\\Ktest0");
    FileRef byShortName = Open(u"\\??\\Ktest");
    EXPECT_EQ(kernel().OpenFileCount(u"\\DosDevices\\Ktest"), 3);
    kernel().CloseFile(byDevice);
    // CloseFile empties the reference it is given, so the caller can't go on using a closed file
    // by accident. Copies made before are not emptied.
    EXPECT_FALSE(byDevice);
    kernel().CloseFile(byShortName);
    KtestStatistics statistics = Statistics(byLink);
    EXPECT_EQ(statistics.Creates, 3u);
    EXPECT_EQ(statistics.Closes, 2u);
    EXPECT_EQ(kernel().OpenFileCount(u"\\Device\\Ktest0"), 1);

    FileRef none;
    EXPECT_EQ(kernel().OpenFile(u"\\DosDevices\\Nobody", kReadWrite, &none),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // A name has to begin with a backslash. A relative or empty name is malformed and gets
    // STATUS_OBJECT_NAME_INVALID, whereas a well-formed name that leads nowhere gets
    // STATUS_OBJECT_NAME_NOT_FOUND.
    EXPECT_EQ(kernel().OpenFile(u"Ktest", kReadWrite, &none), STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(kernel().OpenFile(u"", kReadWrite, &none), STATUS_OBJECT_NAME_INVALID);
    EXPECT_FALSE(none);
    kernel().CloseFile(byLink);
}

// Exclusiveness belongs to the device, not to the name used or the access asked for: the second
// open fails through the link and also through the device name with read access alone. Closing the
// first file frees the device for the next open.
TEST_F(KernelServices, ExclusiveDeviceAdmitsOneOpenFile) {
    ASSERT_EQ(LoadTest("Ktest", {DwordValue("Flags", KTEST_EXCLUSIVE)}), STATUS_SUCCESS);
    FileRef first = Open();
    FileRef second;
    EXPECT_EQ(kernel().OpenFile(u"\\DosDevices\\Ktest", kReadWrite, &second), STATUS_ACCESS_DENIED);
    EXPECT_EQ(kernel().OpenFile(u"\\Device\\Ktest0", kFileReadData, &second), STATUS_ACCESS_DENIED);
    EXPECT_EQ(Statistics(first).Creates, 1u); // the refused opens never reached the driver
    kernel().CloseFile(first);
    EXPECT_EQ(kernel().OpenFile(u"\\DosDevices\\Ktest", kReadWrite, &second), STATUS_SUCCESS);
    kernel().CloseFile(second);
}

// A driver's refusal and a busy exclusive device both answer STATUS_ACCESS_DENIED, so the status
// does not tell them apart. The open-file count of 0 is the important check: had the refused open
// stayed counted, the exclusive device would look busy from then on.
TEST_F(KernelServices, RefusedCreateLeavesNoOpenFile) {
    ASSERT_EQ(LoadTest("Ktest", {DwordValue("Flags", KTEST_REFUSE_CREATE | KTEST_EXCLUSIVE)}),
              STATUS_SUCCESS);
    FileRef file;
    EXPECT_EQ(kernel().OpenFile(u"\\DosDevices\\Ktest", kReadWrite, &file), STATUS_ACCESS_DENIED);
    EXPECT_FALSE(file);
    EXPECT_EQ(kernel().OpenFileCount(u"\\DosDevices\\Ktest"), 0);
}

// The control code itself carries the access it requires, and the I/O manager compares that with
// the access granted when the file was opened. Each one-sided file is tried with the code it lacks
// and the code it has; KTEST_ECHO requires neither right.
TEST_F(KernelServices, RequiredAccessBitsAreCheckedBeforeTheDriver) {
    ASSERT_EQ(LoadTest("Ktest"), STATUS_SUCCESS);
    FileRef readOnly = Open(u"\\DosDevices\\Ktest", kFileReadData);
    FileRef writeOnly = Open(u"\\DosDevices\\Ktest", kFileWriteData);
    FileRef both = Open(u"\\DosDevices\\Ktest", kReadWrite);
    // The driver would answer every one of these with success.
    EXPECT_EQ(Call(readOnly, KTEST_ECHO_WRITE_ACCESS, {0}).status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(Call(writeOnly, KTEST_ECHO_READ_ACCESS, {0}).status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(Call(readOnly, KTEST_ECHO_READ_ACCESS, {0}).status, STATUS_SUCCESS);
    EXPECT_EQ(Call(writeOnly, KTEST_ECHO_WRITE_ACCESS, {0}).status, STATUS_SUCCESS);
    EXPECT_EQ(Call(both, KTEST_ECHO_WRITE_ACCESS, {0}).status, STATUS_SUCCESS);
    EXPECT_EQ(Call(both, KTEST_ECHO_READ_ACCESS, {0}).status, STATUS_SUCCESS);
    EXPECT_EQ(Call(readOnly, KTEST_ECHO, {0}).status, STATUS_SUCCESS);
    kernel().CloseFile(readOnly);
    kernel().CloseFile(writeOnly);
    kernel().CloseFile(both);
}

// ---------------------------------------------------------------------------
// Buffered transfer.

TEST_F(KernelServices, BufferedTransferCopiesBackTheReportedBytesOnly) {
    ASSERT_EQ(LoadTest("Ktest"), STATUS_SUCCESS);
    FileRef file = Open();
    // The driver reports as many bytes as the first input word says. With {8, 8, 3, 3} three bytes
    // come back and the other five keep their fill. With {4, 16, 16, 16} the 4 input bytes come
    // back followed by 12 zeros, since the shared buffer is as long as the larger side and cleared
    // past the input.
    struct Case {
        uint32_t inputLength, outputLength, information, expected;
    } cases[] = {
        {8, 8, 8, 8}, {8, 8, 3, 3}, {4, 16, 16, 16},      {16, 4, 4, 4},
        {8, 0, 0, 0}, {4, 4, 0, 0}, {600, 600, 600, 600}, {8, 1000, 1000, 1000},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> input(c.inputLength);
        for (size_t i = 0; i < input.size(); ++i) {
            input[i] = static_cast<uint8_t>(0x40 + i);
        }
        // The first four bytes give the driver the count to report, so no case may have an input
        // shorter than 4. They replace part of the pattern, which is why the comparison below
        // reads `input` and does not recompute the pattern.
        std::memcpy(input.data(), &c.information, 4);
        // Eight spare bytes follow the length the kernel is told about. They stay 0xEE unless the
        // copy runs past the caller's buffer, and the loop below checks them too.
        std::vector<uint8_t> output(c.outputLength + 8, 0xEE);
        DeviceControlResult result = kernel().DeviceControl(
            file, KTEST_ECHO, input.data(), c.inputLength, output.data(), c.outputLength);
        ASSERT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(result.information, c.expected) << c.inputLength << "/" << c.outputLength;
        for (size_t i = 0; i < output.size(); ++i) {
            // The input where it was, zeros where the input ended, and the
            // caller's bytes untouched beyond what was reported.
            uint8_t expected = i >= c.expected ? 0xEE : i < c.inputLength ? input[i] : 0;
            ASSERT_EQ(output[i], expected) << "byte " << i << " of case " << c.inputLength << "/"
                                           << c.outputLength << "/" << c.information;
        }
    }
    kernel().CloseFile(file);
}

// The severity in the top two bits of the status decides: 0xC0000023 is an error, so neither data
// nor byte count comes back, while 0x80000002 is a warning and its 4 bytes are copied like those
// of a success.
TEST_F(KernelServices, ErrorsCopyNothingAndWarningsCopyTheirBytes) {
    ASSERT_EQ(LoadTest("Ktest"), STATUS_SUCCESS);
    FileRef file = Open();
    uint8_t output[8];
    std::memset(output, 0xEE, sizeof output);
    DeviceControlResult error = Call(file, KTEST_COMPLETE_WITH, {0xC0000023, 4}, output, 8);
    EXPECT_EQ(error.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(error.information, 0u);
    EXPECT_EQ(output[0], 0xEE);
    DeviceControlResult warning = Call(file, KTEST_COMPLETE_WITH, {0x80000002, 4}, output, 8);
    EXPECT_EQ(warning.status, STATUS_DATATYPE_MISALIGNMENT);
    EXPECT_EQ(warning.information, 4u);
    // The driver leaves the input in the shared buffer, so what comes back is the status word
    // itself, low byte first: 02 00 00 80. Byte 4 lies past the reported 4 and keeps its fill.
    EXPECT_EQ(output[0], 0x02);
    EXPECT_EQ(output[4], 0xEE);
    // An unknown code reaches the driver's own refusal.
    EXPECT_EQ(Call(file, KTEST_CODE(0x900, 0), {}).status, STATUS_INVALID_DEVICE_REQUEST);
    // A length without a buffer is refused before the driver.
    EXPECT_EQ(kernel().DeviceControl(file, KTEST_ECHO, nullptr, 4, nullptr, 0).status,
              STATUS_ACCESS_VIOLATION);
    kernel().CloseFile(file);
    // `file` was emptied by CloseFile, so this request carries no open file at all and is refused
    // before a driver is looked up.
    EXPECT_EQ(Call(file, KTEST_ECHO, {0}).status, STATUS_INVALID_HANDLE);
}

// ---------------------------------------------------------------------------
// Strings and registry queries, called as a driver calls them.

TEST(CountedStrings, InitAndAppendStayWithinTheCapacity) {
    UNICODE_STRING string;
    // Lengths are in bytes, not characters: nine characters make Length 18, and the terminator
    // adds two to MaximumLength.
    RtlInitUnicodeString(&string, L"\\Registry");
    EXPECT_EQ(string.Length, 18);
    EXPECT_EQ(string.MaximumLength, 20);
    // A null source is valid and gives an empty string without a buffer.
    RtlInitUnicodeString(&string, nullptr);
    EXPECT_EQ(string.Length, 0);
    EXPECT_EQ(string.Buffer, nullptr);

    // Twelve characters although the string is told of ten. The two beyond its capacity make a
    // stray terminator visible, because the fill there would change from 0x7777.
    WCHAR buffer[12];
    std::memset(buffer, 0x77, sizeof buffer);
    UNICODE_STRING path{0, 20, buffer}; // room for 10 characters
    EXPECT_EQ(RtlAppendUnicodeToString(&path, L"\\Key"), STATUS_SUCCESS);
    EXPECT_EQ(path.Length, 8);
    EXPECT_EQ(buffer[4], 0); // terminated while room remains
    // 8 bytes are used and "\Range0" needs 14, which makes 22 of 20. The append is all or nothing,
    // so Length stays 8. "\Rang0" needs 12 and fills the 20 bytes exactly.
    EXPECT_EQ(RtlAppendUnicodeToString(&path, L"\\Range0"), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(path.Length, 8);
    EXPECT_EQ(RtlAppendUnicodeToString(&path, L"\\Rang0"), STATUS_SUCCESS);
    EXPECT_EQ(path.Length, 20);
    EXPECT_EQ(buffer[10], 0x7777); // full: no terminator beyond the capacity
}

// Receives the value names in the order the query visits them. It is handed to
// RtlQueryRegistryValues as the context, so one table can be run several times with a fresh or
// cleared list.
struct Visit {
    std::vector<std::u16string> names;
};

// Query routine for the table tests. The name it receives is spelt as in the table, not as in the
// registry, so the value "Base" is recorded as "base". Returning STATUS_SUCCESS lets the query go
// on to the next entry. The characters are cast one by one because WCHAR and char16_t are distinct
// types.
NTSTATUS NTAPI RecordVisit(PWSTR ValueName, ULONG, PVOID, ULONG, PVOID Context, PVOID) {
    std::u16string name;
    for (PWSTR c = ValueName; *c != 0; ++c) {
        name += static_cast<char16_t>(*c);
    }
    static_cast<Visit*>(Context)->names.push_back(name);
    return STATUS_SUCCESS;
}

// Calls the registry routines straight from the test, with no driver loaded, on a key that holds
// one value of each kind: two numbers, a string and four bytes of binary data.
class RegistryQuery : public testing::KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        WriteServiceKey("Zq",
                        {DwordValue("Base", 0x300),
                         DwordValue("Length", 8),
                         StringValue("Text", "abc"),
                         {"Bin", 3, {1, 2, 3, 4}}},
                        "Range0");
    }
    // The subkey SetUp writes, as an absolute path. It is spelt as a wide string because the
    // routines under test take PCWSTR, as a driver would pass it.
    const PCWSTR path_ = L"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Zq\\Range0";
};

// Entries are handled one after another and what was visited before a failure stays visited:
// Length and base are recorded, the required Mapping is missing, and Text is not reached.
TEST_F(RegistryQuery, VisitsEntriesInTableOrderAndStopsAtAMissingRequiredValue) {
    Visit visit;
    RTL_QUERY_REGISTRY_TABLE table[5];
    // The four entries filled in below leave the fifth all zero, and an entry with neither routine
    // nor name ends the table. Without it the query would read past the array.
    std::memset(table, 0, sizeof table);
    table[0] = {RecordVisit, 0, const_cast<PWSTR>(L"Length"), nullptr, REG_NONE, nullptr, 0};
    // Lower case on purpose: the stored value is "Base", and value names are found without regard
    // to case.
    table[1] = {RecordVisit, 0, const_cast<PWSTR>(L"base"), nullptr, REG_NONE, nullptr, 0};
    table[2] = {RecordVisit,
                RTL_QUERY_REGISTRY_REQUIRED,
                const_cast<PWSTR>(L"Mapping"),
                nullptr,
                REG_NONE,
                nullptr,
                0};
    table[3] = {RecordVisit, 0, const_cast<PWSTR>(L"Text"), nullptr, REG_NONE, nullptr, 0};
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, path_, table, &visit, nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(visit.names, (std::vector<std::u16string>{u"Length", u"base"}));

    // Without the required entry the rest is visited, a missing optional value skipped.
    table[2].Flags = 0;
    visit.names.clear();
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, path_, table, &visit, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(visit.names, (std::vector<std::u16string>{u"Length", u"base", u"Text"}));
}

// One direct entry of the table for `name`, storing into `destination`.
RTL_QUERY_REGISTRY_TABLE DirectEntry(PCWSTR name, PVOID destination) {
    // With the direct flag there is no query routine, and the entry context is where the value
    // goes. REG_NONE as the default type means that there is no default, so a missing value leaves
    // the destination alone unless the caller sets one.
    return {
        nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(name), destination, REG_NONE, nullptr,
        0};
}

TEST_F(RegistryQuery, DirectQueryStoresNumbersAndSmallDataAsTheyAre) {
    ASSERT_EQ(kernel().registry().SetValue(
                  "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Zq\\Range0",
                  {"Short", REG_BINARY, {9, 8, 7}}),
              0u);
    // Data of up to four bytes is copied as it lies, lowest address first. Bin's bytes 1, 2, 3, 4
    // read as 0x04030201; Short's 9, 8, 7 replace the low three bytes of 0x11111111, which leaves
    // 0x11070809.
    struct Case {
        PCWSTR name;
        ULONG expected;
    };
    // Three bytes replace the low three bytes of the variable and no more.
    const Case cases[] = {{L"Base", 0x300}, {L"Bin", 0x04030201}, {L"Short", 0x11070809}};
    for (const Case& c : cases) {
        // The word on either side of the destination shows any write outside the four bytes of
        // `value`.
        struct Guarded {
            ULONG before, value, after;
        } guarded{0xAAAAAAAA, 0x11111111, 0xBBBBBBBB};
        RTL_QUERY_REGISTRY_TABLE table[2] = {DirectEntry(c.name, &guarded.value), {}};
        // Marked required so that a value that isn't found fails the call. An optional one would
        // be skipped with success, leaving only the comparison to notice.
        table[0].Flags |= RTL_QUERY_REGISTRY_REQUIRED;
        EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, path_, table, nullptr, nullptr),
                  STATUS_SUCCESS);
        EXPECT_EQ(guarded.value, c.expected);
        EXPECT_EQ(guarded.before, 0xAAAAAAAAu);
        EXPECT_EQ(guarded.after, 0xBBBBBBBBu);
    }

    // A missing optional value takes its default.
    ULONG fallback = 42, missing = 0;
    RTL_QUERY_REGISTRY_TABLE table[2] = {DirectEntry(L"Missing", &missing), {}};
    // A default type other than REG_NONE is what makes the default count. The length is given
    // because a number, unlike a string, has no terminator to measure it by.
    table[0].DefaultType = REG_DWORD;
    table[0].DefaultData = &fallback;
    table[0].DefaultLength = sizeof fallback;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, path_, table, nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(missing, 42u);
}

// A string goes into the counted string at the destination: into its
// buffer, or into a pool block that the caller then owns.
TEST_F(RegistryQuery, DirectQueryStoresAStringAsACountedString) {
    // The explicit length of 4 keeps the terminator inside the string, so the 8-byte comparisons
    // below cover it as well.
    const std::u16string abc(u"abc\0", 4);
    // A null Buffer asks the query to allocate one. "abc" then gives Length 6 and MaximumLength 8,
    // the difference being the terminator, and the caller has to free the block.
    UNICODE_STRING allocated = {0, 0, nullptr};
    RTL_QUERY_REGISTRY_TABLE table[2] = {DirectEntry(L"Text", &allocated), {}};
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, path_, table, nullptr, nullptr),
              STATUS_SUCCESS);
    ASSERT_NE(allocated.Buffer, nullptr);
    EXPECT_EQ(allocated.Length, 6);
    EXPECT_EQ(allocated.MaximumLength, 8);
    EXPECT_EQ(std::memcmp(allocated.Buffer, abc.data(), 8), 0);
    ExFreePool(allocated.Buffer); // the verifier complains if it was not a pool block

    // The caller's buffer, when it is large enough; else nothing changes.
    WCHAR room[8];
    // "abc" with its terminator needs 8 bytes, so the capacities are ample, exact and one
    // character short. At 6 the letters alone would fit, yet the query refuses because the
    // terminator would not.
    for (USHORT capacity : {USHORT(16), USHORT(8), USHORT(6)}) {
        SCOPED_TRACE(capacity);
        std::fill(std::begin(room), std::end(room), WCHAR(0x2A));
        // Built anew in each round, since a successful query sets Length and the failing round has
        // to show that Length stayed 0.
        UNICODE_STRING given = {0, capacity, room};
        table[0].EntryContext = &given;
        NTSTATUS status =
            RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, path_, table, nullptr, nullptr);
        EXPECT_EQ(given.Buffer, room);
        EXPECT_EQ(given.MaximumLength, capacity);
        if (capacity >= 8) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            EXPECT_EQ(given.Length, 6);
            EXPECT_EQ(std::memcmp(room, abc.data(), 8), 0);
            // Index 4 is the first character after the terminator; keeping its fill shows that
            // nothing beyond the 8 bytes was written, even with the larger capacity.
            EXPECT_EQ(room[4], 0x2A);
        } else {
            EXPECT_EQ(status, STATUS_BUFFER_TOO_SMALL);
            EXPECT_EQ(given.Length, 0);
            EXPECT_EQ(room[0], 0x2A);
        }
    }

    // A default string without a length is measured up to its terminator.
    UNICODE_STRING fallback = {0, 0, nullptr};
    // Replaces the whole entry, so DefaultLength is 0 again. The length then comes from the
    // terminator: "dflt" gives Length 8, and 10 bytes are stored with the terminator.
    table[0] = DirectEntry(L"Missing", &fallback);
    table[0].DefaultType = REG_SZ;
    table[0].DefaultData = const_cast<PWSTR>(L"dflt");
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, path_, table, nullptr, nullptr),
              STATUS_SUCCESS);
    ASSERT_NE(fallback.Buffer, nullptr);
    EXPECT_EQ(fallback.Length, 8);
    EXPECT_EQ(std::memcmp(fallback.Buffer, L"dflt", 10), 0);
    ExFreePool(fallback.Buffer);
}

// Data larger than a ULONG: the destination's first LONG says how much room
// it has; negative for the bare data, else for length, type and data.
TEST_F(RegistryQuery, DirectQueryStoresLargerDataByTheSizeInTheDestination) {
    ASSERT_EQ(kernel().registry().SetValue(
                  "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Zq\\Range0",
                  {"Blob", REG_BINARY, {1, 2, 3, 4, 5, 6, 7, 8}}),
              0u);
    // Eight bytes of data, tried with room that is just enough and one byte short in each form.
    // Bare data needs 8, hence -8 and -7. With the length and type words before it the need is 4 +
    // 4 + 8 = 16, hence 16 and 15. A refusal leaves even the size word as it was.
    struct Case {
        LONG room;
        NTSTATUS status;
        std::vector<ULONG> after; // the destination's five ULONGs afterwards
    };
    const ULONG kFill = 0x5A5A5A5A;
    const Case cases[] = {
        {-8, STATUS_SUCCESS, {0x04030201, 0x08070605, kFill, kFill, kFill}},
        {-7, STATUS_BUFFER_TOO_SMALL, {static_cast<ULONG>(-7), kFill, kFill, kFill, kFill}},
        {16, STATUS_SUCCESS, {8, REG_BINARY, 0x04030201, 0x08070605, kFill}},
        {15, STATUS_BUFFER_TOO_SMALL, {15, kFill, kFill, kFill, kFill}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.room);
        std::vector<ULONG> destination(5, kFill);
        // The size goes into the very word the answer will overwrite, so it has to be set again
        // before each query.
        destination[0] = static_cast<ULONG>(c.room);
        RTL_QUERY_REGISTRY_TABLE table[2] = {DirectEntry(L"Blob", destination.data()), {}};
        EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, path_, table, nullptr, nullptr),
                  c.status);
        EXPECT_EQ(destination, c.after);
    }
}

TEST_F(RegistryQuery, MissingKeyAndInjectedFaultFail) {
    RTL_QUERY_REGISTRY_TABLE table[2];
    std::memset(table, 0, sizeof table);
    ULONG value = 0;
    table[0] = {
        nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(L"Base"), &value, REG_NONE, nullptr,
        0};
    EXPECT_EQ(RtlQueryRegistryValues(
                  RTL_REGISTRY_ABSOLUTE,
                  L"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Zq\\Range1", table,
                  nullptr, nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // The same key by a path relative to Services. The 0x300 stored in `value` shows that it led
    // to the right one; the failed query before it had nothing to store.
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, L"Zq\\Range0", table, nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(value, 0x300u);
    // A fault hits the next call of that service and is then spent, so the same query fails once
    // and succeeds when repeated.
    kernel().InjectFault(Fault::QueryRegistryValues);
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, path_, table, nullptr, nullptr),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, path_, table, nullptr, nullptr),
              STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------
// The error log.

TEST_F(KernelServices, ErrorLogEntryReachesTheSystemLogByteForByte) {
    ASSERT_EQ(LoadTest("Ktest", {DwordValue("Flags", KTEST_LOG_AT_START)}), STATUS_SUCCESS);
    std::vector<EventLogEntry> entries = kernel().eventLog().Entries();
    ASSERT_EQ(entries.size(), 1u);
    const EventLogEntry& entry = entries[0];
    EXPECT_EQ(entry.source, "Ktest");
    // Names the object the entry was allocated for. Here that is the driver object, so it equals
    // the source; an entry allocated for a device would carry the device's name.
    EXPECT_EQ(entry.ioObject, "Ktest");
    EXPECT_EQ(entry.eventCode, KTEST_EVENT_FIRST);
    EXPECT_EQ(entry.finalStatus, STATUS_NO_MEMORY);
    EXPECT_EQ(entry.strings, std::vector<std::u16string>{u"Ktest"});
    // The entry is stamped when it is logged, a moment before this check, hence the few seconds of
    // tolerance.
    EXPECT_NEAR(static_cast<double>(entry.timeUnix), static_cast<double>(time(nullptr)), 5.0);
    // 60 bytes in all: a 40-byte header, 12 bytes for "Ktest" with its terminator, and 8 unused
    // ones. Byte 4 is the string count and byte 6 the offset 40. Numbers are stored low byte
    // first, so the event code 0xC0FF0001 appears as 01 00 FF C0.
    const std::vector<uint8_t> expected = {
        0,    0,    0,    0,    1,   0, 40,  0,
        0,    0,    0,    0, // major, retry, dump size, strings, offset, category
        0x01, 0x00, 0xFF, 0xC0, 7,   0, 0,   0, // ErrorCode, UniqueErrorValue
        0x17, 0x00, 0x00, 0xC0, 0,   0, 0,   0, // FinalStatus, SequenceNumber
        0,    0,    0,    0,    0,   0, 0,   0,
        0,    0,    0,    0, // IoControlCode, DeviceOffset
        'K',  0,    't',  0,    'e', 0, 's', 0,
        't',  0,    0,    0,                    // the string from byte 40
        0,    0,    0,    0,    0,   0, 0,   0, // the rest of the zero-filled block
    };
    EXPECT_EQ(entry.packet, expected);
    // The log keeps the code and the strings but no text. The wording is looked up by event code
    // in the driver's binary, and the entry then fills in the insertions.
    std::optional<std::string> text =
        LoadMessageText(testing::BinaryPath("KtestDriver.sys"), entry.eventCode);
    ASSERT_TRUE(text);
    EXPECT_EQ(FillInsertions(*text, entry), "Port Ktest busy.\r\n");
}

TEST_F(KernelServices, ErrorLogEntriesAreSizedZeroedAndBounded) {
    ASSERT_EQ(LoadTest("Ktest"), STATUS_SUCCESS);
    FileRef file = Open();
    KtestStatistics statistics = Statistics(file);
    PVOID driver = reinterpret_cast<PVOID>(statistics.DriverObject);
    PVOID device = reinterpret_cast<PVOID>(statistics.DeviceObject);
    // One byte less than the fixed header and one byte more than the maximum: both are answered
    // with null, which a driver has to check for before it writes into the packet.
    EXPECT_EQ(IoAllocateErrorLogEntry(driver, sizeof(IO_ERROR_LOG_PACKET) - 1), nullptr);
    EXPECT_EQ(IoAllocateErrorLogEntry(driver, ERROR_LOG_MAXIMUM_SIZE + 1), nullptr);
    kernel().InjectFault(Fault::ErrorLogEntry);
    // 68 bytes is a valid size, so null here comes from the injected fault alone.
    EXPECT_EQ(IoAllocateErrorLogEntry(driver, 68), nullptr);

    auto* packet = static_cast<uint8_t*>(IoAllocateErrorLogEntry(device, ERROR_LOG_MAXIMUM_SIZE));
    ASSERT_NE(packet, nullptr);
    for (int i = 0; i < ERROR_LOG_MAXIMUM_SIZE; ++i) {
        ASSERT_EQ(packet[i], 0) << i;
    }
    // Two strings claimed, the second runs to the end of the block unterminated.
    auto* header = reinterpret_cast<IO_ERROR_LOG_PACKET*>(packet);
    // The count asks for more strings than the last eight bytes hold. "a" with its terminator
    // takes four bytes, "bc" the other four up to the end of the block, and nothing is left for a
    // third. Reading stops at the block's end, so the log shows two strings.
    header->NumberOfStrings = 3;
    header->StringOffset = ERROR_LOG_MAXIMUM_SIZE - 8;
    const uint8_t strings[8] = {'a', 0, 0, 0, 'b', 0, 'c', 0};
    std::memcpy(packet + header->StringOffset, strings, 8);
    // Writing hands the packet back to the kernel. The pointer may not be used or written again; a
    // second write counts as one of an entry that is not allocated.
    IoWriteErrorLogEntry(packet);

    auto* small = static_cast<IO_ERROR_LOG_PACKET*>(IoAllocateErrorLogEntry(driver, 48));
    ASSERT_NE(small, nullptr);
    small->NumberOfStrings = 1;
    small->StringOffset = 200; // beyond the block: no string is read
    IoWriteErrorLogEntry(small);

    std::vector<EventLogEntry> entries = kernel().eventLog().Entries();
    ASSERT_EQ(entries.size(), 2u);
    // The first packet was allocated for the device object and the second for the driver object,
    // and the logged names differ accordingly.
    EXPECT_EQ(entries[0].ioObject, "\\Device\\Ktest0");
    EXPECT_EQ(entries[0].packet.size(), static_cast<size_t>(ERROR_LOG_MAXIMUM_SIZE));
    EXPECT_EQ(entries[0].strings, (std::vector<std::u16string>{u"a", u"bc"}));
    EXPECT_EQ(entries[1].ioObject, "Ktest");
    EXPECT_EQ(entries[1].packet.size(), 48u);
    EXPECT_TRUE(entries[1].strings.empty());
    kernel().CloseFile(file);
}

// ---------------------------------------------------------------------------
// Resource claims.

std::vector<uint8_t> PortList(uint32_t interfaceType, uint64_t start, uint32_t length,
                              uint32_t fullCount = 1, uint32_t partialCount = 1, uint8_t type = 1,
                              uint8_t share = CmResourceShareDriverExclusive) {
    // Builds the list byte by byte, so that the counts and the type can disagree with what is
    // really there. The full descriptor begins at 4 with bus type and bus number, the partial
    // count is at 16, and the one partial descriptor fills 20 to 35: type, sharing, flags, a
    // 64-bit start at 24 and a length at 32. A `fullCount` of 0 makes an empty list, which drops a
    // claim.
    std::vector<uint8_t> list(36, 0);
    auto put32 = [&](size_t at, uint32_t value) { std::memcpy(&list[at], &value, 4); };
    put32(0, fullCount);
    put32(4, interfaceType);
    put32(8, 0);
    put32(16, partialCount);
    list[20] = type;
    list[21] = share;
    list[22] = CM_RESOURCE_PORT_IO;
    std::memcpy(&list[24], &start, 8);
    put32(32, length);
    return list;
}

// Claims for the driver as a whole, with no device object or device list. A `size` of 0 stands for
// the list's true size; another value tests a size that doesn't match the content. The list is
// taken by value because the service wants a non-const pointer.
NTSTATUS Report(PDRIVER_OBJECT driver, std::vector<uint8_t> list, BOOLEAN* conflict,
                BOOLEAN overrideConflict = FALSE, ULONG size = 0) {
    return IoReportResourceUsage(nullptr, driver, reinterpret_cast<PCM_RESOURCE_LIST>(list.data()),
                                 size != 0 ? size : static_cast<ULONG>(list.size()), nullptr,
                                 nullptr, 0, overrideConflict, conflict);
}

TEST_F(KernelServices, ClaimsConflictWhereAnotherDriverHoldsTheAddresses) {
    ASSERT_EQ(LoadTest("Ktest"), STATUS_SUCCESS);
    FileRef file = Open();
    PDRIVER_OBJECT driver = DriverObjectOf(file);
    // Starts as TRUE so that the FALSE expected after the first report must have been written by
    // the kernel.
    BOOLEAN conflict = TRUE;

    EXPECT_EQ(Report(driver, PortList(Isa, 0x300, 8), &conflict), STATUS_SUCCESS);
    EXPECT_FALSE(conflict);
    std::vector<ResourceClaim> claims = kernel().Claims();
    // The first claim is the serial port's, which the machine holds from the beginning, so the
    // driver's own is at index 1 here and below.
    ASSERT_EQ(claims.size(), 2u);
    EXPECT_EQ(claims[1].owner, "Ktest");
    EXPECT_EQ(claims[1].start, 0x300u);
    EXPECT_EQ(claims[1].length, 8u);
    EXPECT_EQ(claims[1].type, CmResourceTypePort);
    EXPECT_EQ(claims[1].shareDisposition, CmResourceShareDriverExclusive);

    // The serial port's 0x3F8-0x3FF: on its own bus and on one whose ports
    // are the same ports. The refused claim is not recorded.
    for (INTERFACE_TYPE bus : {Isa, Internal}) {
        // A conflict is no failure of the call: the status is still STATUS_SUCCESS and only the
        // flag tells. A driver that checks the status alone would miss it.
        EXPECT_EQ(Report(driver, PortList(bus, 0x3FF, 1), &conflict), STATUS_SUCCESS);
        EXPECT_TRUE(conflict);
        EXPECT_EQ(kernel().Claims().size(), 2u);
        EXPECT_EQ(kernel().Claims()[1].start, 0x300u);
    }
    // 0x3F0 with length 8 ends at 0x3F7, directly below the serial port's 0x3F8, so neighbouring
    // ranges don't count as overlapping.
    EXPECT_EQ(Report(driver, PortList(Isa, 0x3F0, 8), &conflict), STATUS_SUCCESS);
    EXPECT_FALSE(conflict); // 0x3F0-0x3F7 touches nothing; it replaces the claim
    // A driver's new report takes the place of its earlier one. The claim of 0x300 is gone and the
    // total stays at two.
    EXPECT_EQ(kernel().Claims()[1].start, 0x3F0u);

    // Overriding records the claim and still tells of the conflict.
    EXPECT_EQ(Report(driver, PortList(Isa, 0x3F8, 8), &conflict, TRUE), STATUS_SUCCESS);
    EXPECT_TRUE(conflict);
    EXPECT_EQ(kernel().Claims().size(), 2u);

    // A list without full descriptors drops the claim.
    EXPECT_EQ(Report(driver, PortList(Isa, 0, 0, 0), &conflict), STATUS_SUCCESS);
    EXPECT_EQ(kernel().Claims().size(), 1u);
    kernel().CloseFile(file);
}

// Two drivers may hold the same ports only when both claim them shared;
// one shared claim beside an exclusive one, in either order, conflicts.
TEST_F(KernelServices, OnlyTwoSharedClaimsOfTheSamePortsLeaveNoConflict) {
    ASSERT_EQ(LoadTest("Ktest"), STATUS_SUCCESS);
    ASSERT_EQ(LoadOther(), STATUS_SUCCESS);
    FileRef firstFile = Open();
    FileRef secondFile = Open(u"\\DosDevices\\O");
    PDRIVER_OBJECT first = DriverObjectOf(firstFile);
    PDRIVER_OBJECT second = DriverObjectOf(secondFile);
    constexpr uint8_t kDevice = CmResourceShareDeviceExclusive;
    constexpr uint8_t kDriver = CmResourceShareDriverExclusive;
    constexpr uint8_t kShared = CmResourceShareShared;
    struct Case {
        uint8_t held;
        uint8_t asked;
        bool conflict;
    };
    // Each case gives the sharing of the claim already held and of the one asked for. Mixed pairs
    // appear in both orders, because the outcome must not depend on who came first.
    const Case cases[] = {
        {kDriver, kDriver, true}, {kDriver, kShared, true}, {kShared, kDriver, true},
        {kDevice, kShared, true}, {kShared, kDevice, true}, {kShared, kShared, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "held " << int(c.held) << ", asked " << int(c.asked));
        BOOLEAN conflict = TRUE;
        // The first driver claims again in every round, since the sharing of the held claim
        // changes with the case. No conflict may arise here, otherwise the second report would
        // prove nothing.
        ASSERT_EQ(Report(first, PortList(Isa, 0x200, 8, 1, 1, 1, c.held), &conflict),
                  STATUS_SUCCESS);
        ASSERT_FALSE(conflict);
        // 0x204-0x20B meets the other's 0x200-0x207 in four ports.
        EXPECT_EQ(Report(second, PortList(Isa, 0x204, 8, 1, 1, 1, c.asked), &conflict),
                  STATUS_SUCCESS);
        EXPECT_EQ(conflict != FALSE, c.conflict);
        // A refused claim is not recorded: the serial port's and the first driver's stay.
        EXPECT_EQ(kernel().Claims().size(), c.conflict ? 2u : 3u);
        // Empty lists drop both claims, so the next round starts with the serial port's alone. A
        // claim left over could conflict with the first driver's next report.
        ASSERT_EQ(Report(second, PortList(Isa, 0, 0, 0), &conflict), STATUS_SUCCESS);
        ASSERT_EQ(Report(first, PortList(Isa, 0, 0, 0), &conflict), STATUS_SUCCESS);
    }
    kernel().CloseFile(firstFile);
    kernel().CloseFile(secondFile);
}

TEST_F(KernelServices, ClaimOfAnotherMachineDriverConflictsAndMalformedListsFail) {
    // Holds ports 0x300-0x307. The second driver asks for 0x306-0x309 on a PCI bus and meets them
    // in 0x306 and 0x307: it is the port addresses that count, not the bus named. That driver sees
    // the conflict and gives up its own start.
    ASSERT_EQ(LoadTest("Ktest", {DwordValue("PortBus", Isa), DwordValue("PortBase", 0x300),
                                 DwordValue("PortLength", 8)}),
              STATUS_SUCCESS);
    // A second driver on the same ports does not start.
    EXPECT_EQ(
        LoadTest("Other", {DwordValue("PortBus", PCIBus), DwordValue("PortBase", 0x306),
                           DwordValue("PortLength", 4), StringValue("DeviceName", "\\Device\\O"),
                           StringValue("LinkName", "\\DosDevices\\O")}),
        STATUS_DEVICE_CONFIGURATION_ERROR);

    FileRef file = Open();
    PDRIVER_OBJECT driver = DriverObjectOf(file);
    BOOLEAN conflict;
    // A size of 0 passes the list's real 36 bytes. The lists are wrong in different places: the
    // total size, the two counts, the resource type, and a range whose end would wrap round past
    // the highest 64-bit address.
    struct Malformed {
        std::vector<uint8_t> list;
        ULONG size;
    } malformed[] = {
        {PortList(Isa, 0x200, 4), 3},                    // shorter than its count
        {PortList(Isa, 0x200, 4, 2), 0},                 // two full descriptors in room for one
        {PortList(Isa, 0x200, 4, 1, 2), 0},              // two partial descriptors in room for one
        {PortList(Isa, 0x200, 4, 1, 1, 9), 0},           // no such resource type
        {PortList(Isa, 0xFFFFFFFFFFFFFFF0ull, 0x20), 0}, // past the end of the address space
    };
    for (const Malformed& m : malformed) {
        EXPECT_EQ(Report(driver, m.list, &conflict, FALSE, m.size), STATUS_INVALID_PARAMETER);
    }
    // Malformed lists are refused before they touch anything, so the claim made at the start still
    // stands.
    EXPECT_EQ(kernel().Claims().size(), 2u);
    EXPECT_EQ(kernel().Claims()[1].start, 0x300u);
    kernel().CloseFile(file);
    ASSERT_EQ(kernel().UnloadDriver("Ktest"), STATUS_SUCCESS);
    EXPECT_EQ(kernel().Claims().size(), 1u);
}

// ---------------------------------------------------------------------------
// Ports, mappings and registers.

TEST_F(KernelServices, PortAccessWithinTheClaimReachesTheBoardAndIsTraced) {
    ASSERT_EQ(LoadTest("Ktest", {DwordValue("PortBus", Isa), DwordValue("PortBase", 0x300),
                                 DwordValue("PortLength", 8)}),
              STATUS_SUCCESS);
    FileRef file = Open();
    // Drops anything traced so far, so that the indices below count from the first write of this
    // test.
    kernel().board().ClearTrace();
    EXPECT_EQ(Call(file, KTEST_PORT_WRITE, {0x300, 4, 0x78563412}).status, STATUS_SUCCESS);
    EXPECT_EQ(Call(file, KTEST_PORT_WRITE, {0x306, 2, 0xBEEF}).status, STATUS_SUCCESS);
    // The board keeps bytes, low one first. Writing 0x78563412 at 0x300 puts 0x34 at 0x301 and
    // 0x56 at 0x302, so two bytes from 0x301 read 0x5634. With 0xBEEF at 0x306 and zeros at 0x304
    // and 0x305, four bytes from 0x304 read 0xBEEF0000.
    EXPECT_EQ(Read(file, KTEST_PORT_READ, 0x301, 2), 0x5634u);
    EXPECT_EQ(Read(file, KTEST_PORT_READ, 0x304, 4), 0xBEEF0000u);
    EXPECT_EQ(Read(file, KTEST_PORT_READ, 0x307, 1), 0xBEu);
    std::vector<TraceEntry> trace = kernel().board().Trace();
    ASSERT_EQ(trace.size(), 5u);
    EXPECT_TRUE(trace[0].write);
    EXPECT_EQ(trace[0].address, 0x300u);
    EXPECT_EQ(trace[0].width, 4);
    EXPECT_EQ(trace[0].value, 0x78563412u);
    EXPECT_FALSE(trace[4].write);
    EXPECT_EQ(trace[4].address, 0x307u);
    EXPECT_EQ(trace[4].value, 0xBEu);

    // One byte past the claim on either side: refused, found, not traced.
    EXPECT_EQ(Read(file, KTEST_PORT_READ, 0x306, 4), 0xFFFFFFFFu);
    EXPECT_TRUE(
        OneViolationContaining("port read of 4 byte(s) at 0x306 outside its claimed ports"));
    // Port 0x2FF lies just below the claim. The status isn't looked at, because a refused access
    // still lets the request succeed; the finding and the unchanged trace are the evidence.
    Call(file, KTEST_PORT_WRITE, {0x2FF, 1, 0});
    EXPECT_TRUE(OneViolationContaining("port write of 1 byte(s) at 0x2FF"));
    EXPECT_EQ(kernel().board().Trace().size(), 5u);
    kernel().CloseFile(file);
}

// The ports a driver may touch are those of its claim, first to last, and
// no more: every access that reaches a byte beside the claim is refused.
TEST_F(KernelServices, PortAccessEndsAtTheFirstAndLastClaimedPort) {
    ASSERT_EQ(LoadTest("Ktest", {DwordValue("PortBus", Isa), DwordValue("PortBase", 0x300),
                                 DwordValue("PortLength", 8)}),
              STATUS_SUCCESS);
    FileRef file = Open();
    // The claim is 0x300-0x307, and what counts is every byte an access covers. Two bytes at 0x306
    // end at 0x307 and pass; two at 0x307 reach 0x308 and four at 0x2FD begin below 0x300, so both
    // are refused though part of them lies inside.
    struct Case {
        uint32_t port;
        uint32_t width;
        bool allowed;
    };
    const Case cases[] = {
        {0x300, 1, true},  {0x307, 1, true},  {0x306, 2, true},  {0x304, 4, true},
        {0x2FF, 1, false}, {0x2FF, 2, false}, {0x2FD, 4, false}, {0x308, 1, false},
        {0x307, 2, false}, {0x305, 4, false}, {0x306, 4, false}, {0x309, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << " byte(s) at 0x" << std::hex << c.port);
        for (uint32_t code : {KTEST_PORT_READ, KTEST_PORT_WRITE}) {
            // Cleared before each access, so the trace holds one entry for an allowed access,
            // whatever its width, and none for a refused one.
            kernel().board().ClearTrace();
            uint32_t value = 0;
            // The same three words serve both codes; the third is the value to write, which a read
            // does not need.
            Call(file, code, {c.port, c.width, 0x5A5A5A5A}, &value, 4);
            EXPECT_EQ(kernel().board().Trace().size(), c.allowed ? 1u : 0u);
            if (c.allowed) {
                EXPECT_TRUE(TakeViolations().empty());
            } else {
                EXPECT_TRUE(OneViolationContaining("outside its claimed ports"));
            }
        }
    }
    kernel().CloseFile(file);
}

// A mapping serves the driver that made it: another driver that reaches
// into it, with an address it learnt somehow, is refused and found.
TEST_F(KernelServices, ADriverCannotUseAnotherDriversMapping) {
    ASSERT_EQ(
        LoadTest("Ktest", {DwordValue("MemoryBus", Internal), DwordValue("MemoryBase", 0xD0000),
                           DwordValue("MemoryLength", 16)}),
        STATUS_SUCCESS);
    // The two ranges, 0xD0000-0xD000F and 0xD0100-0xD010F, don't overlap, so both starts succeed
    // and neither driver has a right to the other's registers.
    ASSERT_EQ(LoadOther({DwordValue("MemoryBus", Internal), DwordValue("MemoryBase", 0xD0100),
                         DwordValue("MemoryLength", 16)}),
              STATUS_SUCCESS);
    FileRef owner = Open();
    FileRef other = Open(u"\\DosDevices\\O");
    ASSERT_EQ(Call(owner, KTEST_REGISTER_WRITE, {0, 4, 0x11223344}).status, STATUS_SUCCESS);
    // The owner's mapping as an offset from the other driver's own.
    const uint32_t intoOwners =
        static_cast<uint32_t>(Statistics(owner).Mapping - Statistics(other).Mapping);
    // The owner's write above is traced as well. Clearing it here makes an empty trace later mean
    // that neither foreign access reached the board.
    kernel().board().ClearTrace();

    EXPECT_EQ(Read(other, KTEST_REGISTER_READ, intoOwners, 4), 0xFFFFFFFFu);
    EXPECT_TRUE(OneViolationContaining("Other: register read of 4 byte(s)"));
    Call(other, KTEST_REGISTER_WRITE, {intoOwners + 1, 1, 0x99});
    EXPECT_TRUE(OneViolationContaining("Other: register write of 1 byte(s)"));
    EXPECT_TRUE(kernel().board().Trace().empty());
    // Asks the board directly, past any driver, whether the owner's value survived the foreign
    // write.
    EXPECT_EQ(kernel().board().ReadMemory(0xD0000, 4), 0x11223344u);

    // Each still reaches its own.
    EXPECT_EQ(Read(owner, KTEST_REGISTER_READ, 0, 4), 0x11223344u);
    // The test never writes to the second range, so the expected byte is taken from the board
    // instead of being assumed.
    EXPECT_EQ(Read(other, KTEST_REGISTER_READ, 0, 1), kernel().board().ReadMemory(0xD0100, 1));
    kernel().CloseFile(owner);
    kernel().CloseFile(other);
}

TEST_F(KernelServices, MappingKeepsThePageOffsetAndRegistersReachTheBoard) {
    ASSERT_EQ(
        LoadTest("Ktest", {DwordValue("MemoryBus", Internal), DwordValue("MemoryBase", 0xD0012),
                           DwordValue("MemoryLength", 16)}),
        STATUS_SUCCESS);
    FileRef file = Open();
    uint64_t mapping = Statistics(file).Mapping;
    // Memory is mapped in whole 4096-byte pages, but the returned address keeps the offset within
    // the page: 0xD0012 gives an address ending in 0x012. A driver can therefore add register
    // offsets to it directly.
    EXPECT_EQ(mapping % 4096, 0x012u);
    std::vector<MappingInfo> mappings = kernel().Mappings();
    ASSERT_EQ(mappings.size(), 1u);
    EXPECT_EQ(mappings[0].owner, "Ktest");
    EXPECT_EQ(mappings[0].physicalAddress, 0xD0012u);
    EXPECT_EQ(mappings[0].length, 16u);
    EXPECT_EQ(mappings[0].virtualAddress, mapping);
    EXPECT_EQ(mappings[0].cachingType, static_cast<uint32_t>(MmNonCached));

    EXPECT_EQ(Call(file, KTEST_REGISTER_WRITE, {2, 4, 0x11223344}).status, STATUS_SUCCESS);
    // The write put 44 33 22 11 at offsets 2 to 5, so two bytes from offset 3 are 33 22 and read
    // as 0x2233. On the board, offset 2 is 0xD0012 + 2 = 0xD0014.
    EXPECT_EQ(Read(file, KTEST_REGISTER_READ, 3, 2), 0x2233u);
    EXPECT_EQ(kernel().board().ReadMemory(0xD0014, 4), 0x11223344u);
    std::vector<TraceEntry> trace = kernel().board().Trace();
    ASSERT_GE(trace.size(), 2u);
    EXPECT_TRUE(trace[0].memorySpace);
    EXPECT_EQ(trace[0].address, 0xD0014u);

    // Outside the mapping: refused and found.
    EXPECT_EQ(Read(file, KTEST_REGISTER_READ, 14, 4), 0xFFFFFFFFu);
    // Offset 14 with four bytes covers 14 to 17, and the mapping ends at 15. The write below tries
    // the other side, with -1 for the byte just before the mapping.
    EXPECT_TRUE(OneViolationContaining("register read of 4 byte(s)"));
    Call(file, KTEST_REGISTER_WRITE, {static_cast<uint32_t>(-1), 1, 0});
    EXPECT_TRUE(OneViolationContaining("register write of 1 byte(s)"));

    // The mapping is no memory of the host: touching it directly faults.
    EXPECT_DEATH({ (void)*reinterpret_cast<volatile uint8_t*>(mapping); }, "");

    // The death check ran its statement in a child process, so the file and the mapping are still
    // intact here and can be released in the normal way.
    kernel().CloseFile(file);
    ASSERT_EQ(kernel().UnloadDriver("Ktest"), STATUS_SUCCESS);
    EXPECT_TRUE(kernel().Mappings().empty());
}

// Replaces the machine's board with one whose only bus has its ports in memory space. Port
// addresses are moved up by 0x80000000, so port 0x300 is found at 0x80000300, where an eight-byte
// latch answers.
class PortsInMemorySpace : public testing::KernelTest {
protected:
    BoardDescription MachineBoard() override {
        BoardDescription board;
        board.buses = {{Isa, 0, true, 0x80000000}};
        board.devices = {
            {"latch", true, 0x80000300, 0x80000307, MakeLatch(0x80000300, 8, "latch")}};
        return board;
    }
};

TEST_F(PortsInMemorySpace, TranslationMovesPortsIntoMemoryThatCanBeMapped) {
    PHYSICAL_ADDRESS bus;
    bus.QuadPart = 0x300;
    PHYSICAL_ADDRESS translated;
    // Goes in as 1 for port space and comes back as 0 for memory. A driver has to act on the
    // returned value: here the address must be mapped and used through the register routines, not
    // the port routines.
    ULONG space = 1;
    ASSERT_TRUE(HalTranslateBusAddress(Isa, 0, bus, &space, &translated));
    EXPECT_EQ(space, 0u);
    EXPECT_EQ(translated.QuadPart, 0x80000300);
    // Set again because the first call changed it. The second translation fails because this board
    // has no bus of type Internal.
    space = 1;
    EXPECT_FALSE(HalTranslateBusAddress(Internal, 0, bus, &space, &translated));

    auto* registers = static_cast<volatile UCHAR*>(MmMapIoSpace(translated, 8, MmNonCached));
    ASSERT_NE(registers, nullptr);
    WRITE_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(registers + 2), 0xABCD);
    // The 16-bit write at offset 2 stores 0xCD there and 0xAB at offset 3, and the single-byte
    // read picks up the latter.
    EXPECT_EQ(READ_REGISTER_UCHAR(registers + 3), 0xAB);
    EXPECT_EQ(kernel().board().ReadMemory(0x80000302, 2), 0xABCDu);
    // Unmapping takes the same address and length as the mapping did. The cast is needed because
    // the routine's parameter is not volatile.
    MmUnmapIoSpace(const_cast<UCHAR*>(registers), 8);
    EXPECT_TRUE(kernel().Mappings().empty());
}

// ---------------------------------------------------------------------------
// Fault injection.

TEST_F(KernelServices, EveryServiceCanBeMadeToFail) {
    PHYSICAL_ADDRESS address;
    address.QuadPart = 0xD0000;
    ULONG space = 1;
    PHYSICAL_ADDRESS translated;

    kernel().InjectFault(Fault::Pool, 2); // the second call fails, once
    void* first = ExAllocatePool(PagedPool, 8);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(ExAllocatePool(PagedPool, 8), nullptr);
    void* third = ExAllocatePool(PagedPool, 8);
    EXPECT_NE(third, nullptr);
    ExFreePool(first);
    ExFreePool(third);

    // The fault is used up by the first translation, and the identical call after it succeeds.
    kernel().InjectFault(Fault::TranslateBusAddress);
    EXPECT_FALSE(HalTranslateBusAddress(Isa, 0, address, &space, &translated));
    EXPECT_TRUE(HalTranslateBusAddress(Isa, 0, address, &space, &translated));

    kernel().InjectFault(Fault::MapIoSpace);
    EXPECT_EQ(MmMapIoSpace(address, 16, MmNonCached), nullptr);

    // Start-up services, seen through the start of the test driver.
    const std::vector<RegistryValue> config = {
        DwordValue("PortBus", Isa),        DwordValue("PortBase", 0x300),
        DwordValue("PortLength", 8),       DwordValue("MemoryBus", Isa),
        DwordValue("MemoryBase", 0xD0000), DwordValue("MemoryLength", 32)};
    // Each fault is paired with the status the driver turns it into; a failed translation, for
    // one, ends the start with STATUS_NO_SUCH_DEVICE.
    struct Case {
        Fault fault;
        Status status;
    } cases[] = {
        {Fault::QueryRegistryValues, STATUS_INSUFFICIENT_RESOURCES},
        {Fault::TranslateBusAddress, STATUS_NO_SUCH_DEVICE},
        {Fault::MapIoSpace, STATUS_NONE_MAPPED},
        {Fault::ReportResourceUsage, STATUS_INSUFFICIENT_RESOURCES},
        {Fault::CreateDevice, STATUS_INSUFFICIENT_RESOURCES},
        {Fault::CreateSymbolicLink, STATUS_INSUFFICIENT_RESOURCES},
    };
    for (const Case& c : cases) {
        kernel().InjectFault(c.fault);
        EXPECT_EQ(LoadTest("Ktest", config), c.status) << static_cast<int>(c.fault);
        // These checks matter more the later the step that fails. When the symbolic link is
        // refused, the ports, the mapping and the device already exist, and the driver has to give
        // them all back. Only the serial port's claim may remain.
        EXPECT_FALSE(kernel().IsDriverLoaded("Ktest"));
        EXPECT_EQ(kernel().Claims().size(), 1u);
        EXPECT_TRUE(kernel().Mappings().empty());
        EXPECT_TRUE(kernel().Objects().empty());
    }
    // Faults are spent; ClearFaults forgets those still waiting.
    kernel().InjectFault(Fault::CreateDevice, 5);
    // The waiting fault would have hit the fifth device creation from now. The load below only
    // shows that a normal start works again with every setting in use.
    kernel().ClearFaults();
    EXPECT_EQ(LoadTest("Ktest", config), STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------
// The verifier.

TEST_F(KernelServices, VerifierCatchesMishandledRequests) {
    ASSERT_EQ(LoadTest("Ktest"), STATUS_SUCCESS);
    FileRef file = Open();
    // Breaking a rule does not fail the request: the caller still gets a status, and the breach is
    // known only from the verifier's finding. Each finding is checked right after the call that
    // caused it, so it can't be mistaken for that of another.
    EXPECT_EQ(Call(file, KTEST_COMPLETE_TWICE, {}).status, STATUS_SUCCESS);
    EXPECT_TRUE(OneViolationContaining("request 0x80002024 was completed 2 times"));
    EXPECT_EQ(Call(file, KTEST_NEVER_COMPLETE, {}).status, STATUS_SUCCESS);
    EXPECT_TRUE(OneViolationContaining("without being completed"));
    // The dispatch routine returns 0xC0000001 but completed the request with 0. The caller is
    // given the completed status.
    EXPECT_EQ(Call(file, KTEST_RETURN_OTHER_STATUS, {}).status, STATUS_SUCCESS);
    EXPECT_TRUE(OneViolationContaining("returned 0xC0000001 but completed with 0x00000000"));
    uint8_t output[4];
    // The first word asks the echo to report 8 bytes with only 4 to hold them. The count is cut to
    // 4 before the copy, which protects the caller's buffer, and the excess is reported.
    DeviceControlResult tooMuch = Call(file, KTEST_ECHO, {8, 0}, output, 4);
    EXPECT_EQ(tooMuch.information, 4u);
    EXPECT_TRUE(OneViolationContaining("reported 8 bytes for an output buffer of 4"));
    EXPECT_EQ(Call(file, KTEST_ALLOCATE, {}).status, STATUS_SUCCESS);
    EXPECT_TRUE(OneViolationContaining("ExAllocatePool while handling a device-control request"));
    kernel().CloseFile(file);
}

TEST_F(KernelServices, VerifierFindsWhatAFailedStartLeftBehind) {
    // The flags make the driver skip its clean-up and leak a pool block, and StartStatus fails the
    // start after it has taken one resource of every kind: device, link, port claim, mapping and
    // pool.
    EXPECT_EQ(LoadTest("Ktest", {DwordValue("Flags", KTEST_KEEP_AT_UNLOAD | KTEST_LEAK_POOL),
                                 DwordValue("StartStatus", 0xC0000182), DwordValue("PortBus", Isa),
                                 DwordValue("PortBase", 0x300), DwordValue("PortLength", 8),
                                 DwordValue("MemoryBus", Isa), DwordValue("MemoryBase", 0xD0000),
                                 DwordValue("MemoryLength", 16)}),
              STATUS_DEVICE_CONFIGURATION_ERROR);
    std::vector<std::string> found = TakeViolations();
    // All findings are joined into one text, so that a missing one can be shown next to those that
    // were made, whatever their order.
    std::string all;
    for (const std::string& sentence : found) {
        all += sentence + "\n";
    }
    for (const char* thing : {"the device \\Device\\Ktest0",
                              "the symbolic link \\DosDevices\\Ktest", "a claim of 0x300-0x307",
                              "1 pool block(s) of 24 bytes", "a mapping of 0xD0000 (16 bytes)"}) {
        EXPECT_NE(all.find(std::string("Ktest: ") + thing + " was left after its failed start"),
                  std::string::npos)
            << thing << " in\n"
            << all;
    }
    // With the five matches above, the exact count rules out a finding nobody asked for.
    EXPECT_EQ(found.size(), 5u) << all;
    // The kernel took it all away.
    EXPECT_TRUE(kernel().Objects().empty());
    EXPECT_EQ(kernel().Claims().size(), 1u);
    EXPECT_TRUE(kernel().Mappings().empty());
    // A driver under another name, but with the default device and link names. Had either object
    // been left behind, this start would fail with a name collision.
    EXPECT_EQ(LoadTest("Clean"), STATUS_SUCCESS);
}

// The first finding is made during the unload, when the driver deletes its device while the link
// still points to it. The other two come from the check of what is left once the unload routine
// has returned, hence their order.
TEST_F(KernelServices, VerifierFindsWhatAnUnloadLeftBehind) {
    ASSERT_EQ(
        LoadTest("Ktest", {DwordValue("Flags", KTEST_KEEP_AT_UNLOAD), DwordValue("PortBus", Isa),
                           DwordValue("PortBase", 0x300), DwordValue("PortLength", 8)}),
        STATUS_SUCCESS);
    ASSERT_EQ(kernel().UnloadDriver("Ktest"), STATUS_SUCCESS);
    std::vector<std::string> found = TakeViolations();
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0], "Ktest: IoDeleteDevice of \\Device\\Ktest0 while the symbolic link "
                        "\\DosDevices\\Ktest still names it");
    EXPECT_EQ(found[1], "Ktest: the symbolic link \\DosDevices\\Ktest was left after unload");
    EXPECT_EQ(found[2], "Ktest: a claim of 0x300-0x307 was left after unload");

    ASSERT_EQ(LoadTest("Leaky", {DwordValue("Flags", KTEST_LEAK_POOL)}), STATUS_SUCCESS);
    // Pool use is counted for each driver by name. The leaked 24 bytes are still charged after the
    // unload's finding is due, and the last check shows that the kernel then freed them.
    EXPECT_EQ(kernel().PoolBytesInUse("Leaky"), 24u);
    ASSERT_EQ(kernel().UnloadDriver("Leaky"), STATUS_SUCCESS);
    EXPECT_TRUE(OneViolationContaining("Leaky: 1 pool block(s) of 24 bytes was left after unload"));
    EXPECT_EQ(kernel().PoolBytesInUse("Leaky"), 0u);
}

// Device registers are mapped non-cached (a frame buffer may be
// write-combined); a cached mapping of them reads stale and writes late.
TEST_F(KernelServices, VerifierCatchesDeviceMemoryMappedCached) {
    // For each caching number: how the call log words it and whether the verifier objects. 0 and 2
    // pass; 1 and 3 are objected to as cached; 7 is objected to as unknown.
    struct Case {
        uint32_t caching;
        const char* call;    // the call log's words
        const char* finding; // null: none
    };
    const Case cases[] = {
        {0, "MmMapIoSpace 0xD0000 16 non-cached", nullptr},
        {1, "MmMapIoSpace 0xD0000 16 cached",
         "Ktest: MmMapIoSpace of 0xD0000 (16 bytes) cached, but device memory is mapped "
         "non-cached"},
        {2, "MmMapIoSpace 0xD0000 16 frame-buffer cached", nullptr},
        {3, "MmMapIoSpace 0xD0000 16 hardware-coherent cached",
         "Ktest: MmMapIoSpace of 0xD0000 (16 bytes) hardware-coherent cached, but device memory "
         "is mapped non-cached"},
        {7, "MmMapIoSpace 0xD0000 16 caching type 7",
         "Ktest: MmMapIoSpace of 0xD0000 (16 bytes) with caching type 7, which NT does not know"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // The load succeeds for each type, even the unknown one. The mapping is made and recorded
        // with the number as given, so the verifier's finding is the only sign of a wrong choice.
        ASSERT_EQ(
            LoadTest("Ktest", {DwordValue("MemoryCaching", c.caching), DwordValue("MemoryBus", Isa),
                               DwordValue("MemoryBase", 0xD0000), DwordValue("MemoryLength", 16)}),
            STATUS_SUCCESS);
        std::vector<MappingInfo> mappings = kernel().Mappings();
        ASSERT_EQ(mappings.size(), 1u);
        EXPECT_EQ(mappings[0].cachingType, c.caching);
        if (c.finding != nullptr) {
            EXPECT_TRUE(OneViolationContaining(c.finding));
        } else {
            EXPECT_TRUE(TakeViolations().empty());
        }
        std::vector<std::string> calls = kernel().CallsOf("Ktest");
        ASSERT_GE(calls.size(), 2u);
        // Entry 0 of the log is DriverEntry itself; the mapping is the first service the start
        // calls after it.
        EXPECT_EQ(calls[1], c.call);
        // Frees the name, the device and the mapping so that the next round can load the driver
        // again.
        ASSERT_EQ(kernel().UnloadDriver("Ktest"), STATUS_SUCCESS);
    }
}

// A running driver gives up its claim of a mapped range only after the
// mapping; a failed start releases in reverse order of taking, which is no
// fault. The call log shows the order either way.
TEST_F(KernelServices, VerifierCatchesAClaimReleasedWhileItsRangeIsMapped) {
    // The calls every case begins with, the failed start included, because StartStatus takes
    // effect only after the link has been created.
    const std::vector<std::string> start = {
        "DriverEntry",
        "MmMapIoSpace 0xD0000 16 non-cached",
        "IoReportResourceUsage claims 0xD0000-0xD000F",
        "IoCreateDevice \\Device\\Ktest0",
        "IoCreateSymbolicLink \\DosDevices\\Ktest -> \\Device\\Ktest0",
    };
    // The calls are compared word for word and in order. The first two cases differ just in
    // whether the range is unmapped before or after its claim is released.
    struct Case {
        const char* what;
        uint32_t flags;
        uint32_t startStatus;
        std::vector<std::string> after; // the calls after those of `start`
        const char* finding;            // null: none
    };
    // Releasing first is a finding for a running driver: between the two calls another driver
    // could claim a range that is still mapped here. The failed start makes the same two calls in
    // that order without a finding, as it undoes its steps from last to first. It also shows no
    // DriverUnload, since that routine runs for a loaded driver only.
    const Case cases[] = {
        {"unmapped, then released",
         KTEST_CLAIM_MEMORY,
         0,
         {"DriverUnload", "MmUnmapIoSpace 0xD0000 16", "IoReportResourceUsage claims nothing",
          "IoDeleteSymbolicLink \\DosDevices\\Ktest", "IoDeleteDevice \\Device\\Ktest0"},
         nullptr},
        {"released, then unmapped",
         KTEST_CLAIM_MEMORY | KTEST_UNMAP_LAST,
         0,
         {"DriverUnload", "IoReportResourceUsage claims nothing", "MmUnmapIoSpace 0xD0000 16",
          "IoDeleteSymbolicLink \\DosDevices\\Ktest", "IoDeleteDevice \\Device\\Ktest0"},
         "Ktest: IoReportResourceUsage released the claim of 0xD0000-0xD000F while its mapping of "
         "0xD0000 (16 bytes) is live"},
        {"a failed start, released, then unmapped",
         KTEST_CLAIM_MEMORY,
         0xC0000182,
         {"IoDeleteSymbolicLink \\DosDevices\\Ktest", "IoDeleteDevice \\Device\\Ktest0",
          "IoReportResourceUsage claims nothing", "MmUnmapIoSpace 0xD0000 16"},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Status loaded = LoadTest(
            "Ktest", {DwordValue("Flags", c.flags), DwordValue("StartStatus", c.startStatus),
                      DwordValue("MemoryBus", Isa), DwordValue("MemoryBase", 0xD0000),
                      DwordValue("MemoryLength", 16)});
        if (c.startStatus == 0) {
            ASSERT_EQ(loaded, STATUS_SUCCESS);
            ASSERT_EQ(kernel().UnloadDriver("Ktest"), STATUS_SUCCESS);
        } else {
            ASSERT_EQ(loaded, static_cast<Status>(c.startStatus));
        }
        std::vector<std::string> expected = start;
        expected.insert(expected.end(), c.after.begin(), c.after.end());
        // The log covers one load of the driver, from DriverEntry on; the calls of the earlier
        // rounds under the same name are not in it.
        EXPECT_EQ(kernel().CallsOf("Ktest"), expected);
        if (c.finding != nullptr) {
            EXPECT_TRUE(OneViolationContaining(c.finding));
        } else {
            EXPECT_TRUE(TakeViolations().empty());
        }
        EXPECT_TRUE(kernel().Mappings().empty());
    }
    // A name that was never loaded gives an empty log, not an error.
    EXPECT_TRUE(kernel().CallsOf("NeverLoaded").empty());
}

TEST_F(KernelServices, VerifierCatchesMisusedErrorLogEntries) {
    // An entry that is allocated but not written does not fail the start. It is looked for once
    // the driver has been unloaded.
    EXPECT_EQ(LoadTest("Never", {DwordValue("Flags", KTEST_LOG_NEVER_WRITTEN)}), STATUS_SUCCESS);
    EXPECT_EQ(kernel().UnloadDriver("Never"), STATUS_SUCCESS);
    EXPECT_TRUE(OneViolationContaining("an error-log entry that was never written"));
    EXPECT_EQ(LoadTest("Twice", {DwordValue("Flags", KTEST_LOG_WRITTEN_TWICE)}), STATUS_SUCCESS);
    EXPECT_TRUE(
        OneViolationContaining("Twice: IoWriteErrorLogEntry of an entry that is not allocated"));
    // One entry in total: Never wrote none, and the second write of Twice was refused and added
    // nothing.
    EXPECT_EQ(kernel().eventLog().Entries().size(), 1u);
}

// The unload routine is what releases a driver's resources, so a driver without one can't be
// unloaded. The refusal leaves it in working order, which the echo shows.
TEST_F(KernelServices, DriverWithoutUnloadRoutineStaysLoaded) {
    ASSERT_EQ(LoadTest("Ktest", {DwordValue("Flags", KTEST_NO_UNLOAD)}), STATUS_SUCCESS);
    EXPECT_EQ(kernel().UnloadDriver("Ktest"), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(kernel().IsDriverLoaded("Ktest"));
    FileRef file = Open();
    EXPECT_EQ(Call(file, KTEST_ECHO, {0}).status, STATUS_SUCCESS);
    kernel().CloseFile(file);
}

// ---------------------------------------------------------------------------
// Threads.

TEST_F(KernelServices, RequestsOfSeveralThreadsRunConcurrently) {
    ASSERT_EQ(LoadTest("Ktest"), STATUS_SUCCESS);
    FileRef file = Open();
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        // The threads share one open file and refer to it by reference, so `file` must stay open
        // until they are joined. Each request keeps its thread inside the driver for 150 ms, long
        // enough for the requests to overlap.
        threads.emplace_back(
            [&] { EXPECT_EQ(Call(file, KTEST_SLEEP, {150}).status, STATUS_SUCCESS); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // The driver records the highest number of requests it had at once. Two are enough to prove
    // that requests aren't run one after another; asking for all four would depend on the
    // scheduler.
    EXPECT_GE(Statistics(file).MostConcurrent, 2);
    kernel().CloseFile(file);
}

TEST_F(KernelServices, CloseWaitsForRequestsInFlightAndUnloadWaitsToo) {
    ASSERT_EQ(LoadTest("Ktest"), STATUS_SUCCESS);
    FileRef watcher = Open();
    FileRef file = Open();
    std::thread slow([&] { EXPECT_EQ(Call(file, KTEST_SLEEP, {300}).status, STATUS_SUCCESS); });
    // Gives the thread time to get its request into the driver. If the close came first, the
    // request would be refused instead of being waited for.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // CloseFile empties the reference it is given. Closing through a copy leaves `file` usable for
    // the thread and for the request below, which has to find the same open file already closed.
    FileRef closing = file;
    kernel().CloseFile(closing);
    EXPECT_EQ(kernel().OpenFileCount(u"\\Device\\Ktest0"), 2); // the close is still to come
    EXPECT_EQ(Statistics(watcher).Closes, 0u);
    // The file refuses new requests as soon as it is being closed, even though the earlier request
    // is still running and the driver has not yet seen the close.
    EXPECT_EQ(Call(file, KTEST_ECHO, {0}).status, STATUS_INVALID_HANDLE);
    slow.join();
    // The close reached the driver when the last request finished, so after the join just the
    // watcher's file is open.
    EXPECT_EQ(kernel().OpenFileCount(u"\\Device\\Ktest0"), 1);
    EXPECT_EQ(Statistics(watcher).Closes, 1u);

    std::thread slower(
        [&] { EXPECT_EQ(Call(watcher, KTEST_SLEEP, {300}).status, STATUS_SUCCESS); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(kernel().UnloadDriver("Ktest"), STATUS_SUCCESS);
    // About 50 ms of the request's 300 have passed when the unload begins, so it should wait some
    // 250 ms. The limit of 150 leaves room for a thread that started late or a coarse timer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    slower.join();
    // The file outlives its device: refused, and closing it is harmless.
    EXPECT_EQ(Call(watcher, KTEST_ECHO, {0}).status, STATUS_NO_SUCH_DEVICE);
    kernel().CloseFile(watcher);
}

TEST_F(KernelServices, DroppedFileIsClosed) {
    // The device is exclusive so that the second Open is a test in itself: it would be refused if
    // the dropped reference had left its file open.
    ASSERT_EQ(LoadTest("Ktest", {DwordValue("Flags", KTEST_EXCLUSIVE)}), STATUS_SUCCESS);
    {
        FileRef file = Open();
        EXPECT_EQ(kernel().OpenFileCount(u"\\Device\\Ktest0"), 1);
    }
    EXPECT_EQ(kernel().OpenFileCount(u"\\Device\\Ktest0"), 0);
    FileRef again = Open();
    kernel().CloseFile(again);
}

} // namespace
} // namespace ntsim
