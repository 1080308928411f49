// Write side of the network configuration: IPv4 addresses and gateway routes
// through the kernel, and the address lines of Red Hat style interface files.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <limits.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bl_net_internal.h"
#include "libbasic/bl_directory.h"
#include "libbasic/bl_file.h"
#include "libbasic/bl_log.h"
#include "libbasic/bl_net_config.h"
#include "libbasic/bl_sys_paths.h"

namespace bl {

namespace {

const char kNetworkScriptsDir[] = "/etc/sysconfig/network-scripts/";

std::string BaseName(const std::string& label) {
    const std::string::size_type colon = label.find(':');
    return colon == std::string::npos ? label : label.substr(0, colon);
}

using netinternal::PrefixLength;

void FillIPv4(sockaddr* target, const std::string& text) {
    sockaddr_in* in = reinterpret_cast<sockaddr_in*>(target);
    memset(in, 0, sizeof(*in));
    in->sin_family = AF_INET;
    inet_pton(AF_INET, text.c_str(), &in->sin_addr);
}

// ---- Interface files, read as the shell that sources them reads them ----

// One word of a command: as written, and, when it is NAME=value, the name
// and the value with its quotes, escapes and line continuations removed.
struct ShellWord {
    std::string raw;
    std::string key;
    std::string value;
    bool assigns = false;  // the name stays set in the shell that sources the file
    bool removed = false;
    // It holds what this reader does not follow: an unquoted operator or
    // redirection (&& || | & ( ) < >) or an expansion ($, `), so the
    // assignments around it may be others than the words say.
    bool unreadable = false;
    size_t line = 0;  // where it stands: index of its line and of its command there
    size_t command = 0;
};

struct ShellCommand {
    std::vector<ShellWord> words;
    bool edited = false;
};

// One line as the shell reads it: physical lines joined by a backslash at
// their end are one. Lines no edit touches are written back byte for byte.
struct ShellLine {
    std::string text;      // as written, its continuations and line end included
    std::string indent;    // the blanks it begins with
    std::vector<ShellCommand> commands;  // separated by ';'
    std::string comment;   // from an unquoted '#' at a word's start to the line end
    std::string line_end;  // "\n", or "" at the end of the file
    bool changed = false;
};

bool IsShellName(const std::string& name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

// Builtins whose NAME=value arguments set the names in the sourcing shell.
bool IsDeclaration(const ShellWord& word) {
    return word.key.empty() &&
           (word.raw == "export" || word.raw == "readonly" || word.raw == "declare" || word.raw == "typeset");
}

// A carriage return is an ordinary character to the shell: in a file with
// DOS line ends it ends every value.
bool LineEndAt(const std::string& content, size_t i) { return content[i] == '\n'; }

// Reads one word from `i` on: quotes, escapes and line continuations as the
// shell reads them; a quote left open runs to the end of the file.
ShellWord ReadWord(const std::string& content, size_t* at) {
    const size_t n = content.size();
    size_t i = *at;
    ShellWord word;
    std::string text;
    bool quoted = false;
    size_t equals = std::string::npos;
    while (i < n) {
        const char c = content[i];
        if (c == ' ' || c == '\t' || c == ';' || LineEndAt(content, i)) break;
        if (c == '&' || c == '|' || c == '(' || c == ')' || c == '<' || c == '>' || c == '$' || c == '`')
            word.unreadable = true;
        if (c == '\\') {
            if (i + 1 < n && content[i + 1] == '\n') {
                i += 2;
            } else if (i + 1 < n) {
                text += content[i + 1];
                i += 2;
                quoted = true;
            } else {
                text += c;
                ++i;
            }
        } else if (c == '\'') {
            const size_t close = content.find('\'', i + 1);
            const size_t stop = close == std::string::npos ? n : close;
            text += content.substr(i + 1, stop - i - 1);
            i = stop < n ? stop + 1 : n;
            quoted = true;
        } else if (c == '"') {
            for (++i; i < n && content[i] != '"'; ++i) {
                if (content[i] == '\\' && i + 1 < n) {
                    const char next = content[i + 1];
                    if (next == '\n') {
                        ++i;
                        continue;
                    }
                    if (next == '"' || next == '\\' || next == '$' || next == '`') {
                        text += next;
                        ++i;
                        continue;
                    }
                }
                if (content[i] == '$' || content[i] == '`') word.unreadable = true;
                text += content[i];
            }
            i = i < n ? i + 1 : n;
            quoted = true;
        } else {
            if (c == '=' && equals == std::string::npos && !quoted) equals = text.size();
            text += c;
            ++i;
        }
    }
    word.raw = content.substr(*at, i - *at);
    if (equals != std::string::npos && IsShellName(text.substr(0, equals))) {
        word.key = text.substr(0, equals);
        word.value = text.substr(equals + 1);
    }
    *at = i;
    return word;
}

// Which assignments of a command stay set once the file is sourced: all of
// a command made only of assignments ("NAME=eth0 IPADDR=10.0.0.10"), those
// after export and its kin; none of those that only prefix another command.
void MarkAssignments(ShellCommand* command) {
    std::vector<ShellWord>& words = command->words;
    size_t first_command = 0;
    while (first_command < words.size() && !words[first_command].key.empty()) ++first_command;
    if (first_command == words.size()) {
        for (size_t w = 0; w < words.size(); ++w) words[w].assigns = true;
    } else if (IsDeclaration(words[first_command])) {
        for (size_t w = first_command + 1; w < words.size(); ++w) words[w].assigns = !words[w].key.empty();
    }
}

std::vector<ShellLine> ParseShellFile(const std::string& content) {
    std::vector<ShellLine> lines;
    const size_t n = content.size();
    size_t i = 0;
    while (i < n) {
        const size_t begin = i;
        ShellLine line;
        while (i < n && (content[i] == ' ' || content[i] == '\t')) ++i;
        line.indent = content.substr(begin, i - begin);
        ShellCommand command;
        while (i < n) {
            const char c = content[i];
            if (c == ' ' || c == '\t') {
                ++i;
            } else if (c == '\\' && i + 1 < n && content[i + 1] == '\n') {
                i += 2;
            } else if (LineEndAt(content, i)) {
                line.line_end = "\n";
                ++i;
                break;
            } else if (c == '#') {
                size_t stop = i;
                while (stop < n && !LineEndAt(content, stop)) ++stop;
                line.comment = content.substr(i, stop - i);
                i = stop;
            } else if (c == ';') {
                if (!command.words.empty()) line.commands.push_back(command);
                command = ShellCommand();
                ++i;
            } else {
                command.words.push_back(ReadWord(content, &i));
            }
        }
        if (!command.words.empty()) line.commands.push_back(command);
        for (size_t c = 0; c < line.commands.size(); ++c) {
            MarkAssignments(&line.commands[c]);
            for (size_t w = 0; w < line.commands[c].words.size(); ++w) {
                line.commands[c].words[w].line = lines.size();
                line.commands[c].words[w].command = c;
            }
        }
        line.text = content.substr(begin, i - begin);
        lines.push_back(line);
    }
    return lines;
}

// The file again: a changed line is written as its remaining words, one
// blank apart; a command left with no words (or only its "export") goes,
// and a line left with no command goes whole, its comment with it.
std::string RenderShellFile(const std::vector<ShellLine>& lines) {
    std::string content;
    for (size_t l = 0; l < lines.size(); ++l) {
        const ShellLine& line = lines[l];
        if (!line.changed) {
            content += line.text;
            continue;
        }
        std::string body;
        for (size_t c = 0; c < line.commands.size(); ++c) {
            const ShellCommand& command = line.commands[c];
            std::vector<const ShellWord*> kept;
            for (size_t w = 0; w < command.words.size(); ++w) {
                if (!command.words[w].removed) kept.push_back(&command.words[w]);
            }
            if (command.edited && (kept.empty() || (kept.size() == 1 && IsDeclaration(*kept[0])))) continue;
            if (!body.empty()) body += "; ";
            for (size_t w = 0; w < kept.size(); ++w) body += (w ? " " : "") + kept[w]->raw;
        }
        if (body.empty()) continue;
        content += line.indent + body + (line.comment.empty() ? "" : " " + line.comment) + line.line_end;
    }
    return content;
}

// Words that open or close a compound command, or negate one, where a
// command begins.
bool IsReservedWord(const ShellWord& word) {
    static const char* const kReserved[] = {"if",    "then",  "elif", "else", "fi",       "case", "esac", "for",
                                            "select", "while", "until", "do",  "done",     "function", "{",  "}",
                                            "!",     "[[",    "]]",   "time", "coproc"};
    for (const char* reserved : kReserved) {
        if (word.raw == reserved) return true;
    }
    return false;
}

// Whether the file holds shell syntax this reader does not follow (compound
// commands, operators joining commands, pipes, redirections, expansions)
// and names one of `keys` anywhere: then which of their assignments the
// shell makes, and where, cannot be told, and the file is not edited.
bool CannotPlace(const std::string& content, const std::vector<ShellLine>& lines,
                 const std::vector<std::string>& keys) {
    bool unreadable = false;
    for (size_t l = 0; l < lines.size() && !unreadable; ++l) {
        for (size_t c = 0; c < lines[l].commands.size() && !unreadable; ++c) {
            const std::vector<ShellWord>& words = lines[l].commands[c].words;
            unreadable = !words.empty() && IsReservedWord(words[0]);
            for (size_t w = 0; w < words.size() && !unreadable; ++w) unreadable = words[w].unreadable;
        }
    }
    if (!unreadable) return false;
    for (size_t k = 0; k < keys.size(); ++k) {
        if (content.find(keys[k]) != std::string::npos) return true;
    }
    return false;
}

// Every assignment that stays set in the sourcing shell, in file order.
std::vector<ShellWord*> Assignments(std::vector<ShellLine>* lines) {
    std::vector<ShellWord*> found;
    for (size_t l = 0; l < lines->size(); ++l) {
        for (size_t c = 0; c < (*lines)[l].commands.size(); ++c) {
            std::vector<ShellWord>& words = (*lines)[l].commands[c].words;
            for (size_t w = 0; w < words.size(); ++w) {
                if (words[w].assigns) found.push_back(&words[w]);
            }
        }
    }
    return found;
}

// Marks the line and command that hold `word` as edited.
void MarkEdited(std::vector<ShellLine>* lines, const ShellWord* word) {
    ShellLine& line = (*lines)[word->line];
    line.commands[word->command].edited = true;
    line.changed = true;
}

void RemoveAssignment(std::vector<ShellLine>* lines, ShellWord* word) {
    word->removed = true;
    MarkEdited(lines, word);
}

// Physical lines, each with its line end, for edits by plain text.
std::vector<std::string> TextLines(const std::string& content) {
    std::vector<std::string> lines;
    std::string::size_type begin = 0;
    while (begin < content.size()) {
        std::string::size_type end = content.find('\n', begin);
        end = end == std::string::npos ? content.size() : end + 1;
        lines.push_back(content.substr(begin, end - begin));
        begin = end;
    }
    return lines;
}

// 0 and the content; ENOENT when the file does not exist; another errno when
// it cannot be read.
int ReadWholeFile(const std::string& path, std::string* content) {
    content->clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            close(fd);
            return err;
        }
        if (n == 0) break;
        content->append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return 0;
}

// "IPADDR", "IPADDR0", "IPADDR12": the digits after `stem` (possibly none);
// false when the key is something else ("IPADDR_X", "MYIPADDR").
bool KeySuffix(const std::string& key, const std::string& stem, std::string* suffix) {
    if (key.compare(0, stem.size(), stem) != 0 || key.size() < stem.size()) return false;
    const std::string rest = key.substr(stem.size());
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] < '0' || rest[i] > '9') return false;
    }
    *suffix = rest;
    return true;
}

