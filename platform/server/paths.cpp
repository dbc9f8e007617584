// Machine folder and path translation between the machine and its host.
#include "paths.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "ntsim/platform.h"

namespace ntsim::paths {

namespace {

// The name of an existing entry of `folder` that equals `name` but for
// letter case, or `name` itself.
std::string MatchCase(const std::string& folder, const std::string& name) {
    struct stat info;
    // An entry spelled exactly like `name` wins, so the folder is scanned only when the spelling
    // differs or nothing matches.
    if (stat((folder + "/" + name).c_str(), &info) == 0) {
        return name;
    }
    DIR* dir = opendir(folder.c_str());
    // A folder that cannot be read, or does not exist yet, leaves the name as given, so paths of
    // files still to be created translate too.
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

} // namespace

std::string MachineFolder() {
    const char* configured = std::getenv("NTSIM_MACHINE");
    // An empty variable counts as unset.
    if (configured != nullptr && configured[0] != '\0') {
        return configured;
    }
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + "/.ntsim";
}

bool MakeFolders(const std::string& hostPath) {
    std::string partial;
    size_t position = 0;
    // Each prefix that ends at a slash is made in turn, parents first: "/a/b" gives "" (skipped),
    // "/a", then "/a/b".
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
    // mkdir also reports EEXIST for a plain file, so only this check proves that the result is a
    // folder.
    struct stat info;
    return stat(hostPath.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string ExpandEnvironment(const std::string& windowsPath) {
    std::string result;
    size_t position = 0;
    while (position < windowsPath.size()) {
        size_t open = windowsPath.find('%', position);
        // A missing opening sign is passed on as npos, so the one test below covers both no sign
        // and an unpaired one.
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
            // An unknown name keeps both signs, and its closing sign cannot open the next name:
            // "%A%SystemRoot%" stays unchanged.
            result += windowsPath.substr(open, close - open + 1);
        }
        position = close + 1;
    }
    return result;
}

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
        // 11 is the length of "\SystemRoot", so "\SystemRoot\a" becomes "C:\WINNT\a", which the
        // drive check below then handles.
        path = std::string(kSystemRoot) + path.substr(11);
    }
    if (path.size() >= 2 && path[1] == ':') {
        if (path[0] != 'C' && path[0] != 'c') {
            return std::nullopt; // the machine has one drive
        }
        path = path.substr(2);
        // A path relative to the drive is taken from its root: "C:a" becomes "\a".
        if (path.empty() || path[0] != '\\') {
            path = "\\" + path;
        }
    } else if (path.empty() || path[0] != '\\') {
        if (!relativeToSystemRoot) {
            return std::nullopt;
        }
        // The drive is cut off, as in the branch above: "system32\a.sys" becomes
        // "\WINNT\system32\a.sys".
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

    // Each name is looked up in the folder matched so far, so the order matters: with WINNT on
    // disk, "\winnt\a" searches drive_c/WINNT for "a".
    std::string host = machineFolder + "/drive_c";
    for (const auto& component : components) {
        host += "/" + MatchCase(host, component);
    }
    return host;
}

std::string SystemRootFolder(const std::string& machineFolder) {
    // Dereferencing without a test relies on kSystemRoot being an absolute path on C:, for which
    // HostPath returns a value.
    return *HostPath(machineFolder, kSystemRoot);
}

} // namespace ntsim::paths
