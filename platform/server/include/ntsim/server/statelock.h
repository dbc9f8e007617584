// The machine's state lock: every request holds it shared, reset and
// shutdown hold it alone. Requests come from many threads at once and are
// short, so a shared hold touches only a counter of the thread's own
// shard, never a word that all threads write; the rare exclusive hold pays
// instead, by waiting until every shard is empty. Meets the SharedMutex
// requirements, for std::shared_lock and std::unique_lock. Not recursive.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace ntsim::server {

class StateLock {
public:
    void lock_shared() {
        Shard& shard = shards_[ShardOfThread()];
        for (;;) {
            shard.readers.fetch_add(1, std::memory_order_seq_cst);
            if (!exclusive_.load(std::memory_order_seq_cst)) {
                return;
            }
            // An exclusive holder is there or on its way: step back and wait.
            shard.readers.fetch_sub(1, std::memory_order_release);
            std::unique_lock lock(mutex_);
            released_.wait(lock, [this] { return !exclusive_.load(); });
        }
    }

    void unlock_shared() {
        shards_[ShardOfThread()].readers.fetch_sub(1, std::memory_order_release);
    }

    void lock() {
        std::unique_lock lock(mutex_);
        released_.wait(lock, [this] { return !exclusive_.load(); });
        exclusive_.store(true, std::memory_order_seq_cst);
        lock.unlock();
        // Requests already inside finish; new ones wait above.
        for (const Shard& shard : shards_) {
            while (shard.readers.load(std::memory_order_acquire) != 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
    }

    void unlock() {
        {
            std::lock_guard lock(mutex_);
            exclusive_.store(false, std::memory_order_seq_cst);
        }
        released_.notify_all();
    }

private:
    static constexpr size_t kShards = 64;

    struct alignas(64) Shard {
        std::atomic<uint32_t> readers{0};
    };

    static size_t ShardOfThread() {
        static std::atomic<size_t> nextShard{0};
        thread_local size_t shard = nextShard.fetch_add(1, std::memory_order_relaxed) % kShards;
        return shard;
    }

    Shard shards_[kShards];
    std::atomic<bool> exclusive_{false};
    std::mutex mutex_;
    std::condition_variable released_;
};

} // namespace ntsim::server
