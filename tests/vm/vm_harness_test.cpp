// The VM harness's own pieces, without a VM: the initramfs's cpio format,
// byte for byte, and the order in which the kernel's modules load.
#include "virtual_machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace {

// A directory, a file of three bytes and the trailer in "newc" form: a
// 110-byte header of "070701" and thirteen 8-digit hexadecimal fields, the
// name with its zero, padding to four bytes, the data, padding again.
TEST(Cpio, WritesTheNewcFormatThatTheKernelUnpacks) {
    vm::Cpio cpio;
    cpio.Directory("bin");
    cpio.File("bin/a", "xyz", 0755);
    const std::string bytes = cpio.Finish();
    // inode, mode, uid, gid, links, time, size, device (2), special device
    // (2), name size, check.
    const std::string expected = std::string("070701"
                                             "00000001"
                                             "000041ED"
                                             "00000000"
                                             "00000000"
                                             "00000001"
                                             "00000000"
                                             "00000000"
                                             "00000000"
                                             "00000000"
                                             "00000000"
                                             "00000000"
                                             "00000004"
                                             "00000000") +
                                 std::string("bin\0"
                                             "\0\0",
                                             6) +
                                 "070701"
                                 "00000002"
                                 "000081ED"
                                 "00000000"
                                 "00000000"
                                 "00000001"
                                 "00000000"
                                 "00000003"
                                 "00000000"
                                 "00000000"
                                 "00000000"
                                 "00000000"
                                 "00000006"
                                 "00000000" +
                                 std::string("bin/a\0"
                                             "xyz"
                                             "\0",
                                             10) +
                                 "070701"
                                 "00000003"
                                 "00000000"
                                 "00000000"
                                 "00000000"
                                 "00000001"
                                 "00000000"
                                 "00000000"
                                 "00000000"
                                 "00000000"
                                 "00000000"
                                 "00000000"
                                 "0000000B"
                                 "00000000" +
                                 std::string("TRAILER!!!\0"
                                             "\0\0\0",
                                             14);
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(bytes.size() % 4, 0u);
}

// The modules that the VM loads come after those they depend on, as their
// own "depends=" lists say (virtio_ring before virtio, 9pnet before 9p).
TEST(Modules, LoadAfterWhatTheyDependOn) {
    const std::string folder = std::string(ZELLMARK_VM_KERNEL_DIR) + "/modules";
    if (!std::filesystem::exists(folder)) {
        GTEST_FAIL() << folder << " is missing: run scripts/setup.sh";
    }
    std::vector<std::string> order;
    std::string error;
    ASSERT_TRUE(
        vm::ModuleOrder(folder, {"virtio_pci", "9pnet_virtio", "9p", "overlay"}, order, error))
        << error;
    std::vector<std::string> names;
    for (const std::string& path : order) {
        names.push_back(std::filesystem::path(path).stem().string());
    }
    auto position = [&](const char* name) {
        return std::find(names.begin(), names.end(), name) - names.begin();
    };
    for (const char* name : {"virtio_ring", "virtio", "virtio_pci", "9pnet", "9pnet_virtio",
                             "netfs", "fscache", "9p", "overlay"}) {
        EXPECT_LT(position(name), long(names.size())) << name;
    }
    EXPECT_LT(position("virtio_ring"), position("virtio"));
    EXPECT_LT(position("virtio"), position("virtio_pci"));
    EXPECT_LT(position("9pnet"), position("9pnet_virtio"));
    EXPECT_LT(position("fscache"), position("9p"));
    EXPECT_LT(position("netfs"), position("9p"));
    std::string missing;
    EXPECT_FALSE(vm::ModuleOrder(folder, {"no_such_module"}, order, missing));
    EXPECT_NE(missing.find("no_such_module"), std::string::npos);
}

} // namespace
