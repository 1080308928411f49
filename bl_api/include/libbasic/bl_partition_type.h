// Partition-table types of a disk.
#ifndef LIBBASIC_BL_PARTITION_TYPE_H
#define LIBBASIC_BL_PARTITION_TYPE_H

namespace bl {

enum BlPartitionType {
    PT_UNKOWN = 0,
    PT_GPT = 1,
    PT_MBR = 2,
};

}  // namespace bl

#endif  // LIBBASIC_BL_PARTITION_TYPE_H
