// The kernel module's sender and cache settings through netlink commands.
#ifndef CDP_KERNEL_INTERFACE_BL_KERNEL_SENDER_LINUX_H
#define CDP_KERNEL_INTERFACE_BL_KERNEL_SENDER_LINUX_H

#include <cstdint>
#include <memory>
#include <string>

#include "cdp_kernel_interface_linux/bl_kernel_channel.h"
#include "cdp_kernel_interface_linux/bl_kernel_sender.h"
#include "cdp_netlink_msg.h"

namespace bl {

// The setters fill one send_start_msg that StartSender sends whole. A setter
// refuses a value that does not fit its field (false, message unchanged)
// instead of cutting it: a cut address or path would stream the volume's
// changes to another host or under another path. While a refused value has
// not been replaced by a valid one, StartSender sends nothing and fails.
class BlKernelSenderLinux : public BlKernelSender {
public:
    // Commands go to the kernel module over protocol 31.
    BlKernelSenderLinux();
    // Commands go through `channel` (tests: the module's stand-in).
    explicit BlKernelSenderLinux(const std::shared_ptr<IKernelChannel>& channel);
    virtual ~BlKernelSenderLinux();

    // server_ip: an IPv4 address in dotted text; server_port: 1 to 65,535.
    virtual bool SetServerInfo(int task_id, const std::string& server_ip, int server_port);
    // uuid: at most 39 characters; name: at most 255.
    virtual bool SetClientInfo(const unsigned char* uuid, const char* name);
    // At most 511 characters.
    virtual bool SetStoragePath(const std::string& path);
    virtual bool SetModuleType(int type);
    // True when the module answered 0: its sender is connected to the data
    // server. False when it refused (-1), did not answer, or a setter's
    // value was refused (then nothing is sent).
    virtual bool StartSender(long long send_limit, long long snap_time, int is_cdp);
    // skip_cache 1: the module's sender drops its link at once. skip_cache 0:
    // it keeps the link until every change already recorded has been sent,
    // then closes it and reports status 4 (CDP_AGENT_FINISH) until the next
    // SEND_START or the next task's first MONITOR_START. True when the module
    // answered 0.
    virtual bool StopSender(int skip_cache);
    virtual bool GetSenderInfo(SenderInfo* info);
    virtual bool SetCacheMode(int mode);
    virtual bool SetCacheSize(long long size);
    virtual void EnableAuth();

    // One exchange within timeout_ms: the module's result word, or -1
    // without a reply. The operations above do not act on the result.
    int netlink_io(const void* data, uint32_t len, uint32_t timeout_ms);

    const send_start_msg& GetStartMsg() const { return m_msg; }

private:
    enum RefusedField {
        kRefusedServer = 1,
        kRefusedClient = 2,
        kRefusedStoragePath = 4,
    };

    std::shared_ptr<IKernelChannel> _channel;
    send_start_msg m_msg;
    int _refused;  // RefusedField bits of values refused and not yet replaced
};

}  // namespace bl

#endif  // CDP_KERNEL_INTERFACE_BL_KERNEL_SENDER_LINUX_H
