// The request path of zelpax against a stand-in for DeviceIoControl: what goes
// into the 8-byte record, and how the reply is judged and copied.
#include <gtest/gtest.h>

#include <windows.h>

#include <string.h>

#include <vector>

#include <zellmark/zellmark.h>

#include "request.h"

namespace {

// A test sets the answer fields before calling SendRequest and reads the sent fields afterwards. A
// fresh object answers with success and a count of zero, so a read test has to set bytesReturned
// itself.
struct FakeDevice {
    // What the last call sent.
    DWORD code = 0;
    std::vector<BYTE> input;
    DWORD outputSize = 0;
    bool hadBytesReturned = false;
    bool hadOverlapped = false;
    // What the next call answers.
    BOOL succeed = TRUE;
    DWORD lastError = 0;
    DWORD bytesReturned = 0;
    BYTE reply[4] = {};
};

// Global because the DeviceIoControl signature has no parameter through which a test could pass
// its own state.
FakeDevice fake;

BOOL WINAPI FakeDeviceControl(HANDLE, DWORD code, LPVOID input, DWORD inputSize, LPVOID output,
                              DWORD outputSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped) {
    fake.code = code;
    fake.input.assign(static_cast<BYTE*>(input), static_cast<BYTE*>(input) + inputSize);
    fake.outputSize = outputSize;
    fake.hadBytesReturned = bytesReturned != nullptr;
    fake.hadOverlapped = overlapped != nullptr;
    // Capped at the four bytes reply holds. This also runs for writes and failing calls, so output
    // must be writable even where the test hands SendRequest a null variable.
    memcpy(output, fake.reply, outputSize < 4 ? outputSize : 4);
    if (bytesReturned != nullptr) {
        *bytesReturned = fake.bytesReturned;
    }
    // The last error is set only on failure; a successful call leaves the thread's value as it
    // was.
    if (!fake.succeed) {
        SetLastError(fake.lastError);
    }
    return fake.succeed;
}

HANDLE SomeHandle() {
    // Only a recognisable non-null value: the fake ignores its handle.
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x44));
}

class RequestTest : public ::testing::Test {
protected:
    // The global outlives each test, so settings such as a failing answer would otherwise leak
    // into the next one.
    void SetUp() override { fake = FakeDevice(); }
};

TEST_F(RequestTest, WritesFillThePortAndOnlyTheirWidthOfTheValue) {
    struct Case {
        DWORD code;
        DWORD width;
        std::vector<BYTE> record;
    };
    // Port 0x307 is stored low byte first as 07 03 00 00. Of the value 0x456789AB, stored as AB 89
    // 67 45, a word write keeps AB 89 and leaves the last two bytes zero.
    const Case cases[] = {
        {IOCTL_WRITE_BYTE, 1, {0x07, 0x03, 0x00, 0x00, 0xAB, 0, 0, 0}},
        {IOCTL_WRITE_WORD, 2, {0x07, 0x03, 0x00, 0x00, 0xAB, 0x89, 0, 0}},
        {IOCTL_WRITE_DWORD, 4, {0x07, 0x03, 0x00, 0x00, 0xAB, 0x89, 0x67, 0x45}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        fake.bytesReturned = 3; // a write never looks at the count
        const zelpax::Request request{c.code, 0x307, 0x456789AB, c.width, true};
        EXPECT_EQ(zelpax::SendRequest(FakeDeviceControl, SomeHandle(), request, nullptr), 0u);
        EXPECT_EQ(fake.code, c.code);
        EXPECT_EQ(fake.input, c.record);
        EXPECT_EQ(fake.outputSize, c.width);
        EXPECT_TRUE(fake.hadBytesReturned);
        EXPECT_FALSE(fake.hadOverlapped);
    }
}

TEST_F(RequestTest, ReadsStoreExactlyTheirWidthAndJudgeTheByteCount) {
    struct Case {
        DWORD width;
        DWORD bytesReturned;
        DWORD expectedResult;
    };
    // The count must equal the width exactly: 2 bytes for a width of 4 is refused, and so is 8.
    const Case cases[] = {
        {1, 1, 0},
        {2, 2, 0},
        {4, 4, 0},
        {1, 0, ERROR_INVALID_DATA},
        {2, 1, ERROR_INVALID_DATA},
        {4, 2, ERROR_INVALID_DATA},
        {4, 8, ERROR_INVALID_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " " << c.bytesReturned);
        fake = FakeDevice();
        const BYTE reply[4] = {0x11, 0x22, 0x33, 0x44};
        memcpy(fake.reply, reply, 4);
        fake.bytesReturned = c.bytesReturned;
        // One guard byte in front, up to four for the value, and at least one behind.
        BYTE variable[6];
        memset(variable, 0xEE, sizeof variable);
        // The code stays the same for all widths, so the result depends on the width field alone.
        const zelpax::Request request{IOCTL_READ_DWORD, 0x300, 0, c.width, false};
        EXPECT_EQ(zelpax::SendRequest(FakeDeviceControl, SomeHandle(), request, variable + 1),
                  c.expectedResult);
        EXPECT_EQ(fake.input, (std::vector<BYTE>{0x00, 0x03, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(fake.outputSize, c.width);
        // Checked for the refused counts too: with width 4 and count 2, all four reply bytes are
        // still stored.
        EXPECT_EQ(memcmp(variable + 1, reply, c.width), 0);
        // Nothing beyond the width is touched, before or after the variable.
        EXPECT_EQ(variable[0], 0xEE);
        for (DWORD i = c.width + 1; i < sizeof variable; ++i) {
            EXPECT_EQ(variable[i], 0xEE) << i;
        }
    }
}

TEST_F(RequestTest, AFailedCallReturnsTheLastErrorAndNeverZero) {
    const DWORD codes[] = {IOCTL_READ_WORD, IOCTL_WRITE_WORD};
    for (DWORD code : codes) {
        const bool isWrite = code == IOCTL_WRITE_WORD;
        WORD value = 0;
        fake.succeed = FALSE;
        // Matches the width, so a wrong count cannot be what makes the read fail.
        fake.bytesReturned = 2;
        fake.lastError = ERROR_ACCESS_DENIED;
        const zelpax::Request request{code, 0x300, 1, 2, isWrite};
        EXPECT_EQ(zelpax::SendRequest(FakeDeviceControl, SomeHandle(), request, &value),
                  static_cast<DWORD>(ERROR_ACCESS_DENIED));
        // A failure without an error code still reads as a failure.
        fake.lastError = 0;
        EXPECT_NE(zelpax::SendRequest(FakeDeviceControl, SomeHandle(), request, &value), 0u);
    }
}

} // namespace
