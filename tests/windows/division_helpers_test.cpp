// The 64-bit division helpers of the Windows build, compiled for the host and
// compared with the host's own division: edge values of both signs, the
// halves that take the 32-bit path and those that take the long division.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <limits>

#include "helpers.h"

namespace {

const uint64_t kValues[] = {
    0,
    1,
    2,
    3,
    7,
    10,
    0xFFFFFFFFull,
    0x100000000ull,
    0x100000001ull,
    0x123456789ABCDEFull,
    0x7FFFFFFFFFFFFFFFull,
    0x8000000000000000ull,
    0x8000000000000001ull,
    0xFFFFFFFF00000000ull,
    0xFFFFFFFFFFFFFFFEull,
    0xFFFFFFFFFFFFFFFFull,
};

TEST(DivisionHelpers, UnsignedQuotientAndRemainderAsTheHostDivides) {
    for (const uint64_t dividend : kValues) {
        for (const uint64_t divisor : kValues) {
            if (divisor == 0) {
                continue;
            }
            SCOPED_TRACE(testing::Message() << dividend << " / " << divisor);
            unsigned long long remainder = 0;
            EXPECT_EQ(__udivmoddi4(dividend, divisor, &remainder), dividend / divisor);
            EXPECT_EQ(remainder, dividend % divisor);
            EXPECT_EQ(__udivmoddi4(dividend, divisor, nullptr), dividend / divisor);
            EXPECT_EQ(__udivdi3(dividend, divisor), dividend / divisor);
            EXPECT_EQ(__umoddi3(dividend, divisor), dividend % divisor);
        }
    }
}

TEST(DivisionHelpers, SignedTruncateTowardZeroAndKeepTheDividendsSign) {
    for (const uint64_t a : kValues) {
        for (const uint64_t b : kValues) {
            const int64_t dividend = static_cast<int64_t>(a);
            const int64_t divisor = static_cast<int64_t>(b);
            // The one quotient that does not fit is undefined in C too.
            if (divisor == 0 ||
                (dividend == std::numeric_limits<int64_t>::min() && divisor == -1)) {
                continue;
            }
            SCOPED_TRACE(testing::Message() << dividend << " / " << divisor);
            long long remainder = 0;
            EXPECT_EQ(__divmoddi4(dividend, divisor, &remainder), dividend / divisor);
            EXPECT_EQ(remainder, dividend % divisor);
            EXPECT_EQ(__divdi3(dividend, divisor), dividend / divisor);
            EXPECT_EQ(__moddi3(dividend, divisor), dividend % divisor);
        }
    }
}

// A zero divisor faults as the processor's division does, whatever the
// dividend: a quotient of all ones would be a wrong result reported as a
// right one. Dividends above 32 bits take the long division otherwise.
TEST(DivisionHelpersDeathTest, AZeroDivisorFaultsWhateverTheDividend) {
    const uint64_t dividends[] = {0,
                                  7,
                                  0xFFFFFFFFull,
                                  0x100000000ull,
                                  0x123456789ABCDEFull,
                                  0x8000000000000000ull,
                                  0xFFFFFFFFFFFFFFFFull};
    struct Helper {
        const char* name;
        uint64_t (*divide)(uint64_t dividend);
    };
    const Helper helpers[] = {
        {"__udivmoddi4",
         [](uint64_t n) -> uint64_t {
             unsigned long long rest;
             return __udivmoddi4(n, 0, &rest);
         }},
        {"__udivdi3", [](uint64_t n) -> uint64_t { return __udivdi3(n, 0); }},
        {"__umoddi3", [](uint64_t n) -> uint64_t { return __umoddi3(n, 0); }},
        {"__divmoddi4",
         [](uint64_t n) -> uint64_t {
             long long rest;
             return static_cast<uint64_t>(__divmoddi4(static_cast<int64_t>(n), 0, &rest));
         }},
        {"__divdi3",
         [](uint64_t n) -> uint64_t {
             return static_cast<uint64_t>(__divdi3(static_cast<int64_t>(n), 0));
         }},
        {"__moddi3",
         [](uint64_t n) -> uint64_t {
             return static_cast<uint64_t>(__moddi3(static_cast<int64_t>(n), 0));
         }},
    };
    for (const Helper& helper : helpers) {
        for (const uint64_t dividend : dividends) {
            SCOPED_TRACE(testing::Message() << helper.name << "(" << dividend << ", 0)");
            // The result goes to a volatile, so that no call is left out.
            EXPECT_EXIT(
                {
                    volatile uint64_t result = helper.divide(dividend);
                    (void)result;
                },
                testing::KilledBySignal(SIGFPE), "");
        }
    }
}

} // namespace