// ---- Kernel address requests ----

// Sends one request (sequence number 1) on the route-netlink socket `fd`,
// waits for the kernel's answer and closes the socket: 0 or the errno the
// kernel gave.
int Exchange(int fd, const nlmsghdr* request) {
    sockaddr_nl kernel;
    memset(&kernel, 0, sizeof(kernel));
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, request, request->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
        const int err = errno;
        close(fd);
        return err;
    }
    char reply[4096];
    for (;;) {
        const ssize_t n = recv(fd, reply, sizeof(reply), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            close(fd);
            return err;
        }
        int remaining = static_cast<int>(n);
        for (nlmsghdr* header = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(header, remaining);
             header = NLMSG_NEXT(header, remaining)) {
            if (header->nlmsg_seq != 1 || header->nlmsg_type != NLMSG_ERROR) continue;
            if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) continue;
            const nlmsgerr* answer = reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(header));
            close(fd);
            return -answer->error;
        }
    }
}

// Appends one attribute to a request whose buffer follows its header and
// has room for it.
void AppendAttribute(nlmsghdr* header, unsigned short attribute_type, const void* data, size_t size) {
    rtattr* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(header) + NLMSG_ALIGN(header->nlmsg_len));
    attribute->rta_type = attribute_type;
    attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    memcpy(RTA_DATA(attribute), data, size);
    header->nlmsg_len = NLMSG_ALIGN(header->nlmsg_len) + RTA_ALIGN(attribute->rta_len);
}

