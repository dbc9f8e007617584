// What the kernel keeps of a loaded driver: its driver object and names,
// the admission of its requests, its pool and the ports it may touch.
#pragma once

#include <ntddk.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ntsim {

// A count that many threads change at once without sharing a word: each
// thread counts in its own shard, and the count is their sum. A thread
// takes back what it added on the same thread.
class ShardedCount {
public:
    void Add(int delta) { shards_[ShardOfThread()].count.fetch_add(delta); }
    int Sum() const {
        int sum = 0;
        for (const Shard& shard : shards_) {
            sum += shard.count.load();
        }
        return sum;
    }

private:
    static constexpr size_t kShards = 16;
    struct alignas(64) Shard {
        std::atomic<int> count{0};
    };
    static size_t ShardOfThread();
    Shard shards_[kShards];
};

// A port or memory range that a driver may touch, as the board sees it.
struct AllowedRange {
    uint64_t first;
    uint64_t last; // inclusive
};

struct DriverRecord {
    std::string name;
    std::string imagePath;
    void* image = nullptr; // dlopen handle
    DRIVER_OBJECT object{};
    std::u16string driverName;   // "\Driver\<name>", backs object.DriverName
    std::u16string registryPath; // backs registryPathString
    UNICODE_STRING registryPathString{};
    UNICODE_STRING hardwareDatabase{};
    std::u16string hardwareDatabaseText;

    // Admission of requests: started once DriverEntry succeeded, unloading
    // from the moment UnloadDriver begins. inFlight counts requests inside
    // the driver, in shards by thread so that threads with requests at once
    // write no common word; UnloadDriver waits for their sum to reach 0.
    std::atomic<bool> started{false};
    std::atomic<bool> unloading{false};
    ShardedCount inFlight;
    std::mutex idleMutex;
    std::condition_variable idle;

    std::atomic<uint64_t> poolBytes{0};

    // Ports the driver's claims cover (translated into port space), read by
    // the verifier on every port access without a lock: a change publishes a
    // new list whole, and the lists before it stay with the record.
    std::mutex rangesMutex;
    std::atomic<const std::vector<AllowedRange>*> claimedPorts{nullptr};
    std::vector<std::unique_ptr<const std::vector<AllowedRange>>> portLists;
};

} // namespace ntsim
