// A machine per test (the kernel fixture) with the Zellmark driver file
// ready to start: the service's Range0 values, loading and unloading,
// requests through the I/O manager, and what a start leaves behind in the
// machine.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel_fixture.h"
#include <zellmark/zellmark.h>

namespace zellmark_test {

// Serves both as the service name given to LoadDriver and as the owner or source string that the
// helpers below compare, so all of those checks depend on this one spelling.
inline const std::string kServiceName = ZELLMARK_SERVICE_NAME;
inline const std::string kServiceKey =
    "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Zellmark";
// The same path as kServiceKey in UTF-16: registry calls take the narrow form, LoadDriver the wide
// one. Both must change together, or WriteRange would fill a key other than the one the driver is
// started with.
inline const std::u16string kServiceKeyW =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Zellmark";
// Built from kServiceKey at run time, so it has to stay below that definition, which is then
// initialized first.
inline const std::string kRangeKey = kServiceKey + "\\Range0";
inline const std::u16string kDeviceName = u"\\Device\\Zellmark0";
inline const std::u16string kLinkName = u"\\DosDevices\\ZellmarkDevice";

constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegBinary = 3;
constexpr uint32_t kRegDword = 4;
constexpr uint32_t kRegMultiSz = 7;

// Event codes of the driver.
constexpr uint32_t kEventPortsInUse = 0xC1060191;
constexpr uint32_t kEventNoDevice = 0xC1060192;
constexpr uint32_t kEventNoSymbolicLink = 0xC1060193;
constexpr uint32_t kEventRegistryEntries = 0xC1060194;
constexpr uint32_t kEventNoPagedPool = 0xC1060195;
constexpr uint32_t kEventNoMapping = 0xC1060196;
// The codes run from 0xC1060191 to 0xC1060197 without a gap, and the message table expected in
// image_test.cpp names exactly this range.
constexpr uint32_t kEventNoResources = 0xC1060197;

// NT statuses, as the tests expect them.
constexpr ntsim::Status kSuccess = 0;
// Hexadecimal literals this large are unsigned, hence the explicit conversion;
// ExpectedDriverPacket converts back to uint32_t to store the same bits.
constexpr ntsim::Status kMisaligned = static_cast<ntsim::Status>(0x80000002);
constexpr ntsim::Status kNotImplemented = static_cast<ntsim::Status>(0xC0000002);
constexpr ntsim::Status kAccessViolation = static_cast<ntsim::Status>(0xC0000005);
constexpr ntsim::Status kNoSuchDevice = static_cast<ntsim::Status>(0xC000000E);
constexpr ntsim::Status kInvalidDeviceRequest = static_cast<ntsim::Status>(0xC0000010);
constexpr ntsim::Status kNoMemory = static_cast<ntsim::Status>(0xC0000017);
constexpr ntsim::Status kAccessDenied = static_cast<ntsim::Status>(0xC0000022);
constexpr ntsim::Status kBufferTooSmall = static_cast<ntsim::Status>(0xC0000023);
constexpr ntsim::Status kObjectTypeMismatch = static_cast<ntsim::Status>(0xC0000024);
constexpr ntsim::Status kObjectNameInvalid = static_cast<ntsim::Status>(0xC0000033);
constexpr ntsim::Status kObjectNameNotFound = static_cast<ntsim::Status>(0xC0000034);
constexpr ntsim::Status kObjectNameCollision = static_cast<ntsim::Status>(0xC0000035);
constexpr ntsim::Status kNoneMapped = static_cast<ntsim::Status>(0xC0000073);
constexpr ntsim::Status kInsufficientResources = static_cast<ntsim::Status>(0xC000009A);
constexpr ntsim::Status kDeviceConfigurationError = static_cast<ntsim::Status>(0xC0000182);

// The five values of the Range0 key.
struct RangeValues {
    // Every field is a uint32_t, so a positional initializer compiles in any order. Moving a field
    // would silently swap values in tests that list them by position.
    uint32_t base;
    uint32_t length;
    uint32_t busType;
    uint32_t busNr;
    uint32_t mapping;
};

using ntsim::testing::DwordValue;

// The 68 bytes that every entry of the driver carries, for one event.
inline std::vector<uint8_t> ExpectedDriverPacket(uint32_t eventCode, ntsim::Status finalStatus) {
    // Whatever is not set below is expected to be zero, since the packet is compared byte for
    // byte.
    std::vector<uint8_t> packet(68, 0);
    auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&packet[at], &v, 2); };
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&packet[at], &v, 4); };
    put16(4, 1);  // NumberOfStrings
    put16(6, 40); // StringOffset
    put32(12, eventCode);
    put32(16, 100); // UniqueErrorValue
    put32(20, static_cast<uint32_t>(finalStatus));
    // The array has nine units, but only eight are copied, to offsets 40 to 55. The terminator at
    // 56 and the bytes up to 68 come from the zero fill.
    const char16_t name[] = u"Zellmark";
    for (size_t i = 0; i < 8; ++i) {
        put16(40 + 2 * i, static_cast<uint16_t>(name[i]));
    }
    return packet;
}

