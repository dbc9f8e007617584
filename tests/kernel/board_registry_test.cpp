// The board, the registry hive with its REGEDIT4 text, and the event log's
// message texts, each on its own.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <fstream>
#include <thread>

#include "ntsim/board.h"
#include "ntsim/eventlog.h"
#include "ntsim/regedit4.h"
#include "ntsim/registry.h"
#include "files.h"
#include "kernel_fixture.h"
#include "test_driver.h"
#include "ntsim/platform.h"

namespace ntsim {
namespace {

using testing::DwordValue;
using testing::StringValue;

TEST(Board, TranslatesOnlyItsBuses) {
    Board board(DefaultBoard());
    struct Case {
        uint32_t interfaceType, busNumber, spaceIn;
        uint64_t address;
        bool ok;
        uint32_t spaceOut;
        uint64_t translated;
    } cases[] = {
        {0, 0, 1, 0x300, true, 1, 0x300},     // Internal 0, port space
        {1, 0, 1, 0x120, true, 1, 0x120},     // Isa 0
        {5, 0, 1, 0x3F8, true, 1, 0x3F8},     // PCIBus 0
        {1, 0, 0, 0xD0000, true, 0, 0xD0000}, // memory space: same physical address
        {0, 0, 0, 0xFFFFFFFF, true, 0, 0xFFFFFFFF},
        {2, 0, 1, 0x300, false, 7, 0},  // Eisa: no such bus
        {1, 1, 1, 0x300, false, 7, 0},  // Isa 1
        {12, 0, 1, 0x300, false, 7, 0}, // beyond the interface types
        {1, 0, 2, 0x300, false, 7, 0},  // no such address space
    };
    // Address space 1 is port space and 0 is memory space. Failing rows check only the return
    // value; their last two columns are never compared.
    for (const Case& c : cases) {
        // The space goes in as the one asked for and comes out as the one the bus really uses, so
        // it needs a fresh value for each row.
        uint32_t space = c.spaceIn;
        uint64_t translated = 0;
        bool ok = board.Translate(c.interfaceType, c.busNumber, c.address, &space, &translated);
        EXPECT_EQ(ok, c.ok) << c.interfaceType << "/" << c.busNumber;
        if (c.ok) {
            EXPECT_EQ(space, c.spaceOut);
            EXPECT_EQ(translated, c.translated);
        }
    }
}

TEST(Board, PortsCanTranslateIntoMemorySpace) {
    BoardDescription description;
    // A board with a single bus, Isa 0, whose ports appear in memory at an offset. Port 0x300
    // becomes 0x80000300, and the space changes from 1 to 0.
    description.buses = {{1, 0, true, 0x80000000}};
    Board board(description);
    uint32_t space = 1;
    uint64_t translated = 0;
    ASSERT_TRUE(board.Translate(1, 0, 0x300, &space, &translated));
    EXPECT_EQ(space, 0u);
    EXPECT_EQ(translated, 0x80000300u);
}

TEST(Board, LatchReadsBackBytewiseAndSilenceReadsAllOnes) {
    Board board(DefaultBoard());
    // The latch stores bytes with the lowest first: after these three writes 0x300 to 0x305 hold
    // 11 22 33 44 55 66, 0x306 is still zero and 0x307 holds 88.
    board.WritePort(0x300, 4, 0x44332211);
    board.WritePort(0x304, 2, 0x6655);
    board.WritePort(0x307, 1, 0x88);
    EXPECT_EQ(board.ReadPort(0x300, 1), 0x11u);
    EXPECT_EQ(board.ReadPort(0x301, 2), 0x3322u);
    // This read spans two earlier writes of different widths: 33 44 from the dword and 55 66 from
    // the word, giving 0x66554433.
    EXPECT_EQ(board.ReadPort(0x302, 4), 0x66554433u);
    EXPECT_EQ(board.ReadPort(0x306, 1), 0x00u); // never written
    // An access that runs past the latch gets ones from where nothing answers.
    EXPECT_EQ(board.ReadPort(0x307, 2), 0xFF88u);
    // Where no device answers, the result is all ones in the width of the access, not always 32
    // bits of them.
    EXPECT_EQ(board.ReadPort(0x200, 1), 0xFFu);
    EXPECT_EQ(board.ReadPort(0x200, 2), 0xFFFFu);
    EXPECT_EQ(board.ReadPort(0x200, 4), 0xFFFFFFFFu);
    // The watchdog's ports answer like unused ones until a device is put there.
    board.WritePort(0x120, 1, 0x12);
    EXPECT_EQ(board.ReadPort(0x120, 1), 0xFFu);
    EXPECT_EQ(board.ReadPort(0x3F8, 1), 0xFFu);

    // Memory is little-endian as well: the upper half of the dword, 0xCAFE, lies two bytes further
    // on. The next address, 0xD1000, is past the register block and reads as ones.
    board.WriteMemory(0xD0FFC, 4, 0xCAFEBABE);
    EXPECT_EQ(board.ReadMemory(0xD0FFE, 2), 0xCAFEu);
    EXPECT_EQ(board.ReadMemory(0xD1000, 4), 0xFFFFFFFFu);
    // Port and memory space are apart: port 0xD0FFC is not the register.
    EXPECT_EQ(board.ReadPort(0xD0FFC, 4), 0xFFFFFFFFu);
}

TEST(Board, ReplaceDeviceTakesANamedSlot) {
    Board board(DefaultBoard());
    // The slot is found by name, and the new device then answers at the slot's ports. The latch
    // covers 0x120 and 0x121, so the write below reaches its last byte.
    EXPECT_TRUE(board.ReplaceDevice("watchdog", MakeLatch(0x120, 2, "stand-in")));
    board.WritePort(0x121, 1, 0x5A);
    EXPECT_EQ(board.ReadPort(0x121, 1), 0x5Au);
    EXPECT_FALSE(board.ReplaceDevice("no such slot", MakeLatch(0, 1, "x")));
}

TEST(Board, TraceRecordsEveryAccessInOrder) {
    Board board(DefaultBoard());
    timespec before{};
    // Read before the first access, to give the first time stamp a lower bound.
    clock_gettime(CLOCK_REALTIME, &before);
    board.WritePort(0x300, 2, 0x1234);
    board.ReadPort(0x301, 1);
    board.WriteMemory(0xD0010, 4, 0xA5A5A5A5);
    board.ReadMemory(0xD0010, 1);
    // The reads are traced with the value they returned: 0x301 holds the high byte of 0x1234,
    // hence 0x12, and the byte read from memory gives 0xA5.
    std::vector<TraceEntry> trace = board.Trace();
    ASSERT_EQ(trace.size(), 4u);
    struct Expected {
        bool memorySpace;
        uint64_t address;
        uint8_t width;
        bool write;
        uint32_t value;
    } expected[] = {{false, 0x300, 2, true, 0x1234},
                    {false, 0x301, 1, false, 0x12},
                    {true, 0xD0010, 4, true, 0xA5A5A5A5},
                    {true, 0xD0010, 1, false, 0xA5}};
    // The seconds are widened before the multiplication, so the nanosecond count is computed in 64
    // bits.
    uint64_t start = static_cast<uint64_t>(before.tv_sec) * 1000000000ull + before.tv_nsec;
    for (size_t i = 0; i < trace.size(); ++i) {
        EXPECT_EQ(trace[i].memorySpace, expected[i].memorySpace) << i;
        EXPECT_EQ(trace[i].address, expected[i].address) << i;
        EXPECT_EQ(trace[i].width, expected[i].width) << i;
        EXPECT_EQ(trace[i].write, expected[i].write) << i;
        EXPECT_EQ(trace[i].value, expected[i].value) << i;
        // Equal stamps are allowed, since two accesses can fall within the resolution of the
        // clock; only going backwards is an error.
        EXPECT_GE(trace[i].timeNs, i == 0 ? start : trace[i - 1].timeNs) << i;
    }
    board.ClearTrace();
    EXPECT_TRUE(board.Trace().empty());
}

// Clocks of the test's own: the monotonic one moves 1 µs a reading, or
// jumps when the test says so; each counts its readings.
struct FakeClocks {
    // The board takes plain functions as its clocks, so their state has to be static. It is atomic
    // and shared by whatever uses these clocks in the same process.
    static inline std::atomic<uint64_t> monotonic{0}, realTime{0};
    static inline std::atomic<int> monotonicReads{0}, realTimeReads{0};
    static uint64_t Monotonic() {
        monotonicReads++;
        // The clock advances first and then returns, so a start at 5000000000 gives 5000001000 as
        // the first reading.
        return monotonic += 1000;
    }
    // Unlike the other clock this one stands still until the test sets it, so a change in the
    // stamps can only come from the monotonic clock or from a refreshed difference.
    static uint64_t RealTime() {
        realTimeReads++;
        return realTime.load();
    }
};

// One clock read per access: the time of day is the monotonic reading plus
// the clocks' difference, read again once a refresh interval to follow a
// change of the time of day.
TEST(Board, TraceReadsOneClockPerAccessAndFollowsTheTimeOfDay) {
    BoardDescription description = DefaultBoard();
    description.traceClocks = {FakeClocks::Monotonic, FakeClocks::RealTime};
    Board board(description);
    // The counters are not reset here. The exact counts below hold only if building the board
    // reads neither clock and no earlier test in the process used them.
    FakeClocks::monotonic = 5000000000;
    FakeClocks::realTime = 1700000000000000000;
    constexpr int kAccesses = 1000;
    for (int i = 0; i < kAccesses; ++i) {
        board.WritePort(0x300, 1, static_cast<uint32_t>(i));
    }
    EXPECT_EQ(FakeClocks::monotonicReads.load(), kAccesses);
    // One reading of the time of day serves all 1000 accesses, because together they move the
    // monotonic clock by just 1 ms.
    EXPECT_EQ(FakeClocks::realTimeReads.load(), 1);
    std::vector<TraceEntry> trace = board.Trace();
    ASSERT_EQ(trace.size(), size_t{kAccesses});
    for (int i = 0; i < kAccesses; ++i) {
        // The first access fixes the difference between the clocks, so its stamp equals the time
        // of day exactly, and each later one adds the 1000 ns of its own reading.
        EXPECT_EQ(trace[i].timeNs, 1700000000000000000u + 1000u * i) << i;
    }

    // The time of day is set back an hour; within a refresh interval the
    // trace still counts on from the old difference, after it the new one.
    FakeClocks::realTime = 1700000000000000000u - 3600000000000u;
    board.WritePort(0x300, 1, 1);
    // Only the monotonic clock jumps. That makes the next access find its difference too old and
    // read the time of day a second time.
    FakeClocks::monotonic += kTraceClockRefreshNs;
    board.WritePort(0x300, 1, 2);
    board.WritePort(0x300, 1, 3);
    EXPECT_EQ(FakeClocks::monotonicReads.load(), kAccesses + 3);
    EXPECT_EQ(FakeClocks::realTimeReads.load(), 2);
    trace = board.Trace();
    ASSERT_EQ(trace.size(), size_t{kAccesses + 3});
    // This access came before the refresh and continues the old count, although the time of day
    // had already been set back.
    EXPECT_EQ(trace[kAccesses].timeNs, 1700000000000000000u + 1000u * kAccesses);
    // The refreshing access takes the new time of day as it is, so the stamps step back by an hour
    // here; order in the trace does not rest on them.
    EXPECT_EQ(trace[kAccesses + 1].timeNs, FakeClocks::realTime.load());
    EXPECT_EQ(trace[kAccesses + 2].timeNs, FakeClocks::realTime.load() + 1000u);
}

// Threads on different devices and on one latch at once: every access is
// traced once, each thread's accesses in its own order, nothing torn; and a
// full trace keeps the newest accesses, the newest last.
TEST(Board, TraceOfConcurrentAccessesKeepsEachThreadsOrderAndTheNewest) {
    Board board(DefaultBoard());
    constexpr int kThreads = 4;
    constexpr uint32_t kEach = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&board, t] {
            for (uint32_t i = 0; i < kEach; ++i) {
                // Port 0x300 + t: one byte of the latch each; the register
                // block in memory space takes word writes of all threads.
                board.WritePort(0x300 + t, 1, i & 0xFF);
                // The thread's number sits in the top byte and its counter in the low 24 bits,
                // which 20000 fits easily. Each thread has its own dword, so the last value can be
                // checked afterwards.
                board.WriteMemory(0xD0000 + 4 * t, 4, (static_cast<uint32_t>(t) << 24) | i);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::vector<TraceEntry> trace = board.Trace();
    // Each loop makes one port and one memory access: 2 times 4 times 20000 is 160000 entries,
    // none lost and none doubled.
    ASSERT_EQ(trace.size(), size_t{2} * kThreads * kEach);
    uint32_t nextPort[kThreads] = {}, nextWord[kThreads] = {};
    for (const TraceEntry& entry : trace) {
        ASSERT_TRUE(entry.write);
        if (!entry.memorySpace) {
            int t = static_cast<int>(entry.address - 0x300);
            ASSERT_TRUE(t >= 0 && t < kThreads) << entry.address;
            // A port entry tells its thread by the address and carries only the low byte of the
            // counter, so 256 appears as 0 and the expected count is masked the same way.
            ASSERT_EQ(entry.value, nextPort[t]++ & 0xFF);
        } else {
            int t = static_cast<int>(entry.value >> 24);
            ASSERT_TRUE(t >= 0 && t < kThreads) << entry.value;
            // A memory entry tells its thread by its value, and the address must agree. A record
            // mixed from two threads' writes would fail here.
            ASSERT_EQ(entry.address, 0xD0000u + 4 * t);
            ASSERT_EQ(entry.value & 0xFFFFFF, nextWord[t]++);
        }
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(board.ReadMemory(0xD0000 + 4 * t, 4),
                  (static_cast<uint32_t>(t) << 24) | (kEach - 1));
    }

    board.ClearTrace();
    // Ten more accesses than the trace keeps: values 0 to 9 drop out, so the oldest entry left is
    // 10 and the newest is the limit plus 9.
    for (uint32_t i = 0; i < Board::kTraceLimit + 10; ++i) {
        board.WritePort(0x300, 4, i);
    }
    trace = board.Trace();
    ASSERT_EQ(trace.size(), Board::kTraceLimit);
    EXPECT_EQ(trace.front().value, 10u);
    EXPECT_EQ(trace.back().value, Board::kTraceLimit + 9);
}

// A trace fuller than it keeps, recorded in several rings at once: the
// newest kTraceLimit accesses are read, each thread's as the end of its
// own in its order, and every access made after all threads had made
// their first share is among them.
TEST(Board, AFullTraceOfManyRingsKeepsTheNewestAccesses) {
    Board board(DefaultBoard());
    constexpr int kThreads = 8; // each in a ring of its own
    // Eight threads make 800000 accesses in the first share and 1200000 in all. The assertion
    // below keeps the limit between these, so the trace overflows only during the second share.
    constexpr uint32_t kFirst = 100000, kSecond = 50000;
    static_assert(kThreads * kFirst < Board::kTraceLimit &&
                  kThreads * (kFirst + kSecond) > Board::kTraceLimit);
    std::barrier between(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&board, &between, t] {
            for (uint32_t i = 0; i < kFirst + kSecond; ++i) {
                // No thread goes on to its second share until all have finished the first. The
                // 400000 later accesses are thus newer than all of the first share and fit within
                // the limit.
                if (i == kFirst) {
                    between.arrive_and_wait();
                }
                board.WriteMemory(0xD0000 + 4 * t, 4, (static_cast<uint32_t>(t) << 24) | i);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::vector<TraceEntry> trace = board.Trace();
    ASSERT_EQ(trace.size(), Board::kTraceLimit);
    long first[kThreads], next[kThreads];
    // -1 marks a thread that has not been seen yet. It cannot be a real value, since the counters
    // start at 0.
    std::fill(std::begin(first), std::end(first), -1);
    for (const TraceEntry& entry : trace) {
        int t = static_cast<int>(entry.value >> 24);
        ASSERT_TRUE(t >= 0 && t < kThreads) << entry.value;
        long value = entry.value & 0xFFFFFF;
        // Where a thread's run begins depends on how much was dropped, so the first entry sets the
        // start and the following ones must count up without a gap.
        if (first[t] < 0) {
            first[t] = next[t] = value;
        }
        ASSERT_EQ(value, next[t]++) << "thread " << t;
    }
    for (int t = 0; t < kThreads; ++t) {
        // A run that ends at 149999 leaves next at 150000, so the thread's newest access is there.
        EXPECT_EQ(next[t], static_cast<long>(kFirst + kSecond)) << "thread " << t << " ends whole";
        // A run may start within the first share, but not after 100000, as that would mean a newer
        // access was dropped in favour of an older one.
        EXPECT_LE(first[t], static_cast<long>(kFirst)) << "thread " << t << " lost newer accesses";
    }
}

// ---------------------------------------------------------------------------

const std::string kTestKey = "\\Registry\\Machine\\SYSTEM\\Test";

TEST(Registry, NamesIgnoreCaseAndKeepIt) {
    Registry registry;
    bool created = false;
    ASSERT_EQ(registry.CreateKey(kTestKey + "\\Sub", &created), 0u);
    EXPECT_TRUE(created);
    // Creating a key that exists succeeds and opens it, whatever the case of the path. The flag
    // alone tells the two outcomes apart.
    EXPECT_EQ(registry.CreateKey("\\registry\\machine\\system\\TEST\\sub", &created), 0u);
    EXPECT_FALSE(created);
    EXPECT_EQ(registry.Subkeys("\\Registry\\Machine\\SYSTEM"), std::vector<std::string>{"Test"});
    ASSERT_EQ(registry.SetValue(kTestKey, DwordValue("Base", 0x300)), 0u);
    // Same value in another spelling: the data is replaced, while the name keeps its first form.
    // 0x120 is stored lowest byte first, as 20 01 00 00.
    ASSERT_EQ(registry.SetValue(kTestKey, DwordValue("BASE", 0x120)), 0u);
    std::optional<RegistryValue> value = registry.QueryValue(kTestKey, "base");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->name, "Base");
    EXPECT_EQ(value->data, (std::vector<uint8_t>{0x20, 0x01, 0, 0}));
    EXPECT_EQ(registry.Values(kTestKey).size(), 1u);

    // The results are Win32 error codes: 2 for not found, 5 for access denied and 87 for an
    // invalid parameter. Setting a value does not create a missing key.
    EXPECT_EQ(registry.SetValue(kTestKey + "\\Missing", DwordValue("x", 1)), 2u);
    EXPECT_EQ(registry.DeleteValue(kTestKey, "nothing"), 2u);
    EXPECT_EQ(registry.DeleteKey(kTestKey), 5u); // it has a subkey
    EXPECT_EQ(registry.DeleteKey(kTestKey + "\\Sub"), 0u);
    EXPECT_EQ(registry.DeleteKey(kTestKey), 0u);
    EXPECT_FALSE(registry.KeyExists(kTestKey));
    EXPECT_EQ(registry.DeleteKey(kTestKey), 2u);
    // A path must start at the registry root; a relative one is refused and not completed.
    EXPECT_EQ(registry.CreateKey("SYSTEM\\Relative"), 87u);
    // The machine root itself cannot be removed, not even by a tree deletion.
    EXPECT_EQ(registry.DeleteTree("\\Registry\\Machine"), 5u);
}

TEST(Registry, WriteDenialCoversTheKeyAndEverythingBelow) {
    Registry registry;
    ASSERT_EQ(registry.CreateKey(kTestKey + "\\Sub"), 0u);
    ASSERT_EQ(registry.SetValue(kTestKey + "\\Sub", DwordValue("Kept", 1)), 0u);
    ASSERT_EQ(registry.SetWriteDenied(kTestKey, true), 0u);
    EXPECT_TRUE(registry.IsWriteDenied(kTestKey + "\\Sub"));
    EXPECT_EQ(registry.SetValue(kTestKey + "\\Sub", DwordValue("New", 1)), 5u);
    EXPECT_EQ(registry.DeleteValue(kTestKey + "\\Sub", "Kept"), 5u);
    EXPECT_EQ(registry.CreateKey(kTestKey + "\\Sub\\Deeper"), 5u);
    EXPECT_EQ(registry.DeleteKey(kTestKey + "\\Sub"), 5u);
    // The key named here is not denied itself, but the tree below it contains one that is, so the
    // whole deletion is refused.
    EXPECT_EQ(registry.DeleteTree("\\Registry\\Machine\\SYSTEM"), 5u);
    EXPECT_EQ(registry.CreateKey(kTestKey + "\\Sub"), 0u); // opening what exists writes nothing
    // Denial is set on the upper key alone, so lifting it there frees the subkey as well.
    ASSERT_EQ(registry.SetWriteDenied(kTestKey, false), 0u);
    EXPECT_EQ(registry.SetValue(kTestKey + "\\Sub", DwordValue("New", 1)), 0u);
}

TEST(Registry, ExportsRegedit4Text) {
    Registry registry;
    ASSERT_EQ(registry.CreateKey(kTestKey), 0u);
    registry.SetValue(kTestKey, StringValue("Name", "a\"b\\c"));
    registry.SetValue(kTestKey, DwordValue("D", 0x12345678));
    // The value with the empty name is the key's default value and is written as @ in the text.
    registry.SetValue(kTestKey, StringValue("", "x"));
    registry.SetValue(kTestKey, {"Bin", 3, {0x01, 0xAB}});
    registry.SetValue(kTestKey, {"Multi", 7, {'a', 0, 'b', 0, 0}});
    // A quoted string has no room for a line feed in its data, so this one is written as hex with
    // its type, terminator included, although it is a plain string.
    registry.SetValue(kTestKey, {"Line", 1, {'a', '\n', 0}});
    const std::string expected = "REGEDIT4\r\n"
                                 "\r\n"
                                 "[HKEY_LOCAL_MACHINE\\SYSTEM]\r\n"
                                 "\r\n"
                                 "[HKEY_LOCAL_MACHINE\\SYSTEM\\Test]\r\n"
                                 "\"Name\"=\"a\\\"b\\\\c\"\r\n"
                                 "\"D\"=dword:12345678\r\n"
                                 "@=\"x\"\r\n"
                                 "\"Bin\"=hex:01,ab\r\n"
                                 "\"Multi\"=hex(7):61,00,62,00,00\r\n"
                                 "\"Line\"=hex(1):61,0a,00\r\n"
                                 "\r\n";
    // The text is compared byte for byte: line ends are CR LF, the parent key gets its own
    // section, and values stand in the order they were set.
    EXPECT_EQ(ExportRegedit4(registry), expected);
}

TEST(Registry, Regedit4RoundTripKeepsEveryValue) {
    Registry original;
    // A key without values must be written too, or it would be lost on the way.
    original.CreateKey(kTestKey + "\\Empty");
    original.CreateKey("\\Registry\\Machine\\SOFTWARE\\Vendor");
    original.SetValue(kTestKey, StringValue("Path", "%SystemRoot%\\system32\\drivers\\Z.sys"));
    original.SetValue(kTestKey, {"Expand", 2, {'%', 'x', '%', 0}});
    original.SetValue(kTestKey, {"Short", 4, {1, 2}}); // a REG_DWORD of odd size
    original.SetValue(kTestKey, {"Empty", 3, {}});
    // A type outside the usual ones has to survive with its number, so the text must carry it as
    // hex with that type.
    original.SetValue(kTestKey, {"Odd", 0x20, {9, 8, 7}});
    std::vector<uint8_t> longData(100);
    for (size_t i = 0; i < longData.size(); ++i) {
        // The pattern wraps at 256, as in 37 times 7, which is 259 and becomes 3, so the bytes
        // cover high and low values.
        longData[i] = static_cast<uint8_t>(i * 7);
    }
    original.SetValue(kTestKey, {"Long", 3, longData});
    std::string text = ExportRegedit4(original);

    Registry copy;
    std::string error;
    ASSERT_TRUE(ImportRegedit4(copy, text, &error)) << error;
    EXPECT_EQ(ExportRegedit4(copy), text);
    // Equal texts alone would not reveal data that the export drops both times, so one value is
    // also compared with its source.
    std::optional<RegistryValue> value = copy.QueryValue(kTestKey, "Long");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->type, 3u);
    EXPECT_EQ(value->data, longData);
}

TEST(Registry, Regedit4KeepsLineFeedsInNames) {
    Registry original;
    const std::string key = "\\Registry\\Machine\\SOFTWARE\\a\nb\\c\"d";
    // The key's path has a line feed in one name and a quote in the next. Such paths are written
    // quoted with escapes, while SOFTWARE alone keeps the plain form.
    ASSERT_EQ(original.CreateKey(key), 0u);
    original.SetValue(key, DwordValue("x\ny", 1));
    original.SetValue(key, StringValue("\n", "n"));
    const std::string expected = "REGEDIT4\r\n"
                                 "\r\n"
                                 "[HKEY_LOCAL_MACHINE\\SOFTWARE]\r\n"
                                 "\r\n"
                                 "[\"HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\a\\nb\"]\r\n"
                                 "\r\n"
                                 "[\"HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\a\\nb\\\\c\\\"d\"]\r\n"
                                 "\"x\\ny\"=dword:00000001\r\n"
                                 "\"\\n\"=\"n\"\r\n"
                                 "\r\n";
    const std::string text = ExportRegedit4(original);
    EXPECT_EQ(text, expected);

    Registry copy;
    std::string error;
    ASSERT_TRUE(ImportRegedit4(copy, text, &error)) << error;
    EXPECT_EQ(ExportRegedit4(copy), text);
    // The names are looked up with real line feeds, which shows that the import turned the escape
    // back and did not keep a backslash and an n.
    ASSERT_TRUE(copy.QueryValue(key, "x\ny"));
    ASSERT_TRUE(copy.QueryValue(key, "\n"));
    EXPECT_EQ(copy.QueryValue(key, "\n")->data, (std::vector<uint8_t>{'n', 0}));
}

TEST(Registry, KeysGoAtMost512LevelsDeep) {
    std::string deepest = "\\Registry\\Machine";
    // Depth counts from below the machine root, so this path has exactly the permitted 512 levels.
    for (int level = 0; level < 512; ++level) {
        deepest += "\\k";
    }
    Registry registry;
    ASSERT_EQ(registry.CreateKey(deepest), 0u);
    EXPECT_EQ(registry.CreateKey(deepest + "\\k"), 87u);
    EXPECT_FALSE(registry.KeyExists(deepest + "\\k"));

    const std::string text = ExportRegedit4(registry);
    Registry copy;
    std::string error;
    ASSERT_TRUE(ImportRegedit4(copy, text, &error)) << error;
    EXPECT_TRUE(copy.KeyExists(deepest));

    const std::string tooDeep =
        "REGEDIT4\r\n[" + Win32PathFromRegistry(deepest) + "\\k]\r\n\"v\"=dword:1\r\n";
    EXPECT_FALSE(ImportRegedit4(copy, tooDeep, &error));
    EXPECT_EQ(error, "line 2: a key lies deeper than 512 levels");
    // The refused import leaves the registry as the earlier one had filled it.
    EXPECT_EQ(ExportRegedit4(copy), text);
}

TEST(Registry, ImportReadsWhatRegeditWrites) {
    Registry registry;
    const std::string text = "REGEDIT4\n"
                             "\n"
                             "; a comment\n"
                             "[HKEY_LOCAL_MACHINE\\SYSTEM\\Test]\n"
                             "\"Wrapped\"=hex:01,02,\\\n"
                             "  03,04\n"
                             "\"D\"=dword:1\n"
                             "[HKLM\\SYSTEM\\Gone]\n"
                             "[-HKEY_LOCAL_MACHINE\\SYSTEM\\Gone]\n";
    std::string error;
    ASSERT_TRUE(ImportRegedit4(registry, text, &error)) << error;
    // A backslash at the end of a line continues the data, and the indentation of the next line is
    // skipped.
    EXPECT_EQ(registry.QueryValue(kTestKey, "Wrapped")->data, (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(registry.QueryValue(kTestKey, "D")->data, (std::vector<uint8_t>{1, 0, 0, 0}));
    // Sections take effect in their order: the key is created by one line and removed by the next,
    // the minus sign being the request to delete.
    EXPECT_FALSE(registry.KeyExists("\\Registry\\Machine\\SYSTEM\\Gone"));
}

TEST(Registry, MalformedImportChangesNothing) {
    const char* const texts[] = {
        "",
        "REGEDIT5\r\n",
        "REGEDIT4\r\n\"x\"=dword:1\r\n",                // value outside a key
        "REGEDIT4\r\n[HKEY_CURRENT_USER\\X]\r\n",       // another root
        "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\X\r\n",       // unclosed key
        "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\A\\\\B]\r\n", // empty name
        "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\X]\r\n\"a\"=dword:123456789\r\n",
        "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\X]\r\n\"a\"=hex:1,02\r\n",
        "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\X]\r\n\"a\"=hex:01,\r\n",
        "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\X]\r\n\"a\"=\"open\r\n",
        "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\X]\r\n\"a\"=str:1\r\n",
        "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\X]\r\n\"a\"\r\n",
        "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\X]\r\nnoise\r\n",
    };
    for (const char* text : texts) {
        Registry registry;
        registry.CreateKey(kTestKey);
        registry.SetValue(kTestKey, DwordValue("Kept", 1));
        std::string before = ExportRegedit4(registry);
        // A good key first, where the fault lies in a later key: it must not
        // be applied either.
        std::string withGoodStart = text;
        // True only if the text starts with the header and then a key. A text that begins with a
        // value is left alone, since a key in front of it would make that value valid.
        if (withGoodStart.rfind("REGEDIT4\r\n[", 0) == 0) {
            // Position 10 is just behind the header, 8 characters plus CR and LF, so the good key
            // comes before the faulty one.
            withGoodStart.insert(10, "[HKEY_LOCAL_MACHINE\\SYSTEM\\New]\r\n\"v\"=dword:2\r\n");
        }
        std::string error;
        EXPECT_FALSE(ImportRegedit4(registry, withGoodStart, &error)) << text;
        EXPECT_FALSE(error.empty()) << text;
        // Comparing the exports shows that neither the good key nor any part of the faulty one was
        // applied.
        EXPECT_EQ(ExportRegedit4(registry), before) << text;
    }
}

TEST(Registry, Win32PathsMapToTheMachineRoot) {
    EXPECT_EQ(RegistryPathFromWin32("HKLM\\SYSTEM\\X"), "\\Registry\\Machine\\SYSTEM\\X");
    EXPECT_EQ(RegistryPathFromWin32("hkey_local_machine\\SOFTWARE"),
              "\\Registry\\Machine\\SOFTWARE");
    EXPECT_EQ(RegistryPathFromWin32("HKEY_LOCAL_MACHINE"), "\\Registry\\Machine");
    EXPECT_FALSE(RegistryPathFromWin32("HKEY_CURRENT_USER\\X"));
    // The root's short name must be a whole path component; a longer name that merely begins with
    // it is not the machine root.
    EXPECT_FALSE(RegistryPathFromWin32("HKLMX\\Y"));
    EXPECT_EQ(Win32PathFromRegistry("\\Registry\\Machine\\SYSTEM\\X"),
              "HKEY_LOCAL_MACHINE\\SYSTEM\\X");
}

TEST(Registry, TheChangeHookSeesEveryChange) {
    Registry registry;
    int changes = 0;
    // Returning 0 accepts the change. The hook runs once per call, not once per key.
    registry.SetChangeHook([&](const std::vector<RegistryChange>&) {
        ++changes;
        return 0u;
    });
    // This call makes both SYSTEM and Test, yet counts as one change.
    registry.CreateKey(kTestKey);
    registry.SetValue(kTestKey, DwordValue("a", 1));
    registry.DeleteValue(kTestKey, "a");
    registry.DeleteKey(kTestKey);
    EXPECT_EQ(changes, 4);
    // The key was deleted just above, so the call fails before there is anything to report to the
    // hook.
    registry.SetValue(kTestKey, DwordValue("a", 1)); // fails: no change
    EXPECT_EQ(changes, 4);
}

// A change that the hook cannot keep (its save failed) fails with the
// hook's error and leaves the hive exactly as it was.
TEST(Registry, AChangeThatCannotBeSavedIsUndone) {
    Registry registry;
    const std::string below = std::string(kTestKey) + "\\Below";
    ASSERT_EQ(registry.CreateKey(below), 0u);
    registry.SetValue(kTestKey, DwordValue("a", 1));
    registry.SetValue(kTestKey, DwordValue("b", 2));
    registry.CreateKey(std::string(kTestKey) + "\\Other");
    const std::string before = ExportRegedit4(registry);
    // Installed only after the hive is filled, so the setup succeeds and each change from here on
    // is refused with 112.
    registry.SetChangeHook([](const std::vector<RegistryChange>&) { return 112u; });
    // Two levels would be made by this call, so undoing it has to remove both.
    EXPECT_EQ(registry.CreateKey(std::string(kTestKey) + "\\New\\Deeper"), 112u);
    EXPECT_EQ(registry.SetValue(kTestKey, DwordValue("a", 9)), 112u);
    EXPECT_EQ(registry.SetValue(kTestKey, DwordValue("c", 3)), 112u);
    EXPECT_EQ(registry.DeleteValue(kTestKey, "a"), 112u);
    EXPECT_EQ(registry.DeleteKey(std::string(kTestKey) + "\\Other"), 112u);
    EXPECT_EQ(registry.DeleteTree(below), 112u);
    // A batch is kept or dropped as one: the value must return to its old data and the deleted key
    // must come back.
    EXPECT_EQ(registry.Apply({{RegistryChange::SetValue, kTestKey, DwordValue("a", 7)},
                              {RegistryChange::DeleteKey, below, {}}}),
              112u);
    EXPECT_EQ(ExportRegedit4(registry), before);
    // Preset to true, so that the false checked below must have been written by the failing call.
    bool created = true;
    registry.CreateKey(std::string(kTestKey) + "\\New", &created);
    EXPECT_FALSE(created);
}

// Names may hold any byte but the key separator (a value's name any at
// all): each comes back from the REGEDIT4 text as it was, also where it
// looks like the text's own syntax.
TEST(Registry, NamesWithAnyByteRoundTripThroughTheText) {
    Registry registry;
    std::vector<std::string> keyNames;
    // Each byte is tried alone and between two letters, as leading and trailing characters may be
    // treated differently from inner ones. NUL is left to the value names below.
    for (int c = 1; c < 256; ++c) {
        if (c != '\\') {
            keyNames.push_back("k" + std::string(1, static_cast<char>(c)) + "k");
            keyNames.push_back(std::string(1, static_cast<char>(c)));
        }
    }
    for (const char* odd : {"]", "[x]", "-x", ";x", " x ", "\"", "x\r", "\r", "\n", "\r\n",
                            "=hex:", "@", "a=b", "\t"}) {
        keyNames.push_back(odd);
    }
    std::vector<std::string> valueNames = keyNames;
    for (const char* odd : {"\\", "a\\", "\\\"", "\\n", "x=hex\\"}) {
        valueNames.push_back(odd);
    }
    // The length is given because the name holds a NUL, where a plain C string would end. Eleven
    // also takes in the literal's own terminator.
    valueNames.push_back(std::string("nul\0inside", 11));
    valueNames.push_back(std::string(1, '\0'));
    const std::string parent = std::string(kTestKey) + "\\Names";
    for (const auto& name : keyNames) {
        // Names that differ only in case or occur twice in the list open the same key, which also
        // returns 0, so the duplicates do no harm.
        ASSERT_EQ(registry.CreateKey(parent + "\\" + name), 0u) << name;
    }
    for (const auto& name : valueNames) {
        ASSERT_EQ(registry.SetValue(parent, {name, 1, {'v', '\\', 0}}), 0u);
        // This key comes from the loop over all bytes. Its quote forces the escaped form of the
        // section header, here combined with every value name.
        ASSERT_EQ(registry.SetValue(parent + "\\k\"k", {name, 4, {1, 2, 3, 4}}), 0u);
    }
    const std::string text = ExportRegedit4(registry);
    Registry again;
    std::string error;
    ASSERT_TRUE(ImportRegedit4(again, text, &error)) << error;
    EXPECT_EQ(again.Subkeys(parent), registry.Subkeys(parent));
    // Compares names in order; types and data are covered by the text comparison at the end.
    auto names = [](const std::vector<RegistryValue>& values) {
        std::vector<std::string> list;
        for (const auto& value : values) {
            list.push_back(value.name);
        }
        return list;
    };
    EXPECT_EQ(names(again.Values(parent)), names(registry.Values(parent)));
    EXPECT_EQ(names(again.Values(parent + "\\k\"k")), names(registry.Values(parent + "\\k\"k")));
    EXPECT_EQ(ExportRegedit4(again), text);
}

// NT's bounds, and a hive that stays fast and shallow in its own stack for
// wide and deep trees.
TEST(Registry, BoundsAndLargeTrees) {
    Registry registry;
    std::string deep = "\\Registry\\Machine";
    for (size_t level = 0; level < kRegistryMaxKeyDepth; ++level) {
        deep += "\\k";
    }
    EXPECT_EQ(registry.CreateKey(deep), 0u);
    EXPECT_EQ(registry.CreateKey(deep + "\\k"), 87u);
    EXPECT_FALSE(registry.KeyExists(deep + "\\k"));
    // The limits are tried from both sides: 256 characters fail and 255 pass for a key, 16384 and
    // 16383 for a value's name, and one byte over 1 MiB against exactly 1 MiB for data.
    EXPECT_EQ(registry.CreateKey(std::string(kTestKey) + "\\" + std::string(256, 'n')), 87u);
    EXPECT_FALSE(registry.KeyExists(kTestKey)); // nothing of a refused path is made
    EXPECT_EQ(registry.CreateKey(std::string(kTestKey) + "\\" + std::string(255, 'n')), 0u);
    EXPECT_EQ(registry.SetValue(kTestKey, {std::string(16384, 'v'), 4, {1, 0, 0, 0}}), 87u);
    EXPECT_EQ(registry.SetValue(kTestKey, {std::string(16383, 'v'), 4, {1, 0, 0, 0}}), 0u);
    EXPECT_EQ(registry.SetValue(kTestKey, {"big", 3, std::vector<uint8_t>((1u << 20) + 1)}), 87u);
    EXPECT_EQ(registry.SetValue(kTestKey, {"big", 3, std::vector<uint8_t>(1u << 20)}), 0u);

    // The time covers two imports, an export and about 14300 single changes on 100000 sibling
    // keys. A search through all siblings for each name would grow with the square of their
    // number.
    auto started = std::chrono::steady_clock::now();
    std::string text = "REGEDIT4\r\n";
    for (int i = 0; i < 100000; ++i) {
        text += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wide\\Key" + std::to_string(i) + "]\r\n";
    }
    Registry wide;
    std::string error;
    ASSERT_TRUE(ImportRegedit4(wide, text, &error)) << error;
    // The last key is looked up in another spelling, so the lookup in a wide key must ignore case
    // too.
    EXPECT_TRUE(wide.KeyExists("\\Registry\\Machine\\SOFTWARE\\Wide\\KEY99999"));
    for (int i = 0; i < 100000; i += 7) {
        wide.SetValue("\\Registry\\Machine\\SOFTWARE\\Wide\\Key" + std::to_string(i),
                      DwordValue("v", 1));
    }
    Registry again;
    ASSERT_TRUE(ImportRegedit4(again, ExportRegedit4(wide), &error)) << error;
    EXPECT_EQ(again.Subkeys("\\Registry\\Machine\\SOFTWARE\\Wide").size(), 100000u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// ---------------------------------------------------------------------------

TEST(MessageTable, ReadsTheTextsOfADriverFile) {
    std::string path = testing::BinaryPath("KtestDriver.sys");
    EXPECT_EQ(LoadMessageText(path, KTEST_EVENT_FIRST), "Port %2 busy.\r\n");
    EXPECT_EQ(LoadMessageText(path, KTEST_EVENT_FIRST + 1), "%2 and %3 at %1\r\n");
    // An identifier without a text gives an empty result and not an empty string, as do a missing
    // file and one that holds no messages.
    EXPECT_FALSE(LoadMessageText(path, KTEST_EVENT_FIRST + 2));
    EXPECT_FALSE(LoadMessageText(path, 0xC1060191));
    EXPECT_FALSE(LoadMessageText(path + ".missing", KTEST_EVENT_FIRST));
    // A file without the section, and one that is not ELF at all.
    EXPECT_FALSE(LoadMessageText(testing::BinaryPath("libhal.so"), KTEST_EVENT_FIRST));
    // The folder object has to outlive the load below, as the junk file lies in it.
    const testing::TempFolder folder("kernel-test");
    std::string junk = folder.path() + "/not-elf.sys";
    // The literal is split because E is a hex digit and would otherwise join the escape. The
    // temporary stream closes at the end of the statement, so the bytes are on disk before the
    // load.
    std::ofstream(junk) << "\x7f"
                           "ELF but not really";
    EXPECT_FALSE(LoadMessageText(junk, KTEST_EVENT_FIRST));
}

TEST(MessageTable, FillInsertionsAsTheViewerShowsThem) {
    EventLogEntry entry{};
    entry.ioObject = "Zellmark";
    // The strings begin at %2, since %1 stands for the I/O object's name. So %2 is the first
    // string and %3 the second.
    entry.strings = {u"Zellmark", u"second"};
    EXPECT_EQ(
        FillInsertions("%2 was unable to register a symbolic (Win32) name for the %2 device.\r\n",
                       entry),
        "Zellmark was unable to register a symbolic (Win32) name for the Zellmark device.\r\n");
    // With two strings there is nothing for %4, so it stays as written. A doubled percent sign
    // becomes one, and one that no number follows is left alone, also at the very end.
    EXPECT_EQ(FillInsertions("%1: %3, %4, 100%% %x%", entry), "Zellmark: second, %4, 100% %x%");
}

} // namespace
} // namespace ntsim
