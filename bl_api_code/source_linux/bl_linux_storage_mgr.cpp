#include "libbasic/bl_linux_storage_mgr.h"

namespace bl {

BlLinuxStorageMgr::BlLinuxStorageMgr() : _init_flag(false) {}
BlLinuxStorageMgr::~BlLinuxStorageMgr() {}

int BlLinuxStorageMgr::getDevFsType(std::string&, int*) { return -1; }
int BlLinuxStorageMgr::scanAllStorage(std::vector<BlSanDiskInfo>*, bool) { return -1; }
int BlLinuxStorageMgr::scanLogicVolumeInfo(std::vector<BlSanDiskInfo>&) { return 0; }
int BlLinuxStorageMgr::getAllDiskBySysBlock(std::vector<std::string>*, bool) { return -1; }
int BlLinuxStorageMgr::get_partition_list(const char*, std::vector<std::string>*) { return -1; }
int BlLinuxStorageMgr::getPartitonInfo(const std::string&, std::vector<BlSanVolumeInfo>*) { return -1; }
int BlLinuxStorageMgr::getDiskBasicInfo(const std::string&, BlSanDiskInfo*) { return -1; }
int BlLinuxStorageMgr::getDiskInfoByPath(const std::string&, BlSanDiskInfo*) { return -1; }
int BlLinuxStorageMgr::getDiskPathByName(const std::string&, std::string&) { return -1; }
int BlLinuxStorageMgr::getDiskPathBySerialId(const std::string&, std::string&) { return -1; }
int BlLinuxStorageMgr::getDiskInfoBySerialId(const std::string&, BlSanDiskInfo*) { return -1; }
int BlLinuxStorageMgr::getDevPathByIdByDevname(const std::string&, std::string&) { return -1; }
int BlLinuxStorageMgr::mountLogicVolume(std::vector<std::string>&, const std::string&) { return -1; }
int BlLinuxStorageMgr::_mountVolume(BlSanDiskInfo&, unsigned long long, std::vector<std::string>&) { return -1; }
int BlLinuxStorageMgr::mountVolume(const std::string&, unsigned long long, std::vector<std::string>&) { return -1; }
int BlLinuxStorageMgr::mountVolume(std::vector<std::string>&, const std::string&, unsigned long long) { return -1; }
int BlLinuxStorageMgr::mountVolume(std::vector<std::string>&, const std::string&) { return -1; }
int BlLinuxStorageMgr::getBlockInfo(BlSanDiskInfo*) { return 0; }
std::string BlLinuxStorageMgr::transDevNameToDevPath(const std::string& dev_name) { return "/dev/" + dev_name; }
std::string BlLinuxStorageMgr::transDevPathToDevName(const std::string& dev_name) {
    return dev_name.size() <= 5 ? std::string() : dev_name.substr(5);
}
std::string BlLinuxStorageMgr::getFsName(const int) { return std::string(); }
std::string BlLinuxStorageMgr::_ConvertLvName(const std::string& lv_name) { return lv_name; }

}  // namespace bl
