/*
 * Drives the iscsiadm command line tool to discover, log in to, log out of, rescan and delete
 * iSCSI targets, and turns its text listings into iscsiInfo records. Operations on a single target
 * check name and portal first, build an argument list, run it through RunIscsiadm and judge the
 * outcome by Ran and the exit code. What is attached is worked out afresh for a call by joining
 * the tool's node records with its session lines; no list is kept between calls. A login needs an
 * existing node record, so discovery has to come before it.
 */
#include "libbasic/bl_iscsi_manager.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "libbasic/bl_command.h"
#include "libbasic/bl_directory.h"
#include "libbasic/bl_log.h"
#include "libbasic/bl_sys_paths.h"
#include "libbasic/bl_util.h"

namespace bl {

namespace {

// One element is one argument. The list goes to BlRunCommand as it stands, and no quoting is added
// here, so arguments must not be glued together with blanks.
typedef std::vector<std::string> Argv;

const char kIscsiadm[] = "iscsiadm";
// iscsiadm's exit codes: a session to the target exists already, and no
// record or session matched.
const int kExitSessionExists = 15;
const int kExitNoObjectsFound = 21;
// A login to a portal that does not answer waits for the initiator's own
// retries; the task thread is never held longer than this.
const int64_t kIscsiadmTimeoutMs = 180000;
// Counted in bytes with the "iqn.", "eui." or "naa." prefix included.
const size_t kMaxTargetNameLen = 223;
// Where the initiator keeps its node records: Red Hat's layout first, then
// Debian's.
const char* const kNodeDatabases[] = {"/var/lib/iscsi/nodes/", "/etc/iscsi/nodes/"};

// Text for log messages only: arguments are joined with single blanks and not quoted, so the
// result must not be run as a command.
std::string Joined(const Argv& argv) {
    std::string text;
    for (size_t i = 0; i < argv.size(); ++i) text += (i == 0 ? "" : " ") + argv[i];
    return text;
}

// Every character of `split_flag` delimits; no empty parts. -1 when nothing
// was found.
int SplitString(std::string source_string, std::string split_flag, std::vector<std::string>& result_list) {
    std::string part;
    // The loop runs one step past the last character so that the end of the text closes the last
    // part like a delimiter would. "a  b" split at blanks gives "a" and "b": the second blank
    // finds an empty part and adds nothing.
    for (size_t i = 0; i <= source_string.size(); ++i) {
        if (i == source_string.size() || split_flag.find(source_string[i]) != std::string::npos) {
            if (!part.empty()) result_list.push_back(part);
            part.clear();
        } else {
            part += source_string[i];
        }
    }
    // Parts are appended to what the caller passed in, so the test sees earlier entries too; -1 is
    // a reliable "nothing found" for a list that was empty before the call.
    if (result_list.empty()) {
        printf("there is no session in the operating system\n");
        return -1;
    }
    return 0;
}

std::vector<std::string> Split(const std::string& text, const char* flags) {
    std::vector<std::string> parts;
    // Text that is empty or made of delimiters alone returns here, because SplitString would print
    // its "no session" message, which is wrong for the node lists and single lines that are also
    // split this way.
    if (text.find_first_not_of(flags) == std::string::npos) return parts;
    SplitString(text, flags, parts);
    return parts;
}

// for_log: the output is only written to the log, so the tool's error
// messages (which say why it failed) come with it. Listings are read without
// them.
BlCommandResult RunIscsiadm(const Argv& argv, bool for_log = false) {
    BlCommandOptions options;
    // The limit holds for one run of the tool. A login can make four: node listing, session
    // listing, the login itself and a second session listing.
    options.timeout_ms = kIscsiadmTimeoutMs;
    // Error text merged into a listing would be split into lines and parsed as if it were records,
    // so merging is left to calls whose output is not parsed.
    options.stderr_mode = for_log ? BlCommandOptions::STDERR_MERGE : BlCommandOptions::STDERR_DISCARD;
    return BlRunCommand(argv, options);
}

// The run started and its output was read to its end.
bool Ran(const BlCommandResult& r) { return r.started && r.complete; }

// "10.0.0.1:3260,1", "[fd00::1]:3260,1" or "10.0.0.1:3260" into address and
// port (0 when there is none). An unbracketed text with several ':' is an
// IPv6 address with the port after the last one.
bool ParsePortal(const std::string& field, std::string* address, int* port) {
    std::string text = field.substr(0, field.find(','));
    std::string port_text;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos) return false;
        *address = text.substr(1, close - 1);
        // Nothing after the bracket means no port was given; anything other than a ':' there makes
        // the field malformed. The address may already have been written by then, so callers must
        // use the outputs only after true.
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') return false;
            port_text = text.substr(close + 2);
        }
    } else {
        // Searching from the right keeps the colons of an IPv6 address: "fd00::1:3260" gives
        // "fd00::1" and 3260. With no colon the whole text is the address.
        const size_t colon = text.rfind(':');
        *address = text.substr(0, colon);
        if (colon != std::string::npos) port_text = text.substr(colon + 1);
    }
    if (address->empty()) return false;
    *port = port_text.empty() ? 0 : BlUtil::BlStringToNum<int>(port_text);
    return true;
}

