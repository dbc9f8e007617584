// The request protocol of the device, through the I/O manager: statuses,
// byte counts, output bytes and the hardware accesses behind them.
#include "driver_fixture.h"
#include "protocol_cases.h"

#include <random>
#include <span>

namespace zellmark_test {
namespace {

using protocol_cases::Access;
using protocol_cases::Case;

// The bus types as the range's BusType value carries them. In the lists given to StartWith they
// stand third, after base and length and before the bus number and the Mapping value, where 0 asks
// for memory space.
constexpr uint32_t kIsa = 1;
constexpr uint32_t kPci = 5;

// RunTable looks up a table of cases, starts the driver on the table's range and hands the cases
// to RunCases, which sends them over one open handle and compares the driver's answer and the
// board's trace with the table. A test that needs a range or cases of its own calls StartWith and
// then RunCases.
class ProtocolTest : public DriverTest {
protected:
    // Sends each case and checks status, byte count and the board's trace.
    void RunCases(const Case* cases, size_t count, bool memorySpace = false) {
        ntsim::FileRef file = Open();
        ASSERT_NE(file, nullptr);
        for (const Case& c : std::span(cases, count)) {
            SCOPED_TRACE(c.what);
            std::vector<uint8_t> input = PortRecord(c.port, c.value, c.inputLength);
            // Eight bytes more than the driver is told of, filled with 0xCC, so that a write past
            // the caller's buffer shows up in the loop below.
            std::vector<uint8_t> output(c.outputLength + 8, 0xCC);
            // The trace collects accesses until it is cleared. Without this, those of the case
            // before would count against this one.
            kernel().board().ClearTrace();
            ntsim::DeviceControlResult result = kernel().DeviceControl(
                file, c.code, input.data(), c.inputLength, output.data(), c.outputLength);
            EXPECT_EQ(result.status, static_cast<ntsim::Status>(c.status));
            EXPECT_EQ(result.information, c.information);
            // Nothing beyond the caller's output buffer is touched.
            for (size_t i = c.outputLength; i < output.size(); ++i) {
                EXPECT_EQ(output[i], 0xCC) << "output byte " << i;
            }

            std::vector<ntsim::TraceEntry> trace = kernel().board().Trace();
            if (c.access == Access::None) {
                EXPECT_TRUE(trace.empty()) << trace.size() << " accesses";
                continue;
            }
            // One request makes one access of the full width. A word read done as two byte reads
            // would leave two entries and fail here.
            ASSERT_EQ(trace.size(), 1u);
            const ntsim::TraceEntry& t = trace[0];
            // The low three bits of the function number are the width in bytes, and the function
            // number starts at bit 2 of the code. A word code thus has 8 under the mask, and 8 / 4
            // gives 2.
            uint32_t width = c.code & 0x1C; // function bits of the width, times 4
            width /= 4;
            EXPECT_EQ(t.memorySpace, memorySpace);
            EXPECT_EQ(t.address, c.port);
            EXPECT_EQ(t.width, width);
            EXPECT_EQ(t.write, c.access == Access::Write);
            if (c.access == Access::Write) {
                // A word gives (1 << 16) - 1 = 0xFFFF. Four bytes are handled apart because
                // shifting a 32-bit value by 32 is undefined in C++.
                uint32_t mask = width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
                EXPECT_EQ(t.value, c.value & mask);
            } else {
                // Starts at zero because just the width's bytes are copied over it. A byte read of
                // 0x56 then compares as 0x00000056.
                uint32_t read = 0;
                std::memcpy(&read, output.data(), width);
                EXPECT_EQ(read, t.value);
            }
        }
        kernel().CloseFile(file);
    }

