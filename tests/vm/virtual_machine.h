// A virtual PC for one test: QEMU's TCG emulation (no KVM) boots the Debian
// kernel that scripts/setup.sh extracted into build/vm/kernel, with a
// busybox initramfs of our making that enters the host's own root file
// system (shared read-only through virtfs) and runs a shell script there as
// root. The VM stands on real hardware as far as its programs can tell:
// QEMU's ISA devices sit where the board's ports are, and QEMU itself
// records what reaches them.
//
// - 0x120 and 0x121: one isa-debugcon each; every byte written to the port
//   lands in a file of the test, in order. The test watches the files while
//   the VM runs and notes when each byte arrived.
// - 0x300-0x307: an isa-parallel port, whose data register latches what is
//   written; QEMU's trace of its accesses (reads and writes, in order) is
//   kept.
// - 0x3F8-0x3FF: the serial port, which the guest's Linux holds; it carries
//   the guest's console.
//
// Shares: the host's / (read-only) as the guest's root, a Wine prefix of the
// host (read-only) under an overlay whose upper layer is on tmpfs at
// /tmp/zm/prefix, and the test's work folder (writable) at /tmp/zm/work,
// where the script lies and leaves its results. Each VM has its own folder,
// a time limit, and is killed whatever way its test ends.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vm {

// One byte that QEMU wrote for a debugcon port, and when the test saw it
// (seconds since the VM started).
struct PortByte {
    unsigned char value;
    double seconds;
};

// One access of the parallel port's registers from QEMU's trace.
struct ParallelAccess {
    bool write;
    unsigned offset; // register offset from 0x300
    unsigned value;
};

struct RunResult {
    bool started = false; // QEMU could be started at all
    bool timedOut = false;
    int exitCode = -1;
    double seconds = 0;
    std::string console; // the guest's serial console
    std::string qemuErrors;
    std::vector<PortByte> port120;
    std::vector<PortByte> port121;
    std::vector<ParallelAccess> parallel;
};

// What the kernel folder holds: the kernel image and the modules the
// initramfs loads, in an order that satisfies their dependencies.
struct Kernel {
    std::string image;
    std::vector<std::string> modules;
};

// The kernel set up by scripts/setup.sh; false with the reason when it or
// QEMU or busybox is missing.
bool FindKernel(Kernel& kernel, std::string& error);

// The order in which `wanted` and what they depend on load, from the
// modules' own "depends=" lists; false with the missing one in `error`.
bool ModuleOrder(const std::string& folder, const std::vector<std::string>& wanted,
                 std::vector<std::string>& ordered, std::string& error);

class VirtualMachine {
public:
    // `folder` is the test's own; QEMU's files go there.
    VirtualMachine(Kernel kernel, std::string folder);

    // Boots the VM and runs /tmp/zm/work/`script` in the chroot of the
    // host's root, with `prefix` as the lower layer of /tmp/zm/prefix and
    // `work` at /tmp/zm/work; returns when the VM has powered off or was
    // killed after `timeoutSeconds`. `watch` is called about every 20 ms
    // with what the ports have seen so far.
    RunResult Run(const std::string& prefix, const std::string& work, const std::string& script,
                  double timeoutSeconds,
                  const std::function<void(const RunResult&)>& watch = nullptr);

private:
    bool WriteInitramfs(const std::string& path, const std::string& script, std::string& error);

    Kernel kernel_;
    std::string folder_;
};

// Writes an initramfs in the kernel's "newc" cpio format.
class Cpio {
public:
    void Directory(const std::string& name);
    void File(const std::string& name, const std::string& data, unsigned mode);
    void CharacterDevice(const std::string& name, unsigned major, unsigned minor);
    // The archive with its trailer.
    std::string Finish();

private:
    void Entry(const std::string& name, unsigned mode, const std::string& data, unsigned rdevMajor,
               unsigned rdevMinor);
    std::string bytes_;
    unsigned inode_ = 1;
};

} // namespace vm