// A test writes the Range0 values, starts the driver, then looks at the machine through the
// helpers. Start only returns the status, for tests that expect a failure, while StartWith insists
// on success. An ASSERT_ that fails in a helper leaves that helper only; the test itself runs on
// unless it checks HasFatalFailure.
class DriverTest : public ntsim::testing::KernelTest {
protected:
    // The driver's unload must succeed.
    void UnloadDrivers() override {
        // A driver that never started, or that the test has already unloaded, is no failure here.
        if (kernel_->IsDriverLoaded(kServiceName)) {
            EXPECT_EQ(kernel_->UnloadDriver(kServiceName), kSuccess);
        }
        // The base class comes second, so that the driver's own unload is attempted and checked
        // first.
        KernelTest::UnloadDrivers();
    }

    void WriteRange(const RangeValues& range) {
        ntsim::Registry& registry = kernel().registry();
        ASSERT_EQ(registry.CreateKey(kRangeKey), 0u);
        ASSERT_EQ(registry.SetValue(kRangeKey, DwordValue("Base", range.base)), 0u);
        ASSERT_EQ(registry.SetValue(kRangeKey, DwordValue("Length", range.length)), 0u);
        ASSERT_EQ(registry.SetValue(kRangeKey, DwordValue("BusType", range.busType)), 0u);
        ASSERT_EQ(registry.SetValue(kRangeKey, DwordValue("BusNr", range.busNr)), 0u);
        ASSERT_EQ(registry.SetValue(kRangeKey, DwordValue("Mapping", range.mapping)), 0u);
    }

    // Writes no registry values, so a test can start the driver with Range0 absent or incomplete,
    // or pass another service key.
    ntsim::Status Start(const std::u16string& serviceKey = kServiceKeyW) {
        return kernel().LoadDriver(kServiceName, ZELLMARK_SYS_PATH, serviceKey);
    }

    // Writes the range and starts the driver, which must succeed.
    void StartWith(const RangeValues& range) {
        WriteRange(range);
        ASSERT_EQ(Start(), kSuccess);
    }

    ntsim::FileRef Open(uint32_t access = ntsim::kFileReadData | ntsim::kFileWriteData) {
        ntsim::FileRef file;
        // EXPECT_EQ rather than ASSERT_EQ, because gtest's fatal assertions only compile in
        // functions returning void. After a failure the caller still receives `file`.
        EXPECT_EQ(kernel().OpenFile(kLinkName, access, &file), kSuccess);
        return file;
    }

