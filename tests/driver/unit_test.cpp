// The driver's routines called directly, where the I/O manager cannot show
// what they do: the address-range comparison, the key path, the 32-bit
// destinations of the registry query and the answer to a major function that
// no request of the I/O manager brings. Compiled as kernel code (UTF-16 wide
// characters) against the driver's own sources.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver.h"
#include "kernel_fixture.h"

namespace {

PHYSICAL_ADDRESS Address(LONGLONG value) {
    PHYSICAL_ADDRESS address;
    address.QuadPart = value;
    return address;
}

TEST(CompareAddressRanges, OrdersSignedAndCountsTheSpanOfTheLowerRange) {
    struct Case {
        LONGLONG a;
        ULONG spanA;
        LONGLONG b;
        ULONG spanB;
        AddressRangeRelation expected;
    };
    const Case cases[] = {
        {0x1000, 16, 0x1008, 4, RangesOverlap},
        {0x1000, 8, 0x1008, 4, RangesDisjoint},
        {0x1008, 4, 0x1000, 8, RangesDisjoint}, // the lower range's span, 8, counts
        {0x1008, 4, 0x1000, 9, RangesOverlap},
        {5, 100, 5, 1, RangesEqual},
        {5, 0, 5, 0, RangesEqual},
        {-1, 1, 0, 1, RangesDisjoint}, // -1 lies below 0
        {-1, 2, 0, 1, RangesOverlap},
        {0, 1, -1, 1, RangesDisjoint},
        {0, 1, -1, 2, RangesOverlap},
        {0, 1, 0, 1, RangesEqual},
        {0x7FFFFFFFFFFFFFFF, 1, 0, 1, RangesDisjoint},
        {0, 0xFFFFFFFF, 0xFFFFFFFE, 1, RangesOverlap}, // the span widens without sign
        {0, 0xFFFFFFFF, 0xFFFFFFFF, 1, RangesDisjoint},
        {0, 0, 1, 0, RangesDisjoint},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.a << "/" << c.spanA << " vs " << c.b << "/" << c.spanB);
        EXPECT_EQ(CompareAddressRanges(Address(c.a), c.spanA, Address(c.b), c.spanB), c.expected);
    }
}

class KernelRoutineTest : public ntsim::testing::KernelTest {};

UNICODE_STRING CountedString(const std::u16string& text) {
    UNICODE_STRING string;
    string.Buffer = (PWSTR)text.data();
    string.Length = (USHORT)(text.size() * 2);
    string.MaximumLength = string.Length;
    return string;
}

TEST_F(KernelRoutineTest, KeyPathHasRoomForTheSuffixAndItsTerminator) {
    // The service key path need not be terminated: only its length counts.
    std::u16string service = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\ZellmarkQ";
    UNICODE_STRING registryPath = CountedString(service);
    registryPath.Length -= 2; // without the trailing Q
    const USHORT n = registryPath.Length;

    UNICODE_STRING path = {};
    ASSERT_EQ(BuildRangeKeyPath(NULL, &registryPath, L"\\Range0", 16, &path), STATUS_SUCCESS);
    ASSERT_NE(path.Buffer, nullptr);
    EXPECT_EQ(path.MaximumLength, n + 16);
    EXPECT_EQ(path.Length, n + 14);
    std::u16string text((const char16_t*)path.Buffer, path.Length / 2);
    EXPECT_EQ(text, service.substr(0, service.size() - 1) + u"\\Range0");
    EXPECT_EQ(path.Buffer[path.Length / 2], 0);
    ExFreePool(path.Buffer);
}

