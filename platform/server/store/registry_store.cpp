// The registry's files in the machine folder (see registry_store.h).
#include "registry_store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "ntsim/errors.h"
#include "ntsim/regedit4.h"
#include "ntsim/text.h"
#include "registry_journal.h"

namespace ntsim::server {

namespace {

// Read in one piece: the text of a large registry is tens of megabytes.
std::string ReadWhole(const std::string& path, bool* exists) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    *exists = static_cast<bool>(file);
    std::string text;
    if (file) {
        std::streamoff size = file.tellg();
        file.seekg(0);
        if (size > 0) {
            text.resize(static_cast<size_t>(size));
            file.read(text.data(), size);
            text.resize(static_cast<size_t>(file.gcount()));
        }
    }
    return text;
}

bool Exists(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0;
}

} // namespace

uint32_t RegistryDiskError(int error) {
    return error == ENOSPC || error == EDQUOT || error == EFBIG ? kErrorDiskFull
                                                                : kErrorRegistryIoFailed;
}

RegistryStore::RegistryStore(std::string folder, uint64_t compactBytes)
    : folder_(std::move(folder)), compactBytes_(compactBytes) {}

RegistryStore::~RegistryStore() {
    if (journalFd_ >= 0) {
        close(journalFd_);
    }
}

// --- Start ---------------------------------------------------------------------

void RegistryStore::Load(Registry& registry) {
    std::lock_guard lock(mutex_);
    bool exists = false;
    std::string text = ReadWhole(TextPath(), &exists);
    std::string error;
    if (exists && !ImportRegedit4(registry, text, &error)) {
        ReportDamage(TextPath(), text, SalvageRegedit4(registry, text));
    }
    size_t whole = 0;
    ReadJournalFile(registry, OldJournalPath(), &whole);
    whole = 0;
    ReadJournalFile(registry, JournalPath(), &whole);
    // What a compaction that died left beside the files is never read.
    for (const std::string& path : {NewJournalPath(), TextPath() + ".tmp"}) {
        if (Exists(path) && !Unlink(path)) {
            std::fprintf(stderr, "ntsimd: cannot remove %s: %s\n", path.c_str(),
                         std::strerror(errno));
        }
    }
    // The journal goes on after its last whole record; what follows it
    // (a record cut short, or damage kept beside) is cut off.
    if (journalFd_ >= 0) {
        close(journalFd_);
    }
    journalAside_ = false;
    journalFd_ = Open(JournalPath(), O_WRONLY | O_CREAT | O_APPEND);
    journalBytes_ = whole;
    struct stat status {};
    journalLong_ = journalFd_ < 0 || fstat(journalFd_, &status) != 0 ||
                   static_cast<uint64_t>(status.st_size) != whole;
    if (journalFd_ >= 0 && journalLong_ && CutBack(journalFd_, whole)) {
        journalLong_ = false;
    }
}

void RegistryStore::ReadJournalFile(Registry& registry, const std::string& path, size_t* whole) {
    bool exists = false;
    std::string bytes = ReadWhole(path, &exists);
    if (!exists) {
        return;
    }
    JournalReading reading = ReadJournal(bytes);
    // As they were applied: a change of a key that is gone is left out.
    std::vector<size_t> skipped;
    registry.Apply(reading.changes, RegistryWriter::System, nullptr, &skipped);
    if (!reading.damaged.empty()) {
        std::vector<std::string> problems;
        for (const JournalReading::Stretch& stretch : reading.damaged) {
            problems.push_back("bytes " + std::to_string(stretch.offset) + " to " +
                               std::to_string(stretch.offset + stretch.size - 1) +
                               ": no whole change");
        }
        ReportDamage(path, bytes, problems);
    }
    if (reading.cutShort) {
        std::fprintf(stderr, "ntsimd: %s ends in %zu bytes of a change cut short; left out\n",
                     path.c_str(), bytes.size() - reading.whole);
    }
    *whole = reading.whole;
}

