#include "libbasic/bl_disk.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace bl {

uint64_t BlDisk::VolumeGetTotalSize(const std::string& volume_name) {
    const int fd = open(volume_name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    uint64_t size = 0;
    if (ioctl(fd, BLKGETSIZE64, &size) != 0) size = 0;
    close(fd);
    return size;
}

}  // namespace bl
