// The hive's roots under their Win32 names: "HKLM\..." and
// "HKEY_LOCAL_MACHINE\..." for "\Registry\Machine\...", as the machine's
// tools and programs write them.
#include "ntsim/registry.h"
#include "ntsim/text.h"

namespace ntsim {

// Translates key paths between Win32 and kernel spelling by swapping the root and keeping the rest
// as written, so "hklm\Software" becomes "\Registry\Machine\Software". Roots match in any case but
// only as whole names. The two directions differ: this one knows the machine root alone and
// returns nullopt for others.
std::optional<std::string> RegistryPathFromWin32(const std::string& win32Path) {
    static const char* const kRoots[] = {"HKEY_LOCAL_MACHINE", "HKLM"};
    for (const char* root : kRoots) {
        std::string prefix = root;
        if (EqualsNoCase(win32Path, prefix)) {
            return std::string("\\Registry\\Machine");
        }
        if (StartsWithNoCase(win32Path, prefix + "\\")) {
            return "\\Registry\\Machine" + win32Path.substr(prefix.size());
        }
    }
    return std::nullopt;
}

// Also knows the user root, and returns a path under neither root unchanged, so messages can show
// it whatever it holds.
std::string Win32PathFromRegistry(const std::string& registryPath) {
    static const std::pair<const char*, const char*> kRoots[] = {
        {"\\Registry\\Machine", "HKEY_LOCAL_MACHINE"}, {"\\Registry\\User", "HKEY_USERS"}};
    for (const auto& [kernelRoot, win32Root] : kRoots) {
        std::string prefix = kernelRoot;
        if (EqualsNoCase(registryPath, prefix) || StartsWithNoCase(registryPath, prefix + "\\")) {
            return win32Root + registryPath.substr(prefix.size());
        }
    }
    return registryPath;
}

} // namespace ntsim