// Two texts name the same address when they parse to the same bytes
// ("fd00::1" and "fd00:0::1"); texts that are no address must be equal.
bool SameAddress(const std::string& a, const std::string& b) {
    unsigned char ba[16], bb[16];
    if (inet_pton(AF_INET, a.c_str(), ba) == 1) return inet_pton(AF_INET, b.c_str(), bb) == 1 && !memcmp(ba, bb, 4);
    if (inet_pton(AF_INET6, a.c_str(), ba) == 1) {
        return inet_pton(AF_INET6, b.c_str(), bb) == 1 && !memcmp(ba, bb, 16);
    }
    return a == b;
}

// A session line: "tcp: [3] 10.0.0.1:3260,1 iqn.2001-05.com.example:t1"
// (newer tools add " (non-flash)").
bool ParseSessionLine(const std::string& line, iscsiInfo* session) {
    const std::vector<std::string> fields = Split(line, " \t");
    // The fields of the sample line are "tcp:", "[3]", the portal and the target name. The bracket
    // test tells a session line from other text with four or more words, and fields after the
    // fourth are ignored.
    if (fields.size() < 4 || fields[1].empty() || fields[1][0] != '[') return false;
    if (!ParsePortal(fields[2], &session->ip_addr, &session->portal)) return false;
    session->targetName = fields[3];
    session->status = ISCSI_NODE_STATUS_ONLINE;
    return true;
}

// An empty text is not hexadecimal. The cast matters because isxdigit is undefined for negative
// char values.
bool IsHex(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (!isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return !text.empty();
}

// Checks `count` characters starting at `at`. The length test comes first, so callers may ask
// about positions beyond the end and simply get false.
bool IsDigits(const std::string& text, size_t at, size_t count) {
    if (text.size() < at + count) return false;
    for (size_t i = at; i < at + count; ++i) {
        if (!isdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

}  // namespace

// Decides by form alone whether a name may go on the tool's command line; it does not ask whether
// the target exists.
bool IsValidIscsiTargetName(const std::string& name) {
    if (name.empty() || name.size() > kMaxTargetNameLen) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        // Blanks, control characters and bytes outside ASCII are refused. The listings are split
        // at blanks and tabs, so a name containing one could not be matched against a record
        // again.
        if (c <= 0x20 || c >= 0x7f) return false;
    }
    // Positions in "iqn.2001-05.com.example:t1": year at 4 to 7, '-' at 8, month at 9 and 10, '.'
    // at 11. A size above 12 demands at least one character after that dot, so "iqn.2001-05." is
    // refused.
    if (name.compare(0, 4, "iqn.") == 0) {
        // "iqn." yyyy "-" mm "." naming-authority
        return IsDigits(name, 4, 4) && name.size() > 12 && name[8] == '-' && IsDigits(name, 9, 2) &&
               name[11] == '.';
    }
    // 4 characters of prefix and 16 hexadecimal digits make 20.
    if (name.compare(0, 4, "eui.") == 0) return name.size() == 20 && IsHex(name.substr(4));
    if (name.compare(0, 4, "naa.") == 0) {
        // The same prefix length with 16 or 32 digits gives 20 or 36.
        return (name.size() == 20 || name.size() == 36) && IsHex(name.substr(4));
    }
    return false;
}

// Takes numeric addresses only, since inet_pton resolves no names: "localhost" is refused. Port 0,
// which ParsePortal uses for "none given", is refused as well.
bool IsValidIscsiPortal(const std::string& ip_addr, int port) {
    unsigned char bytes[16];
    if (port < 1 || port > 65535) return false;
    return inet_pton(AF_INET, ip_addr.c_str(), bytes) == 1 || inet_pton(AF_INET6, ip_addr.c_str(), bytes) == 1;
}

std::string IscsiPortalArgument(const std::string& ip_addr, int port) {
    const std::string address = ip_addr.find(':') != std::string::npos ? "[" + ip_addr + "]" : ip_addr;
    return address + ":" + std::to_string(port);
}

// Appends the current sessions to the list. "No session" is a success with nothing appended, while
// -1 means the state is unknown; callers depend on that difference.
int iscsi_manager::listSessions(std::vector<iscsiInfo>* sessions) {
    const Argv argv = {kIscsiadm, "-m", "session"};
    const BlCommandResult r = RunIscsiadm(argv);
    // Output that was cut off is treated as a failure, since a missing line would make an attached
    // target look detached.
    if (!Ran(r) || (r.ExitCode() != 0 && r.ExitCode() != kExitNoObjectsFound)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "the cmd:%s excute failed (exit %d)", Joined(argv).c_str(),
                 r.ExitCode());
        return -1;
    }
    if (r.ExitCode() == kExitNoObjectsFound) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "there is no session in the operating system");
        return 0;
    }
    const std::vector<std::string> lines = Split(r.output, "\n");
    for (size_t i = 0; i < lines.size(); ++i) {
        iscsiInfo session;
        if (ParseSessionLine(lines[i], &session)) {
            // A line that cannot be parsed is logged and passed over, so one odd line does not
            // hide the other sessions.
            sessions->push_back(session);
        } else if (lines[i].find_first_not_of(" \t") != std::string::npos) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "the session line :%s is not understood", lines[i].c_str());
        }
    }
    return 0;
}

