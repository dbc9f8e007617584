// The registry as the machine keeps it in its folder: the REGEDIT4 text
// (registry.reg), the journal of every change since (registry.journal),
// and the keys whose writes are refused (registry.deny). A change is
// acknowledged only once its record is in the journal and on disk; the
// text is written whole (compaction) at start, at a clean shutdown and
// whenever the journal has grown past its size.
//
// A compaction goes step by step, and a kill at any step leaves files that
// the next start reads whole: a fresh journal is made beside
// (registry.journal.new), the journal is set aside (registry.journal.old)
// and the fresh one put in its place; the text is written beside
// (registry.reg.tmp), synced and renamed over the old one; then the
// set-aside journal goes. A start reads the text, the set-aside journal,
// then the journal; replaying a change that the text already holds gives
// the same registry. A step that fails leaves the files as they were
// before it (a journal already set aside stays until a later compaction
// writes the text), and fails the change that asked for the compaction
// with the disk's error, its record cut off again; the next change tries
// anew, so the registry is writable once the cause is gone.
//
// What cannot be read at start is kept beside as "<file>.damaged" and
// reported: of the text, the lines that were left out; of a journal, the
// stretches that held no whole record, whose later whole records are read
// all the same. A record that a crash cut short at the end of the journal
// is no damage (it was never acknowledged) and is cut off.
#pragma once

#include <array>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ntsim/registry.h"

namespace ntsim::server {

// The calls of the store into the file system. A test makes one fail, or
// has the process killed at it, by its kind and count (InjectFault), as the
// kernel's services fail on demand.
enum class DiskCall { Open, Write, Sync, Rename, Truncate, Unlink };
constexpr size_t kDiskCallKinds = 6;

class RegistryStore {
public:
    static constexpr uint64_t kCompactBytes = 8u << 20;

    // The store in `folder`; the journal is compacted once it holds more
    // than `compactBytes`.
    explicit RegistryStore(std::string folder, uint64_t compactBytes = kCompactBytes);
    ~RegistryStore();
    RegistryStore(const RegistryStore&) = delete;
    RegistryStore& operator=(const RegistryStore&) = delete;

    // At start: the text, then the journals, into `registry`.
    void Load(Registry& registry);
    // Then the write denials of registry.deny, of keys that exist.
    void LoadDenials(Registry& registry);
    // Compacts and, from then on, keeps every change of `registry` (as its
    // change hook).
    void Watch(Registry& registry);
    // Writes the whole text and starts the journal anew: 0, or the Win32
    // error of the step that failed (what was acknowledged is kept either way).
    uint32_t Compact(Registry& registry);

    // Refuses (or allows again) the writes of programs to the key, and keeps
    // that in registry.deny: 0, or the Win32 error, and then nothing changed.
    uint32_t SetWriteDenied(Registry& registry, const std::string& path, bool denied);

    // What the load could not read, one report per file; given out once.
    std::vector<std::string> TakeDamageReports();

    std::string TextPath() const { return folder_ + "/registry.reg"; }
    std::string JournalPath() const { return folder_ + "/registry.journal"; }
    std::string OldJournalPath() const { return folder_ + "/registry.journal.old"; }
    std::string NewJournalPath() const { return folder_ + "/registry.journal.new"; }
    std::string DenyPath() const { return folder_ + "/registry.deny"; }

    // Fault injection: the `nth` next call of the kind fails once with the
    // errno `error`, or, with kKilledHere, the process is killed (SIGKILL)
    // where that call would be made. Faults are forgotten by ClearFaults.
    static constexpr int kKilledHere = -1;
    void InjectFault(DiskCall call, int nth = 1, int error = EIO);
    void ClearFaults();
    // The calls of the kind made so far.
    uint64_t Calls(DiskCall call) const;

private:
    // The change hook of the registry: keeps the step's changes.
    uint32_t Keep(Registry& registry, const std::vector<RegistryChange>& changes);
    int ReadyJournal();
    int Append(const std::string& records);
    // A compaction; `pending` is the size of the records of the change that
    // asked for it, at the end of the journal, cut off when it fails.
    int CompactLocked(Registry& registry, uint64_t pending);
    int SetJournalAside(int* oldFd, uint64_t* oldBytes);
    bool CutBack(int fd, uint64_t size);
    void ReadJournalFile(Registry& registry, const std::string& path, size_t* whole);
    void ReportDamage(const std::string& path, const std::string& bytes,
                      const std::vector<std::string>& problems);
    int SaveDenials();
    void PruneDenials(Registry& registry);

    // The file system, through the faults. Each returns what its system call
    // does (errno set on failure).
    int DueFault(DiskCall call);
    bool Fails(DiskCall call);
    int Open(const std::string& path, int flags);
    bool WriteAll(int fd, const std::string& bytes);
    bool Sync(int fd);
    bool SyncFolder();
    bool Rename(const std::string& from, const std::string& to);
    bool Truncate(int fd, uint64_t size);
    bool Unlink(const std::string& path);
    int WriteFileAtomically(const std::string& path, const std::string& bytes,
                            bool* folderSynced = nullptr);

    const std::string folder_;
    const uint64_t compactBytes_;

    std::mutex mutex_;
    int journalFd_ = -1;
    uint64_t journalBytes_ = 0; // acknowledged, in the journal
    // The file may hold more than journalBytes_: a failed append that could
    // not be cut off; cut before the next one.
    bool journalLong_ = false;
    // The journal's file is registry.journal.old: setting it aside worked,
    // putting the fresh one in its place did not.
    bool journalAside_ = false;
    std::set<std::string> denied_; // registry paths, as given
    std::vector<std::string> damageReports_;

    mutable std::mutex faultMutex_;
    struct Fault {
        int countdown;
        int error;
    };
    std::map<DiskCall, std::vector<Fault>> faults_;
    std::array<uint64_t, kDiskCallKinds> calls_{};
};

// The Win32 error of a failed disk call (its errno): ERROR_DISK_FULL for
// no space, ERROR_REGISTRY_IO_FAILED otherwise.
uint32_t RegistryDiskError(int error);

} // namespace ntsim::server