TEST_F(KernelRoutineTest, KeyPathCountsNeverWrap) {
    std::u16string service(32760, u'x'); // 65520 bytes + 16 > 65535
    UNICODE_STRING registryPath = CountedString(service);
    UNICODE_STRING path = {};
    EXPECT_EQ(BuildRangeKeyPath(NULL, &registryPath, L"\\Range0", 16, &path),
              STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(path.Buffer, nullptr);

    // 65518 + 16 = 65534 still fits.
    service.resize(32759);
    registryPath = CountedString(service);
    ASSERT_EQ(BuildRangeKeyPath(NULL, &registryPath, L"\\Range0", 16, &path), STATUS_SUCCESS);
    EXPECT_EQ(path.MaximumLength, 65534);
    EXPECT_EQ(path.Length, 65532);
    EXPECT_EQ(path.Buffer[path.Length / 2], 0);
    ExFreePool(path.Buffer);
}

TEST_F(KernelRoutineTest, NoValueWritesBeyondItsThirtyTwoBitVariable) {
    const std::string key = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Z\\Range0";
    const std::u16string service = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Z";
    struct Case {
        const char* what;
        ntsim::RegistryValue base;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"dword", {"Base", REG_DWORD, {0x78, 0x56, 0x34, 0x12}}, STATUS_SUCCESS},
        {"string",
         {"Base", REG_SZ, {'1', '2', '3', '4', '5', '6', '7', '8', '9', 0}},
         STATUS_OBJECT_TYPE_MISMATCH},
        {"binary",
         {"Base", REG_BINARY, std::vector<uint8_t>(24, 0x41)},
         STATUS_OBJECT_TYPE_MISMATCH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(kernel().registry().CreateKey(key), 0u);
        ASSERT_EQ(kernel().registry().SetValue(key, c.base), 0u);
        for (const char* name : {"Length", "BusType", "BusNr", "Mapping"}) {
            ntsim::RegistryValue one{name, REG_DWORD, {1, 0, 0, 0}};
            ASSERT_EQ(kernel().registry().SetValue(key, one), 0u);
        }
        // Every variable is followed by a guard that must not change.
        struct Guarded {
            ULONG value;
            ULONG guard;
        };
        Guarded values[5];
        for (Guarded& g : values) {
            g.guard = 0xA5A5A5A5;
            g.value = 0xDEADBEEF;
        }
        UNICODE_STRING registryPath = CountedString(service);
        NTSTATUS status = ReadRangeConfig(&registryPath, NULL, &values[0].value, &values[1].value,
                                          &values[2].value, &values[3].value, &values[4].value);
        EXPECT_EQ(status, c.status);
        for (const Guarded& g : values) {
            EXPECT_EQ(g.guard, 0xA5A5A5A5u);
        }
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(values[0].value, 0x12345678u);
            EXPECT_EQ(values[4].value, 1u);
        } else {
            EXPECT_EQ(values[0].value, 0xDEADBEEFu);
        }
    }
}

// The I/O manager sends only what the driver registered for (create, close
// and device control), so only a direct call shows what the dispatch
// routine answers to any other major function. Called outside the I/O
// manager, each completion is noted by the kernel as one of a request that
// the caller is not handling: one note per completion.
TEST_F(KernelRoutineTest, EveryOtherMajorFunctionIsCompletedAsNotImplemented) {
    PortRangeExtension range = {};
    DEVICE_OBJECT device = {};
    device.DeviceExtension = &range;
    for (UCHAR major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major) {
        if (major == IRP_MJ_DEVICE_CONTROL) {
            continue; // decoded by its control code, tested through the I/O manager
        }
        SCOPED_TRACE(::testing::Message() << "major function " << static_cast<int>(major));
        const NTSTATUS expected = major == IRP_MJ_CREATE || major == IRP_MJ_CLOSE
                                      ? STATUS_SUCCESS
                                      : STATUS_NOT_IMPLEMENTED;
        IO_STACK_LOCATION stack = {};
        stack.MajorFunction = major;
        stack.DeviceObject = &device;
        IRP irp = {};
        irp.IoStatus.Status = 0x103; // STATUS_PENDING, as the I/O manager hands it over
        irp.IoStatus.Information = 0x55;
        irp.Tail.Overlay.CurrentStackLocation = &stack;

        EXPECT_EQ(DispatchRequest(&device, &irp), expected);
        EXPECT_EQ(irp.IoStatus.Status, expected);
        EXPECT_EQ(irp.IoStatus.Information, 0u);
        std::vector<std::string> completions = kernel().Violations();
        kernel().ClearViolations();
        ASSERT_EQ(completions.size(), 1u) << "completed once";
        EXPECT_NE(completions[0].find("IoCompleteRequest"), std::string::npos) << completions[0];
    }
}

} // namespace