// The damaged file is copied, not moved: until the next compaction has
// written what was read of it, it is still what a start reads.
void RegistryStore::ReportDamage(const std::string& path, const std::string& bytes,
                                 const std::vector<std::string>& problems) {
    std::string damaged = path + ".damaged";
    std::string report = path + " was damaged; ";
    if (int error = WriteFileAtomically(damaged, bytes)) {
        report += "it could not be kept (" + std::string(std::strerror(error)) + ")";
    } else {
        report += "kept as " + damaged;
    }
    report += ", and all but these parts of it were read:";
    for (const std::string& problem : problems) {
        report += "\n" + problem;
    }
    std::fprintf(stderr, "ntsimd: %s\n", report.c_str());
    damageReports_.push_back(report);
}

std::vector<std::string> RegistryStore::TakeDamageReports() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> reports;
    reports.swap(damageReports_);
    return reports;
}

void RegistryStore::LoadDenials(Registry& registry) {
    std::ifstream file(DenyPath());
    std::string line;
    std::lock_guard lock(mutex_);
    denied_.clear();
    while (std::getline(file, line)) {
        if (!line.empty() && registry.SetWriteDenied(line, true) == 0) {
            denied_.insert(line);
        }
    }
}

void RegistryStore::Watch(Registry& registry) {
    if (uint32_t error = Compact(registry)) {
        std::fprintf(stderr,
                     "ntsimd: cannot compact the registry at start (error %u); its journal "
                     "keeps the changes\n",
                     error);
    }
    registry.SetChangeHook([this, &registry](const std::vector<RegistryChange>& changes) {
        return Keep(registry, changes);
    });
}

// --- Changes -------------------------------------------------------------------

uint32_t RegistryStore::Keep(Registry& registry, const std::vector<RegistryChange>& changes) {
    std::string records;
    for (const RegistryChange& change : changes) {
        records += EncodeJournalRecord(change);
    }
    std::lock_guard lock(mutex_);
    if (int error = Append(records)) {
        std::fprintf(stderr, "ntsimd: cannot write %s (%s); the change is undone\n",
                     JournalPath().c_str(), std::strerror(error));
        return RegistryDiskError(error);
    }
    if (journalBytes_ > compactBytes_) {
        if (int error = CompactLocked(registry, records.size())) {
            std::fprintf(stderr, "ntsimd: cannot compact the registry (%s); the change is undone\n",
                         std::strerror(error));
            return RegistryDiskError(error);
        }
    }
    PruneDenials(registry);
    return kErrorSuccess;
}

// 0 once the records are on disk; otherwise the errno, and the journal is
// as before.
int RegistryStore::Append(const std::string& records) {
    if (int error = ReadyJournal()) {
        return error;
    }
    if (!WriteAll(journalFd_, records) || !Sync(journalFd_)) {
        int error = errno;
        // Nothing of the step stays: replaying it would bring back a change
        // that is undone.
        journalLong_ = !CutBack(journalFd_, journalBytes_);
        return error;
    }
    journalBytes_ += records.size();
    return 0;
}

// The journal open, and holding exactly what was acknowledged: 0 or the errno.
int RegistryStore::ReadyJournal() {
    if (journalFd_ < 0) {
        journalFd_ = Open(JournalPath(), O_WRONLY | O_CREAT | O_APPEND);
        if (journalFd_ < 0) {
            return errno;
        }
    }
    if (journalLong_) {
        if (!CutBack(journalFd_, journalBytes_)) {
            return errno;
        }
        journalLong_ = false;
    }
    return 0;
}

bool RegistryStore::CutBack(int fd, uint64_t size) {
    return Truncate(fd, size) && Sync(fd);
}

// --- Compaction ----------------------------------------------------------------

uint32_t RegistryStore::Compact(Registry& registry) {
    std::lock_guard lock(mutex_);
    if (int error = CompactLocked(registry, 0)) {
        return RegistryDiskError(error);
    }
    PruneDenials(registry);
    return kErrorSuccess;
}