// Sends one address request (RTM_NEWADDR or RTM_DELADDR) for ip/prefix on
// the device `index` and waits for the kernel's answer: 0 or the errno it
// gave. A label is sent when one is given; a broadcast address when
// `broadcast` is set.
int AddressRequest(uint16_t type, uint16_t flags, unsigned int index, const std::string& label,
                   const std::string& ip, int prefix_length, bool broadcast) {
    const int fd = netinternal::OpenRouteSocket();
    if (fd < 0) return errno;

    struct {
        nlmsghdr header;
        ifaddrmsg body;
        char attributes[128];
    } request;
    memset(&request, 0, sizeof(request));
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
    request.header.nlmsg_seq = 1;
    request.body.ifa_family = AF_INET;
    request.body.ifa_prefixlen = static_cast<unsigned char>(prefix_length);
    request.body.ifa_index = index;
    in_addr address;
    inet_pton(AF_INET, ip.c_str(), &address);
    const auto append = [&request](unsigned short attribute_type, const void* data, size_t size) {
        AppendAttribute(&request.header, attribute_type, data, size);
    };
    append(IFA_LOCAL, &address, sizeof(address));
    append(IFA_ADDRESS, &address, sizeof(address));
    if (broadcast) {
        const uint32_t host_bits = prefix_length >= 32 ? 0u : (0xffffffffu >> prefix_length);
        in_addr all;
        all.s_addr = htonl(ntohl(address.s_addr) | host_bits);
        append(IFA_BROADCAST, &all, sizeof(all));
    }
    if (!label.empty() && label.size() < IFNAMSIZ) append(IFA_LABEL, label.c_str(), label.size() + 1);
    return Exchange(fd, &request.header);
}

// Adds a gateway route of the main table with a metric beyond what the
// interface request can carry (it holds the metric in 16 bits): 0 or the
// errno the kernel gave.
int RouteRequest(const std::string& destination, int prefix_length, const std::string& gateway, uint32_t metric) {
    const int fd = netinternal::OpenRouteSocket();
    if (fd < 0) return errno;
    struct {
        nlmsghdr header;
        rtmsg body;
        char attributes[64];
    } request;
    memset(&request, 0, sizeof(request));
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_NEWROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
    request.header.nlmsg_seq = 1;
    // As the interface request makes it: a unicast route of the main table,
    // set up by hand.
    request.body.rtm_family = AF_INET;
    request.body.rtm_dst_len = static_cast<unsigned char>(prefix_length);
    request.body.rtm_table = RT_TABLE_MAIN;
    request.body.rtm_protocol = RTPROT_BOOT;
    request.body.rtm_scope = RT_SCOPE_UNIVERSE;
    request.body.rtm_type = RTN_UNICAST;
    const auto append = [&request](unsigned short attribute_type, const void* data, size_t size) {
        AppendAttribute(&request.header, attribute_type, data, size);
    };
    in_addr address;
    if (prefix_length > 0) {
        inet_pton(AF_INET, destination.c_str(), &address);
        append(RTA_DST, &address, sizeof(address));
    }
    inet_pton(AF_INET, gateway.c_str(), &address);
    append(RTA_GATEWAY, &address, sizeof(address));
    append(RTA_PRIORITY, &metric, sizeof(metric));
    return Exchange(fd, &request.header);
}

// Whether the device sends to a broadcast address (as Ethernet does; a
// point-to-point or loopback device does not).
bool HasBroadcast(const std::string& device) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq req;
    memset(&req, 0, sizeof(req));
    strncpy(req.ifr_name, device.c_str(), IFNAMSIZ - 1);
    const bool yes = ioctl(fd, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_BROADCAST) != 0;
    close(fd);
    return yes;
}

// The label under which the device carries ip/prefix_length; "" when it
// does not (or its addresses cannot be listed).
std::string LabelHolding(const std::string& device, const std::string& ip, int prefix_length) {
    ifaddrs* list = NULL;
    if (getifaddrs(&list) != 0) return std::string();
    std::string label;
    for (ifaddrs* entry = list; entry != NULL && label.empty(); entry = entry->ifa_next) {
        if (entry->ifa_addr == NULL || entry->ifa_addr->sa_family != AF_INET || entry->ifa_name == NULL ||
            BaseName(entry->ifa_name) != device)
            continue;
        char text[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof(text));
        int length = 32;
        if (entry->ifa_netmask) {
            char mask[INET_ADDRSTRLEN] = {0};
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_netmask)->sin_addr, mask, sizeof(mask));
            length = PrefixLength(mask);
        }
        if (ip == text && length == prefix_length) label = entry->ifa_name;
    }
    freeifaddrs(list);
    return label;
}

// What setting a label's address did.
enum SetResult {
    kSetFailed,   // nothing changed
    kSetAdded,    // the address was added (and the label's former one removed)
    kSetPresent,  // the device had the address with that prefix already
};

// Sets the address and prefix of an interface or alias. Every value is
// checked before anything changes, and the address is added with its prefix
// in one request: set first and masked afterwards, it would stand for a
// moment, or for good when the mask is refused, with the prefix of its class
// (a /8 for 10.x), whose route can pull any other 10.x traffic, the control
// link's included, onto this interface.
SetResult SetLabelAddress(const char* ifname, const char* IPaddr, const char* IPmask) {
    const char* const kFunction = "AddIPAddr";
    if (ifname == NULL || !netinternal::IsInterfaceName(ifname)) {
        TraceLog(__FILE__, __LINE__, kFunction, "refused interface name [%s]", ifname ? ifname : "(null)");
        return kSetFailed;
    }
    if (IPaddr == NULL || !netinternal::IsIPv4Text(IPaddr)) {
        TraceLog(__FILE__, __LINE__, kFunction, "inet_aton error! errno = %d\n", EINVAL);
        return kSetFailed;
    }
    if (IPmask == NULL || !netinternal::IsNetmaskText(IPmask)) {
        TraceLog(__FILE__, __LINE__, kFunction, "inet_pton error! errno = %d\n", EINVAL);
        TraceLog(__FILE__, __LINE__, kFunction, "[%s] is no netmask: nothing changed on [%s]",
                 IPmask ? IPmask : "(null)", ifname);
        return kSetFailed;
    }
    const int prefix = PrefixLength(IPmask);
    std::string old_ip;
    int old_prefix = 0;
    const bool had = netinternal::FindLabelAddress(ifname, &old_ip, &old_prefix);
    if (had && old_ip == IPaddr && old_prefix == prefix) {
        TraceLog(__FILE__, __LINE__, kFunction,
                 "ioctl SIOCSIFADDR Warning! errno = %d\n , the ip address is already exist", EEXIST);
        return kSetPresent;
    }
    const int err = netinternal::AddExactIPv4(ifname, IPaddr, prefix);
    if (err == EEXIST) {
        // The device has the address with that prefix: under this label it
        // is what was asked for; under another one this label did not get
        // it and keeps what it had.
        const std::string holder = LabelHolding(BaseName(ifname), IPaddr, prefix);
        if (holder == ifname) {
            TraceLog(__FILE__, __LINE__, kFunction,
                     "ioctl SIOCSIFADDR Warning! errno = %d\n , the ip address is already exist", err);
            return kSetPresent;
        }
        TraceLog(__FILE__, __LINE__, kFunction, "ioctl SIOCSIFADDR error! errno = %d\n", err);
        TraceLog(__FILE__, __LINE__, kFunction, "[%s/%d] is held by [%s]: [%s] not changed", IPaddr, prefix,
                 holder.empty() ? "another label" : holder.c_str(), ifname);
        return kSetFailed;
    }
    if (err != 0) {
        TraceLog(__FILE__, __LINE__, kFunction, "ioctl SIOCSIFADDR error! errno = %d\n", err);
        return kSetFailed;
    }
    // The label's former address goes once the new one stands, as setting
    // a label's address replaces it.
    if (had && !netinternal::DeleteExactIPv4(ifname, old_ip, old_prefix, kFunction)) {
        netinternal::DeleteExactIPv4(ifname, IPaddr, prefix, kFunction);
        return kSetFailed;
    }
    return kSetAdded;
}