    // The entries the driver has written so far.
    std::vector<ntsim::EventLogEntry> DriverEvents() {
        std::vector<ntsim::EventLogEntry> events;
        for (ntsim::EventLogEntry& entry : kernel().eventLog().Entries()) {
            // The log belongs to the whole machine, so entries from other sources are passed over;
            // the rest keep their order.
            if (entry.source == kServiceName) {
                events.push_back(std::move(entry));
            }
        }
        return events;
    }

    // Exactly one entry of the driver: `eventCode` with `finalStatus`, byte for byte.
    void ExpectOneEvent(uint32_t eventCode, ntsim::Status finalStatus) {
        std::vector<ntsim::EventLogEntry> events = DriverEvents();
        // Fatal, because events[0] must not be read from an empty list.
        ASSERT_EQ(events.size(), 1u);
        const ntsim::EventLogEntry& entry = events[0];
        EXPECT_EQ(entry.eventCode, eventCode);
        EXPECT_EQ(entry.finalStatus, finalStatus);
        EXPECT_EQ(entry.ioObject, kServiceName);
        EXPECT_EQ(entry.strings, std::vector<std::u16string>{u"Zellmark"});
        // Covers the bytes the checks above do not look at, such as the 100 at offset 16 and the
        // fields that must be zero.
        EXPECT_EQ(entry.packet, ExpectedDriverPacket(eventCode, finalStatus));
    }

    // Nothing of the driver remains in the machine: no driver, claim, mapping or object.
    void ExpectNothingLeft() {
        // Meant for a driver that is not loaded, after an unload or a failed start. The checks are
        // non-fatal, so one run reports every leftover.
        ntsim::Kernel& k = kernel();
        EXPECT_FALSE(k.IsDriverLoaded(kServiceName));
        for (const ntsim::ResourceClaim& claim : k.Claims()) {
            EXPECT_NE(claim.owner, kServiceName) << "claim at 0x" << std::hex << claim.start;
        }
        for (const ntsim::MappingInfo& mapping : k.Mappings()) {
            EXPECT_NE(mapping.owner, kServiceName)
                << "mapping of 0x" << std::hex << mapping.physicalAddress;
        }
        for (const ntsim::ObjectInfo& object : k.Objects()) {
            EXPECT_NE(object.owner, kServiceName);
        }
        // Looked up by name as well, so a leftover is found even if its owner is recorded
        // differently.
        EXPECT_FALSE(k.ObjectExists(kDeviceName));
        EXPECT_FALSE(k.ObjectExists(kLinkName));
        EXPECT_EQ(k.PoolBytesInUse(kServiceName), 0u);
    }

    std::vector<ntsim::ResourceClaim> DriverClaims() {
        std::vector<ntsim::ResourceClaim> claims;
        // The result holds copies, so a list taken while the driver runs can still be compared
        // after its unload.
        for (const ntsim::ResourceClaim& claim : kernel().Claims()) {
            if (claim.owner == kServiceName) {
                claims.push_back(claim);
            }
        }
        return claims;
    }

    std::vector<ntsim::MappingInfo> DriverMappings() {
        std::vector<ntsim::MappingInfo> mappings;
        for (const ntsim::MappingInfo& mapping : kernel().Mappings()) {
            if (mapping.owner == kServiceName) {
                mappings.push_back(mapping);
            }
        }
        return mappings;
    }
};

// Little-endian input records of the port requests.
inline std::vector<uint8_t> PortRecord(uint32_t port, uint32_t value = 0, size_t length = 8) {
    // At least eight bytes at first, so that both copies fit; the final resize then cuts or keeps.
    // Port 0x300 with value 0x55 and length 6 gives 00 03 00 00 55 00, length 4 leaves the port
    // alone, and length 12 ends in four zeros.
    std::vector<uint8_t> record(std::max<size_t>(length, 8), 0);
    std::memcpy(record.data(), &port, 4);
    std::memcpy(record.data() + 4, &value, 4);
    record.resize(length);
    return record;
}

} // namespace zellmark_test