int RegistryStore::CompactLocked(Registry& registry, uint64_t pending) {
    // 1. Changes go to a fresh journal from here on; the old one stays
    //    until the text that holds it is in place.
    int oldFd = -1;
    uint64_t oldBytes = 0;
    int error = SetJournalAside(&oldFd, &oldBytes);
    // 2. The text, of this moment: it holds every change of both journals.
    bool folderSynced = false;
    if (error == 0) {
        error = WriteFileAtomically(TextPath(), ExportRegedit4(registry), &folderSynced);
    }
    if (error != 0) {
        // The change that asked for the compaction fails: its records go
        // from the journal that holds them. Should that fail too, they stay
        // where a start reads them, and so the change is kept after all.
        bool aside = oldFd >= 0;
        uint64_t& bytes = aside ? oldBytes : journalBytes_;
        if (pending > 0 && CutBack(aside ? oldFd : journalFd_, bytes - pending)) {
            bytes -= pending;
        } else if (pending > 0) {
            std::fprintf(stderr, "ntsimd: cannot cut the change off the journal; it is kept\n");
            error = 0;
        }
        if (oldFd >= 0) {
            close(oldFd);
        }
        return error;
    }
    // 3. The set-aside journal goes once the rename of the text is on disk.
    //    Should it come back all the same, it holds nothing the text lacks.
    if (!folderSynced) {
        std::fprintf(stderr, "ntsimd: the folder of %s cannot be synced; %s stays\n",
                     TextPath().c_str(), OldJournalPath().c_str());
    } else if (Exists(OldJournalPath())) {
        if (Unlink(OldJournalPath())) {
            SyncFolder();
        } else {
            std::fprintf(stderr, "ntsimd: cannot remove %s (%s); a later compaction does\n",
                         OldJournalPath().c_str(), std::strerror(errno));
        }
    }
    if (oldFd >= 0) {
        close(oldFd);
    }
    return 0;
}

// Sets the journal aside and puts a fresh one in its place (oldFd: the
// journal set aside, or -1 when the journal stays); 0 or the errno. A
// journal already set aside by a compaction that could not write its text
// stays as it is, and the journal goes on: the text holds both.
int RegistryStore::SetJournalAside(int* oldFd, uint64_t* oldBytes) {
    if (!journalAside_ && Exists(OldJournalPath())) {
        return 0;
    }
    if (int error = ReadyJournal()) {
        return error;
    }
    int fresh = Open(NewJournalPath(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND);
    if (fresh < 0) {
        return errno;
    }
    if (!journalAside_ && !Rename(JournalPath(), OldJournalPath())) {
        int error = errno;
        close(fresh);
        Unlink(NewJournalPath());
        return error;
    }
    // From here the journal's file is the set-aside one until the fresh
    // one is in place.
    journalAside_ = true;
    if (!Rename(NewJournalPath(), JournalPath())) {
        int error = errno;
        close(fresh);
        Unlink(NewJournalPath());
        return error;
    }
    journalAside_ = false;
    *oldFd = journalFd_;
    *oldBytes = journalBytes_;
    journalFd_ = fresh;
    journalBytes_ = 0;
    return SyncFolder() ? 0 : errno;
}

// --- Write denials -------------------------------------------------------------

uint32_t RegistryStore::SetWriteDenied(Registry& registry, const std::string& path, bool denied) {
    if (uint32_t result = registry.SetWriteDenied(path, denied)) {
        return result;
    }
    std::lock_guard lock(mutex_);
    const std::set<std::string> before = denied_;
    bool wasDenied = false;
    // Kept by the hive's stored name, so that a later allow finds it.
    for (auto it = denied_.begin(); it != denied_.end();) {
        bool same = EqualsNoCase(*it, path);
        wasDenied = wasDenied || same;
        it = same ? denied_.erase(it) : std::next(it);
    }
    if (denied) {
        denied_.insert(path);
    }
    // A denial that is not on disk is not kept either.
    if (int error = SaveDenials()) {
        denied_ = before;
        registry.SetWriteDenied(path, wasDenied);
        return RegistryDiskError(error);
    }
    return kErrorSuccess;
}

int RegistryStore::SaveDenials() {
    std::string text;
    for (const auto& path : denied_) {
        text += path + "\n";
    }
    return WriteFileAtomically(DenyPath(), text);
}

// A deleted key took its denial with it; a key made later under the same
// name must not get it back at the next start.
void RegistryStore::PruneDenials(Registry& registry) {
    bool pruned = false;
    for (auto it = denied_.begin(); it != denied_.end();) {
        if (registry.IsWriteDenied(*it)) {
            ++it;
        } else {
            it = denied_.erase(it);
            pruned = true;
        }
    }
    if (pruned) {
        SaveDenials();
    }
}

// --- The file system -----------------------------------------------------------

// The fault of the call, if one is due: its errno, or kKilledHere.
int RegistryStore::DueFault(DiskCall call) {
    std::lock_guard lock(faultMutex_);
    calls_[static_cast<size_t>(call)]++;
    auto it = faults_.find(call);
    if (it == faults_.end()) {
        return 0;
    }
    int due = 0;
    for (auto fault = it->second.begin(); fault != it->second.end();) {
        if (--fault->countdown > 0) {
            ++fault;
            continue;
        }
        due = due == kKilledHere ? due : fault->error;
        fault = it->second.erase(fault);
    }
    if (it->second.empty()) {
        faults_.erase(it);
    }
    return due;
}

bool RegistryStore::Fails(DiskCall call) {
    int due = DueFault(call);
    if (due == kKilledHere) {
        raise(SIGKILL);
    }
    errno = due;
    return due != 0;
}

void RegistryStore::InjectFault(DiskCall call, int nth, int error) {
    std::lock_guard lock(faultMutex_);
    faults_[call].push_back({nth < 1 ? 1 : nth, error == 0 ? EIO : error});
}

void RegistryStore::ClearFaults() {
    std::lock_guard lock(faultMutex_);
    faults_.clear();
}

uint64_t RegistryStore::Calls(DiskCall call) const {
    std::lock_guard lock(faultMutex_);
    return calls_[static_cast<size_t>(call)];
}

int RegistryStore::Open(const std::string& path, int flags) {
    if (Fails(DiskCall::Open)) {
        return -1;
    }
    return open(path.c_str(), flags | O_CLOEXEC, 0600);
}

// A write that fails or is killed has written half of what was left, as a
// disk that fills up or a process that dies in its write leaves it.
bool RegistryStore::WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        int due = DueFault(DiskCall::Write);
        size_t size = bytes.size() - done;
        if (due != 0) {
            size /= 2;
        }
        ssize_t written = size == 0 ? 0 : write(fd, bytes.data() + done, size);
        if (due == kKilledHere) {
            raise(SIGKILL);
        }
        if (due != 0) {
            errno = due;
            return false;
        }
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            if (written == 0) {
                errno = ENOSPC;
            }
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}

