// Start and unload of the driver: what a start takes (claim, mapping, device,
// link, record), what unload gives back, and every failure of a start with
// its one event, its status and nothing left behind.
#include "driver_fixture.h"

namespace zellmark_test {
namespace {

// Interface types in NT's own numbering: Internal 0, Isa 1, PCIBus 5. They go into the range's bus
// type as plain numbers and must come back unchanged in the claim.
constexpr uint32_t kInternal = 0;
constexpr uint32_t kIsa = 1;
constexpr uint32_t kPci = 5;

// Fields are base, length, bus type, bus number and address space, where 1 asks for port space and
// 0 for memory space. Eight ports from 0x300 end at 0x307.
const RangeValues kLatchPorts = {0x300, 8, kIsa, 0, 1};
// The same kind of range in memory space: 0xD0000 to 0xD0FFF. Tests that need a start to hold a
// mapping as well as a claim use this one.
const RangeValues kRegisterBlock = {0xD0000, 0x1000, kIsa, 0, 0};

class StartupTest : public DriverTest {
protected:
    // The driver's one claim, as a port descriptor with the untranslated base.
    void ExpectPortClaim(const RangeValues& range) {
        // A failed ASSERT leaves only this helper, not the calling test. It still guards the reads
        // of claims[0] below when nothing was claimed.
        std::vector<ntsim::ResourceClaim> claims = DriverClaims();
        ASSERT_EQ(claims.size(), 1u);
        EXPECT_EQ(claims[0].interfaceType, range.busType);
        EXPECT_EQ(claims[0].busNumber, range.busNr);
        // Type and flags are constants, not derived from the range, so a range in memory space
        // must be claimed as a port too.
        EXPECT_EQ(claims[0].type, 1);             // CmResourceTypePort
        EXPECT_EQ(claims[0].shareDisposition, 2); // CmResourceShareDriverExclusive
        EXPECT_EQ(claims[0].flags, 1);            // CM_RESOURCE_PORT_IO
        EXPECT_EQ(claims[0].start, range.base);
        EXPECT_EQ(claims[0].length, range.length);
    }

    // The kernel calls of the driver's last load, from DriverEntry on.
    void ExpectCalls(const std::vector<std::string>& expected) {
        // The lists are compared whole and in order, so an additional, missing or swapped call
        // fails the test. This pins the order of setup and of release.
        EXPECT_EQ(kernel().CallsOf(kServiceName), expected);
    }

