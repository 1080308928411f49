// A data link end to end between the agent's sender and the test data
// server: a backup's records land in one image file per volume (compared by
// SHA-256 with the source), separators and the finish are seen, a stored
// image comes back as records with the end record, and frames that break the
// layout count as protocol errors.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "agent_test_support.h"
#include "common/cdp_frame.h"
#include "common/cdp_sender.h"
#include "common/futuretask/future_task.h"
#include "libbasic/bl_timeouts.h"
#include "protocol/json_message/ozm_ctrl_message.h"
#include "testkit/data_server.h"

namespace {

using testkit::DataServer;

// The digest comes back as its 32 raw bytes, not as hex text. That is enough for comparing two
// images for equality, but a failing check prints unreadable bytes.
std::string Sha256(const std::string& bytes) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
    return std::string(reinterpret_cast<char*>(md), sizeof(md));
}

// Each byte is the low byte of one generator output. The seed is fixed, so a run can be repeated
// with the same content, and different seeds keep the volumes distinguishable.
std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(gen());
    return out;
}

// Keeps what the sender receives, in order of arrival. Both methods take mu_; a test that walks
// frames directly must hold mu_ itself, and must not call Count() while it does, because the mutex
// is not recursive.
class Collector : public ICdpSenderOnReceive {
public:
    void OnReceice(const char* data, int len) override {
        std::lock_guard<std::mutex> lock(mu_);
        // The bytes are copied by length, so zero bytes inside a frame survive and nothing depends
        // on the buffer after the callback returns.
        frames.emplace_back(data, static_cast<size_t>(len));
    }
    void OnError(int) override {}
    size_t Count() {
        std::lock_guard<std::mutex> lock(mu_);
        return frames.size();
    }
    std::mutex mu_;
    std::vector<std::string> frames;
};

class DataLinkPeerTest : public ::testing::Test {
protected:
    // Brings up both ends with the same crypto flag. The server starts before the sender, since
    // Init needs the port the server got.
    void Start(bool crypto) {
        agenttest::InstallTestKey();
        ASSERT_TRUE(root_.InitConfig(crypto));
        bl::BlTimeouts::SetAckWaitMs(2000);
        std::filesystem::create_directories(root_.Path("/images"));
        std::filesystem::create_directories(root_.Path("/stored"));
        DataServer::Options o;
        o.encrypt = crypto;
        o.key_text = agenttest::kKeyText;
        o.image_dir = root_.Path("/images");
        o.recovery_dir = root_.Path("/stored");
        // Cuts the 700000-byte stored image into records of 300000, 300000 and 100000 bytes, which
        // is where the recovery test's three served records come from.
        o.serve_chunk = 300000;
        o.partition_info = "{\"mbr\":[],\"disk_list\":[],\"vg_list\":[]}";
        ASSERT_TRUE(server_.Start(o));
        sender_.reset(new CCdpSender(nullptr, &collector_));
        ASSERT_EQ(0, sender_->Init("127.0.0.1", server_.Port()));
        ASSERT_TRUE(sender_->StartThread());
    }
    // The sender goes before the server it is connected to. It can still be null here when Start
    // gave up early.
    void TearDown() override {
        if (sender_) sender_->Destroy();
        sender_.reset();
        server_.Stop();
    }
    // Sends one control message and returns the result of SendSeqMsg, 0 on success. The same
    // sequence number goes into the JSON and into SendSeqMsg. The members text is pasted in as it
    // is, so it must be empty or begin with a comma.
    int Control(const std::string& code, const std::string& members, ozm::OzmAckMsg* ack = nullptr) {
        const uint64_t seq = CFutureManager::ins()->GenTaskSeqnum();
        const std::string json = "{\"sequence\":\"" + std::to_string(seq) + "\",\"control_code\":\"" + code +
                                 "\",\"task_id\":\"7\"" + members + "}";
        const std::string frame = CCdpMessage::ConstruckMessage(OZM_MT_CONTROL, json.data(), static_cast<int>(json.size()));
        return sender_->SendSeqMsg(seq, frame.data(), static_cast<int>(frame.size()), ack);
    }
    // Sends the bytes as consecutive records, each a CdpDataRecord followed by its data. With
    // 1048577 bytes the offsets are 0, 524288 and 1048576, and the last record carries one byte.
    // An empty volume sends nothing.
    void SendVolume(const std::string& name, const std::string& bytes) {
        for (size_t off = 0; off < bytes.size(); off += CDP_MAX_RECORD_DATA_LEN) {
            const size_t n = std::min(bytes.size() - off, static_cast<size_t>(CDP_MAX_RECORD_DATA_LEN));
            CdpDataRecord r;
            // The struct goes out byte for byte, so unset fields, padding and the tail of
            // volume_name must be zero.
            memset(&r, 0, sizeof(r));
            r.sequence_number = CFutureManager::ins()->GenTaskSeqnum();
            // A longer name is cut to the field, and one that fills it has no terminating zero.
            memcpy(r.volume_name, name.data(), std::min(name.size(), sizeof(r.volume_name)));
            r.offset = off;
            r.task_id = 7;
            r.data_len = static_cast<int32_t>(n);
            std::string payload(reinterpret_cast<const char*>(&r), sizeof(r));
            payload.append(bytes, off, n);
            const std::string frame =
                CCdpMessage::ConstruckMessage(OZM_MT_DATA, payload.data(), static_cast<int>(payload.size()));
            ASSERT_EQ(0, sender_->SendData(frame.data(), static_cast<int>(frame.size())));
        }
    }

