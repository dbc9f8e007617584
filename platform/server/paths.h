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

// Makes the machine folder when it is missing and checks that this user
// alone controls it: a folder (not a file or device) on a writable file
// system, owned by this user and writable by no one else, below folders
// that no other user can change (but for sticky ones such as /tmp), with
// its socket and drive_c, where they exist, this user's own and no
// symbolic links. Otherwise false, and `why` explains it in a sentence.
bool PrepareMachineFolder(const std::string& folder, std::string* why);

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
