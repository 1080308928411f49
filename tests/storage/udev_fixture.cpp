/*
 * Builds a small imitation of a system's /proc, /sys, /etc and udev trees under a scratch root, so
 * that code reading disk facts can be run against chosen devices. Device and Mount add lines to
 * two tables held in memory, while udev and sysfs files and links are written at once. Finish
 * writes the tables out, so a device or mount added after it stays out of the files until Finish
 * runs again.
 */
#include "udev_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace storagetest {

UdevTree::UdevTree(UdevLayout layout)
    : _layout(layout), _partitions("major minor  #blocks  name\n\n") {
    std::filesystem::create_directories(root() + (layout == kUdevRhel6 ? "/dev/.udev/db" : "/run/udev/data"));
    std::filesystem::create_directories(root() + "/sys/block");
    std::filesystem::create_directories(root() + "/sys/dev/block");
}

void UdevTree::Write(const std::string& system_path, const std::string& text) {
    const std::string path = root() + system_path;
    // Cutting at the last slash leaves the parent directory. system_path must begin with a slash,
    // because it is joined to the root as it stands.
    std::filesystem::create_directories(path.substr(0, path.rfind('/')));
    std::ofstream(path.c_str(), std::ios::binary | std::ios::trunc) << text;
}

void UdevTree::Device(const std::string& name, int major, int minor, const std::string& properties,
                      const std::string& parent, uint64_t sectors, uint64_t start, int number) {
    // The table counts 1 KiB blocks, so 2048 sectors are listed as 1024; an odd count rounds down.
    _partitions += "  " + std::to_string(major) + "  " + std::to_string(minor) + "  " +
                   std::to_string(sectors / 2) + " " + name + "\n";
    const std::string devnum = std::to_string(major) + ":" + std::to_string(minor);
    if (!properties.empty()) {
        if (_layout == kUdevRhel7) {
            Write("/run/udev/data/b" + devnum, properties);
        } else {
            // Slashes of the sysfs path become the literal text \x2f, which keeps the whole path
            // one file name.
            const std::string sys = parent.empty() ? "\\x2fblock\\x2f" + name
                                                   : "\\x2fblock\\x2f" + parent + "\\x2f" + name;
            Write("/dev/.udev/db/\\x2fdevices\\x2fvirtual" + sys, properties);
        }
    }
    const std::string dir = parent.empty() ? "/sys/block/" + name : "/sys/block/" + parent + "/" + name;
    Write(dir + "/size", std::to_string(sectors) + "\n");
    if (!parent.empty()) {
        Write(dir + "/start", std::to_string(start) + "\n");
        Write(dir + "/partition", std::to_string(number) + "\n");
    }
    const std::string link = root() + "/sys/dev/block/" + devnum;
    const std::string target = parent.empty() ? "../../block/" + name : "../../block/" + parent + "/" + name;
    // symlink fails on an existing name, so the old link goes first when a device number is added
    // again.
    unlink(link.c_str());
    if (symlink(target.c_str(), link.c_str()) != 0) return;
}

void UdevTree::Slave(const std::string& dm, const std::string& slave) {
    const std::string dir = root() + "/sys/block/" + dm + "/slaves";
    std::filesystem::create_directories(dir);
    const std::string target = "../../" + slave;
    if (symlink(target.c_str(), (dir + "/" + slave).c_str()) != 0) return;
}

void UdevTree::SysFile(const std::string& system_path, const std::string& text) { Write(system_path, text); }

void UdevTree::Mount(const std::string& device, const std::string& mount_point) {
    _mtab += device + " " + mount_point + " ext4 rw,relatime 0 0\n";
}

void UdevTree::Finish() {
    Write("/proc/partitions", _partitions);
    Write("/etc/mtab", _mtab);
}

}  // namespace storagetest