// Routes of the main table to exactly this destination and mask that carry
// traffic (through a gateway or out of a device; not unreachable, prohibit
// or blackhole ones, which only say where traffic ends when nothing else
// takes it): the highest metric among them, and whether one of them goes
// through `gateway`. False when the table cannot be read.
bool RoutesTo(const std::string& destination, const std::string& genmask, const std::string& gateway,
              unsigned long* highest_metric, bool* any, bool* through_gateway) {
    *highest_metric = 0;
    *any = false;
    *through_gateway = false;
    std::ifstream in(BlSysPaths::Get("/proc/net/route").c_str());
    if (!in) return false;
    in_addr want_destination, want_mask, want_gateway;
    inet_pton(AF_INET, destination.c_str(), &want_destination);
    inet_pton(AF_INET, genmask.c_str(), &want_mask);
    inet_pton(AF_INET, gateway.c_str(), &want_gateway);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        // Iface Destination Gateway Flags RefCnt Use Metric Mask ...: the
        // addresses as the kernel's 32-bit values in hexadecimal.
        std::istringstream fields(line);
        std::string ifname, dest_hex, gateway_hex, flags, refcnt, use, metric, mask_hex;
        if (!(fields >> ifname >> dest_hex >> gateway_hex >> flags >> refcnt >> use >> metric >> mask_hex)) continue;
        const uint32_t dest_value = static_cast<uint32_t>(strtoul(dest_hex.c_str(), NULL, 16));
        const uint32_t mask_value = static_cast<uint32_t>(strtoul(mask_hex.c_str(), NULL, 16));
        if (dest_value != want_destination.s_addr || mask_value != want_mask.s_addr) continue;
        // Unreachable and prohibit routes are flagged rejecting; a blackhole
        // route has no device either.
        if (ifname == "*" || (strtoul(flags.c_str(), NULL, 16) & RTF_REJECT) != 0) continue;
        const unsigned long value = strtoul(metric.c_str(), NULL, 10);
        if (!*any || value > *highest_metric) *highest_metric = value;
        *any = true;
        if (static_cast<uint32_t>(strtoul(gateway_hex.c_str(), NULL, 16)) == want_gateway.s_addr)
            *through_gateway = true;
    }
    return true;
}

}  // namespace