// Appends the tool's node records, marked online where a session matches. On -1 from the session
// listing the records are already in the list, with their states still at offline, so a caller
// must not use them.
int iscsi_manager::scanLocalNodes(std::vector<iscsiInfo>& session_list) {
    const Argv argv = {kIscsiadm, "-m", "node"};
    const BlCommandResult r = RunIscsiadm(argv);
    if (!Ran(r) || (r.ExitCode() != 0 && r.ExitCode() != kExitNoObjectsFound)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "the cmd:%s excute failed (exit %d)", Joined(argv).c_str(),
                 r.ExitCode());
        return -1;
    }
    // With no record at all the tool says so on its error output and exits 21.
    const std::vector<std::string> lines = Split(r.output, "\n");
    // The caller's list may hold entries already; the matching below starts here and leaves those
    // untouched.
    const size_t first = session_list.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        printf("the record :%s \n", lines[i].c_str());
        const std::vector<std::string> fields = Split(lines[i], " \t");
        if (fields.empty()) continue;
        iscsiInfo record;
        if (fields.size() != 2 || !ParsePortal(fields[0], &record.ip_addr, &record.portal)) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "the record :%s is not a effect log , so continue",
                     lines[i].c_str());
            continue;
        }
        record.targetName = fields[1];
        record.status = ISCSI_NODE_STATUS_OFFLINE;
        session_list.push_back(record);
    }
    std::vector<iscsiInfo> sessions;
    if (listSessions(&sessions) != 0) return -1;
    for (size_t i = first; i < session_list.size(); ++i) {
        iscsiInfo& record = session_list[i];
        for (size_t s = 0; s < sessions.size(); ++s) {
            // Name, address and port must all agree, because one target can be reached through
            // several portals and be logged in at just some of them.
            if (sessions[s].targetName == record.targetName && SameAddress(sessions[s].ip_addr, record.ip_addr) &&
                sessions[s].portal == record.portal) {
                record.status = ISCSI_NODE_STATUS_ONLINE;
                break;
            }
        }
    }
    return 0;
}

// Returns the state of the one record, or -1 when the scan failed. target_info is written only
// when a record matches, and its address keeps the tool's spelling, which login and logout need
// for their own commands.
int iscsi_manager::checkTargetIqnStatus(const std::string& targetName, const std::string& ip_addr, int port,
                                        iscsiInfo& target_info) {
    std::vector<iscsiInfo> records;
    if (scanLocalNodes(records) != 0) {
        // Not "no record": a caller that took it so would skip a logout
        // that is needed, or report one that never ran.
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "excute func scanLocalNodes failed");
        return -1;
    }
    for (size_t i = 0; i < records.size(); ++i) {
        if (records[i].targetName == targetName && SameAddress(records[i].ip_addr, ip_addr) &&
            records[i].portal == port) {
            target_info = records[i];
            return records[i].status;
        }
    }
    return ISCSI_NODE_STATUS_NOT_AVALIABLE;
}

