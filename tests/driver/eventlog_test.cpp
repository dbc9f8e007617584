// The packet builder with what the driver's own entries never use: dump
// addresses, a second string, and a packet too large for one entry.
#include "driver_fixture.h"

namespace zellmark_test {
namespace {

class PacketTest : public DriverTest {};

TEST_F(PacketTest, DumpAddressesAndStringsArePackedBackToBack) {
    EXPECT_EQ(
        kernel().LoadDriver("Probe", ZELLMARK_PACKET_PROBE_PATH,
                            u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Probe"),
        static_cast<ntsim::Status>(0xC0000001));
    std::vector<ntsim::EventLogEntry> entries = kernel().eventLog().Entries();
    // The third packet would not fit one entry and is not logged.
    ASSERT_EQ(entries.size(), 2u);

    std::vector<uint8_t> full(78, 0);
    auto put16 = [](std::vector<uint8_t>& p, size_t at, uint16_t v) { std::memcpy(&p[at], &v, 2); };
    auto put32 = [](std::vector<uint8_t>& p, size_t at, uint32_t v) { std::memcpy(&p[at], &v, 4); };
    full[0] = 14; // MajorFunctionCode
    full[1] = 3;  // RetryCount
    put16(full, 2, 16);
    put16(full, 4, 2);
    put16(full, 6, 56);
    put32(full, 12, 0xC1060191);
    put32(full, 16, 0xABCD);
    put32(full, 20, 0xC0000001);
    put32(full, 24, 7);
    const uint8_t dumps[16] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,
                               0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    std::memcpy(&full[40], dumps, 16);
    const uint8_t strings[14] = {'a', 0, 'b', 0, 0, 0, 'x', 0, 'y', 0, 'z', 0, 0, 0};
    std::memcpy(&full[56], strings, 14);
    EXPECT_EQ(entries[0].packet, full);
    EXPECT_EQ(entries[0].ioObject, "Probe");
    EXPECT_EQ(entries[0].strings, (std::vector<std::u16string>{u"ab", u"xyz"}));

    // No first string: no strings at all, in an entry of 48 + 8 bytes.
    std::vector<uint8_t> none(56, 0);
    put32(none, 12, 0xC1060192);
    put32(none, 16, 2);
    put32(none, 20, 0xC0000001);
    put32(none, 24, 1);
    EXPECT_EQ(entries[1].packet, none);
    EXPECT_TRUE(entries[1].strings.empty());
}

} // namespace
} // namespace zellmark_test