namespace netinternal {

int AddExactIPv4(const std::string& label, const std::string& ip, int prefix_length) {
    const std::string device = BaseName(label);
    const unsigned int index = if_nametoindex(device.c_str());
    if (index == 0) return ENODEV;
    return AddressRequest(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, index, label, ip, prefix_length,
                          prefix_length < 31 && HasBroadcast(device));
}

// When the address is the first of its subnet, the kernel by default takes
// every other address of that subnet with it; the interface's
// promote_secondaries switch is turned on for the deletion (and back off
// afterwards), so those stay and one of them takes the deleted address's
// place.
bool DeleteExactIPv4(const std::string& label, const std::string& ip, int prefix_length, const char* function) {
    const std::string device = BaseName(label);
    const unsigned int index = if_nametoindex(device.c_str());
    if (index == 0) {
        TraceLog(__FILE__, __LINE__, function,
                 "ioctl SIOCSIFADDR Warning! errno = %d ,the ip address is not exist\n ", ENODEV);
        return true;
    }
    const std::string promote = "/proc/sys/net/ipv4/conf/" + device + "/promote_secondaries";
    std::string before;
    bool switched = false;
    if (ReadWholeFile(promote, &before) == 0 && !before.empty() && before[0] == '0') {
        const int fd = open(promote.c_str(), O_WRONLY | O_CLOEXEC);
        switched = fd >= 0 && write(fd, "1\n", 2) == 2;
        if (fd >= 0) close(fd);
        if (!switched) {
            TraceLog(__FILE__, __LINE__, function, "cannot keep the other addresses of [%s], errno = %d",
                     device.c_str(), errno);
            return false;
        }
    }
    const int err = AddressRequest(RTM_DELADDR, 0, index, std::string(), ip, prefix_length, false);
    if (switched) {
        const int fd = open(promote.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0 || write(fd, "0\n", 2) != 2)
            TraceLog(__FILE__, __LINE__, function, "promote_secondaries of [%s] not restored, errno = %d",
                     device.c_str(), errno);
        if (fd >= 0) close(fd);
    }
    if (err == EADDRNOTAVAIL || err == ENODEV) {
        TraceLog(__FILE__, __LINE__, function,
                 "ioctl SIOCSIFADDR Warning! errno = %d ,the ip address is not exist\n ", err);
        return true;
    }
    if (err != 0) {
        TraceLog(__FILE__, __LINE__, function, "ioctl SIOCSIFADDR error! errno = %d\n", err);
        return false;
    }
    return true;
}

namespace {

// The attributes of a listed route that say what the route is; the rest
// (cache figures, expiry) describe its state and are not sent back.
bool IsRouteDefinition(unsigned short type) {
    switch (type) {
    case RTA_TABLE:
    case RTA_DST:
    case RTA_PRIORITY:
    case RTA_METRICS:
    case RTA_PREFSRC:
    case RTA_GATEWAY:
    case RTA_OIF:
    case RTA_FLOW:
    case RTA_MULTIPATH:
    case RTA_ENCAP_TYPE:
    case RTA_ENCAP:
    case RTA_VIA:
    case RTA_NH_ID:
        return true;
    default:
        return false;
    }
}

// Next-hop flags a route may be added with: the kernel refuses the state
// flags (dead, link down) it lists routes with.
const unsigned int kAddableNextHopFlags = RTNH_F_ONLINK | RTNH_F_PERVASIVE;

std::string AttributeText(const rtattr* attribute) {
    if (RTA_PAYLOAD(attribute) != 4) return "?";
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, RTA_DATA(attribute), text, sizeof(text));
    return text;
}

std::string DeviceName(int index) {
    char name[IF_NAMESIZE] = {0};
    return if_indextoname(static_cast<unsigned int>(index), name) != NULL ? name : std::to_string(index);
}

// Reads one listed route: whether it leaves through `index` and is not one
// of the kernel's own, and its key and text.
bool ReadDeviceRoute(const nlmsghdr* header, unsigned int index, netinternal::DeviceRoute* route) {
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
    const rtmsg* body = static_cast<const rtmsg*>(NLMSG_DATA(header));
    if (body->rtm_family != AF_INET || body->rtm_protocol == RTPROT_KERNEL || (body->rtm_flags & RTM_F_CLONED) != 0)
        return false;
    bool through = false;
    uint32_t table = body->rtm_table;
    uint32_t metric = 0;
    std::string destination = "0.0.0.0";
    std::string gateway;
    std::string hops;
    int length = static_cast<int>(RTM_PAYLOAD(header));
    for (const rtattr* attribute = RTM_RTA(body); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
        const size_t payload = RTA_PAYLOAD(attribute);
        if (attribute->rta_type == RTA_OIF && payload == sizeof(int)) {
            int oif;
            memcpy(&oif, RTA_DATA(attribute), sizeof(oif));
            through = through || static_cast<unsigned int>(oif) == index;
            hops += " dev " + DeviceName(oif);
        } else if (attribute->rta_type == RTA_TABLE && payload == sizeof(uint32_t)) {
            memcpy(&table, RTA_DATA(attribute), sizeof(table));
        } else if (attribute->rta_type == RTA_PRIORITY && payload == sizeof(uint32_t)) {
            memcpy(&metric, RTA_DATA(attribute), sizeof(metric));
        } else if (attribute->rta_type == RTA_DST) {
            destination = AttributeText(attribute);
        } else if (attribute->rta_type == RTA_GATEWAY) {
            gateway = AttributeText(attribute);
            hops += " via " + gateway;
        } else if (attribute->rta_type == RTA_MULTIPATH) {
            const rtnexthop* hop = static_cast<const rtnexthop*>(RTA_DATA(attribute));
            size_t left = payload;
            while (left >= sizeof(rtnexthop) && hop->rtnh_len >= sizeof(rtnexthop) && hop->rtnh_len <= left) {
                through = through || static_cast<unsigned int>(hop->rtnh_ifindex) == index;
                hops += " nexthop dev " + DeviceName(hop->rtnh_ifindex);
                int inner = static_cast<int>(hop->rtnh_len - RTNH_LENGTH(0));
                for (const rtattr* a = RTNH_DATA(hop); RTA_OK(a, inner); a = RTA_NEXT(a, inner)) {
                    if (a->rta_type == RTA_GATEWAY) hops += " via " + AttributeText(a);
                }
                const size_t step = RTNH_ALIGN(hop->rtnh_len);
                if (step >= left) break;
                left -= step;
                hop = reinterpret_cast<const rtnexthop*>(reinterpret_cast<const char*>(hop) + step);
            }
        }
    }
    if (!through) return false;
    route->message.assign(reinterpret_cast<const char*>(body), header->nlmsg_len - NLMSG_LENGTH(0));
    route->text = destination + "/" + std::to_string(body->rtm_dst_len) + hops + " table " + std::to_string(table) +
                  " metric " + std::to_string(metric);
    route->key = route->text + " tos " + std::to_string(body->rtm_tos) + " type " + std::to_string(body->rtm_type);
    return true;
}

}  // namespace

bool DeviceRoutes(unsigned int index, std::vector<DeviceRoute>* routes) {
    struct {
        nlmsghdr header;
        rtmsg body;
    } request;
    memset(&request, 0, sizeof(request));
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.body.rtm_family = AF_INET;
    return Dump(&request.header, [index, routes](const nlmsghdr* header) {
        DeviceRoute route;
        if (header->nlmsg_type == RTM_NEWROUTE && ReadDeviceRoute(header, index, &route)) routes->push_back(route);
    });
}

int AddRouteAgain(const DeviceRoute& route, const std::string& replaced, const std::string& replacement) {
    if (route.message.size() < sizeof(rtmsg)) return EINVAL;
    std::vector<char> buffer(NLMSG_SPACE(route.message.size()) + 64, 0);
    nlmsghdr* header = reinterpret_cast<nlmsghdr*>(buffer.data());
    header->nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    header->nlmsg_type = RTM_NEWROUTE;
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
    header->nlmsg_seq = 1;
    rtmsg* body = static_cast<rtmsg*>(NLMSG_DATA(header));
    memcpy(body, route.message.data(), sizeof(rtmsg));
    body->rtm_flags &= kAddableNextHopFlags;
    in_addr replaced_address, replacement_address;
    const bool substitute = inet_pton(AF_INET, replaced.c_str(), &replaced_address) == 1 &&
                            inet_pton(AF_INET, replacement.c_str(), &replacement_address) == 1;
    int length = static_cast<int>(route.message.size() - NLMSG_ALIGN(sizeof(rtmsg)));
    for (const rtattr* attribute = reinterpret_cast<const rtattr*>(route.message.data() + NLMSG_ALIGN(sizeof(rtmsg)));
         RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
        if (!IsRouteDefinition(attribute->rta_type)) continue;
        const size_t at = NLMSG_ALIGN(header->nlmsg_len);
        memcpy(buffer.data() + at, attribute, attribute->rta_len);
        rtattr* copy = reinterpret_cast<rtattr*>(buffer.data() + at);
        header->nlmsg_len = static_cast<uint32_t>(at + RTA_ALIGN(attribute->rta_len));
        if (copy->rta_type == RTA_PREFSRC && substitute && RTA_PAYLOAD(copy) == sizeof(in_addr) &&
            memcmp(RTA_DATA(copy), &replaced_address, sizeof(in_addr)) == 0) {
            // The address it preferred is the one replaced: it prefers the
            // one in its place.
            memcpy(RTA_DATA(copy), &replacement_address, sizeof(in_addr));
        } else if (copy->rta_type == RTA_MULTIPATH) {
            size_t left = RTA_PAYLOAD(copy);
            rtnexthop* hop = static_cast<rtnexthop*>(RTA_DATA(copy));
            while (left >= sizeof(rtnexthop) && hop->rtnh_len >= sizeof(rtnexthop) && hop->rtnh_len <= left) {
                hop->rtnh_flags &= kAddableNextHopFlags;
                const size_t step = RTNH_ALIGN(hop->rtnh_len);
                if (step >= left) break;
                left -= step;
                hop = reinterpret_cast<rtnexthop*>(reinterpret_cast<char*>(hop) + step);
            }
        }
    }
    const int fd = OpenRouteSocket();
    if (fd < 0) return errno;
    return Exchange(fd, header);
}

}  // namespace netinternal