    // Loads a second driver that occupies a name before the driver under test starts. The service
    // key is fixed, while the name given here is the one that UnloadDriver needs later.
    ntsim::Status LoadHolder(const std::string& name, const char* path) {
        return kernel().LoadDriver(
            name, path, u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Holder");
    }
};

TEST_F(StartupTest, PortSpaceRangeIsClaimedAndReachedByPortNumber) {
    StartWith(kLatchPorts);
    EXPECT_TRUE(DriverEvents().empty());
    ExpectPortClaim(kLatchPorts);
    // A range that stays in port space is reached by port instructions, so a mapping here would be
    // one that nothing needs.
    EXPECT_TRUE(DriverMappings().empty());
    EXPECT_TRUE(kernel().ObjectExists(kDeviceName));
    EXPECT_TRUE(kernel().ObjectExists(kLinkName));

    ntsim::FileRef file = Open();
    // The record carries the absolute port number, not an offset from the base. A word at 0x306
    // covers 0x306 and 0x307, the last two ports of the range.
    std::vector<uint8_t> record = PortRecord(0x306, 0xA55A);
    // Without this, accesses traced before the request would count towards the single entry
    // expected below.
    kernel().board().ClearTrace();
    ASSERT_EQ(kernel().DeviceControl(file, IOCTL_WRITE_WORD, record.data(), 8, nullptr, 0).status,
              kSuccess);
    std::vector<ntsim::TraceEntry> trace = kernel().board().Trace();
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_FALSE(trace[0].memorySpace);
    EXPECT_EQ(trace[0].address, 0x306u);
    kernel().CloseFile(file);

    ASSERT_EQ(kernel().UnloadDriver(kServiceName), kSuccess);
    ExpectNothingLeft();
    // Port space has no unmap step, so unload starts with the claim. The link goes before the
    // device it points to, so the name does not outlive its target.
    ExpectCalls({"DriverEntry", "IoReportResourceUsage claims 0x300-0x307",
                 "IoCreateDevice \\Device\\Zellmark0",
                 "IoCreateSymbolicLink \\DosDevices\\ZellmarkDevice -> \\Device\\Zellmark0",
                 "DriverUnload", "IoReportResourceUsage claims nothing",
                 "IoDeleteSymbolicLink \\DosDevices\\ZellmarkDevice",
                 "IoDeleteDevice \\Device\\Zellmark0"});
    // The status is left open: what matters is that the link name leads nowhere once the driver is
    // gone.
    ntsim::FileRef again;
    EXPECT_NE(kernel().OpenFile(kLinkName, ntsim::kFileReadData, &again), kSuccess);
}

TEST_F(StartupTest, MemorySpaceRangeIsMappedUncachedAndReachedByRegisters) {
    StartWith(kRegisterBlock);
    EXPECT_TRUE(DriverEvents().empty());
    ExpectPortClaim(kRegisterBlock);
    std::vector<ntsim::MappingInfo> mappings = DriverMappings();
    ASSERT_EQ(mappings.size(), 1u);
    EXPECT_EQ(mappings[0].physicalAddress, 0xD0000u);
    EXPECT_EQ(mappings[0].length, 0x1000u);
    EXPECT_EQ(mappings[0].cachingType, 0u); // MmNonCached

    ntsim::FileRef file = Open();
    // The last aligned dword of the block: 0xD0FFC plus 4 is 0xD1000, exactly the end of the
    // range, so an end check that is one too strict would refuse it.
    std::vector<uint8_t> record = PortRecord(0xD0FFC, 0xCAFEF00D);
    kernel().board().ClearTrace();
    ASSERT_EQ(kernel().DeviceControl(file, IOCTL_WRITE_DWORD, record.data(), 8, nullptr, 0).status,
              kSuccess);
    uint32_t value = 0;
    ASSERT_EQ(kernel().DeviceControl(file, IOCTL_READ_DWORD, record.data(), 8, &value, 4).status,
              kSuccess);
    std::vector<ntsim::TraceEntry> trace = kernel().board().Trace();
    ASSERT_EQ(trace.size(), 2u);
    // Width 4 with just two entries shows that each request became one dword access and was not
    // split into bytes or words.
    for (const ntsim::TraceEntry& t : trace) {
        EXPECT_TRUE(t.memorySpace);
        EXPECT_EQ(t.address, 0xD0FFCu);
        EXPECT_EQ(t.width, 4);
    }
    // The result is compared with what the board delivered on the second access, so the check
    // holds whether or not the register keeps the value written.
    EXPECT_EQ(value, trace[1].value);
    kernel().CloseFile(file);

    // Unload unmaps before it gives up the claim.
    ASSERT_EQ(kernel().UnloadDriver(kServiceName), kSuccess);
    ExpectNothingLeft();
    // The mapping is made before the claim, so a failed mapping has no claim to give back, while a
    // failed claim has to undo the mapping. The 4096 in the text is the range's length 0x1000.
    ExpectCalls(
        {"DriverEntry", "MmMapIoSpace 0xD0000 4096 non-cached",
         "IoReportResourceUsage claims 0xD0000-0xD0FFF", "IoCreateDevice \\Device\\Zellmark0",
         "IoCreateSymbolicLink \\DosDevices\\ZellmarkDevice -> \\Device\\Zellmark0", "DriverUnload",
         "MmUnmapIoSpace 0xD0000 4096", "IoReportResourceUsage claims nothing",
         "IoDeleteSymbolicLink \\DosDevices\\ZellmarkDevice",
         "IoDeleteDevice \\Device\\Zellmark0"});
}

TEST_F(StartupTest, PortsThatTheBusPlacesInMemorySpaceAreMapped) {
    // A bus whose ports appear in memory space at 0x80000000 + port.
    ntsim::BoardDescription board = ntsim::DefaultBoard();
    // Bus number 1 keeps this apart from PCI bus 0 of the default board, whose ports stay in port
    // space.
    board.buses.push_back({kPci, 1, true, 0x80000000});
    // The latch has to sit where the translated ports land: 0x300 to 0x307 plus 0x80000000.
    board.devices.push_back(
        {"bridged latch", true, 0x80000300, 0x80000307, ntsim::MakeLatch(0x80000300, 8, "latch")});
    Boot(board);
    // The last field still asks for port space. Whether the driver maps must therefore follow the
    // space that the translation returns, not the one the registry names.
    const RangeValues range = {0x300, 8, kPci, 1, 1};
    StartWith(range);

    // The claim keeps the bus's own numbering and the port type.
    ExpectPortClaim(range);
    std::vector<ntsim::MappingInfo> mappings = DriverMappings();
    ASSERT_EQ(mappings.size(), 1u);
    EXPECT_EQ(mappings[0].physicalAddress, 0x80000300u);
    EXPECT_EQ(mappings[0].length, 8u);

    ntsim::FileRef file = Open();
    // The caller keeps using the bus's port number. Port 0x305 lies 5 above the base 0x300, so the
    // access must appear 5 above the mapped address, at 0x80000305.
    std::vector<uint8_t> record = PortRecord(0x305, 0x42);
    kernel().board().ClearTrace();
    ASSERT_EQ(kernel().DeviceControl(file, IOCTL_WRITE_BYTE, record.data(), 8, nullptr, 0).status,
              kSuccess);
    uint8_t value = 0;
    ASSERT_EQ(kernel().DeviceControl(file, IOCTL_READ_BYTE, record.data(), 8, &value, 1).status,
              kSuccess);
    EXPECT_EQ(value, 0x42);
    std::vector<ntsim::TraceEntry> trace = kernel().board().Trace();
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_TRUE(trace[0].memorySpace);
    EXPECT_EQ(trace[0].address, 0x80000305u);
    kernel().CloseFile(file);

    ASSERT_EQ(kernel().UnloadDriver(kServiceName), kSuccess);
    ExpectNothingLeft();
}

TEST_F(StartupTest, ARangeOfAnotherDriverIsAConflict) {
    // The serial port's 0x3F8-0x3FF belong to another driver: the whole range and a part of it.
    const RangeValues ranges[] = {
        {0x3F8, 8, kIsa, 0, 1},
        {0x3F0, 9, kIsa, 0, 1},
        {0x3FF, 1, kIsa, 0, 1},
    };
    // The second range overlaps by a single port, since 0x3F0 plus 9 ends at 0x3F8. The third is
    // just the last port, 0x3FF. Both edges of the overlap test are covered.
    for (const RangeValues& range : ranges) {
        SCOPED_TRACE(::testing::Message() << "base 0x" << std::hex << range.base);
        // Each round runs on a new kernel; otherwise the event logged in the previous round would
        // break the check for exactly one.
        kernel_.reset();
        WriteRange(range);
        EXPECT_EQ(Start(), kDeviceConfigurationError);
        ExpectOneEvent(kEventPortsInUse, kDeviceConfigurationError);
        ExpectNothingLeft();
        EXPECT_TRUE(kernel().Violations().empty());
    }
    // Next to it is free.
    kernel_.reset();
    // One port shorter than the failing range: 0x3F0 to 0x3F7 ends right below the serial port and
    // must start.
    StartWith({0x3F0, 8, kIsa, 0, 1});
}

TEST_F(StartupTest, AnExistingDeviceNameFailsTheStartAndReleasesTheClaim) {
    ASSERT_EQ(LoadHolder("Holder", ZELLMARK_HOLD_DEVICE_PATH), kSuccess);
    // With the memory range, both a mapping and a claim exist by the time the device is created,
    // so the failure has two things to undo.
    WriteRange(kRegisterBlock);
    EXPECT_EQ(Start(), kObjectNameCollision);
    ExpectOneEvent(kEventNoDevice, kObjectNameCollision);
    EXPECT_TRUE(DriverClaims().empty());
    EXPECT_TRUE(DriverMappings().empty());
    EXPECT_FALSE(kernel().IsDriverLoaded(kServiceName));
    // The link is made after the device, so a start that fails at the device must not have reached
    // it.
    EXPECT_FALSE(kernel().ObjectExists(kLinkName));
    ASSERT_EQ(kernel().UnloadDriver("Holder"), kSuccess);
}

TEST_F(StartupTest, AnExistingLinkNameFailsTheStartAndDeletesTheDevice) {
    ASSERT_EQ(LoadHolder("Holder", ZELLMARK_HOLD_LINK_PATH), kSuccess);
    WriteRange(kRegisterBlock);
    EXPECT_EQ(Start(), kObjectNameCollision);
    ExpectOneEvent(kEventNoSymbolicLink, kObjectNameCollision);
    EXPECT_TRUE(DriverClaims().empty());
    EXPECT_TRUE(DriverMappings().empty());
    // By the time the link fails the device already exists, so this start has to delete it again
    // besides releasing mapping and claim.
    EXPECT_FALSE(kernel().ObjectExists(kDeviceName));
    // The holder's link is untouched.
    EXPECT_TRUE(kernel().ObjectExists(kLinkName));
    ASSERT_EQ(kernel().UnloadDriver("Holder"), kSuccess);
    // The name goes away with its holder, which confirms that the link seen above was not one left
    // by the failed start.
    EXPECT_FALSE(kernel().ObjectExists(kLinkName));
}

TEST_F(StartupTest, AfterUnloadTheRangeAndTheNamesAreFreeAgain) {
    // The rounds share one kernel on purpose: a claim, mapping or name left by one unload would
    // make the next start fail.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        StartWith(kRegisterBlock);
        ASSERT_EQ(kernel().UnloadDriver(kServiceName), kSuccess);
        ExpectNothingLeft();
    }
    EXPECT_TRUE(DriverEvents().empty());
}

TEST_F(StartupTest, ABusThatDoesNotExistIsAnIncorrectRegistryEntry) {
    const RangeValues ranges[] = {
        {0x300, 8, kIsa, 7, 1}, // no Isa bus 7
        {0x300, 8, 42, 0, 1},   // no such interface type
        {0x300, 8, kInternal, 3, 0},
    };
    // An address that no bus can translate fails before anything is mapped, claimed or created. It
    // is logged with the same event as a failing registry query.
    for (const RangeValues& range : ranges) {
        SCOPED_TRACE(::testing::Message()
                     << "bus type " << range.busType << " number " << range.busNr);
        kernel_.reset();
        WriteRange(range);
        EXPECT_EQ(Start(), kNoSuchDevice);
        ExpectOneEvent(kEventRegistryEntries, kNoSuchDevice);
        ExpectNothingLeft();
        EXPECT_TRUE(kernel().Violations().empty());
    }
}

// Every failure of a start, injected once, in port and in memory space.
struct FailureCase {
    // Also the suffix of the test's name, so it must be unique in the table and hold only
    // characters that GoogleTest accepts in a name.
    const char* what;
    ntsim::Fault fault;
    RangeValues range;
    uint32_t event;
    // Expected twice: as the result of the start and as the status stored in its event.
    ntsim::Status status;
};

// A case shows by its name alone, in the test's name and in its failures,
// so that the full name of a test stays the same from run to run.
void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.what;
}

class StartupFailureTest : public StartupTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StartupFailureTest, LogsOneEventReturnsItsStatusAndLeavesNothing) {
    const FailureCase& c = GetParam();
    WriteRange(c.range);
    kernel().InjectFault(c.fault);
    EXPECT_EQ(Start(), c.status);
    ExpectOneEvent(c.event, c.status);
    ExpectNothingLeft();