// The sendtargets run makes the tool store node records as a side effect. getSessionList uses it
// for that alone and passes a null list.
int iscsi_manager::discoveryIscsiTargetPortal(const std::string& ip_addr, int port,
                                              std::vector<iscsiInfo>* session_list) {
    if (!IsValidIscsiPortal(ip_addr, port)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "refused portal address \"%s\" port %d", ip_addr.c_str(), port);
        return -1;
    }
    const Argv argv = {kIscsiadm, "-m", "discovery", "-t", "sendtargets", "-p", IscsiPortalArgument(ip_addr, port)};
    const BlCommandResult r = RunIscsiadm(argv);
    if (!Ran(r) || r.ExitCode() != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "the cmd:%s excute failed (exit %d)", Joined(argv).c_str(),
                 r.ExitCode());
        return -1;
    }
    const std::vector<std::string> lines = Split(r.output, "\n");
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::vector<std::string> fields = Split(lines[i], " \t");
        if (session_list != nullptr && fields.size() >= 2) {
            iscsiInfo record;
            record.ip_addr = ip_addr;
            record.portal = port;
            record.targetName = fields[1];
            record.status = ISCSI_NODE_STATUS_OFFLINE;
            session_list->push_back(record);
        }
        printf("the found target and lun %s\n", lines[i].c_str());
    }
    return 0;
}

// Returns 0 if the target is attached at that portal when the call ends, including when it was
// attached before. The order is fixed: validate, look up the record, run the login, then confirm
// with a fresh session listing.
int iscsi_manager::loginIscsiTargetPortal(const std::string& targetName, int target_port,
                                          const std::string& ip_addr) {
    if (!IsValidIscsiTargetName(targetName) || !IsValidIscsiPortal(ip_addr, target_port)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "refused target \"%s\" at portal \"%s\" port %d",
                 targetName.c_str(), ip_addr.c_str(), target_port);
        return -1;
    }
    iscsiInfo record;
    const int status = checkTargetIqnStatus(targetName, ip_addr, target_port, record);
    // An unknown state stops here rather than being taken for "offline", which would start a login
    // on a guess.
    if (status < 0) return -1;
    if (status == ISCSI_NODE_STATUS_ONLINE) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "the target vol %s is already login", targetName.c_str());
        return 0;
    }
    if (status != ISCSI_NODE_STATUS_OFFLINE) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "the target vol %s is not found", targetName.c_str());
        return -1;
    }
    // The caller's portal, written as the tool wrote the record's address
    // (the same address, perhaps spelt otherwise): the tool compares texts.
    const Argv argv = {kIscsiadm, "-m", "node", "-T", targetName, "-p",
                       IscsiPortalArgument(record.ip_addr, target_port), "-l"};
    const BlCommandResult r = RunIscsiadm(argv, true);
    if (!Ran(r)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "the cmd:%s excute failed", Joined(argv).c_str());
        return -1;
    }
    // Exit 15 is let through because a session can come up between the lookup above and this run.
    // Like exit 0, it still has to pass the check of the session list.
    if (r.ExitCode() != 0 && r.ExitCode() != kExitSessionExists) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "login the target vol failed ,the out cmd is:\n\n %s (exit %d)",
                 r.output.c_str(), r.ExitCode());
        return -1;
    }
    // The tool's word is not enough: the session must be there, to exactly
    // this target at exactly this portal.
    std::vector<iscsiInfo> sessions;
    // A listing that fails counts as no proof, so the call then ends in -1 even though the tool
    // reported success.
    if (listSessions(&sessions) == 0) {
        for (size_t i = 0; i < sessions.size(); ++i) {
            if (sessions[i].targetName == targetName && SameAddress(sessions[i].ip_addr, ip_addr) &&
                sessions[i].portal == target_port) {
                TraceLog(__FILE__, __LINE__, __FUNCTION__, "login the target vol success ,the out cmd is:\n\n %s",
                         r.output.c_str());
                return 0;
            }
        }
    }
    TraceLog(__FILE__, __LINE__, __FUNCTION__,
             "login the target vol failed ,the out cmd is:\n\n %s (no session to %s at %s afterwards)",
             r.output.c_str(), targetName.c_str(), IscsiPortalArgument(ip_addr, target_port).c_str());
    return -1;
}

