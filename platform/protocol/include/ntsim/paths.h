// Where a machine lives on the host, and how its Windows paths map to host
// paths: C:\ is the folder "drive_c" of the machine folder and %SystemRoot%
// is C:\WINNT.
#pragma once

#include <optional>
#include <string>

namespace ntsim::paths {

constexpr const char* kSystemRoot = "C:\\WINNT";

// $NTSIM_MACHINE, or ~/.ntsim.
std::string MachineFolder();

// Creates the folder (mode 0700) and its parents when missing.
bool MakeFolders(const std::string& hostPath);

// Whether a program may connect to a machine in `folder`: the folders above
// it are no other user's to change (but for sticky ones such as /tmp), and
// the folder, where it exists, is a folder that no one else may write,
// with its socket and drive_c, where they exist, no symbolic links and this
// user's own or root's (who runs machines for limited users). Otherwise
// false, and `why` explains it in a sentence.
bool CheckMachineFolder(const std::string& folder, std::string* why);

// Makes the machine folder when it is missing and checks that this user
// alone controls it, as a machine needs it to start there: as above, but
// owned by this user, on a writable file system.
bool PrepareMachineFolder(const std::string& folder, std::string* why);

// Whether `folder` is what limited programs see of a machine folder.
bool IsLimitedView(const std::string& folder);

// %SystemRoot% (and other %NAME% of the machine) expanded; unknown names stay.
std::string ExpandEnvironment(const std::string& windowsPath);

// The host path of a machine path: "C:\...", "%SystemRoot%\...",
// "\SystemRoot\..." and "\??\C:\..." are understood; with
// `relativeToSystemRoot`, a relative path is taken from %SystemRoot% (as the
// ImagePath of a service). ".." never leaves the drive; each component takes
// the letter case of an existing entry. nullopt: not a path of this machine.
std::optional<std::string> HostPath(const std::string& machineFolder,
                                    const std::string& windowsPath,
                                    bool relativeToSystemRoot = false);

// The host folder of %SystemRoot%.
std::string SystemRootFolder(const std::string& machineFolder);

} // namespace ntsim::paths