    agenttest::ScratchRoot root_;
    DataServer server_;
    Collector collector_;
    // Declared last so that it is destroyed first: it holds a pointer to collector_.
    std::unique_ptr<CCdpSender> sender_;
};

TEST_F(DataLinkPeerTest, BackupImagesMatchTheirSources) {
    Start(true);
    const std::string a = RandomBytes(1048577, 1);  // two full records and one byte
    const std::string b = RandomBytes(4096, 2);
    ASSERT_EQ(0, Control("1", ",\"task_type\":\"1\""));
    SendVolume("loop3", a);
    // A data frame without payload is the separator. It consists of the headers alone, which take
    // 88 bytes.
    const std::string separator = CCdpMessage::ConstruckMessage(OZM_MT_DATA, nullptr, 0);
    ASSERT_EQ(88u, separator.size());
    ASSERT_EQ(0, sender_->SendData(separator.data(), static_cast<int>(separator.size())));
    SendVolume("mapper/vg-lv", b);
    // The checks below read the server's counters without waiting, so they rely on the finish
    // being answered only after the records sent ahead of it were handled.
    ASSERT_EQ(0, Control("2", ",\"error_code\":\"0\""));

    // Three records for loop3 and one for mapper/vg-lv; the separator is counted apart.
    EXPECT_EQ(4, server_.Records());
    EXPECT_EQ(1, server_.Separators());
    EXPECT_EQ(0, server_.ProtocolErrors());
    EXPECT_EQ(Sha256(a), Sha256(agenttest::ReadFile(server_.ImagePath("loop3"))));
    EXPECT_EQ(Sha256(b), Sha256(agenttest::ReadFile(server_.ImagePath("mapper/vg-lv"))));
    const std::vector<DataServer::Message> messages = server_.Messages();
    ASSERT_EQ(2u, messages.size());
    EXPECT_EQ("1", messages[0].control_code);
    EXPECT_EQ("2", messages[1].control_code);
}

