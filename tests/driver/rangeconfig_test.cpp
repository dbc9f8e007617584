// The range configuration: the Range0 key below whatever service key the
// driver is started with, its five REG_DWORD values, and what a missing,
// mistyped or overlong entry does to the start.
#include "driver_fixture.h"

namespace zellmark_test {
namespace {

// BusType values as they stand in the registry; the driver's resource claim is expected to carry
// the same number.
constexpr uint32_t kIsa = 1;
constexpr uint32_t kPci = 5;

// The tests prepare the registry first and then call Start, since the driver takes its range from
// there as it starts. The outcome is read from the start's status, the resource claims and the
// event log.
class RangeConfigTest : public DriverTest {};

TEST_F(RangeConfigTest, FiveValuesDescribeTheClaimAndOtherValuesDoNotMatter) {
    WriteRange({0x310, 6, kPci, 0, 1});
    // Two values the driver has no use for, one a number and one a string. Neither may fail the
    // start or change the claim.
    ASSERT_EQ(kernel().registry().SetValue(kRangeKey, DwordValue("Irq", 5)), 0u);
    ASSERT_EQ(kernel().registry().SetValue(kRangeKey, {"Comment", kRegSz, {'h', 'i', 0}}), 0u);
    ASSERT_EQ(Start(), kSuccess);
    std::vector<ntsim::ResourceClaim> claims = DriverClaims();
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_EQ(claims[0].interfaceType, kPci);
    EXPECT_EQ(claims[0].busNumber, 0u);
    EXPECT_EQ(claims[0].start, 0x310u);
    EXPECT_EQ(claims[0].length, 6u);
}

TEST_F(RangeConfigTest, ZeroIsAValueLikeAnyOther) {
    // A Length of 0 must be told apart from a missing one: the driver starts and claims an empty
    // range.
    StartWith({0x300, 0, kIsa, 0, 1});
    std::vector<ntsim::ResourceClaim> claims = DriverClaims();
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_EQ(claims[0].length, 0u);
}

TEST_F(RangeConfigTest, EachMissingValueFailsTheStart) {
    const char* names[] = {"Base", "Length", "BusType", "BusNr", "Mapping"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        // A new machine for each name, so that the event log and the registry hold nothing of the
        // round before.
        kernel_.reset();
        WriteRange({0x300, 8, kIsa, 0, 1});
        ASSERT_EQ(kernel().registry().DeleteValue(kRangeKey, name), 0u);
        ntsim::Status status = Start();
        EXPECT_EQ(status, kObjectNameNotFound);
        // The event must carry the very status that the start returned.
        ExpectOneEvent(kEventRegistryEntries, status);
        ExpectNothingLeft();
        // Checked inside the loop, because the next reset discards this machine and its violations
        // with it.
        EXPECT_TRUE(kernel().Violations().empty());
    }
}

TEST_F(RangeConfigTest, WithoutTheRange0KeyTheDriverDoesNotStart) {
    // The service key exists but has no Range0 below it. The exact status is left open; a negative
    // one is a failure.
    ASSERT_EQ(kernel().registry().CreateKey(kServiceKey), 0u);
    ntsim::Status status = Start();
    EXPECT_LT(status, 0);
    ExpectOneEvent(kEventRegistryEntries, status);
    ExpectNothingLeft();
}

TEST_F(RangeConfigTest, AValueOfAnotherTypeIsRefused) {
    struct Case {
        const char* what;
        ntsim::RegistryValue value;
    };
    // Each entry replaces one value of a good configuration. The first binary Base holds 0x300 in
    // its four bytes, so a driver that looked at the size and not at the type would start with it.
    const Case cases[] = {
        {"string Base", {"Base", kRegSz, {'7', '6', '8', 0}}},
        {"binary Base of 4 bytes", {"Base", kRegBinary, {0x00, 0x03, 0x00, 0x00}}},
        {"binary Base of 16 bytes", {"Base", kRegBinary, std::vector<uint8_t>(16, 0x41)}},
        {"binary Mapping", {"Mapping", kRegBinary, {0x01, 0, 0, 0, 0, 0, 0, 0}}},
        {"empty binary Length", {"Length", kRegBinary, {}}},
        {"dword BusNr of 2 bytes", {"BusNr", kRegDword, {0x01, 0x00}}},
        // Longer than its type: not taken as its first four bytes.
        {"dword Base of 8 bytes", {"Base", kRegDword, {0x00, 0x03, 0x00, 0x00, 0x04, 0, 0, 0}}},
        {"dword Length of 5 bytes", {"Length", kRegDword, {0x08, 0x00, 0x00, 0x00, 0x00}}},
        {"multi-string BusType", {"BusType", kRegMultiSz, {'1', 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kernel_.reset();
        WriteRange({0x300, 8, kIsa, 0, 1});
        ASSERT_EQ(kernel().registry().SetValue(kRangeKey, c.value), 0u);
        // A wrong type and a wrong size are refused with the same status.
        EXPECT_EQ(Start(), kObjectTypeMismatch);
        ExpectOneEvent(kEventRegistryEntries, kObjectTypeMismatch);
        ExpectNothingLeft();
        EXPECT_TRUE(kernel().Violations().empty());
    }
}

TEST_F(RangeConfigTest, TheKeyIsFoundBelowWhateverServiceKeyIsPassed) {
    const std::string otherService =
        "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\ZellmarkCopy";
    ASSERT_EQ(kernel().registry().CreateKey(otherService + "\\Range0"), 0u);
    // The two keys differ in base and length, 0x304 and 1 against 0x300 and 8, so the claim shows
    // which of them was read.
    ASSERT_EQ(kernel().registry().SetValue(otherService + "\\Range0", DwordValue("Base", 0x304)),
              0u);
    const std::pair<const char*, uint32_t> others[] = {
        {"Length", 1}, {"BusType", kIsa}, {"BusNr", 0}, {"Mapping", 1}};
    for (const auto& [name, value] : others) {
        ASSERT_EQ(kernel().registry().SetValue(otherService + "\\Range0", DwordValue(name, value)),
                  0u);
    }
    // The Zellmark key holds another range, which must not be read.
    WriteRange({0x300, 8, kIsa, 0, 1});
    ASSERT_EQ(Start(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\ZellmarkCopy"),
              kSuccess);
    std::vector<ntsim::ResourceClaim> claims = DriverClaims();
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_EQ(claims[0].start, 0x304u);
    EXPECT_EQ(claims[0].length, 1u);
}

TEST_F(RangeConfigTest, AServiceKeyPathTooLongForACountedStringIsRefused) {
    // 32760 characters: 65520 bytes, and 16 more would not fit 16 bits.
    std::u16string tooLong = kServiceKeyW + u"\\";
    // Fills up to exactly 32760 characters, however long the service key's path is. The 16 bytes
    // more are a backslash, Range0 and a terminating null, and 65520 + 16 = 65536 is one above
    // what 16 bits hold.
    tooLong.append(32760 - tooLong.size(), u'x');
    EXPECT_EQ(Start(tooLong), kObjectNameInvalid);
    ExpectOneEvent(kEventRegistryEntries, kObjectNameInvalid);
    ExpectNothingLeft();

    // One character less still fits: the key is simply not there.
    kernel().eventLog().Clear();
    // 32759 characters are 65518 bytes, and with 16 more 65534, which fits. The start must now
    // fail for another reason than the name's length.
    std::u16string longest = tooLong.substr(0, tooLong.size() - 1);
    ntsim::Status status = Start(longest);
    EXPECT_LT(status, 0);
    EXPECT_NE(status, kObjectNameInvalid);
    ExpectOneEvent(kEventRegistryEntries, status);
    ExpectNothingLeft();
}

TEST_F(RangeConfigTest, RepeatedFailedStartsLeaveNoPool) {
    ASSERT_EQ(kernel().registry().CreateKey(kServiceKey), 0u);
    // The same machine is kept for the twenty starts, so anything a failed start left behind would
    // add up. Each attempt also logs one event.
    for (int i = 0; i < 20; ++i) {
        EXPECT_LT(Start(), 0);
    }
    EXPECT_EQ(DriverEvents().size(), 20u);
    // The verifier reports pool a failed start leaves behind; TearDown checks it.
}

} // namespace
} // namespace zellmark_test