    // Whatever was taken has been given back: the same start now succeeds.
    kernel().ClearFaults();
    // The first start's event is still in the log; without clearing it, the check that the second
    // start logs nothing would fail.
    kernel().eventLog().Clear();
    ASSERT_EQ(Start(), kSuccess);
    EXPECT_TRUE(DriverEvents().empty());
    ExpectPortClaim(c.range);
}

TEST_P(StartupFailureTest, WithoutAnErrorLogEntryTheStartStillFails) {
    const FailureCase& c = GetParam();
    WriteRange(c.range);
    kernel().InjectFault(c.fault);
    // Both faults are active together. The original status must survive, so being unable to log
    // may neither replace it nor stop the cleanup.
    kernel().InjectFault(ntsim::Fault::ErrorLogEntry);
    EXPECT_EQ(Start(), c.status);
    EXPECT_TRUE(DriverEvents().empty());
    ExpectNothingLeft();
}

// The rows follow the steps of a start. Mapping fails only with the memory range, as a port range
// maps nothing. Claim, device and link run in both spaces, because with a mapping the cleanup has
// one more thing to undo.
INSTANTIATE_TEST_SUITE_P(
    EveryStep, StartupFailureTest,
    ::testing::Values(FailureCase{"NoPoolForKeyPath", ntsim::Fault::Pool, kLatchPorts,
                                  kEventNoPagedPool, kNoMemory},
                      FailureCase{"QueryFails", ntsim::Fault::QueryRegistryValues, kLatchPorts,
                                  kEventRegistryEntries, kInsufficientResources},
                      FailureCase{"TranslationFails", ntsim::Fault::TranslateBusAddress,
                                  kLatchPorts, kEventRegistryEntries, kNoSuchDevice},
                      FailureCase{"MappingFails", ntsim::Fault::MapIoSpace, kRegisterBlock,
                                  kEventNoMapping, kNoneMapped},
                      FailureCase{"ClaimFailsInPortSpace", ntsim::Fault::ReportResourceUsage,
                                  kLatchPorts, kEventNoResources, kInsufficientResources},
                      FailureCase{"ClaimFailsInMemorySpace", ntsim::Fault::ReportResourceUsage,
                                  kRegisterBlock, kEventNoResources, kInsufficientResources},
                      FailureCase{"DeviceFailsInPortSpace", ntsim::Fault::CreateDevice, kLatchPorts,
                                  kEventNoDevice, kInsufficientResources},
                      FailureCase{"DeviceFailsInMemorySpace", ntsim::Fault::CreateDevice,
                                  kRegisterBlock, kEventNoDevice, kInsufficientResources},
                      FailureCase{"LinkFailsInPortSpace", ntsim::Fault::CreateSymbolicLink,
                                  kLatchPorts, kEventNoSymbolicLink, kInsufficientResources},
                      FailureCase{"LinkFailsInMemorySpace", ntsim::Fault::CreateSymbolicLink,
                                  kRegisterBlock, kEventNoSymbolicLink, kInsufficientResources}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.what; });

} // namespace
} // namespace zellmark_test