bool RegistryStore::Sync(int fd) {
    return !Fails(DiskCall::Sync) && fdatasync(fd) == 0;
}

// A rename or an unlink is on disk once the folder is.
bool RegistryStore::SyncFolder() {
    int folder = Open(folder_, O_RDONLY | O_DIRECTORY);
    if (folder < 0) {
        return false;
    }
    bool synced = !Fails(DiskCall::Sync) && fsync(folder) == 0;
    int error = errno;
    close(folder);
    errno = error;
    return synced;
}

bool RegistryStore::Rename(const std::string& from, const std::string& to) {
    return !Fails(DiskCall::Rename) && rename(from.c_str(), to.c_str()) == 0;
}

bool RegistryStore::Truncate(int fd, uint64_t size) {
    return !Fails(DiskCall::Truncate) && ftruncate(fd, static_cast<off_t>(size)) == 0;
}

bool RegistryStore::Unlink(const std::string& path) {
    return !Fails(DiskCall::Unlink) && unlink(path.c_str()) == 0;
}

// Written beside, synced and renamed over the file: a crash leaves the old
// file or the new one. 0 once the new file is in place, or the errno of the
// step that failed (the old file is as it was); `folderSynced` tells
// whether the rename is on disk too.
int RegistryStore::WriteFileAtomically(const std::string& path, const std::string& bytes,
                                       bool* folderSynced) {
    std::string temporary = path + ".tmp";
    int fd = Open(temporary, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) {
        return errno;
    }
    int error = WriteAll(fd, bytes) && Sync(fd) ? 0 : errno;
    if (close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && !Rename(temporary, path)) {
        error = errno;
    }
    if (error != 0) {
        unlink(temporary.c_str());
        return error;
    }
    bool synced = SyncFolder();
    if (folderSynced != nullptr) {
        *folderSynced = synced;
    }
    return 0;
}

} // namespace ntsim::server