bool AddIPAddr(const char* ifname, const char* IPaddr, const char* IPmask) {
    return SetLabelAddress(ifname, IPaddr, IPmask) != kSetFailed;
}

bool DelIPAddr(const char* ifname) {
    if (ifname == NULL || !netinternal::IsInterfaceName(ifname)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "refused interface name [%s]", ifname ? ifname : "(null)");
        return false;
    }
    // The address that carries this label, found first so that exactly it is
    // removed: clearing a label's address through the interface request takes
    // along every other address of its subnet when it is the first one.
    ifaddrs* list = NULL;
    if (getifaddrs(&list) != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "getifaddrs error! errno = %d\n", errno);
        return false;
    }
    std::string ip;
    std::string mask;
    for (ifaddrs* entry = list; entry != NULL; entry = entry->ifa_next) {
        if (entry->ifa_addr == NULL || entry->ifa_addr->sa_family != AF_INET || entry->ifa_name == NULL ||
            strcmp(entry->ifa_name, ifname) != 0)
            continue;
        char text[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof(text));
        ip = text;
        if (entry->ifa_netmask) {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_netmask)->sin_addr, text, sizeof(text));
            mask = text;
        }
        break;
    }
    freeifaddrs(list);
    if (ip.empty()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__,
                 "ioctl SIOCSIFADDR Warning! errno = %d ,the ip address is not exist\n ", ENODEV);
        return true;
    }
    return netinternal::DeleteExactIPv4(ifname, ip, PrefixLength(mask), __FUNCTION__);
}

bool AddGatewayInfo(const char* gateway, const char* ip_addr, const char* net_mask,
                    bool is_default_gateway_exist) {
    if (gateway == NULL || !netinternal::IsIPv4Text(gateway) ||
        (is_default_gateway_exist && (ip_addr == NULL || net_mask == NULL || !netinternal::IsIPv4Text(ip_addr) ||
                                      !netinternal::IsIPv4Text(net_mask)))) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "inet_aton error! errno = %d\n", EINVAL);
        return false;
    }
    std::string destination = "0.0.0.0";
    std::string genmask = "0.0.0.0";
    if (is_default_gateway_exist) {
        destination = netinternal::HostToIPv4(netinternal::IPv4ToHost(ip_addr) & netinternal::IPv4ToHost(net_mask));
        genmask = net_mask;
    }
    // The new route goes behind every route the host has to the same
    // destination: a default route that outranked the host's own would take
    // all of its traffic, the control link's included, to this gateway.
    unsigned long highest = 0;
    bool any = false;
    bool through_gateway = false;
    if (!RoutesTo(destination, genmask, gateway, &highest, &any, &through_gateway)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "the routing table cannot be read, errno = %d", errno);
        return false;
    }
    if (through_gateway) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "the route through [%s] to [%s] exists already", gateway,
                 destination.c_str());
        return true;
    }
    // The routing request stores the metric it is given less one.
    const unsigned long kLeast = 99;
    const unsigned long kHighest = 0xffffffffUL;
    if (any && highest >= kHighest) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__,
                 "no metric behind the host's routes to [%s] (up to %lu): the route through [%s] is not added",
                 destination.c_str(), highest, gateway);
        return false;
    }
    const unsigned long metric = any && highest + 1 > kLeast ? highest + 1 : kLeast;
    if (metric + 1 > static_cast<unsigned long>(SHRT_MAX)) {
        // Beyond what the interface request can carry: the route-netlink
        // request takes the full 32-bit metric.
        const int err = netinternal::IsNetmaskText(genmask)
                            ? RouteRequest(destination, PrefixLength(genmask), gateway, static_cast<uint32_t>(metric))
                            : EINVAL;
        if (err == 0) return true;
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "ioctl SIOCADDRT error! errno = %d\n", err);
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "gatewey[%s],dest net[%s]", gateway, destination.c_str());
        return err == ESRCH || err == EEXIST;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "socket error! errno = %d\n", errno);
        return false;
    }
    rtentry route;
    memset(&route, 0, sizeof(route));
    FillIPv4(&route.rt_dst, destination);
    FillIPv4(&route.rt_gateway, gateway);
    FillIPv4(&route.rt_genmask, genmask);
    route.rt_flags = RTF_UP | RTF_GATEWAY;
    route.rt_metric = static_cast<short>(metric + 1);
    const int rc = ioctl(fd, SIOCADDRT, &route);
    const int err = errno;
    close(fd);
    if (rc == 0) return true;
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "ioctl SIOCADDRT error! errno = %d\n", err);
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "gatewey[%s],dest net[%s]", gateway, destination.c_str());
    return err == ESRCH || err == EEXIST;
}

bool DelGatewayInfo(const char* gateway) {
    if (gateway == NULL || !netinternal::IsIPv4Text(gateway)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "inet_aton error! errno = %d\n", EINVAL);
        return false;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "socket error! errno = %d\n", errno);
        return false;
    }
    rtentry route;
    memset(&route, 0, sizeof(route));
    FillIPv4(&route.rt_dst, "0.0.0.0");
    FillIPv4(&route.rt_genmask, "0.0.0.0");
    FillIPv4(&route.rt_gateway, gateway);
    route.rt_flags = RTF_GATEWAY;
    const int rc = ioctl(fd, SIOCDELRT, &route);
    const int err = errno;
    close(fd);
    if (rc != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "ioctl SIOCDELRT error! errno = %d\n", err);
        return false;
    }
    return true;
}