// The unnamed flag has no effect. A target that is offline or has no record gives 0, since there
// is nothing to detach, so repeating a logout does no harm.
int iscsi_manager::logoutIscsiTargetPortal(const std::string& targetName, bool, int target_port,
                                           const std::string& ip_addr) {
    if (!IsValidIscsiTargetName(targetName) || !IsValidIscsiPortal(ip_addr, target_port)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "refused target \"%s\" at portal \"%s\" port %d",
                 targetName.c_str(), ip_addr.c_str(), target_port);
        return -1;
    }
    iscsiInfo record;
    const int status = checkTargetIqnStatus(targetName, ip_addr, target_port, record);
    // Reporting 0 here would tell the caller the target is detached although nobody could look.
    if (status < 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "the state of the target vol %s is unknown, no logout",
                 targetName.c_str());
        return -1;
    }
    if (status == ISCSI_NODE_STATUS_OFFLINE) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "the target vol %s is already logout", targetName.c_str());
        return 0;
    }
    if (status != ISCSI_NODE_STATUS_ONLINE) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "the target vol %s is not found", targetName.c_str());
        return 0;
    }
    const Argv argv = {kIscsiadm, "-m", "node", "-T", targetName, "-p",
                       IscsiPortalArgument(record.ip_addr, target_port), "-u"};
    const BlCommandResult r = RunIscsiadm(argv, true);
    if (!Ran(r)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "the cmd:%s excute failed", Joined(argv).c_str());
        return -1;
    }
    // 21: the session ended meanwhile.
    if (r.ExitCode() != 0 && r.ExitCode() != kExitNoObjectsFound) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "logout the target vol failed ,the out cmd is:\n\n %s (exit %d)",
                 r.output.c_str(), r.ExitCode());
        return -1;
    }
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "logout the target vol success ,the out cmd is:\n\n %s",
             r.output.c_str());
    return 0;
}

// Sets the record so that the initiator does not log in to the target by itself at startup. It
// changes an existing node record, so discovery of the portal has to come first; a session that is
// already up is not ended.
int iscsi_manager::setNodeStartupManual(const std::string& targetName, int target_port,
                                        const std::string& ip_addr) {
    if (!IsValidIscsiTargetName(targetName) || !IsValidIscsiPortal(ip_addr, target_port)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "refused target \"%s\" at portal \"%s\" port %d",
                 targetName.c_str(), ip_addr.c_str(), target_port);
        return -1;
    }
    const Argv argv = {kIscsiadm, "-m", "node", "-T", targetName, "-p", IscsiPortalArgument(ip_addr, target_port),
                       "-o", "update", "-n", "node.startup", "-v", "manual"};
    const BlCommandResult r = RunIscsiadm(argv, true);
    if (!Ran(r) || r.ExitCode() != 0) {
        // 21: discovery made no record of the target at that portal.
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "excute cmd:%s failed,the out put is:\n %s (exit %d)",
                 Joined(argv).c_str(), r.output.c_str(), r.ExitCode());
        return -1;
    }
    return 0;
}

// Logs the target out if needed, then deletes its node record. No matching record counts as done
// and gives 0.
int iscsi_manager::removeTargetPortal2(const std::string& ip_addr, const std::string& targetName, int port) {
    if (!IsValidIscsiTargetName(targetName) || !IsValidIscsiPortal(ip_addr, port)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "refused target \"%s\" at portal \"%s\" port %d",
                 targetName.c_str(), ip_addr.c_str(), port);
        return -1;
    }
    std::vector<iscsiInfo> records;
    if (scanLocalNodes(records) != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "excute func scan local node failed");
        return -1;
    }
    // Only the one target at the one portal: the same address may serve the
    // host's own targets, on this port or another, and those stay attached.
    const iscsiInfo* match = nullptr;
    // The pointer refers into `records`, which must not be changed while `match` is in use. The
    // loop ends at the first hit.
    for (size_t i = 0; i < records.size() && match == nullptr; ++i) {
        if (records[i].targetName == targetName && SameAddress(records[i].ip_addr, ip_addr) &&
            records[i].portal == port) {
            match = &records[i];
        }
    }
    if (match == nullptr) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "the node discovery list is not found target where ip is:%s",
                 IscsiPortalArgument(ip_addr, port).c_str());
        return 0;
    }
    int result = 0;
    // The logout has to precede the delete, because the tool keeps a record that a session still
    // uses. If it fails, the delete is tried all the same and the final result stays -1 even when
    // the delete works.
    if (match->status == ISCSI_NODE_STATUS_ONLINE &&
        logoutIscsiTargetPortal(targetName, false, port, match->ip_addr) != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "excute func log out target node failed");
        result = -1;
    }
    // The portal as the tool wrote it, since the tool compares texts.
    const Argv argv = {kIscsiadm, "-m", "node", "-T", targetName, "-p", IscsiPortalArgument(match->ip_addr, port),
                       "--o=delete"};
    const BlCommandResult r = RunIscsiadm(argv, true);
    if (!Ran(r)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "excute cmd:%s failed,the out put is:\n %s", Joined(argv).c_str(),
                 r.output.c_str());
        return -1;
    }
    if (r.ExitCode() != 0) {
        // 21 "No records found", or a record that a session still uses.
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "the target record delete failed,the out is:%s (exit %d)",
                 r.output.c_str(), r.ExitCode());
        return -1;
    }
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "excute cmd:%s success,the out put is null", Joined(argv).c_str());
    return result;
}