TEST_F(DataLinkPeerTest, RecoveryServesTheStoredImageAndTheEndRecord) {
    Start(true);
    const std::string stored = RandomBytes(700000, 3);
    agenttest::WriteFile(root_.Path("/stored/vol_src"), stored);
    ozm::OzmAckMsg start_ack;
    ASSERT_EQ(0, Control("1", ",\"task_type\":\"2\"", &start_ack));
    std::string partition_info;
    EXPECT_TRUE(start_ack.GetString("partition_info", partition_info));
    EXPECT_NE(std::string::npos, partition_info.find("disk_list"));

    ASSERT_EQ(0, Control("4", ",\"volume_path\":\"vol_src\",\"offset\":\"0\",\"local_vol_size\":\"700000\""));
    // Frames arrive on their own after the acknowledgement, so the test waits for three data
    // records and the end record.
    ASSERT_TRUE(agenttest::WaitFor([&] { return collector_.Count() >= 4; }, wardlentest::kEventWaitMs));
    std::string rebuilt(stored.size(), '\0');
    bool ended = false;
    {
        std::lock_guard<std::mutex> lock(collector_.mu_);
        ASSERT_EQ(4u, collector_.frames.size());
        for (size_t i = 0; i < collector_.frames.size(); ++i) {
            const std::string& f = collector_.frames[i];
            ASSERT_GE(f.size(), 88u + sizeof(CdpDataRecord));
            CdpDataRecord r;
            // Copied out because the record at byte 88 of the string need not be aligned for the
            // struct.
            memcpy(&r, f.data() + 88, sizeof(r));
            EXPECT_EQ(7, r.task_id);
            EXPECT_EQ(f.size(), 88u + sizeof(r) + static_cast<size_t>(r.data_len));
            // Both fields must be zero: the first data record also has offset 0, but its data_len
            // is 300000.
            if (r.offset == 0 && r.data_len == 0) {
                ended = true;
                EXPECT_EQ(3u, i);  // nothing behind the end record
                continue;
            }
            // Stops before replace, which would throw for an offset beyond the end or let the
            // string grow past the stored size.
            ASSERT_LE(r.offset + static_cast<uint64_t>(r.data_len), stored.size());
            rebuilt.replace(r.offset, static_cast<size_t>(r.data_len), f, 88 + sizeof(r), static_cast<size_t>(r.data_len));
        }
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(3, server_.Served());
    EXPECT_EQ(Sha256(stored), Sha256(rebuilt));
}

TEST_F(DataLinkPeerTest, MalformedFramesAreCountedAsProtocolErrors) {
    Start(false);
    struct Case {
        const char* name;
        int type;
        std::string payload;
        int msg_len_delta;     // added to the message header's len
        int module_len_delta;  // added to the module header's body_len
    };
    CdpDataRecord short_record;
    memset(&short_record, 0, sizeof(short_record));
    // The frame's own lengths stay correct, so only the check of data_len against the bytes
    // present can reject it.
    short_record.data_len = 10;  // claims 10 bytes, carries 4
    const std::string lying_record = std::string(reinterpret_cast<const char*>(&short_record), sizeof(short_record)) + "abcd";
    const Case cases[] = {
        {"message length past the body", OZM_MT_CONTROL, "{\"sequence\":\"1\"}", 1, 0},
        {"module length disagrees", OZM_MT_CONTROL, "{\"sequence\":\"1\"}", 0, 4},
        {"record shorter than its head", OZM_MT_DATA, std::string(100, 'r'), 0, 0},
        {"record data_len disagrees", OZM_MT_DATA, lying_record, 0, 0},
        {"unknown message type", 9, "{}", 0, 0},
        {"control text is not JSON", OZM_MT_CONTROL, "not json", 0, 0},
    };
    int expected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every frame starts out well formed; the deltas then bend a single length field, and a
        // delta of 0 leaves it as built.
        std::string frame = CCdpMessage::ConstruckMessage(c.type, c.payload.data(), static_cast<int>(c.payload.size()));
        int32_t v;
        memcpy(&v, &frame[56 + 28], 4);
        v += c.msg_len_delta;
        memcpy(&frame[56 + 28], &v, 4);
        memcpy(&v, &frame[56 + 20], 4);
        v += c.module_len_delta;
        memcpy(&frame[56 + 20], &v, 4);
        ASSERT_EQ(0, sender_->SendData(frame.data(), static_cast<int>(frame.size())));
        ++expected;
        // The count is cumulative and must match exactly, so each case has to add one error before
        // the next frame is sent.
        EXPECT_TRUE(agenttest::WaitFor([&] { return server_.ProtocolErrors() == expected; }, wardlentest::kEventWaitMs));
    }
    // The link still works.
    EXPECT_EQ(0, Control("2", ""));
    // Neither of the two broken data frames may have been taken as a record.
    EXPECT_EQ(0, server_.Records());
}

}  // namespace
