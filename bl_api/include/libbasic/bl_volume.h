// Positional byte access to a whole block device (a disk, a partition, a
// device-mapper or LVM volume). Callers create an implementation with new,
// use it through this interface and delete it through the interface.
#ifndef LIBBASIC_BL_VOLUME_H
#define LIBBASIC_BL_VOLUME_H

#include <cstdint>
#include <string>

namespace bl {

class BlVolume {
public:
    explicit BlVolume(const std::string& /*volume_name*/) {}
    virtual ~BlVolume() {}

    virtual bool Open(bool is_readonly) = 0;
    // Ends the use of the device; false when data written through it could not
    // be flushed to the device.
    virtual bool Close() = 0;
    virtual bool Read(char* read_buf, int64_t offset, int64_t read_len, int64_t* ret_len) = 0;
    virtual bool Write(char* write_buf, int64_t write_offset, int64_t write_len,
                       int64_t* ret_len) = 0;
    // Takes the device out of use and opens it for exclusive writing.
    virtual bool Lock() = 0;
    virtual bool UnLock() = 0;
    virtual int64_t GetSize() = 0;

private:
    BlVolume(const BlVolume&);
    BlVolume& operator=(const BlVolume&);
};

}  // namespace bl

#endif  // LIBBASIC_BL_VOLUME_H