    // Starts the driver on the table's range (on Isa 0; a range in memory
    // space is at the physical address of its base) and runs its cases.
    void RunTable(const char* name) {
        const protocol_cases::Table* table = protocol_cases::FindTable(name);
        // A misspelt table name stops here, before the null pointer is used.
        ASSERT_NE(table, nullptr) << name;
        StartWith({table->base, table->length, kIsa, 0, table->mapping});
        RunCases(table->cases, table->count, table->mapping == 0);
    }
};

TEST_F(ProtocolTest, TwoPortRange) {
    RunTable("pair");
}

TEST_F(ProtocolTest, LatchRange) {
    RunTable("latch");
}

TEST_F(ProtocolTest, TheSevenCodesAsNumbers) {
    RunTable("codes");
}

TEST_F(ProtocolTest, RegisterBlockInMemorySpace) {
    RunTable("registers");
}

TEST_F(ProtocolTest, VersionAnswers120) {
    StartWith({0x300, 8, kIsa, 0, 1});
    // Read access is enough to ask for the version, and the request carries no input at all.
    ntsim::FileRef file = Open(ntsim::kFileReadData);
    uint8_t output[4] = {};
    ntsim::DeviceControlResult result =
        kernel().DeviceControl(file, IOCTL_GET_VERSION, nullptr, 0, output, 4);
    ASSERT_EQ(result.status, kSuccess);
    ASSERT_EQ(result.information, 4u);
    EXPECT_EQ(std::vector<uint8_t>(output, output + 4), (std::vector<uint8_t>{120, 0, 0, 0}));
    kernel().CloseFile(file);
}

TEST_F(ProtocolTest, ValuesTravelLittleEndianBothWays) {
    StartWith({0x300, 8, kIsa, 0, 1});
    ntsim::FileRef file = Open();
    // A record is the port in four bytes, then the value, both with the low byte first: here
    // 0x12345678 for port 0x304. The bytes 78 56 34 12 land on ports 0x304 to 0x307, so the byte
    // at 0x305 is 0x56 and the word at 0x306 is 0x1234. The test depends on the board keeping what
    // was written there.
    const uint8_t write[8] = {0x04, 0x03, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12};
    ASSERT_EQ(kernel().DeviceControl(file, IOCTL_WRITE_DWORD, write, 8, nullptr, 0).status,
              kSuccess);
    const uint8_t readByte[8] = {0x05, 0x03, 0x00, 0x00, 0, 0, 0, 0};
    uint8_t output[4] = {};
    ntsim::DeviceControlResult result =
        kernel().DeviceControl(file, IOCTL_READ_BYTE, readByte, 8, output, 4);
    ASSERT_EQ(result.status, kSuccess);
    // The count is the width of the read, not the four bytes the caller had room for.
    EXPECT_EQ(result.information, 1u);
    EXPECT_EQ(output[0], 0x56);
    const uint8_t readWord[8] = {0x06, 0x03, 0x00, 0x00, 0, 0, 0, 0};
    result = kernel().DeviceControl(file, IOCTL_READ_WORD, readWord, 8, output, 4);
    ASSERT_EQ(result.status, kSuccess);
    EXPECT_EQ(output[0], 0x34);
    EXPECT_EQ(output[1], 0x12);
    kernel().CloseFile(file);
}

TEST_F(ProtocolTest, EmptyRangeRefusesEveryPortButAnswersTheVersion) {
    RunTable("empty");
}

TEST_F(ProtocolTest, EmptyRangeAtZeroAdmitsNothing) {
    // Base 0 and Length 0: the last port would be -1; nothing wraps into a huge range.
    StartWith({0, 0, kIsa, 0, 1});
    // An inclusive end computed in 32 bits would be 0 + 0 - 1 = 0xFFFFFFFF, and both of these
    // ports, the lowest and the highest, would then pass.
    const Case cases[] = {
        {"byte at 0", IOCTL_READ_BYTE, 0, 0, 8, 1, protocol_cases::kAccessViolation, 0,
         Access::None},
        {"byte at top", IOCTL_READ_BYTE, 0xFFFFFFFF, 0, 8, 1, protocol_cases::kAccessViolation, 0,
         Access::None},
    };
    RunCases(cases, std::size(cases));
}

TEST_F(ProtocolTest, RangeAtTheTopOfThe32BitSpace) {
    RunTable("top");
}

TEST_F(ProtocolTest, RangeRunningPastThe32BitSpaceStopsAtItsTop) {
    RunTable("past-top");
}

TEST_F(ProtocolTest, CreateAndCloseSucceedAndTheDeviceIsExclusive) {
    StartWith({0x300, 8, kIsa, 0, 1});
    ntsim::FileRef first;
    ASSERT_EQ(kernel().OpenFile(kLinkName, ntsim::kFileReadData, &first), kSuccess);
    // The file was opened through the link but is counted under the device's own name, as both
    // lead to the same device.
    EXPECT_EQ(kernel().OpenFileCount(kDeviceName), 1);
    ntsim::FileRef second;
    EXPECT_NE(kernel().OpenFile(kLinkName, ntsim::kFileReadData, &second), kSuccess);
    kernel().CloseFile(first);
    EXPECT_EQ(kernel().OpenFileCount(kDeviceName), 0);
    // Succeeds because the first handle is closed by now; with it still open the device would
    // refuse this one too.
    ASSERT_EQ(kernel().OpenFile(kDeviceName, ntsim::kFileReadData, &second), kSuccess);
    kernel().CloseFile(second);
}

TEST_F(ProtocolTest, WritesNeedAHandleWithWriteAccess) {
    StartWith({0x300, 8, kIsa, 0, 1});
    ntsim::FileRef file = Open(ntsim::kFileReadData);
    // A port inside the range and a full record, so that the missing write access is the one
    // reason left to refuse the request.
    std::vector<uint8_t> record = PortRecord(0x300, 1);
    kernel().board().ClearTrace();
    ntsim::DeviceControlResult result =
        kernel().DeviceControl(file, IOCTL_WRITE_BYTE, record.data(), 8, nullptr, 0);
    EXPECT_EQ(result.status, kAccessDenied);
    EXPECT_TRUE(kernel().board().Trace().empty());
    // The same handle and record still serve for a read, which shows that the refusal concerned
    // the write and not the handle.
    uint8_t value = 0;
    EXPECT_EQ(kernel().DeviceControl(file, IOCTL_READ_BYTE, record.data(), 8, &value, 1).status,
              kSuccess);
    kernel().CloseFile(file);
}

// An independent model of the protocol, for the randomized test.
struct ModelRange {
    // Three addresses of the same first port. Requests name ports from busBase, alignment is
    // judged on accessBase, and the board's trace is compared with boardBase. In port space the
    // three are equal.
    uint32_t busBase;
    uint32_t length;
    uint64_t accessBase; // the access address of the first port (mapped address in memory space)
    uint64_t boardBase;  // where the board sees the first port
    bool memorySpace;
};

// The address, width and write members mean something just when access is true. A refused request
// and a version request leave them at zero.
struct ModelResult {
    ntsim::Status status;
    uint32_t information;
    bool access;
    uint64_t address;
    int width;
    bool write;
};

// The order of the checks is part of the protocol, since it decides which status a request with
// several faults gets: code, room for the port, range, alignment, then room for the data. A dword
// read outside the range with no output buffer is an access violation, not a buffer that is too
// small.
ModelResult Model(const ModelRange& range, uint32_t code, uint32_t port, uint32_t inputLength,
                  uint32_t outputLength) {
    struct Known {
        uint32_t code;
        int width;
        bool write;
    };
    static const Known known[] = {
        {IOCTL_READ_BYTE, 1, false}, {IOCTL_READ_WORD, 2, false}, {IOCTL_READ_DWORD, 4, false},
        {IOCTL_WRITE_BYTE, 1, true}, {IOCTL_WRITE_WORD, 2, true}, {IOCTL_WRITE_DWORD, 4, true},
    };
    ModelResult r{kSuccess, 0, false, 0, 0, false};
    if (code == IOCTL_GET_VERSION) {
        // The version is answered before the input is looked at, so an input of any length, even
        // none, is accepted.
        if (outputLength < 4) {
            r.status = kBufferTooSmall;
        } else {
            r.information = 4;
        }
        return r;
    }
    const Known* k = nullptr;
    for (const Known& candidate : known) {
        // The whole code must match. A known function with another device type, access or transfer
        // method counts as unknown.
        if (candidate.code == code) {
            k = &candidate;
        }
    }
    if (k == nullptr) {
        r.status = kInvalidDeviceRequest;
        return r;
    }
    // At this point just the port has to be there; whether a write also brings its value is
    // checked after range and alignment.
    if (inputLength < 4) {
        r.status = kBufferTooSmall;
        return r;
    }
    // Inside: every byte between the first port and the last, and within 32 bits.
    uint64_t first = port;
    // 64 bits keep the sum from wrapping: a dword at 0xFFFFFFFF ends at 0x100000002 and is
    // refused, where 32 bits would give 2.
    uint64_t last = first + k->width - 1;
    uint64_t rangeLast = uint64_t{range.busBase} + range.length; // one past
    // With an exclusive end an empty range needs no case of its own: rangeLast equals busBase, so
    // a port is either below the base or at or past the end.
    if (first < range.busBase || last >= rangeLast || last > 0xFFFFFFFFull) {
        r.status = kAccessViolation;
        return r;
    }
    uint64_t address = range.accessBase + (first - range.busBase);
    // Even is enough for a dword too: an address that ends in 2 is accepted, though it is no
    // multiple of four.
    if (k->width > 1 && (address % 2) == 1) {
        r.status = kMisaligned;
        return r;
    }
    // A write needs the port and its value, 5, 6 or 8 bytes by width; a read needs output room for
    // its width.
    if ((k->write && inputLength < 4u + k->width) ||
        (!k->write && outputLength < uint32_t(k->width))) {
        r.status = kBufferTooSmall;
        return r;
    }
    r.access = true;
    r.address = range.boardBase + (first - range.busBase);
    r.width = k->width;
    r.write = k->write;
    r.information = k->write ? 0 : k->width;
    return r;
}

// Sends 4000 requests drawn from the seed and holds the driver to Model's answers. The driver must
// already run on the same range, and no other handle may be open, as the device is exclusive. A
// fixed seed repeats the same requests on each run; adding or moving a draw changes those after
// it.
void RunRandomRequests(ntsim::Kernel& kernel, const ModelRange& range, uint32_t seed) {
    std::mt19937 random(seed);
    // The seven codes of the protocol, then five that vary the function, access bits, device type
    // or transfer method. What Model does not find in its own table must be refused as an invalid
    // request.
    const uint32_t codes[] = {
        IOCTL_READ_BYTE,
        IOCTL_READ_WORD,
        IOCTL_READ_DWORD,
        IOCTL_WRITE_BYTE,
        IOCTL_WRITE_WORD,
        IOCTL_WRITE_DWORD,
        IOCTL_GET_VERSION,
        ZellmarkControlCode(DEVICE_TYPE_ZELLMARK, 0, 0xB03, 0),
        ZellmarkControlCode(DEVICE_TYPE_ZELLMARK, ZELLMARK_ACCESS_WRITE, 0xB02, 0),
        ZellmarkControlCode(DEVICE_TYPE_ZELLMARK, 0, 0xA04, 0),
        ZellmarkControlCode(0xA9E7, 0, 0xB01, 0),
        IOCTL_READ_DWORD | 2,
    };
    ntsim::FileRef file;
    // Both access rights are asked for, because Model does not know the handle's access and would
    // not expect a write to be denied.
    ASSERT_EQ(kernel.OpenFile(kLinkName, ntsim::kFileReadData | ntsim::kFileWriteData, &file),
              kSuccess);
    for (int i = 0; i < 4000; ++i) {
        uint32_t code = codes[random() % std::size(codes)];
        uint32_t port;
        // A quarter of the ports are arbitrary, a quarter are the top eight, where wider accesses
        // cross the 32-bit limit, and half lie around the range. For base 0x300 and length 8 the
        // last kind runs from 0x2FC to 0x30B.
        switch (random() % 4) {
            case 0:
                port = static_cast<uint32_t>(random());
                break;
            case 1:
                port = 0xFFFFFFFF - random() % 8;
                break;
            default:
                // Around the range, a few ports beyond each end.
                port = range.busBase + static_cast<uint32_t>(random() % (range.length + 8)) - 4;
                break;
        }
        uint32_t value = static_cast<uint32_t>(random());
        // Lengths from 0 to 10 fall on both sides of the limits at 4, 5, 6 and 8 bytes.
        uint32_t inputLength = random() % 11;
        uint32_t outputLength = random() % 11;
        std::vector<uint8_t> input = PortRecord(port, value, std::max<uint32_t>(inputLength, 8));
        // Longer than the largest output length, so the byte just after the data read, checked at
        // the end of the loop, exists for each width.
        std::vector<uint8_t> output(16, 0xEE);

        ModelResult expected = Model(range, code, port, inputLength, outputLength);
        kernel.board().ClearTrace();
        ntsim::DeviceControlResult result = kernel.DeviceControl(
            file, code, input.data(), inputLength, output.data(), outputLength);
        std::vector<ntsim::TraceEntry> trace = kernel.board().Trace();

        SCOPED_TRACE(::testing::Message()
                     << "request " << i << ": code 0x" << std::hex << code << " port 0x" << port
                     << std::dec << " in " << inputLength << " out " << outputLength);
        // An assertion, not an expectation: the first request that differs ends the run, and the
        // trace message above names it.
        ASSERT_EQ(result.status, expected.status);
        ASSERT_EQ(result.information, expected.information);
        if (!expected.access) {
            ASSERT_TRUE(trace.empty());
            if (code == IOCTL_GET_VERSION && expected.status == kSuccess) {
                ASSERT_EQ(output[0], 120);
                ASSERT_EQ(output[1], 0);
            }
            continue;
        }
        ASSERT_EQ(trace.size(), 1u);
        EXPECT_EQ(trace[0].memorySpace, range.memorySpace);
        EXPECT_EQ(trace[0].address, expected.address);
        EXPECT_EQ(trace[0].width, expected.width);
        EXPECT_EQ(trace[0].write, expected.write);
        uint32_t mask = expected.width == 4 ? 0xFFFFFFFFu : (1u << (8 * expected.width)) - 1;
        if (expected.write) {
            EXPECT_EQ(trace[0].value, value & mask);
        } else {
            uint32_t read = 0;
            std::memcpy(&read, output.data(), expected.width);
            EXPECT_EQ(read, trace[0].value & mask);
            // The byte after the data keeps its filling even where the caller's buffer had room
            // for it.
            EXPECT_EQ(output[expected.width], 0xEE);
        }
    }
    kernel.CloseFile(file);
}

TEST_F(ProtocolTest, RandomRequestsInPortSpaceMatchTheModel) {
    StartWith({0x300, 8, kIsa, 0, 1});
    RunRandomRequests(kernel(), {0x300, 8, 0x300, 0x300, false}, 20240611);
}

TEST_F(ProtocolTest, RandomRequestsOnAnOddBaseMatchTheModel) {
    // An odd base: alignment follows the access address, not the port's distance from the base.
    StartWith({0x301, 7, kIsa, 0, 1});
    // Port 0x303 is two past the base but odd, so a word there is refused; 0x302 is one past the
    // base and accepted.
    RunRandomRequests(kernel(), {0x301, 7, 0x301, 0x301, false}, 7);
}

TEST_F(ProtocolTest, RandomRequestsInMemorySpaceMatchTheModel) {
    StartWith({0xD0000, 0x1000, kIsa, 0, 0});
    // The virtual address is known once the driver has mapped the range, so the model's range can
    // be built only after the start.
    std::vector<ntsim::MappingInfo> mappings = DriverMappings();
    ASSERT_EQ(mappings.size(), 1u);
    RunRandomRequests(kernel(), {0xD0000, 0x1000, mappings[0].virtualAddress, 0xD0000, true}, 99);
}

TEST_F(ProtocolTest, AlignmentFollowsTheAccessAddressNotThePortNumber) {
    // This bus places port p at physical 0x80000001 + p: even ports are reached at odd
    // addresses, and the other way round.
    ntsim::BoardDescription board = ntsim::DefaultBoard();
    // Port 0x300 comes to 0x80000001 + 0x300 = 0x80000301, where the latch below begins; its 16
    // bytes end at 0x80000310.
    board.buses.push_back({kPci, 2, true, 0x80000001});
    board.devices.push_back(
        {"bridged latch", true, 0x80000301, 0x80000310, ntsim::MakeLatch(0x80000301, 16, "latch")});
    Boot(board);
    StartWith({0x300, 16, kPci, 2, 1});
    std::vector<ntsim::MappingInfo> mappings = DriverMappings();
    ASSERT_EQ(mappings.size(), 1u);
    ASSERT_EQ(mappings[0].physicalAddress, 0x80000301u);
    // A page has an even size, so keeping the offset keeps the address odd or even. The statuses
    // below rest on that.
    ASSERT_EQ(mappings[0].virtualAddress % 2, 1u) << "the mapping keeps the page offset";

    ntsim::FileRef file = Open();
    uint8_t output[4] = {};
    // Port 0x302 is reached at 0x80000303 and is misaligned for a word; port 0x303 is reached at
    // 0x80000304 and is not.
    std::vector<uint8_t> even = PortRecord(0x302);
    std::vector<uint8_t> odd = PortRecord(0x303);
    EXPECT_EQ(kernel().DeviceControl(file, IOCTL_READ_WORD, even.data(), 8, output, 4).status,
              kMisaligned);
    EXPECT_EQ(kernel().DeviceControl(file, IOCTL_READ_DWORD, even.data(), 8, output, 4).status,
              kMisaligned);
    EXPECT_EQ(kernel().DeviceControl(file, IOCTL_READ_WORD, odd.data(), 8, output, 4).status,
              kSuccess);
    EXPECT_EQ(kernel().DeviceControl(file, IOCTL_WRITE_DWORD, odd.data(), 8, nullptr, 0).status,
              kSuccess);
    // The handle has to be closed first: RunRandomRequests opens the device itself, and a second
    // open would fail.
    kernel().CloseFile(file);

    // The range asks for port space, yet the accesses are expected in memory space, because that
    // is where this bus puts its ports.
    RunRandomRequests(kernel(), {0x300, 16, mappings[0].virtualAddress, 0x80000301, true}, 5);
}

} // namespace
} // namespace zellmark_test
