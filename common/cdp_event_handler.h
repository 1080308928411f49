// What a control-link event means: data goes to the control message handler;
// every connection gets the agent's handshake; a close or error of the
// connection the current task depends on marks the task's control link as
// failed.
#ifndef WARDLEN_COMMON_CDP_EVENT_HANDLER_H
#define WARDLEN_COMMON_CDP_EVENT_HANDLER_H

#include <string>

class CdpCoreAgent;
class CCdpEvent;

class CCdpEventHandler {
public:
    explicit CCdpEventHandler(CdpCoreAgent* core_agent) : _core_agent(core_agent) {}

    int HandleEvent(CCdpEvent* evt);
    // 0, the acknowledgement's error code, 7016 (not sent) or 7017 (no
    // acknowledgement in time, or the agent is stopping).
    int HandleCtlLinkConnect(CCdpEvent* evt);
    int HandleCtlLinkClose(CCdpEvent* evt);
    int HandleCtlLinkError(CCdpEvent* evt);

    // True until the first handshake message of the process has been built.
    static bool IsFirstConnection();

private:
    int HandleLinkLoss(CCdpEvent* evt, bool is_close);

    CdpCoreAgent* _core_agent;
};

// The volume name of a device path: "/dev/mapper/vg-lv" gives "vg-lv",
// "/dev/sdb1" gives "sdb1", "/dev/cciss/c0d0p1" gives "cciss-c0d0p1"; a path
// without "/dev/" is kept; every remaining '/' becomes '-'.
std::string GetVolumeName(const std::string& path);

#endif  // WARDLEN_COMMON_CDP_EVENT_HANDLER_H
