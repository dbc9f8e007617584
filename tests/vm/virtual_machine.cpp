// A virtual PC for one test; see virtual_machine.h.
#include "virtual_machine.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace vm {

namespace fs = std::filesystem;

namespace {

// Absolute paths, because execv in Run makes no search of PATH. kBusybox is also the file that
// WriteInitramfs copies into the guest, where no shared libraries lie beside it, so it has to be a
// statically linked build.
constexpr const char* kQemu = "/usr/bin/qemu-system-x86_64";
constexpr const char* kBusybox = "/bin/busybox";

// What the guest needs of the kernel's modules: 9p over virtio for the
// shares and overlay for the prefix; their dependencies come along.
const std::vector<std::string> kWantedModules = {"virtio_pci", "9pnet_virtio", "9p", "overlay"};

// A file that cannot be opened gives an empty string, the same as an empty file. Callers that must
// tell a failure apart test for emptiness, as WriteInitramfs does for busybox.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Eight digits and the terminating NUL fill the nine bytes exactly: 493 (octal 755) becomes
// 000001ED. The cpio header has no separators, so the leading zeros are what keeps its fields in
// place.
std::string Hex8(unsigned value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

// A module's name as the kernel knows it: "9pnet_virtio" for
// 9pnet_virtio.ko, with dashes as underscores.
std::string ModuleName(const std::string& file) {
    // File names and "depends=" lists may spell one module with dashes or underscores. Both sides
    // are brought to underscores, here and in Dependencies, so that the lookup in ModuleOrder
    // matches.
    std::string name = fs::path(file).stem().string();
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

// The "depends=a,b" entry of a module's .modinfo section, as names.
std::vector<std::string> Dependencies(const std::string& path) {
    const std::string bytes = ReadFile(path);
    std::vector<std::string> names;
    const std::string key = std::string("depends=");
    // The entries of .modinfo are strings that each end in a NUL, so a true match stands at the
    // start of the data or right after a NUL. This passes over the key inside a longer word, such
    // as "softdepends=".
    for (size_t at = bytes.find(key); at != std::string::npos; at = bytes.find(key, at + 1)) {
        if (at > 0 && bytes[at - 1] != '\0') {
            continue;
        }
        const size_t end = bytes.find('\0', at);
        std::stringstream list(bytes.substr(at + key.size(), end - at - key.size()));
        std::string name;
        // "depends=a,b-c" gives a and b_c; a bare "depends=" gives no names, which is how a module
        // without dependencies looks. Only the first genuine entry is read.
        while (std::getline(list, name, ',')) {
            if (!name.empty()) {
                std::replace(name.begin(), name.end(), '-', '_');
                names.push_back(name);
            }
        }
        break;
    }
    return names;
}

// The init of the initramfs: the shares mounted, the chroot entered, the
// script run, the VM powered off.
std::string InitScript(const std::vector<std::string>& modules, const std::string& script) {
    // The script's name goes into the shell text unquoted, so it must be a plain file name without
    // spaces or quotes. A failed insmod or share mount is only reported on the console and the
    // init goes on, so the first "vm:" line there is the place to look when a script finds its
    // files missing.
    std::string init = "#!/bin/busybox sh\n"
                       "B=/bin/busybox\n"
                       "$B mount -t proc proc /proc\n"
                       "$B mount -t sysfs sys /sys\n"
                       "$B mount -t devtmpfs dev /dev\n";
    // insmod resolves no dependencies itself, so the modules must come in the order that
    // ModuleOrder gives. The 9p and overlay mounts below need them loaded.
    for (const std::string& module : modules) {
        init += "$B insmod /lib/modules/" + fs::path(module).filename().string() +
                " || echo 'vm: insmod " + module + " failed'\n";
    }
    // The order of the mounts matters. An overlay needs its upper and work directories on one file
    // system, hence both under the tmpfs at /layers. The host's root is read-only, so a tmpfs
    // covers /host/tmp before the mount points for the prefix and the work folder are made in it.
    // The script's exit status is echoed before sync, while $? still holds it, and the forced
    // poweroff is what ends QEMU and with it the wait in Run.
    init += "O=trans=virtio,version=9p2000.L,msize=512000\n"
            "$B mount -t 9p -o $O,ro root /host || echo 'vm: no root share'\n"
            "$B mount -t 9p -o $O,ro prefix /lower || echo 'vm: no prefix share'\n"
            "$B mount -t 9p -o $O work /work || echo 'vm: no work share'\n"
            "$B mount -t tmpfs -o size=384m layers /layers\n"
            "$B mkdir -p /layers/upper /layers/scratch /layers/prefix\n"
            "$B mount -t overlay -o lowerdir=/lower,upperdir=/layers/upper,"
            "workdir=/layers/scratch overlay /layers/prefix || echo 'vm: no overlay'\n"
            "$B mount -t tmpfs -o size=384m tmp /host/tmp\n"
            "$B mkdir -p /host/tmp/zm/prefix /host/tmp/zm/work /host/tmp/zm/home\n"
            "$B mount -o bind /layers/prefix /host/tmp/zm/prefix\n"
            "$B mount -o bind /work /host/tmp/zm/work\n"
            "$B mount -t proc proc /host/proc\n"
            "$B mount -t sysfs sys /host/sys\n"
            "$B mount -t devtmpfs dev /host/dev\n"
            "$B mkdir -p /host/dev/shm\n"
            "$B mount -t tmpfs shm /host/dev/shm\n"
            "echo 'vm: running " +
            script +
            "'\n"
            "$B chroot /host /bin/sh /tmp/zm/work/" +
            script +
            " </dev/null >/work/script.log 2>&1\n"
            "echo \"vm: script exit $?\"\n"
            "$B sync\n"
            "$B poweroff -f\n";
    return init;
}

// Appends what QEMU has written to a debugcon file since `seen` bytes.
void Follow(const std::string& path, std::vector<PortByte>& bytes, double seconds) {
    // With an error code, file_size does not throw while QEMU has yet to create the file; the next
    // poll tries again.
    std::error_code error;
    const auto size = fs::file_size(path, error);
    if (error || size <= bytes.size()) {
        return;
    }
    const std::string data = ReadFile(path);
    // The length of `bytes` is also the position reached in the file, so nothing else may add to
    // or remove from it. With 3 bytes known and 5 in the file, bytes 3 and 4 are added, both with
    // the time of this poll: the times are as coarse as the polling.
    for (size_t i = bytes.size(); i < data.size(); ++i) {
        bytes.push_back({static_cast<unsigned char>(data[i]), seconds});
    }
}

// QEMU's trace lines "...:parallel_ioport_write write [DATA] addr 0x00 val 0x55".
std::vector<ParallelAccess> ParseParallelTrace(const std::string& text) {
    std::vector<ParallelAccess> accesses;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // When the event's name is absent, `at` is npos and the second search fails as well, so
        // other trace output is skipped. The name is 21 characters long for a write; any other
        // parallel_ioport_ event with an address and a value counts as a read.
        const size_t at = line.find("parallel_ioport_");
        const size_t addr = line.find(" addr 0x", at);
        if (at == std::string::npos || addr == std::string::npos) {
            continue;
        }
        unsigned offset = 0, value = 0;
        if (std::sscanf(line.c_str() + addr, " addr 0x%x val 0x%x", &offset, &value) == 2) {
            accesses.push_back({line.compare(at, 21, "parallel_ioport_write") == 0, offset, value});
        }
    }
    return accesses;
}

} // namespace

// One entry is a header of 6 + 13 * 8 = 110 characters, the name with its NUL, and the data, with
// name and data each padded to a multiple of 4. For "init" the header and name take 110 + 5 = 115
// bytes, so one NUL follows. Padding by the length of the whole archive works because each entry
// starts on such a boundary. The fields are, in order: inode, mode, uid, gid, links, mtime, data
// size, device pair, rdev pair, name size with the NUL, and check, which stays 0 in this format.
void Cpio::Entry(const std::string& name, unsigned mode, const std::string& data,
                 unsigned rdevMajor, unsigned rdevMinor) {
    std::string header = "070701";
    for (unsigned field : {inode_++, mode, 0u, 0u, 1u, 0u, unsigned(data.size()), 0u, 0u, rdevMajor,
                           rdevMinor, unsigned(name.size() + 1), 0u}) {
        header += Hex8(field);
    }
    bytes_ += header + name + '\0';
    bytes_.append((4 - bytes_.size() % 4) % 4, '\0');
    bytes_ += data;
    bytes_.append((4 - bytes_.size() % 4) % 4, '\0');
}

// The kernel's unpacker makes no parent directories, so a directory must be added before what lies
// in it.
void Cpio::Directory(const std::string& name) {
    Entry(name, S_IFDIR | 0755, "", 0, 0);
}

void Cpio::File(const std::string& name, const std::string& data, unsigned mode) {
    Entry(name, S_IFREG | mode, data, 0, 0);
}

void Cpio::CharacterDevice(const std::string& name, unsigned major, unsigned minor) {
    Entry(name, S_IFCHR | 0600, "", major, minor);
}

// The trailer goes into the archive itself, so this is called once, after the last entry.
std::string Cpio::Finish() {
    Entry("TRAILER!!!", 0, "", 0, 0);
    return bytes_;
}

// A depth-first walk: a module is appended only after its dependencies, so if a needs b, and c
// needs b too, wanting a and c gives b, a, c. New paths are appended to `ordered` without clearing
// it; FindKernel empties it first.
bool ModuleOrder(const std::string& folder, const std::vector<std::string>& wanted,
                 std::vector<std::string>& ordered, std::string& error) {
    std::map<std::string, std::string> files;
    std::error_code listError;
    // A folder that cannot be listed leaves `files` empty, and the first wanted module is then
    // reported. Only plain .ko files count: the extension of a compressed x.ko.xz is .xz.
    for (const auto& entry : fs::directory_iterator(folder, listError)) {
        if (entry.path().extension() == ".ko") {
            files[ModuleName(entry.path().string())] = entry.path().string();
        }
    }
    std::set<std::string> placed, visiting;
    std::function<bool(const std::string&)> place = [&](const std::string& name) {
        // This test comes before the one on `visiting`, whose names are not taken out again. A
        // dependency shared by two modules is thus accepted the second time, while a name met
        // again before it is placed, as in a circular dependency, ends the walk instead of
        // recursing forever.
        if (placed.count(name) != 0) {
            return true;
        }
        const auto file = files.find(name);
        if (file == files.end() || !visiting.insert(name).second) {
            error = "module " + name + " is missing from " + folder + " (run scripts/setup.sh)";
            return false;
        }
        for (const std::string& dependency : Dependencies(file->second)) {
            if (!place(dependency)) {
                return false;
            }
        }
        placed.insert(name);
        ordered.push_back(file->second);
        return true;
    };
    for (const std::string& name : wanted) {
        if (!place(name)) {
            return false;
        }
    }
    return true;
}

bool FindKernel(Kernel& kernel, std::string& error) {
    const std::string folder = ZELLMARK_VM_KERNEL_DIR;
    for (const char* program : {kQemu, kBusybox}) {
        if (!fs::exists(program)) {
            error = std::string(program) + " is missing: run scripts/setup.sh";
            return false;
        }
    }
    kernel.image = folder + "/vmlinuz";
    if (!fs::exists(kernel.image)) {
        error = kernel.image + " is missing: run scripts/setup.sh, which extracts the kernel";
        return false;
    }
    // On failure the modules may be filled in part, so the kernel is usable only after true.
    kernel.modules.clear();
    return ModuleOrder(folder + "/modules", kWantedModules, kernel.modules, error);
}

VirtualMachine::VirtualMachine(Kernel kernel, std::string folder)
    : kernel_(std::move(kernel)), folder_(std::move(folder)) {}

bool VirtualMachine::WriteInitramfs(const std::string& path, const std::string& script,
                                    std::string& error) {
    Cpio cpio;
    // Parents come before children here, and the empty directories are the mount points that
    // InitScript uses.
    for (const char* directory :
         {"bin", "lib", "lib/modules", "proc", "sys", "dev", "host", "lower", "work", "layers"}) {
        cpio.Directory(directory);
    }
    // The kernel opens /dev/console for init before the init script has mounted devtmpfs, so the
    // node must be in the archive for the first messages to appear.
    cpio.CharacterDevice("dev/console", 5, 1);
    const std::string busybox = ReadFile(kBusybox);
    if (busybox.empty()) {
        error = std::string("cannot read ") + kBusybox;
        return false;
    }
    cpio.File("bin/busybox", busybox, 0755);
    for (const std::string& module : kernel_.modules) {
        // The modules lie flat under their file names, the same names that InitScript gives to
        // insmod.
        cpio.File("lib/modules/" + fs::path(module).filename().string(), ReadFile(module), 0644);
    }
    cpio.File("init", InitScript(kernel_.modules, script), 0755);
    std::ofstream out(path, std::ios::binary);
    out << cpio.Finish();
    // The flush brings buffered data out before the test, so a failed open, a failed write and a
    // full disk all show up here, before QEMU is started.
    if (!out.flush()) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

RunResult VirtualMachine::Run(const std::string& prefix, const std::string& work,
                              const std::string& script, double timeoutSeconds,
                              const std::function<void(const RunResult&)>& watch) {
    // The defaults stand for failure: on the early returns `started` stays false and the reason is
    // in qemuErrors.
    RunResult result;
    const std::string initramfs = folder_ + "/initramfs.cpio";
    std::string error;
    if (!WriteInitramfs(initramfs, script, error)) {
        result.qemuErrors = error;
        return result;
    }
    const std::string port120 = folder_ + "/port120.bin", port121 = folder_ + "/port121.bin";
    const std::string trace = folder_ + "/qemu-trace.log", console = folder_ + "/console.log";
    // With security_model=none, files the guest makes keep the ownership QEMU can give them
    // without extra attributes. The host's root may span several file systems, whose inode numbers
    // can clash; multidevs=remap keeps them distinct in the guest.
    const std::string share = ",security_model=none,multidevs=remap";
    // The mount tags root, prefix and work must match the mount commands of InitScript. QEMU
    // splits option values at commas, so the folders passed in must contain none. If the init
    // dies, panic=-1 makes the kernel reboot at once and -no-reboot turns that into QEMU's exit,
    // so a failed boot need not wait for the time limit.
    const std::vector<std::string> argv = {kQemu,
                                           "-nodefaults",
                                           "-no-user-config",
                                           "-machine",
                                           "pc",
                                           "-accel",
                                           "tcg,tb-size=128",
                                           "-m",
                                           "512",
                                           "-display",
                                           "none",
                                           "-no-reboot",
                                           "-kernel",
                                           kernel_.image,
                                           "-initrd",
                                           initramfs,
                                           "-append",
                                           "console=ttyS0 quiet panic=-1",
                                           "-serial",
                                           "file:" + console,
                                           "-virtfs",
                                           "local,path=/,mount_tag=root,readonly=on" + share,
                                           "-virtfs",
                                           "local,path=" + prefix +
                                               ",mount_tag=prefix,readonly=on" + share,
                                           "-virtfs",
                                           "local,path=" + work + ",mount_tag=work" + share,
                                           "-chardev",
                                           "file,id=port120,path=" + port120,
                                           "-device",
                                           "isa-debugcon,iobase=0x120,chardev=port120",
                                           "-chardev",
                                           "file,id=port121,path=" + port121,
                                           "-device",
                                           "isa-debugcon,iobase=0x121,chardev=port121",
                                           "-chardev",
                                           "null,id=parallel",
                                           "-device",
                                           "isa-parallel,iobase=0x300,chardev=parallel",
                                           "-trace",
                                           "parallel_ioport_*",
                                           "-D",
                                           trace};

    const auto start = std::chrono::steady_clock::now();
    const auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    // Taken before the fork, so that the child can compare it with getppid().
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        result.qemuErrors = std::string("fork: ") + std::strerror(errno);
        return result;
    }
    if (pid == 0) {
        // QEMU goes with the test, however the test ends.
        setpgid(0, 0);
        // The death signal is sent only for a parent that dies after this call. If the parent was
        // already gone, the child has another parent by now, and the check that follows ends it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(126);
        }
        const int null = open("/dev/null", O_RDONLY);
        const int errors =
            open((folder_ + "/qemu-errors.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(null, 0);
        dup2(errors, 1);
        dup2(errors, 2);
        std::vector<char*> args;
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    // This records that the fork worked; a failed execv shows up as exit code 127.
    result.started = true;
    int status = 0;
    for (;;) {
        // The state of QEMU is taken before the files are read. Once it is known to have ended it
        // can write no more, so the last Follow calls pick up its final bytes.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        Follow(port120, result.port120, elapsed());
        Follow(port121, result.port121, elapsed());
        if (done == pid) {
            result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        if (elapsed() > timeoutSeconds) {
            result.timedOut = true;
            // The group takes in whatever QEMU has started. The second kill covers a child that
            // has not reached setpgid yet, when the group does not exist. The blocking waitpid
            // then reaps it, and exitCode stays -1.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        // During the run only the two debugcon ports are filled in; console, parallel and seconds
        // are set after the loop. The watch is not called for the pass that finds QEMU ended, so a
        // caller looks at the returned result for the last bytes.
        if (watch) {
            watch(result);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    result.seconds = elapsed();
    result.console = ReadFile(console);
    result.qemuErrors = ReadFile(folder_ + "/qemu-errors.log");
    result.parallel = ParseParallelTrace(ReadFile(trace));
    return result;
}

} // namespace vm