bool AddIPInfoToFileForRH7(const char* ifname, const char* IPaddr, const char* IPmask, const char* Gateway) {
    // Every value lands in a file that a root shell sources when the
    // interface comes up, and the name becomes part of a path. A mask that
    // is no netmask would keep the interface down at its next start.
    if (ifname == NULL || !netinternal::IsInterfaceName(ifname) || IPaddr == NULL ||
        !netinternal::IsIPv4Text(IPaddr) || IPmask == NULL || !netinternal::IsNetmaskText(IPmask) ||
        Gateway == NULL || !netinternal::IsIPv4Text(Gateway)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "refused values [%s] [%s] [%s] [%s]", ifname ? ifname : "(null)",
                 IPaddr ? IPaddr : "(null)", IPmask ? IPmask : "(null)", Gateway ? Gateway : "(null)");
        return false;
    }
    const std::string path = BlSysPaths::Get(std::string(kNetworkScriptsDir) + "ifcfg-" + ifname);
    BlFile::BlFileEditLock lock(path);
    if (!lock.Locked()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "errno = %d\n", lock.error());
        return false;
    }
    BlFile::BlFileRemoveLeftovers(path);
    std::string content;
    const int read_error = ReadWholeFile(path, &content);
    if (read_error != 0 && read_error != ENOENT) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "errno = %d\n", read_error);
        return false;
    }
    const char* const keys[8] = {"DEVICE", "NM_CONTROLLED", "ONBOOT", "IPV6INIT",
                                 "IPADDR", "BOOTPROTO",     "NETMASK", "GATEWAY"};
    const std::string values[8] = {ifname, "yes", "yes", "yes", IPaddr, "static", IPmask, Gateway};
    // Assignment by assignment: a key's first assignment takes the new value
    // where it stands (after its export, beside the other assignments of its
    // line), later ones would override it when the file is sourced and go.
    std::vector<ShellLine> lines = ParseShellFile(content);
    if (CannotPlace(content, lines, {"DEVICE", "NM_CONTROLLED", "ONBOOT", "IPV6INIT", "IPADDR", "BOOTPROTO", "NETMASK",
                                     "GATEWAY", "PREFIX"})) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__,
                 "refused: %s holds shell syntax (&&, ||, |, if, { }, $...) whose assignments cannot be placed; "
                 "left unchanged",
                 path.c_str());
        return false;
    }
    std::string appended;
    for (int k = 0; k < 8; ++k) {
        bool placed = false;
        const std::vector<ShellWord*> assignments = Assignments(&lines);
        for (size_t a = 0; a < assignments.size(); ++a) {
            ShellWord* word = assignments[a];
            if (word->removed || word->key != keys[k]) continue;
            if (!placed) {
                word->raw = std::string(keys[k]) + "=" + values[k];
                word->value = values[k];
                MarkEdited(&lines, word);
                placed = true;
            } else {
                RemoveAssignment(&lines, word);
            }
        }
        if (!placed) appended += std::string(keys[k]) + "=" + values[k] + "\n";
    }
    // One consistent set: the distribution's scripts prefer PREFIX to
    // NETMASK and bring up every IPADDRn with its PREFIXn or NETMASKn, so an
    // installer's prefix or indexed addresses left beside the new values
    // would bring the old configuration back at the next start.
    const std::vector<ShellWord*> assignments = Assignments(&lines);
    for (size_t a = 0; a < assignments.size(); ++a) {
        std::string suffix;
        const std::string& key = assignments[a]->key;
        if (KeySuffix(key, "PREFIX", &suffix) ||
            ((KeySuffix(key, "IPADDR", &suffix) || KeySuffix(key, "NETMASK", &suffix)) && !suffix.empty()))
            RemoveAssignment(&lines, assignments[a]);
    }
    std::string rewritten = RenderShellFile(lines);
    if (!rewritten.empty() && rewritten.back() != '\n' && !appended.empty()) rewritten += '\n';
    rewritten += appended;
    const int err = BlFile::BlFileReplace(path, rewritten, 0644);
    if (err != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "errno = %d\n", err);
        return false;
    }
    return true;
}

std::string GetFrontStrByCondition(std::string source_str, std::string delete_condition) {
    const std::string::size_type at = source_str.find(delete_condition);
    return at == std::string::npos ? source_str : source_str.substr(0, at);
}

bool DeleteFileLineByCondition(std::string file_path, std::string condition) {
    condition = GetFrontStrByCondition(GetFrontStrByCondition(condition, "\n"), "\r");
    if (condition.empty()) {
        // An empty text is in every line: the whole file would go.
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "refused an empty condition for %s", file_path.c_str());
        return false;
    }
    BlFile::BlFileEditLock lock(file_path);
    if (!lock.Locked()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "lock %s failed, errno = %d", file_path.c_str(), lock.error());
        return false;
    }
    BlFile::BlFileRemoveLeftovers(file_path);
    std::string content;
    const int read_error = ReadWholeFile(file_path, &content);
    if (read_error != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "read %s failed, errno = %d", file_path.c_str(), read_error);
        return false;
    }
    const std::vector<std::string> lines = TextLines(content);
    std::string kept;
    size_t deleted = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(condition) == std::string::npos) {
            kept += lines[i];
        } else {
            ++deleted;
        }
    }
    if (deleted == 0) return true;
    const int err = BlFile::BlFileReplace(file_path, kept, 0644);
    if (err != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "rewrite %s failed, errno = %d", file_path.c_str(), err);
        return false;
    }
    return true;
}

bool DelFileLineByCondition(const char* ifname, const char* str_condition) {
    if (ifname == NULL || str_condition == NULL || !netinternal::IsIPv4Text(str_condition)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "refused address [%s]", str_condition ? str_condition : "(null)");
        return false;
    }
    const std::string path = ifname;
    const std::string ip = str_condition;
    BlFile::BlFileEditLock lock(path);
    if (!lock.Locked()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "lock %s failed, errno = %d", path.c_str(), lock.error());
        return false;
    }
    BlFile::BlFileRemoveLeftovers(path);
    std::string content;
    const int read_error = ReadWholeFile(path, &content);
    if (read_error != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "read %s failed, errno = %d", path.c_str(), read_error);
        return false;
    }
    // The address is compared with each IPADDR<n> value as the shell that
    // sources the file sees it, as a whole: not a pattern, not a prefix
    // (10.0.0.1 is not 10.0.0.12), and never with other keys that may hold
    // the same address (GATEWAY, DNS1). The last assignment of a key is the
    // one the shell keeps: when it is the address, the key goes with every
    // assignment of it and of its NETMASK<n> and PREFIX<n>; an earlier one
    // that the shell overrides goes alone.
    std::vector<ShellLine> lines = ParseShellFile(content);
    if (CannotPlace(content, lines, {"IPADDR", "NETMASK", "PREFIX"})) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__,
                 "refused: %s holds shell syntax (&&, ||, |, if, { }, $...) whose assignments cannot be placed; "
                 "[%s] not removed, file left unchanged",
                 path.c_str(), ip.c_str());
        return false;
    }
    const std::vector<ShellWord*> assignments = Assignments(&lines);
    std::map<std::string, std::string> last;
    for (size_t a = 0; a < assignments.size(); ++a) last[assignments[a]->key] = assignments[a]->value;
    std::set<std::string> suffixes;
    for (std::map<std::string, std::string>::const_iterator it = last.begin(); it != last.end(); ++it) {
        std::string suffix;
        if (KeySuffix(it->first, "IPADDR", &suffix) && it->second == ip) suffixes.insert(suffix);
    }
    bool any = false;
    for (size_t a = 0; a < assignments.size(); ++a) {
        std::string suffix;
        const std::string& key = assignments[a]->key;
        const bool address = KeySuffix(key, "IPADDR", &suffix) &&
                             (assignments[a]->value == ip || suffixes.count(suffix) != 0);
        const bool mask =
            (KeySuffix(key, "NETMASK", &suffix) || KeySuffix(key, "PREFIX", &suffix)) && suffixes.count(suffix) != 0;
        if (address || mask) {
            RemoveAssignment(&lines, assignments[a]);
            any = true;
        }
    }
    if (!any) return true;
    const int err = BlFile::BlFileReplace(path, RenderShellFile(lines), 0644);
    if (err != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "delete [%s] line failed", ip.c_str());
        return false;
    }
    return true;
}

