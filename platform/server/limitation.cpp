// Which Linux processes run as the machine's limited user. `ntsim runas
// limited` asks for it for its child; the machine then finds every process
// that descends from that child, however far it has moved from it:
//  - the child runs in a user namespace of its own, which no process of it
//    can leave (entering the machine's namespace again needs rights that it
//    has not); its namespaces, and every namespace made inside them, are
//    limited for as long as the machine runs;
//  - where the host allows no user namespaces, the asking ntsim (a child
//    subreaper, which takes in every orphan below it) stands for them: a
//    process below it is limited while it lives.
// Only a process that is itself not limited may ask, and only for its own child.
#include <dirent.h>
#include <fcntl.h>
#include <linux/nsfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "server.h"

namespace ntsim::server {

namespace {

struct NamespaceId {
    dev_t device;
    ino_t inode;
    bool operator==(const NamespaceId&) const = default;
};

constexpr size_t kNamespacesBeforeCleanup = 64;

std::mutex gLimitMutex;
std::unordered_map<uint32_t, pid_t> gLimitingProcesses; // process id -> its Linux pid
// Held open, so that a namespace's number is not given to another.
std::vector<std::pair<NamespaceId, int>> gLimitedNamespaces;

// The parent of a Linux process, from /proc; 0 when unknown.
pid_t ParentPid(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return 0;
    }
    // The command name may hold spaces and parentheses: the state and the
    // parent follow the last ')'.
    size_t close = line.rfind(')');
    if (close == std::string::npos || close + 4 >= line.size()) {
        return 0;
    }
    char state = 0;
    int parent = 0;
    if (sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2) {
        return 0;
    }
    return parent;
}

int OpenUserNamespace(pid_t pid) {
    std::string path =
        pid == 0 ? "/proc/self/ns/user" : "/proc/" + std::to_string(pid) + "/ns/user";
    return open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

bool IdOf(int fd, NamespaceId* id) {
    struct stat info;
    if (fstat(fd, &info) != 0) {
        return false;
    }
    *id = {info.st_dev, info.st_ino};
    return true;
}

bool IsLimitedNamespace(const NamespaceId& id) {
    for (const auto& [limited, fd] : gLimitedNamespaces) {
        if (limited == id) {
            return true;
        }
    }
    return false;
}

// Whether the process's user namespace, or one that holds it, is limited.
bool InLimitedNamespace(pid_t pid) {
    if (gLimitedNamespaces.empty()) {
        return false;
    }
    int fd = OpenUserNamespace(pid);
    // Each step goes one namespace up; the machine's own ends the walk.
    for (int depth = 0; fd >= 0 && depth < 40; ++depth) {
        NamespaceId id{};
        if (!IdOf(fd, &id)) {
            break;
        }
        if (IsLimitedNamespace(id)) {
            close(fd);
            return true;
        }
        int parent = ioctl(fd, NS_GET_PARENT);
        close(fd);
        fd = parent;
    }
    if (fd >= 0) {
        close(fd);
    }
    return false;
}

bool BelowLimitingProcess(pid_t pid) {
    if (gLimitingProcesses.empty()) {
        return false;
    }
    for (int depth = 0; depth < 64 && pid > 1; ++depth) {
        pid = ParentPid(pid);
        for (const auto& [id, limiting] : gLimitingProcesses) {
            if (limiting == pid) {
                return true;
            }
        }
    }
    return false;
}

// The user namespaces that hold a living process, with those above them.
std::vector<NamespaceId> NamespacesInUse() {
    std::vector<NamespaceId> used;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return used;
    }
    while (dirent* entry = readdir(proc)) {
        pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) {
            continue;
        }
        int fd = OpenUserNamespace(pid);
        for (int depth = 0; fd >= 0 && depth < 40; ++depth) {
            NamespaceId id{};
            if (!IdOf(fd, &id) || std::find(used.begin(), used.end(), id) != used.end()) {
                break;
            }
            used.push_back(id);
            int parent = ioctl(fd, NS_GET_PARENT);
            close(fd);
            fd = parent;
        }
        if (fd >= 0) {
            close(fd);
        }
    }
    closedir(proc);
    return used;
}

// Limited namespaces that no process uses any more are let go, once there
// are many of them.
void ForgetUnusedNamespaces() {
    if (gLimitedNamespaces.size() < kNamespacesBeforeCleanup) {
        return;
    }
    std::vector<NamespaceId> used = NamespacesInUse();
    std::erase_if(gLimitedNamespaces, [&](const std::pair<NamespaceId, int>& limited) {
        if (std::find(used.begin(), used.end(), limited.first) != used.end()) {
            return false;
        }
        close(limited.second);
        return true;
    });
}

} // namespace

bool IsLimitedLinuxProcess(pid_t pid) {
    std::lock_guard lock(gLimitMutex);
    return InLimitedNamespace(pid) || BelowLimitingProcess(pid);
}

uint32_t LimitLinuxProcess(const Process& registrant, pid_t pid) {
    if (registrant.limited || ParentPid(pid) != registrant.pid) {
        return kErrorAccessDenied;
    }
    std::lock_guard lock(gLimitMutex);
    ForgetUnusedNamespaces();
    gLimitingProcesses[registrant.id] = registrant.pid;
    int own = OpenUserNamespace(0);
    int child = OpenUserNamespace(pid);
    NamespaceId ownId{}, childId{};
    if (own >= 0 && child >= 0 && IdOf(own, &ownId) && IdOf(child, &childId) &&
        !(ownId == childId) && !IsLimitedNamespace(childId)) {
        gLimitedNamespaces.push_back({childId, child});
        child = -1;
    }
    if (own >= 0) {
        close(own);
    }
    if (child >= 0) {
        close(child);
    }
    return kErrorSuccess;
}

void ForgetLimitingProcess(uint32_t processId) {
    std::lock_guard lock(gLimitMutex);
    gLimitingProcesses.erase(processId);
}

} // namespace ntsim::server
