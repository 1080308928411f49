// Writes the seed corpus of every fuzz target into <dir>/<target>/: valid
// messages made by the project's own writers (the agent's frame and request
// builders, the message classes' Save, the authentication requester, the
// partition document writer), the test peers' encoders for what only a peer
// writes, and the hostile cases of the unit tables. Run once by hand after a
// format changes:  fuzz_make_seeds tests/fuzz/corpus
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bfclient2/fw_packet_header.h"
#include "cdp_kernel_interface_linux/bl_kernel_channel.h"
#include "common/cdp_frame.h"
#include "fuzz_support.h"
#include "libbasic/bl_auth.h"
#include "libbasic/bl_base64.h"
#include "part_manager/Linux/ozm_part_manager_linux.h"
#include "protocol/json_message/ozm_message_type.h"
#include "testkit/control_server.h"
#include "testkit/wire.h"

namespace {

// Set once by main before the first Put; each seed's path is built under it.
std::string g_root;
typedef std::vector<uint8_t> Bytes;

// Takes the length from the string, so embedded zero bytes survive and no terminator is added.
Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
// The first argument is taken by value: the caller's copy stays as it was, and a temporary can be
// passed straight in.
Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Puts a selector byte ahead of the payload. In fuzz_module_data_link, for instance, byte 0 modulo
// 4 picks the reader, so Prefix(1, frame) hands the frame to the message reader without that first
// byte.
Bytes Prefix(uint8_t first, const Bytes& rest) { return Cat(Bytes{first}, rest); }

// Writes one seed file, replacing one of the same name. Files under names no longer used are not
// removed, so a renamed seed leaves its old file in the corpus.
void Put(const std::string& target, const std::string& name, const Bytes& bytes) {
    const std::string dir = g_root + "/" + target;
    // The result is not looked at because the directory exists from the second seed of a target
    // on; a directory that really could not be made shows up as the failed fopen below. Only one
    // level is created, so g_root has to exist already.
    mkdir(dir.c_str(), 0755);
    const std::string path = dir + "/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        perror(path.c_str());
        exit(1);
    }
    // An empty vector may have a null data pointer, so nothing is written then and the seed is a
    // file of zero length.
    if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// ------------------------------------------------------------ frames

Bytes Header(int32_t body_len, uint8_t flags = 0, uint32_t magic = testkit::kPacketMagic, uint64_t seq = 1) {
    testkit::Header h;
    h.uuid = "server";
    h.seq = seq;
    h.magic = magic;
    // Stored as given and never compared with what follows. This lets a seed claim a negative
    // length (-5) or 1000 bytes with only 10 behind the header.
    h.body_len = body_len;
    h.flags = flags;
    return testkit::EncodeHeader(h);
}

// A whole packet as the client framework writes it, optionally with its
// body's head enciphered.
Bytes Packet(const Bytes& body, bool encipher = false, uint64_t seq = 1) {
    // The packet is one malloc-style block, header first and body right behind it. It is copied
    // into the vector before it is freed here.
    void* p = fw::FwNewPacket("server", seq, reinterpret_cast<const char*>(body.data()),
                              static_cast<int64_t>(body.size()));
    if (p == nullptr) abort();
    // Enciphering happens in place and has to come before the copy below. The copy has the same
    // length either way: header size plus body size.
    if (encipher && !fw::FwEncryptBodyHead(p)) abort();
    const uint8_t* raw = static_cast<const uint8_t*>(p);
    Bytes out(raw, raw + sizeof(fw::FwPacketHeader) + body.size());
    free(p);
    return out;
}

// The message with its own headers but no framework header. Packet puts that header in front; the
// control-body target takes the result bare.
Bytes ControlBody(int type, const std::string& json) {
    return B(CCdpMessage::ConstruckMessageWithoutFwHeader(type, json.data(), static_cast<int>(json.size())));
}

// Both values go in as JSON strings, not numbers: AckJson(5) gives
// {"error_code":"0","sequence":"5"}. The code is inserted without escaping, so it must not contain
// quotes or backslashes.
std::string AckJson(uint64_t seq, const std::string& code = "0") {
    return "{\"error_code\":\"" + code + "\",\"sequence\":\"" + std::to_string(seq) + "\"}";
}

// Shared by the receive, JSON and control-body seeds. JsonSeeds also searches it for the first
// "[{" (the start of volumes) to break the list; with no such text there, that replace would
// throw.
const char kBackupOrder[] =
    "{\"sequence\":\"1\",\"control_type\":\"8\",\"control_code\":\"2\",\"user_uuid\":\"u\",\"task_id\":\"9\","
    "\"is_force\":\"0\",\"client_uuid\":\"c\",\"task_type\":\"1\",\"task_mode\":\"1\",\"object_type\":\"0\","
    "\"module_type\":\"8\",\"break_point\":{\"volume_name\":\"\",\"offset\":\"0\"},\"start_time\":\"1\","
    "\"storage_path\":\"/s\",\"storage_server_ip\":\"127.0.0.1\",\"storage_server_port\":\"1\",\"is_cdp\":true,"
    "\"volumes\":[{\"volume_name\":\"/dev/sdb1\"}]}";
// Unlike the backup order, each volume names a target and a data source, and a list pairs source
// disks with target disks.
const char kRecoverOrder[] =
    "{\"sequence\":\"1\",\"control_type\":\"8\",\"control_code\":\"2\",\"user_uuid\":\"u\",\"task_id\":\"9\","
    "\"is_force\":\"0\",\"client_uuid\":\"c\",\"task_type\":\"2\",\"task_mode\":\"1\",\"object_type\":\"0\","
    "\"module_type\":\"8\",\"break_point\":{\"volume_name\":\"\",\"offset\":\"0\"},\"start_time\":\"1\","
    "\"storage_path\":\"/s\",\"storage_server_ip\":\"127.0.0.1\",\"storage_server_port\":\"1\","
    "\"recover_type\":\"1\",\"target_name\":\"t\",\"rebuild_flag\":\"1\","
    "\"volumes\":[{\"target_volume\":\"/dev/sdc1\",\"data_source_path\":\"v1\"}],"
    "\"recovery_disk_list\":[{\"source_disk_name\":\"/dev/sda\",\"target_disk_name\":\"/dev/sdc\"}]}";
// Carries only the common control fields, with control code 3 where the two start orders have 2.
const char kStopOrder[] =
    "{\"sequence\":\"1\",\"control_type\":\"8\",\"control_code\":\"3\",\"user_uuid\":\"u\",\"task_id\":\"9\","
    "\"is_force\":\"0\"}";

// ------------------------------------------------------------ targets

void AuthSeeds() {
    // The requester's own frame, captured from a socket pair: what a
    // responder is fed.
    fuzz::StreamPair link;
    uint32_t magic = 0;
    // The requester gets a thread of its own because this one has to read the other end of the
    // pair. The lambda holds link and magic by reference, so the join below must come before
    // either goes out of scope.
    std::thread requester([&] { bl::BlAuth::RequestAuth(link.own, magic, bl::BlAuth::AUTH_CRYPTO_AES); });
    Bytes request(32);
    // MSG_WAITALL gathers the full 32 bytes, a 16-byte header and a 16-byte request, even if they
    // are written in pieces.
    if (recv(link.peer, request.data(), 32, MSG_WAITALL) != 32) abort();
    // No answer is ever sent. Shutting both directions gives the requester end of stream, so a
    // read for the answer returns and the join does not hang.
    shutdown(link.peer, SHUT_RDWR);
    requester.join();
    Put("fuzz_auth", "responder-enciphered-request", Prefix(1, request));

    testkit::AuthHeader raw;
    raw.crypto_type = testkit::kCryptoRaw;
    // The encoded raw header is used twice: before the request here and before the raw answer
    // further down.
    const testkit::Block16 rh = testkit::EncodeAuthHeader(raw);
    testkit::AuthRequest rr;
    rr.rand_factor = 7;
    rr.timestamp = 1700000000;
    const testkit::Block16 rb = testkit::EncodeAuthRequest(rr);
    Bytes raw_request(rh.begin(), rh.end());
    raw_request.insert(raw_request.end(), rb.begin(), rb.end());
    Put("fuzz_auth", "responder-raw-request", Prefix(1, raw_request));

    // Answers as a responder writes them (the requester cannot be matched,
    // but the fuzzer starts from the right shape).
    testkit::AuthHeader ah;
    ah.crypto_type = testkit::kCryptoAes;
    // The length of the one enciphered block that follows the header.
    ah.data_len = 16;
    const testkit::Block16 ahb = testkit::EncodeAuthHeader(ah);
    testkit::AuthResponse resp;
    resp.req_rand_factor = 1;
    resp.rand_factor = 2;
    resp.packet_magic = 0x3C5A1234;
    resp.req_timestamp = 3;
    testkit::Block16 body = testkit::EncodeAuthResponse(resp);
    testkit::AesKey key(fuzz::kKeyText);
    // Enciphers body in place; the header in front of it stays plain. The raw answer below
    // therefore encodes resp afresh instead of using body again.
    key.Encrypt(body.data(), 16);
    Bytes answer(ahb.begin(), ahb.end());
    answer.insert(answer.end(), body.begin(), body.end());
    Put("fuzz_auth", "requester-enciphered-answer", Prefix(0, answer));
    Bytes raw_answer(rh.begin(), rh.end());
    const testkit::Block16 rawb = testkit::EncodeAuthResponse(resp);
    raw_answer.insert(raw_answer.end(), rawb.begin(), rawb.end());
    Put("fuzz_auth", "requester-raw-answer", Prefix(2, raw_answer));

    // The unit tables' refusals: lengths 32, -1, 8 and a wrong magic.
    struct Case {
        const char* name;
        uint32_t magic;
        int32_t data_len;
    } cases[] = {{"bad-magic", 0x12345678u, 16}, {"length-32", testkit::kAuthMagic, 32},
                 {"length-negative", testkit::kAuthMagic, -1}, {"length-8", testkit::kAuthMagic, 8}};
    // Each row gives two seeds, one for the responder and one for the requester. Apart from the
    // bad magic, whose length is the valid 16, the rows keep the right magic and spoil only the
    // length.
    for (const Case& c : cases) {
        testkit::AuthHeader h;
        h.auth_magic = c.magic;
        h.crypto_type = testkit::kCryptoAes;
        h.data_len = c.data_len;
        const testkit::Block16 hb = testkit::EncodeAuthHeader(h);
        Bytes frame(hb.begin(), hb.end());
        // Pads the 16-byte header with 16 zero bytes, so every frame has the full 32 bytes. The
        // row that claims 32 bytes of data thus has only 16 behind its header.
        frame.resize(32, 0);
        Put("fuzz_auth", std::string("responder-") + c.name, Prefix(1, frame));
        Put("fuzz_auth", std::string("requester-") + c.name, Prefix(0, frame));
    }
    // One byte less than a whole 16-byte header.
    Put("fuzz_auth", "requester-short", Prefix(0, Bytes(15, 0)));
}

void ClientRecvSeeds() {
    const std::string order(kBackupOrder);
    const Bytes body = ControlBody(OZM_MT_CONTROL, order);
    Put("fuzz_client_recv", "control-order", Packet(body));
    Put("fuzz_client_recv", "control-order-enciphered", Packet(body, true));
    Put("fuzz_client_recv", "heartbeat-answer", Header(0));
    Put("fuzz_client_recv", "ack-then-heartbeat",
        Cat(Packet(ControlBody(OZM_MT_ACK, AckJson(5))), Header(0)));
    Put("fuzz_client_recv", "negative-length", Header(-5));
    // One more than 65536. Only the header is written, so the length itself is all there is to
    // refuse.
    Put("fuzz_client_recv", "length-over-the-limit", Header(65537));
    Put("fuzz_client_recv", "flagged-short-body", Cat(Header(40, testkit::kFlagEncrypted), Bytes(40, 'x')));
    // The length of 32 matches the 32 bytes that follow, which leaves the magic as the only thing
    // wrong.
    Put("fuzz_client_recv", "bad-magic", Cat(Header(32, 0, 0x12345678u), Bytes(32, 0)));
    // Claims 1000 bytes but carries 10, so the stream ends in the middle of the body.
    Put("fuzz_client_recv", "cut-body", Cat(Header(1000), Bytes(10, 'y')));
}

void JsonSeeds() {
    // Index into the target's class table, then a text of that class.
    struct Seed {
        // Becomes the seed's first byte, so it has to fit in eight bits. Nothing here checks it
        // against the target's table: when that table is reordered, these numbers must follow or a
        // text reaches the wrong class.
        int index;
        const char* name;
        std::string text;
    };
    // Has no braces, so each seed can wrap it and append its own fields after a comma. The ack
    // fields below work the same way.
    const std::string ctrl =
        "\"sequence\":\"1\",\"control_type\":\"8\",\"control_code\":\"2\",\"user_uuid\":\"u\",\"task_id\":\"9\","
        "\"is_force\":\"0\"";
    const std::string ack = "\"sequence\":\"1\",\"error_code\":\"0\",\"operation_id\":\"2\",\"data\":\"\"";
    // Several texts mix forms on purpose: ids appear both as 3 and as "4", and time points such as
    // 3000000000 and 4294967295 exceed a signed 32-bit integer. The huge-number text names
    // error_code a second time, since the shared ack fields already hold one. The last entry turns
    // the "[{" of volumes into "{{", which is no longer valid JSON.
    const std::vector<Seed> seeds = {
        {1, "control-header", "{" + ctrl + "}"},
        {2, "ack", "{" + ack + "}"},
        {3, "handshake",
         "{\"sequence\":\"1\",\"client_uuid\":\"c\",\"client_name\":\"n\",\"cache_volume\":\"v\","
         "\"first_connection\":true}"},
        {4, "handshake-ack", "{" + ack + ",\"server_status\":\"0\"}"},
        {6, "backup-order", kBackupOrder},
        {7, "recovery-order", kRecoverOrder},
        {8, "stop-order", kStopOrder},
        {12, "progress", "{\"task_id\":\"3\",\"cur_volume\":\"/dev/sda1\",\"speed\":\"12.5\",\"offset\":\"1048576\"}"},
        {14, "data-link-start",
         "{" + ctrl +
             ",\"task_type\":\"1\",\"task_mode\":\"1\",\"is_cdp\":false,\"module_type\":\"8\",\"kernel_link\":false,"
             "\"object_type\":\"0\",\"start_time\":\"1\",\"client_kernel_version\":\"199168\",\"storage_path\":\"/s\","
             "\"partition_info\":\"{}\",\"break_point\":{\"volume_name\":\"\",\"offset\":\"0\"},"
             "\"volumes\":[{\"vol_name\":\"/dev/sda1\",\"vol_size\":\"1073741824\"}]}"},
        {15, "data-link-start-ack", "{" + ack + ",\"partition_info\":\"{}\"}"},
        {17, "transfer-request", "{" + ctrl + ",\"volume_path\":\"v1\",\"offset\":\"0\",\"local_vol_size\":\"1\"}"},
        {21, "create-backup",
         "{" + ctrl +
             ",\"task_name\":\"it's\",\"task_type\":\"1\",\"start_time\":\"5\",\"strategy_id\":\"2\","
             "\"object_type\":\"0\",\"module_type_params\":\"8\",\"is_cdp_enable\":\"1\",\"client_uuid\":\"c\","
             "\"storage_uuid\":\"s\",\"is_dedup\":\"0\",\"reserve_strategy\":{\"type\":1,\"number\":30},"
             "\"volumes\":[{\"volume_id\":3},{\"volume_id\":\"4\"}]}"},
        {29, "details-answer",
         "{" + ack +
             ",\"task_id\":\"7\",\"client_uuid\":\"c\",\"task_volumes\":[{\"volume_name\":\"v\","
             "\"image_volume_path\":\"/i\",\"disk_name\":\"sda\",\"target_volume_id\":4,"
             "\"access_path_list\":[\"/mnt/a\",\"/mnt/b\"]}]}"},
        {32, "delete-backup-points",
         "{" + ctrl + ",\"is_commit\":\"1\",\"backup_point_list\":[{\"backup_point_id\":5},{\"backup_point_id\":\"6\"}]}"},
        {36, "recovery-history",
         "{\"source_ip\":\"10.0.0.1\",\"object_type\":\"1\",\"source_devices\":[\"/dev/sda\"],"
         "\"extended_attrs\":{\"target_ip\":\"10.0.0.2\",\"recovery_type\":\"1\"},\"target_devices\":[\"/dev/sdb\"]}"},
        {48, "deactivation",
         "{" + ctrl +
             ",\"lv_list\":[{\"client_uuid\":\"c\",\"backup_time\":3000000000,\"volume_name\":\"a\"}],"
             "\"lun_list\":[{\"task_id\":7,\"time_point\":4294967295,\"volume_name\":\"b\"}]}"},
        {1, "deep-nesting", std::string(1000, '[')},
        {2, "huge-number", "{" + ack + ",\"error_code\":1e300}"},
        {6, "volumes-not-a-list", std::string(kBackupOrder).replace(std::string(kBackupOrder).find("[{"), 2, "{{")},
    };
    for (const Seed& s : seeds) Put("fuzz_json_messages", s.name, Prefix(static_cast<uint8_t>(s.index), B(s.text)));
}

void ControlBodySeeds() {
    Put("fuzz_control_body", "backup-order", ControlBody(OZM_MT_CONTROL, kBackupOrder));
    Put("fuzz_control_body", "recovery-order", ControlBody(OZM_MT_CONTROL, kRecoverOrder));
    Put("fuzz_control_body", "stop-order", ControlBody(OZM_MT_CONTROL, kStopOrder));
    Put("fuzz_control_body", "ack", ControlBody(OZM_MT_ACK, AckJson(12)));
    // Just the module and message headers, with no text behind them.
    Put("fuzz_control_body", "empty-payload", ControlBody(OZM_MT_CONTROL, ""));
    Bytes lying = ControlBody(OZM_MT_ACK, AckJson(12));
    const int32_t too_long = 4096;
    // The module and message headers take 32 bytes together, and the text length is the last four
    // of them, at offset 28. The real text is 34 bytes, so 4096 points far past the end of the
    // body.
    memcpy(&lying[28], &too_long, 4);
    Put("fuzz_control_body", "length-past-the-body", lying);
    // One byte short of the 32 bytes of headers.
    Put("fuzz_control_body", "31-bytes", Bytes(31, 0));
}

void DataLinkSeeds() {
    const std::string ack = AckJson(999999999);
    // ConstruckMessage returns the whole frame, framework header included. The enciphered seed
    // below goes through ControlBody and Packet instead, because Packet is where the body can be
    // enciphered.
    Put("fuzz_data_link_recv", "ack", B(CCdpMessage::ConstruckMessage(OZM_MT_ACK, ack.data(), (int)ack.size())));
    const std::string data(300, 'd');
    Put("fuzz_data_link_recv", "data-frame",
        B(CCdpMessage::ConstruckMessage(OZM_MT_DATA, data.data(), (int)data.size())));
    Put("fuzz_data_link_recv", "data-frame-enciphered", Packet(ControlBody(OZM_MT_DATA, data), true));
    Put("fuzz_data_link_recv", "heartbeat-then-ack",
        Cat(Header(0), B(CCdpMessage::ConstruckMessage(OZM_MT_ACK, ack.data(), (int)ack.size()))));
    // The unit table's bounds.
    Put("fuzz_data_link_recv", "negative-length", Header(-5));
    Put("fuzz_data_link_recv", "31-bytes", Cat(Header(31), Bytes(31, 0)));
    // With the 56-byte header a body of 1048520 makes a frame of exactly 1048576 bytes (1 MiB);
    // this claims one byte more. No body is written.
    Put("fuzz_data_link_recv", "one-byte-over", Header(1048521));
    // 47 bytes are one short of three 16-byte AES blocks.
    Put("fuzz_data_link_recv", "flagged-47", Cat(Header(47, testkit::kFlagEncrypted), Bytes(47, 0)));
    Bytes lying = Packet(ControlBody(OZM_MT_ACK, ack));
    const int32_t past = 0x7FFFFFF0;
    // 56 bytes of framework header, then 28 into the message's own headers. The framework's body
    // length stays true; only the inner length lies. The value is 15 below the largest signed
    // 32-bit number, so adding the 32 header bytes to it would overflow.
    memcpy(&lying[56 + 28], &past, 4);
    Put("fuzz_data_link_recv", "ack-length-far-past-the-body", lying);
    const int32_t negative = -8;
    // Overwrites the length patched above; that seed is already on disk, so the buffer can be used
    // again. Adding the 32 header bytes to -8 gives 24, a positive number that is still smaller
    // than the headers.
    memcpy(&lying[56 + 28], &negative, 4);
    Put("fuzz_data_link_recv", "ack-length-negative", lying);
}

// ------------------------------------------------------------ recovery records

// The recovery target's volume and task id (see fuzz_recover_record.cpp).
const uint64_t kRecoverVolume = 64u << 10;
// Has to equal kTaskId in the target, and the volume size above has to equal its kSize. With
// another id the records would belong to a foreign task.
const int32_t kRecoverTaskId = 7;

// Builds one whole frame: framework header (56 bytes), module and message headers (32), the
// record, then its data. Empty data gives the record that the seeds below use as the end mark.
Bytes RecordFrame(uint64_t offset, int32_t task_id, const std::string& data, int type = OZM_MT_DATA) {
    CdpDataRecord r;
    // Clears the fields not set here and any padding, so no stray memory gets into the corpus and
    // every run writes the same record bytes.
    memset(&r, 0, sizeof(r));
    r.offset = offset;
    r.task_id = task_id;
    r.data_len = static_cast<int32_t>(data.size());
    // The record is copied with an explicit length because it is full of zero bytes, which would
    // end a plain C string.
    const std::string payload = std::string(reinterpret_cast<const char*>(&r), sizeof(r)) + data;
    return B(CCdpMessage::ConstruckMessage(type, payload.data(), static_cast<int>(payload.size())));
}

// Frames as the target reads them: each behind its two-byte length.
Bytes Framed(const std::vector<Bytes>& frames) {
    Bytes out;
    for (const Bytes& f : frames) {
        // Low byte first, as the target puts it together: a frame of 600 bytes (0x258) is preceded
        // by 0x58 0x02. Two bytes can state at most 65535, so a frame must not be longer.
        out.push_back(static_cast<uint8_t>(f.size() & 0xFF));
        out.push_back(static_cast<uint8_t>(f.size() >> 8));
        out = Cat(out, f);
    }
    return out;
}

void RecoverRecordSeeds() {
    const std::string t = "fuzz_recover_record";
    const std::string d(512, 'd');
    const Bytes end = RecordFrame(0, kRecoverTaskId, "");
    // The third record starts at 65536 - 512 = 65024 and ends exactly at the end of the volume,
    // the highest place where 512 bytes still fit.
    Put(t, "records-then-end",
        Framed({RecordFrame(0, kRecoverTaskId, d), RecordFrame(512, kRecoverTaskId, std::string(1024, 'e')),
                RecordFrame(kRecoverVolume - 512, kRecoverTaskId, d), end}));
    Put(t, "end-only", Framed({end}));
    // The first record carries task id 8, the second the target's own 7, so the seed shows whether
    // the task goes on after a foreign record.
    Put(t, "another-task-then-record",
        Framed({RecordFrame(4096, kRecoverTaskId + 1, d), RecordFrame(0, kRecoverTaskId, d), end}));
    // The unit table's hostile records.
    Put(t, "running-past-the-end", Framed({RecordFrame(kRecoverVolume - 511, kRecoverTaskId, d), end}));
    // The offset is 2^64 - 101. Adding the 512 data bytes wraps round to 411, which looks like a
    // place inside the volume, so a bounds check on the plain sum would pass it.
    Put(t, "offset-that-wraps", Framed({RecordFrame(~0ULL - 100, kRecoverTaskId, d)}));
    // A well-formed data record inside a message of another type.
    Put(t, "progress-message", Framed({RecordFrame(0, kRecoverTaskId, d, OZM_MT_HEARTBEAT)}));
    Bytes longer = RecordFrame(4096, kRecoverTaskId, d);
    int32_t msg_len;
    // 84 is 56 + 28, the message length field. It ends up one above the bytes present, while the
    // two-byte prefix from Framed still gives the frame's real size.
    memcpy(&msg_len, &longer[84], 4);
    ++msg_len;
    memcpy(&longer[84], &msg_len, 4);
    Put(t, "message-length-one-more", Framed({longer}));
    Bytes negative = RecordFrame(4096, kRecoverTaskId, "");
    const int32_t minus_one = -1;
    // The record starts at 88 (56 + 32) and its data length lies 292 bytes into it. These offsets
    // are plain numbers, so a change to the layout of CdpDataRecord has to be carried over here by
    // hand.
    memcpy(&negative[88 + 292], &minus_one, 4);
    Put(t, "negative-data-length", Framed({negative}));
    Bytes cut = Framed({RecordFrame(0, kRecoverTaskId, d)});
    // Cut after framing, so the prefix still states the full length. The target then takes what is
    // left of the input, 100 bytes less than announced.
    cut.resize(cut.size() - 100);
    Put(t, "cut-frame", cut);
}

// Makes the inherited disk and volume group lists accessible, so that PartDocumentSeeds can fill
// them by hand instead of scanning the machine it runs on.
class DocumentWriter : public OzmPartManagerLinux {
public:
    using OzmPartManagerLinux::_disk_info;
    using OzmPartManagerLinux::_vol_group;
};

void PartDocumentSeeds() {
    // The writer reads the boot disk's first sector; a file stands in.
    char path[] = "/tmp/wardlen_seed_disk_XXXXXX";
    const int fd = mkstemp(path);
    std::string sector(512, 'b');
    // 0x55 0xAA in the last two bytes is the signature that marks a boot sector.
    sector[510] = static_cast<char>(0x55);
    sector[511] = static_cast<char>(0xAA);
    if (fd < 0 || write(fd, sector.data(), 512) != 512) abort();
    close(fd);
    // It opens a block device only: a loop device over the file, when this
    // runs as root.
    std::string device = path;
    FILE* losetup = popen(("losetup -f --show " + device + " 2>/dev/null").c_str(), "r");
    char line[256] = "";
    if (losetup != nullptr) {
        if (fgets(line, sizeof(line), losetup) != nullptr) line[strcspn(line, "\n")] = '\0';
        // The loop device is used only if losetup succeeded and printed an absolute path.
        // Otherwise device keeps the plain file's name, which the writer may refuse; that case is
        // handled after the clean-up.
        if (pclose(losetup) == 0 && line[0] == '/') device = line;
    }
    DocumentWriter m;
    OzmDiskInfo boot;
    boot._path = device;
    boot._disk_type = "msdos";
    boot._sector_count = 2048;
    boot._sector_size = 512;
    boot._physical_sector = 4096;
    boot._is_boot = 1;
    OzmPartInfo p1;
    p1._path = "/dev/sda1";
    p1._sector_start = 2048;
    p1._sector_end = 4095;
    // The end sector is inclusive: 4095 - 2048 + 1 = 2048 sectors.
    p1._sector_count = 2048;
    p1._sector_size = 512;
    p1._is_boot = 1;
    boot._part_vec = {p1};
    // A second disk with no partitions and no type set, so the document also holds an entry with
    // little in it.
    OzmDiskInfo blank;
    blank._path = "/dev/sdb";
    blank._sector_count = 100;
    blank._sector_size = 512;
    m._disk_info = {boot, blank};
    bl::BlVG vg;
    vg.vg_name = "vg0";
    vg.vg_uuid = "u";
    // The largest unsigned 64-bit value, which neither a signed 64-bit integer nor a double holds
    // exactly.
    vg.vg_size = 18446744073709551615ULL;
    vg.vg_free_size = 5;
    bl::BlLV lv;
    lv.lv_name = "root";
    lv.lv_uuid = "lv-1";
    // 8 GiB, more than 32 bits can hold.
    lv.lv_size = 8589934592ULL;
    vg.lvs = {lv};
    bl::BlPV pv;
    pv.pv_name = "/dev/sda2";
    pv.pv_uuid = "pv-1";
    pv.pv_size = 1048576;
    vg.pvs = {pv};
    m._vol_group = {vg};
    std::string doc;
    // The result is kept rather than acted on at once, because the loop device and the temporary
    // file must be cleaned up whether or not the writer succeeded.
    const bool written = m.ObjectToDiskJson(doc);
    // The two differ only when a loop device was attached. It is detached before the file under it
    // is unlinked.
    if (device != path) {
        const std::string detach = "losetup -d " + device;
        if (system(detach.c_str()) != 0) fprintf(stderr, "could not detach %s\n", device.c_str());
    }
    unlink(path);
    if (written) {
        Put("fuzz_part_document", "written", B(doc));
    } else {
        fprintf(stderr, "the document writer refused the stand-in disk; only the hand-made documents\n");
    }
    const std::string mbr = bl::BlBase64::Encode(sector.data(), 512);
    // Fields hold types next to the expected ones: numbers as strings, 34.0 for a sector, 1.0 or 0
    // for a flag, a number for a name, null for a list.
    Put("fuzz_part_document", "neighbouring-types",
        B("{\"mbr\": \"" + mbr +
          "\", \"disk_list\": [{\"path\": \"/dev/sda\", \"type\": \"gpt\", \"sector_count\": 4096,"
          "   \"logical_sector_size\": 512, \"is_boot\": true,"
          "   \"part_list\": [{\"path\": \"/dev/sda1\", \"name\": 7, \"sector_start\": 34.0, \"sector_end\": \"99\","
          "     \"sector_count\": 66, \"sector_size\": \"512\", \"is_lvm\": 1.0, \"is_swap\": null, \"unknown\": {}}]},"
          "  {\"path\": \"/dev/sdb\", \"logical_sector_size\": \"4096\", \"part_list\": null}],"
          " \"vg_list\": [{\"vg_name\": \"vg0\", \"vg_size\": 12, \"lv_list\": [{\"lv_name\": \"lv\", \"is_active\": 0}]},"
          "  {\"vg_name\": \"vg1\", \"pv_list\": [{\"pv_name\": \"[unknown]\"}]}]}"));
    // 512 bytes make 684 Base64 characters. The first 600 are whole groups of four and decode to
    // 450 bytes, so the text is valid Base64 but the sector is too short.
    Put("fuzz_part_document", "mbr-too-short",
        B("{\"mbr\": \"" + mbr.substr(0, 600) + "\", \"disk_list\": [{\"path\": \"/dev/sda\"}]}"));
    // The boot sector is whole here, so the path is the only unusual part.
    Put("fuzz_part_document", "path-with-dots",
        B("{\"mbr\": \"" + mbr + "\", \"disk_list\": [{\"path\": \"/dev/../etc/passwd\"}]}"));
}

// Builds the request in two steps, the command from op and body, then the netlink message around
// it; a zero length or a false result aborts. The whole fixed-size buffer is returned, however
// short the body, so a seed that needs a shorter datagram cuts it afterwards.
Bytes KernelRequest(uint32_t op, const Bytes& body) {
    char command[CDP_NETLINK_MAX_COMMAND_LEN];
    const uint32_t len = bl::BuildKernelCommand(op, body.data(), static_cast<uint32_t>(body.size()), command);
    char request[CDP_NETLINK_MSG_LEN];
    if (len == 0 || !bl::BuildKernelRequest(command, len, 4242, request)) abort();
    return Bytes(request, request + sizeof(request));
}

void KernelSeeds() {
    // Replies as the module writes them: a header of type 18 as long as the
    // request plus 16, the result word, zeros.
    for (int32_t result : {0, -1, 4}) {
        Bytes reply(16 + 1040, 0);
        const uint32_t len = 16 + 1040;
        const uint16_t type = CDP_NETLINK_REPLY_TYPE;
        // Offsets of the netlink header: the length at 0, the type at 4, and the payload, here the
        // result word, at 16.
        memcpy(&reply[0], &len, 4);
        memcpy(&reply[4], &type, 2);
        memcpy(&reply[16], &result, 4);
        Put("fuzz_kernel_reply", "reply-" + std::to_string(result), reply);
    }
    // One byte short of the 16-byte header plus the four-byte result.
    Put("fuzz_kernel_reply", "short", Bytes(19, 0));
    Bytes wrong_type(20, 0);
    const uint32_t l20 = 20;
    memcpy(&wrong_type[0], &l20, 4);
    // The length is right and the result word is present, so only the type, 17 instead of 18, is
    // wrong.
    wrong_type[4] = 17;
    Put("fuzz_kernel_reply", "request-type", wrong_type);

    // The agent's requests, through its own builders.
    Bytes start(sizeof(monitor_start_msg), 0);
    const int32_t task = 7;
    memcpy(&start[0], &task, 4);
    const char dev[] = "/dev/quellmod-none";
    // sizeof includes the terminating zero of the path.
    memcpy(&start[offsetof(monitor_start_msg, path)], dev, sizeof(dev));
    Put("fuzz_module_command", "monitor-start", KernelRequest(MONITOR_START, start));
    // The one command here that PinDataServer does not count as changing state, so the target
    // sends no inverse commands after it.
    Put("fuzz_module_command", "status", KernelRequest(MONISTOR_GET_STATUS, Bytes()));
    Put("fuzz_module_command", "monitor-stop", KernelRequest(MONITOR_STOP, Bytes(4, 0)));
    Bytes send(sizeof(send_start_msg), 0);
    const int32_t port = 1;
    memcpy(&send[offsetof(send_start_msg, task_id)], &task, 4);
    memcpy(&send[offsetof(send_start_msg, server_port)], &port, 4);
    // Nine characters without a terminator; the zero-filled buffer supplies it, as it does for the
    // 36-character uuid below. The target replaces this address and port before delivery, so port
    // 1 is never the one contacted.
    memcpy(&send[offsetof(send_start_msg, server_ip)], "127.0.0.1", 9);
    memcpy(&send[offsetof(send_start_msg, client_uuid)], "4f1c2a9e-0b7d-4c55-9e1a-7a3b2c1d0e9f", 36);
    Put("fuzz_module_command", "send-start", KernelRequest(SEND_START, send));
    Put("fuzz_module_command", "send-stop", KernelRequest(SEND_STOP, Bytes(sizeof(send_stop_msg), 0)));
    Bytes mode(sizeof(set_cache_mode_msg), 0);
    mode[0] = 2;
    Put("fuzz_module_command", "cache-mode", KernelRequest(UPDATE_CACHE_MODE, mode));
    Bytes size(sizeof(set_cache_size_msg), 0);
    // 1 MiB plus one byte, so not a whole number of MiB.
    const int64_t bytes = 1048577;
    memcpy(&size[0], &bytes, 8);
    Put("fuzz_module_command", "cache-size", KernelRequest(UPDATE_CACHE_SIZE, size));
    // Hostile: a start with too few body bytes, two messages in one datagram,
    // a header claiming more than the datagram.
    Bytes cut = KernelRequest(MONITOR_START, start);
    // 16 bytes of netlink header, 8 of command header and 10 of body, 34 in all. The header's
    // length is patched to match the shortened datagram, so the netlink layer finds nothing wrong
    // and only the command is too short.
    const uint32_t cut_len = 16 + 8 + 10;
    memcpy(&cut[0], &cut_len, 4);
    cut.resize(cut_len);
    Put("fuzz_module_command", "monitor-start-cut", cut);
    Bytes status = KernelRequest(MONISTOR_GET_STATUS, Bytes());
    Put("fuzz_module_command", "two-in-one", Cat(status, status));
    Bytes claims = status;
    const uint32_t big = 60000;
    // Larger than what is in the datagram, so PinDataServer stops its walk at this header; the
    // datagram is still delivered.
    memcpy(&claims[0], &big, 4);
    Put("fuzz_module_command", "length-past-the-datagram", claims);
}

// The data server's frames as the module reads them: 56-byte header, module
// and message headers, then the text.
Bytes ReplyFrame(uint32_t type, const std::string& text, int32_t body_len = INT_MIN, uint8_t flag = 0) {
    Bytes body = testkit::EncodeBody(static_cast<int32_t>(type), text);
    // INT_MIN stands for "use the real size". A plain -1 could not serve for that, since a seed
    // below passes it as a false length.
    Bytes f = Header(body_len == INT_MIN ? static_cast<int32_t>(body.size()) : body_len, flag);
    return Cat(f, body);
}

void ModuleDataLinkSeeds() {
    const std::string ack = AckJson(7);
    Put("fuzz_module_data_link", "parse-ack", Prefix(0, B(ack)));
    Put("fuzz_module_data_link", "parse-ack-blanks", Prefix(0, B("{ \"error_code\" :\t\"0\",\n \"sequence\" : \"5\" }")));
    Put("fuzz_module_data_link", "parse-ack-no-sequence", Prefix(0, B("{\"error_code\":\"0\"}")));
    Put("fuzz_module_data_link", "recv-msg", Prefix(1, ReplyFrame(3, ack)));
    // The frame claims 31 bytes, one less than the module and message headers need, though the
    // whole body follows.
    Put("fuzz_module_data_link", "recv-msg-length-31", Prefix(1, ReplyFrame(3, ack, 31)));
    Put("fuzz_module_data_link", "recv-msg-negative", Prefix(1, ReplyFrame(3, ack, -1)));
    // The body is 32 + 8 = 40 bytes, fewer than the 48 enciphered in the seed below, yet the flag
    // is set.
    Put("fuzz_module_data_link", "recv-msg-flagged-short", Prefix(1, ReplyFrame(3, std::string(8, ' '), INT_MIN, 2)));
    Bytes enciphered = ReplyFrame(3, AckJson(5) + std::string(40, ' '), INT_MIN, 2);
    testkit::AesKey key(fuzz::kKeyText);
    // Done after the frame is built, so the 56-byte header stays readable. The 48 bytes are three
    // AES blocks: the 32 bytes of module and message headers and the first 16 of the text.
    key.Encrypt(&enciphered[56], 48);
    Put("fuzz_module_data_link", "recv-msg-enciphered", Prefix(1, enciphered));
    Put("fuzz_module_data_link", "recv-ack", Prefix(2, ReplyFrame(3, ack)));
    // The same text under message type 4 instead of 3, so only the type tells it from an
    // acknowledgement.
    Put("fuzz_module_data_link", "recv-ack-not-an-ack", Prefix(2, ReplyFrame(4, ack)));
    Bytes answer(32, 0);
    testkit::AuthHeader ah;
    ah.crypto_type = testkit::kCryptoAes;
    ah.data_len = 16;
    const testkit::Block16 ahb = testkit::EncodeAuthHeader(ah);
    // Fills the first 16 bytes only. The 16 zeros after it stand where the enciphered answer would
    // be, matching the stated length; the target aborts if such an answer is ever accepted.
    memcpy(answer.data(), ahb.data(), 16);
    Put("fuzz_module_data_link", "auth-answer", Prefix(3, answer));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    g_root = argv[1];
    // Must come before the first Put, which creates only the directory below this one. The parent
    // of g_root has to exist already.
    mkdir(g_root.c_str(), 0755);
    fuzz::QuietLogs();
    // Needed before the seed functions: the enciphered packets and the captured authentication
    // request use the default key. It is the same text that testkit::AesKey is given, so both
    // kinds of seed match the key the targets load.
    fuzz::InstallTestKey();
    AuthSeeds();
    ClientRecvSeeds();
    JsonSeeds();
    ControlBodySeeds();
    DataLinkSeeds();
    PartDocumentSeeds();
    KernelSeeds();
    ModuleDataLinkSeeds();
    RecoverRecordSeeds();
    return 0;
}