bool DeleteNicIpaddrRecord(std::string config_dir, std::string ip_addr) {
    std::vector<std::string> files;
    if (!BlDirectory::BlGetFileNameList(config_dir, &files)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "get file nam list failed");
        return false;
    }
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string& path = files[i];
        const std::string::size_type slash = path.rfind('/');
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        if (name.find("ifcfg-") == std::string::npos || name[0] == '.') continue;
        if (!DelFileLineByCondition(path.c_str(), ip_addr.c_str())) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "delete record ip (%s) failed", ip_addr.c_str());
            return false;
        }
    }
    return true;
}

bool DelIPInfoFromFileForRH7(const char* ifname, const char* ip_addr) {
    (void)ifname;
    const std::string dir = BlSysPaths::Get(kNetworkScriptsDir);
    if (!BlDirectory::BlDirIsExist(dir)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "the dir %s is not exist , so return ", dir.c_str());
        return true;
    }
    return DeleteNicIpaddrRecord(dir, ip_addr ? ip_addr : "");
}

int DelIpAdressByReSetReg(const std::string& ip_addr, const std::string& net_mask, const std::string& gate_way,
                          bool is_dhcp) {
    (void)ip_addr;
    (void)net_mask;
    (void)gate_way;
    (void)is_dhcp;
    return 0;
}

namespace NetWorkMgt {

bool AddIP(std::string mac, std::string ip, std::string mask, std::string gateway, bool is_update_conf) {
    (void)is_update_conf;
    if (!netinternal::IsIPv4Text(ip) || !netinternal::IsNetmaskText(mask) || !netinternal::IsIPv4Text(gateway)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "refused values [%s] [%s] [%s]", ip.c_str(), mask.c_str(),
                 gateway.c_str());
        return false;
    }
    std::string major;
    if (!GetAdapterMajorNameByMac(mac, major)) return false;
    std::vector<BlNicInfo> nics;
    if (!ScanAllNetWorkInfo(nics)) return false;
    bool any_alias = false;
    unsigned long largest = 0;
    for (size_t n = 0; n < nics.size(); ++n) {
        if (nics[n].name != major) continue;
        for (size_t a = 0; a < nics[n].ipinfo_list.size(); ++a) {
            const std::string& label = nics[n].ipinfo_list[a].ifname;
            const std::string::size_type colon = label.find(':');
            if (colon == std::string::npos) continue;
            const std::string number = label.substr(colon + 1);
            // Only a plain decimal number is an alias number ("eth0:web",
            // "eth0:-1", "eth0:2x" are not).
            if (number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos) {
                TraceLog(__FILE__, __LINE__, __FUNCTION__, "alias [%s] has no number", label.c_str());
                return false;
            }
            const unsigned long value = strtoul(number.c_str(), NULL, 10);
            if (!any_alias || value > largest) largest = value;
            any_alias = true;
        }
        break;
    }
    char alias[64];
    snprintf(alias, sizeof(alias), "%s:%lu", major.c_str(), any_alias ? largest + 1 : 0UL);
    const SetResult added = SetLabelAddress(alias, ip.c_str(), mask.c_str());
    if (added == kSetFailed) return false;
    for (size_t n = 0; n < nics.size(); ++n) {
        if (nics[n].name != major) continue;
        for (size_t g = 0; g < nics[n].gateway_list.size(); ++g) {
            if (nics[n].gateway_list[g].gateway == gateway) {
                TraceLog(__FILE__, __LINE__, __FUNCTION__, "the gateway[%s] in nic[%s] is exist", gateway.c_str(),
                         major.c_str());
                return true;
            }
        }
        break;
    }
    if (!AddGatewayInfo(gateway.c_str(), ip.c_str(), mask.c_str(), IsDefaultGateWayExist(major))) {
        // Half an address change is not left behind: what this call added
        // goes again.
        if (added == kSetAdded) {
            netinternal::DeleteExactIPv4(alias, ip, PrefixLength(mask), __FUNCTION__);
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "no route through [%s]: [%s] removed from [%s] again",
                     gateway.c_str(), ip.c_str(), alias);
        }
        return false;
    }
    return true;
}

bool DelIP(std::string mac, std::string ip, std::string mask, std::string gateway, bool is_update_conf) {
    (void)mask;
    (void)gateway;
    (void)is_update_conf;
    if (!netinternal::IsIPv4Text(ip)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "refused address [%s]", ip.c_str());
        return false;
    }
    std::vector<BlNicInfo> nics;
    if (!ScanAllNetWorkInfo(nics)) return false;
    std::string subname;
    std::string found_mask;
    for (size_t n = 0; n < nics.size(); ++n) {
        if (nics[n].macaddr != mac) continue;
        for (size_t a = 0; a < nics[n].ipinfo_list.size(); ++a) {
            if (nics[n].ipinfo_list[a].ip == ip) {
                subname = nics[n].ipinfo_list[a].ifname;
                found_mask = nics[n].ipinfo_list[a].mask;
            }
        }
    }
    if (!subname.empty() && !netinternal::DeleteExactIPv4(subname, ip, PrefixLength(found_mask), "DelIPAddr"))
        return false;
    return DelIPInfoFromFileForRH7(subname.c_str(), ip.c_str());
}

bool DelAllIPs() { return false; }

}  // namespace NetWorkMgt

}  // namespace bl
