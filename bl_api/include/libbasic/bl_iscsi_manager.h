// iSCSI initiator control through the initiator's own tool, iscsiadm.
//
// Nothing is kept between calls: every operation asks the tool afresh. The
// target name and the portal come from the data server's orders, so they are
// checked before any command runs, and every command is started from an
// argument vector. A command counts as done only when the tool exits with 0;
// what it prints is read only for the records it lists. Sessions and node
// records are matched by their parsed target name, address and port, never by
// a piece of a line.
#ifndef LIBBASIC_BL_ISCSI_MANAGER_H
#define LIBBASIC_BL_ISCSI_MANAGER_H

#include <string>
#include <vector>

namespace bl {

enum ISCSI_NODE_STATUS {
    ISCSI_NODE_STATUS_NOT_AVALIABLE = 0,  // no node record
    ISCSI_NODE_STATUS_OFFLINE = 1,        // a node record, no session
    ISCSI_NODE_STATUS_ONLINE = 2,         // a session to the target is open
};

// One node record (or session).
struct iscsiInfo {
    iscsiInfo() : portal(0), status(0) {}

    std::string targetName;
    std::string ip_addr;
    int portal;  // TCP port
    int status;  // ISCSI_NODE_STATUS
};

// An iSCSI qualified name in one of its three forms: "iqn." with a date
// "yyyy-mm." and a naming authority, "eui." with 16 hex digits, or "naa."
// with 16 or 32 hex digits; at most 223 bytes, printable, no blank.
bool IsValidIscsiTargetName(const std::string& name);
// A portal: a numeric IPv4 or IPv6 address and a port 1-65535.
bool IsValidIscsiPortal(const std::string& ip_addr, int port);
// The portal as the tool takes it: "addr:port", or "[addr]:port" for IPv6.
std::string IscsiPortalArgument(const std::string& ip_addr, int port);

class iscsi_manager {
public:
    iscsi_manager() {}
    ~iscsi_manager() {}

    // Operations give 0 for success and -1 for failure unless said otherwise.

    // Asks the portal for its targets; each one found is added to the list
    // (which may be null) with the portal's address and port.
    int discoveryIscsiTargetPortal(const std::string& ip_addr, int port, std::vector<iscsiInfo>* session_list);
    // Logs in to the target at the portal ip_addr:target_port; its node
    // record must exist (from a discovery). An open session to exactly that
    // target and portal counts as logged in; a login counts only when the
    // session list shows it afterwards.
    int loginIscsiTargetPortal(const std::string& targetName, int target_port, const std::string& ip_addr);
    // Logs out of the target's session at that portal. A target without a
    // node record or without a session is logged out already; when the
    // records or sessions cannot be listed, nothing is known and the logout
    // fails. `bforce` has no effect.
    int logoutIscsiTargetPortal(const std::string& targetName, bool bforce, int target_port,
                                const std::string& ip_addr);
    // Makes the node record of the target at the portal one that the
    // initiator does not log in to by itself (at boot, or when its daemon
    // starts): discovery gives new records the initiator's default, which is
    // often automatic.
    int setNodeStartupManual(const std::string& targetName, int target_port, const std::string& ip_addr);
    // Logs out of the target's session at the portal ip_addr:port and deletes
    // its node record there. Other targets, and the target at other portals,
    // are left alone. A target without a record there is a success.
    int removeTargetPortal2(const std::string& ip_addr, const std::string& targetName, int port);
    // Clears the list and returns 0: the disks of a session are not looked up.
    int getAllDiskNumberInNode(const std::string& targetName, std::vector<int>& disk_num_list);
    // One record per target of the node database, status 2 when a session to
    // it at the address is open. With `bforce` a discovery at ip_addr:portal
    // runs first.
    int getSessionList(const std::string& ip_addr, std::vector<iscsiInfo>& session_list, bool bforce, int portal);
    // Rescans the session of the target at the portal; true on success.
    bool RescanTarget(const std::string& ip, int port, const std::string& target_name);

private:
    // Every node record, status 2 where a session to its target and portal
    // is open.
    int scanLocalNodes(std::vector<iscsiInfo>& session_list);
    // The status of the node record of the target at the portal (0 when
    // there is none, -1 when the records or sessions cannot be listed); the
    // record is copied out.
    int checkTargetIqnStatus(const std::string& targetName, const std::string& ip_addr, int port,
                             iscsiInfo& target_info);
    int getSessionInfo(const std::string& ip_addr, int port, std::vector<iscsiInfo>& session_list);
    // The open sessions. No session is a success with an empty list.
    int listSessions(std::vector<iscsiInfo>* sessions);
};

}  // namespace bl

#endif  // LIBBASIC_BL_ISCSI_MANAGER_H
