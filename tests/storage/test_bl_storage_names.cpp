// The name rules every outside name passes before it reaches a tool or a path.
#include <gtest/gtest.h>

#include <string>

#include "libbasic/bl_storage_names.h"

namespace {

using bl::BlStorageNames::IsValidDeviceName;
using bl::BlStorageNames::IsValidDevicePath;
using bl::BlStorageNames::IsValidLvmName;

TEST(StorageNames, LvmNames) {
    const std::string longest(127, 'v');
    for (const std::string& name :
         {std::string("vg0"), std::string("vg-data"), std::string("lv_root"), std::string("a.b+c"),
          std::string("_x"), std::string("..a"), longest}) {
        EXPECT_TRUE(IsValidLvmName(name)) << name;
    }
    for (const std::string& name :
         {std::string(""), std::string("-ff"), std::string("--select=vg_name=~."),
          std::string("."), std::string(".."), std::string("a/b"), std::string("a b"),
          std::string("a;b"), std::string("a\nb"), std::string("a\0b", 3), std::string("é"),
          longest + "v"}) {
        EXPECT_FALSE(IsValidLvmName(name)) << name;
    }
}

TEST(StorageNames, DevicePathsAndNames) {
    for (const char* path : {"/dev/sda", "/dev/sdb1", "/dev/mapper/vg--data-lv_root",
                             "/dev/vg0/lv0", "/dev/cciss/c0d0p1", "/dev/nvme0n1p2",
                             "/dev/disk/by-path/pci-0000:00:1f.2-ata-1"}) {
        EXPECT_TRUE(IsValidDevicePath(path)) << path;
    }
    for (const std::string& path :
         {std::string(""), std::string("/dev/"), std::string("/dev"), std::string("sda"),
          std::string("/tmp/x"), std::string("/dev/../etc/passwd"), std::string("/dev/./sda"),
          std::string("/dev//sda"), std::string("/dev/sda/"), std::string("/dev/-o"),
          std::string("/dev/mapper/-x"), std::string("/dev/sd a"), std::string("/dev/sda;id"),
          std::string("/dev/$(id)"), std::string("/devx/sda"), std::string("/dev/sda\0b", 10),
          "/dev/" + std::string(256, 'a')}) {
        EXPECT_FALSE(IsValidDevicePath(path)) << path;
    }
    EXPECT_TRUE(IsValidDeviceName("sdb1"));
    EXPECT_TRUE(IsValidDeviceName("dm-3"));
    EXPECT_FALSE(IsValidDeviceName("mapper/vg-lv"));
    EXPECT_FALSE(IsValidDeviceName(".."));
    EXPECT_FALSE(IsValidDeviceName("-sda"));
    EXPECT_FALSE(IsValidDeviceName(""));
}

}  // namespace
