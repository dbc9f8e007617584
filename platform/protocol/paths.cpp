// Machine folder and path translation between the machine and its host.
#include "ntsim/paths.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ntsim/protocol.h"
#include "ntsim/text.h"

namespace ntsim::paths {

namespace {

// The name of an existing entry of `folder` that equals `name` but for
// letter case, or `name` itself.
std::string MatchCase(const std::string& folder, const std::string& name) {
    // The exact spelling is tried first, so the folder is scanned only for a name that is not
    // there as written, and where both "A" and "a" exist the one asked for wins.
    struct stat info;
    if (stat((folder + "/" + name).c_str(), &info) == 0) {
        return name;
    }
    // A folder that cannot be opened, such as one not made yet, gives the name back unchanged, so
    // HostPath can also name files still to be created.
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return name;
    }
    std::string found = name;
    while (dirent* entry = readdir(dir)) {
        if (EqualsNoCase(entry->d_name, name)) {
            found = entry->d_name;
            break;
        }
    }
    closedir(dir);
    return found;
}

// Gives "name (uid 1000)", or just "uid 1000" when the user has no entry or the lookup fails. The
// looked-up name lies in the local buffer, so it must be copied into the string before returning.
std::string UserName(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[1024];
    std::string name = "uid " + std::to_string(uid);
    if (getpwuid_r(uid, &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr) {
        name = std::string(found->pw_name) + " (" + name + ")";
    }
    return name;
}

// Wording for the refusal messages; both callers have already ruled out a directory.
std::string Kind(mode_t mode) {
    if (S_ISREG(mode)) {
        return "a file";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    if (S_ISLNK(mode)) {
        return "a symbolic link";
    }
    return "not a folder";
}

// Whether `uid` may own what this process trusts in a machine folder: this
// user, and where only connecting is asked, root, who may make a machine
// for this user's limited programs.
bool Trusted(uid_t uid, bool rootTrusted) {
    return uid == geteuid() || (rootTrusted && uid == 0);
}

// An entry of the machine folder that someone else could have put there:
// it, and for a folder (drive_c) what a link of this user's leads to, must
// be this user's. The socket is never a link.
bool CheckEntry(const std::string& path, bool folder, bool rootTrusted, std::string* why) {
    // lstat looks at the entry itself, so that a link can be told from what it leads to.
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) {
        // An absent entry passes, since a new machine folder has neither socket nor drive_c; any
        // other error refuses.
        return errno == ENOENT;
    }
    const std::string planted = ": someone else may have put it there";
    if (S_ISLNK(info.st_mode)) {
        if (!folder) {
            *why = path + " is a symbolic link" + planted;
            return false;
        }
        // The link's own owner is checked before it is followed, because that user decides where
        // it leads.
        if (!Trusted(info.st_uid, rootTrusted)) {
            *why = path + " is a symbolic link that belongs to " + UserName(info.st_uid) +
                   ", not to you" + planted;
            return false;
        }
        // This overwrites info with the link's target, so the owner and folder checks below judge
        // the target.
        if (stat(path.c_str(), &info) != 0) {
            *why = path + " is a symbolic link that leads nowhere";
            return false;
        }
        if (!Trusted(info.st_uid, rootTrusted)) {
            *why = path + " leads to what " + UserName(info.st_uid) + " owns, not to you" + planted;
            return false;
        }
    } else if (!Trusted(info.st_uid, rootTrusted)) {
        *why = path + " belongs to " + UserName(info.st_uid) + ", not to you" + planted;
        return false;
    }
    if (folder && !S_ISDIR(info.st_mode)) {
        *why = path + " is " + Kind(info.st_mode) + ", not a folder";
        return false;
    }
    return true;
}

// The folders above `folder`: each is this user's or root's, and only a
// sticky one may be writable by others.
bool CheckAncestors(const std::string& folder, std::string* why) {
    // Cuts one component off per round: "/home/u/.ntsim" has "/home/u", "/home" and "/" checked,
    // and the loop ends once the path is one character long. The folder itself is left to
    // CheckFolder.
    std::string path = folder;
    while (path.size() > 1) {
        size_t slash = path.rfind('/');
        if (slash == std::string::npos) {
            break;
        }
        // For "/home" the slash is at 0 and the substring would be empty, so "/" is put in by
        // hand; otherwise the root would be skipped.
        path = slash == 0 ? "/" : path.substr(0, slash);
        struct stat info;
        if (stat(path.c_str(), &info) != 0) {
            // A missing parent is passed over, as PrepareMachineFolder calls this before it makes
            // the folders; the existing ones further up are still checked.
            continue;
        }
        bool trusted = info.st_uid == geteuid() || info.st_uid == 0;
        // In a sticky folder others may not rename or remove entries they do not own, so mode 1777
        // passes while 0775 does not.
        bool othersWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !(info.st_mode & S_ISVTX);
        if (!trusted || othersWrite) {
            *why =
                "the folder " + path + " above the machine folder " +
                (trusted ? "is writable by other users" : "belongs to " + UserName(info.st_uid)) +
                ": they could replace the machine folder";
            return false;
        }
    }
    return true;
}

} // namespace

namespace {

// The checks of an existing machine folder that both connecting and
// starting a machine need.
bool CheckFolder(const std::string& folder, const struct stat& info, bool rootTrusted,
                 std::string* why) {
    const std::string named = "the machine folder " + folder;
    if (!S_ISDIR(info.st_mode)) {
        *why = named + " is " + Kind(info.st_mode) + ", not a folder";
        return false;
    }
    // The caller's info describes what the path leads to, so a link in its place needs an lstat of
    // its own. A link made by root is accepted even when rootTrusted is false.
    struct stat link;
    if (lstat(folder.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && link.st_uid != geteuid() &&
        link.st_uid != 0) {
        *why = named + " is a symbolic link that belongs to " + UserName(link.st_uid);
        return false;
    }
    if (!Trusted(info.st_uid, rootTrusted)) {
        *why = named + " belongs to " + UserName(info.st_uid) + ", not to you (" +
               UserName(geteuid()) + "); the machine runs only in a folder of your own";
        return false;
    }
    // Unlike in CheckAncestors, the sticky bit is no excuse here: others could still add entries
    // to the machine folder.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(info.st_mode & 07777));
        *why = named + " is writable by other users (mode " + mode + "); make it 0700";
        return false;
    }
    return CheckEntry(folder + "/ntsimd.sock", false, rootTrusted, why) &&
           CheckEntry(folder + "/drive_c", true, rootTrusted, why);
}

} // namespace

// Used for connecting: it creates nothing and accepts a folder of root's, which
// PrepareMachineFolder does not.
bool CheckMachineFolder(const std::string& folder, std::string* why) {
    if (!CheckAncestors(folder, why)) {
        return false;
    }
    struct stat info;
    if (stat(folder.c_str(), &info) != 0) {
        return true; // nothing there yet to connect to
    }
    return CheckFolder(folder, info, true, why);
}

// Only the marker's presence counts, not its content; with lstat even a link that leads nowhere is
// enough.
bool IsLimitedView(const std::string& folder) {
    struct stat info;
    return lstat((folder + "/" + protocol::kLimitedMarkerName).c_str(), &info) == 0;
}

// The order matters: the parents are checked before anything is created below them, the folder is
// then made if missing, and new and existing folders alike go through CheckFolder and the write
// tests.
bool PrepareMachineFolder(const std::string& folder, std::string* why) {
    const std::string named = "the machine folder " + folder;
    if (!CheckAncestors(folder, why)) {
        return false;
    }
    struct stat info;
    if (stat(folder.c_str(), &info) != 0) {
        // ENOTDIR goes on to MakeFolders as well, whose failure yields the clearer message about a
        // part of the path.
        if (errno != ENOENT && errno != ENOTDIR) {
            *why = "cannot use " + named + ": " + std::strerror(errno);
            return false;
        }
        if (!MakeFolders(folder)) {
            // Saved first, because building the message may change errno.
            int error = errno;
            *why = "cannot create " + named + ": " +
                   (error == EROFS ? std::string("it lies on a read-only file system")
                    : error == ENOTDIR || error == EEXIST
                        ? std::string("a part of its path is not a folder")
                        : std::string(std::strerror(error)));
            return false;
        }
        // The first stat failed, so info must be filled again before CheckFolder reads it.
        if (stat(folder.c_str(), &info) != 0) {
            *why = "cannot use " + named + ": " + std::strerror(errno);
            return false;
        }
    }
    if (!CheckFolder(folder, info, false, why)) {
        return false;
    }
    struct statvfs volume;
    // Asked before access() to give a plainer message; if statvfs itself fails, access() still
    // decides.
    if (statvfs(folder.c_str(), &volume) == 0 && (volume.f_flag & ST_RDONLY) != 0) {
        *why = named + " lies on a read-only file system";
        return false;
    }
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        *why = "cannot write in " + named + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

std::string MachineFolder() {
    const char* configured = std::getenv("NTSIM_MACHINE");
    // An empty variable counts as unset.
    if (configured != nullptr && configured[0] != '\0') {
        return configured;
    }
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + "/.ntsim";
}

// Makes each prefix in turn: for "/a/b" the empty one is skipped, then "/a" and "/a/b" are made
// with mode 0700. Existing folders keep their mode.
bool MakeFolders(const std::string& hostPath) {
    std::string partial;
    size_t position = 0;
    while (position <= hostPath.size()) {
        size_t next = hostPath.find('/', position);
        if (next == std::string::npos) {
            next = hostPath.size();
        }
        partial = hostPath.substr(0, next);
        if (!partial.empty() && mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
        position = next + 1;
    }
    struct stat info;
    // EEXIST was accepted above even if a plain file has the name, so the end result is checked
    // here.
    return stat(hostPath.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Replaces the known names in a single pass, without expanding the inserted text again. An unknown
// "%x%" is copied with its percent signs, and a percent sign without a partner is copied with the
// rest of the text.
std::string ExpandEnvironment(const std::string& windowsPath) {
    std::string result;
    size_t position = 0;
    while (position < windowsPath.size()) {
        size_t open = windowsPath.find('%', position);
        // With no opening sign, close becomes npos too, so one test covers both cases.
        size_t close = open == std::string::npos ? open : windowsPath.find('%', open + 1);
        if (close == std::string::npos) {
            result += windowsPath.substr(position);
            break;
        }
        std::string name = windowsPath.substr(open + 1, close - open - 1);
        result += windowsPath.substr(position, open - position);
        if (EqualsNoCase(name, "SystemRoot") || EqualsNoCase(name, "windir")) {
            result += kSystemRoot;
        } else if (EqualsNoCase(name, "SystemDrive")) {
            result += "C:";
        } else {
            result += windowsPath.substr(open, close - open + 1);
        }
        position = close + 1;
    }
    return result;
}

// Reduces each accepted form to a path from the root of the drive, resolves the dots, then looks
// up the letter case on the host. "C:/a/../b" ends as drive_c/b under the machine folder. A result
// does not mean that the file exists.
std::optional<std::string> HostPath(const std::string& machineFolder,
                                    const std::string& windowsPath, bool relativeToSystemRoot) {
    std::string path = ExpandEnvironment(windowsPath);
    for (char& c : path) {
        if (c == '/') {
            c = '\\';
        }
    }
    if (StartsWithNoCase(path, "\\??\\")) {
        path = path.substr(4);
    }
    if (StartsWithNoCase(path, "\\SystemRoot\\") || EqualsNoCase(path, "\\SystemRoot")) {
        // 11 is the length of "\SystemRoot", so what is appended is empty or starts with a
        // backslash.
        path = std::string(kSystemRoot) + path.substr(11);
    }
    if (path.size() >= 2 && path[1] == ':') {
        if (path[0] != 'C' && path[0] != 'c') {
            return std::nullopt; // the machine has one drive
        }
        path = path.substr(2);
        // "C:a" is taken as "C:\a"; no current folder is kept for the drive.
        if (path.empty() || path[0] != '\\') {
            path = "\\" + path;
        }
    } else if (path.empty() || path[0] != '\\') {
        if (!relativeToSystemRoot) {
            return std::nullopt;
        }
        // Drops the drive letter and colon from kSystemRoot, as the code below expects a path
        // without them.
        path = std::string(kSystemRoot).substr(2) + "\\" + path;
    } else if (path.size() >= 2 && path[1] == '\\') {
        return std::nullopt; // a UNC or device path names no file of the drive
    }

    // Split into components; "." stays, ".." goes up but never above C:\.
    std::vector<std::string> components;
    for (auto& component : SplitPath(path)) {
        if (component == ".") {
            continue;
        }
        if (component == "..") {
            if (!components.empty()) {
                components.pop_back();
            }
            continue;
        }
        components.push_back(std::move(component));
    }

    std::string host = machineFolder + "/drive_c";
    for (const auto& component : components) {
        // Each component is matched in the host folder found so far, so the order must stay. From
        // the first missing one on, the names keep the spelling given.
        host += "/" + MatchCase(host, component);
    }
    return host;
}

std::string SystemRootFolder(const std::string& machineFolder) {
    // Dereferenced unchecked, which relies on kSystemRoot being a path on drive C.
    return *HostPath(machineFolder, kSystemRoot);
}

} // namespace ntsim::paths