int iscsi_manager::getAllDiskNumberInNode(const std::string&, std::vector<int>& disk_num_list) {
    disk_num_list.clear();
    return 0;
}

// With bforce the portal is asked for its targets first, which refreshes the node records that
// getSessionInfo then reads. A failed discovery is only logged, so records from earlier
// discoveries are still returned.
int iscsi_manager::getSessionList(const std::string& ip_addr, std::vector<iscsiInfo>& session_list, bool bforce,
                                  int portal) {
    if (bforce && discoveryIscsiTargetPortal(ip_addr, portal, nullptr) != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "the func discovery target node failed");
    }
    if (getSessionInfo(ip_addr, portal, session_list) != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "the func get Session Info failed");
        return -1;
    }
    return 0;
}

// Takes target names from the directories of the node database instead of running the tool in node
// mode. The entries therefore carry a name and a state, and no address or port is filled in here.
int iscsi_manager::getSessionInfo(const std::string& ip_addr, int, std::vector<iscsiInfo>& session_list) {
    std::string database;
    // The loop condition includes database.empty(), so the first directory that exists wins and
    // the second layout is a fallback.
    for (size_t i = 0; i < sizeof(kNodeDatabases) / sizeof(kNodeDatabases[0]) && database.empty(); ++i) {
        struct stat st;
        const std::string path = BlSysPaths::Get(kNodeDatabases[i]);
        if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) database = path;
    }
    std::vector<std::string> dirs, files;
    if (database.empty() || !BlDirectory::BlDirGetSubDirsAndFiles(database, &dirs, &files)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "get dir from the path:%s failed",
                 BlSysPaths::Get(kNodeDatabases[0]).c_str());
    }
    if (dirs.empty()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "there is no node in th os");
        return 0;
    }
    // Entries the caller brought along keep their state; the session matching starts behind them.
    const size_t first = session_list.size();
    for (size_t i = 0; i < dirs.size(); ++i) {
        iscsiInfo record;
        record.targetName = dirs[i];
        record.status = ISCSI_NODE_STATUS_OFFLINE;
        session_list.push_back(record);
    }
    std::vector<iscsiInfo> sessions;
    if (listSessions(&sessions) != 0) return -1;
    for (size_t i = first; i < session_list.size(); ++i) {
        for (size_t s = 0; s < sessions.size(); ++s) {
            // The directory names hold no portal, so name and address decide and the port is not
            // compared.
            if (sessions[s].targetName == session_list[i].targetName && SameAddress(sessions[s].ip_addr, ip_addr)) {
                session_list[i].status = ISCSI_NODE_STATUS_ONLINE;
                break;
            }
        }
    }
    return 0;
}

// Asks the tool to rescan the session at this portal, which lets the system notice new or resized
// LUNs. It needs an existing login, and success is true here, not 0 as in the methods that return
// int.
bool iscsi_manager::RescanTarget(const std::string& ip, int port, const std::string& target_name) {
    if (!IsValidIscsiTargetName(target_name) || !IsValidIscsiPortal(ip, port)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "refused target \"%s\" at portal \"%s\" port %d",
                 target_name.c_str(), ip.c_str(), port);
        return false;
    }
    const Argv argv = {kIscsiadm, "-m", "node", "-R", "-p", IscsiPortalArgument(ip, port), "-T", target_name};
    const BlCommandResult r = RunIscsiadm(argv, true);
    if (!Ran(r) || r.ExitCode() != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "excute cmd:%s failed,the out put is:\n %s (exit %d)",
                 Joined(argv).c_str(), r.output.c_str(), r.ExitCode());
        return false;
    }
    return true;
}

}  // namespace bl
