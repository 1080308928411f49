// The catalogue tables themselves: shape, order, texts, and agreement with
// the data file they are generated from.

#include "define/ozm_common_error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

// Pins two constant tables, G_OzmErrorMsgs and G_WebErrorMsgs, against expectations kept outside
// them. The first tests check the shape of the larger table: row count per code family, unique
// codes and exact row order. Later tests turn to the texts, with Chinese decoded from UTF-8 and
// selected rows compared literally, while the English column is folded into one hash. The last
// test reads the tab-separated data file and compares it with both tables row by row. The tests
// share only the tables and small helpers, so they can run in any order.
constexpr size_t kRows = std::size(G_OzmErrorMsgs);
constexpr size_t kWebRows = std::size(G_WebErrorMsgs);
// The per-family counts below add up to this number (130 + 262 + 7 + 50 + 1 + 1 + 93 + 53 + 5 =
// 602), so adding or dropping a row means changing both places as well as the English hash.
static_assert(kRows == 602, "the catalogue holds 602 rows");
static_assert(kWebRows == 7, "the web table holds 7 rows");

// Strict UTF-8 decoder: rejects truncated sequences, overlong forms,
// surrogates and values past U+10FFFF. Returns false on any of them.
bool DecodeUtf8(const std::string& s, std::vector<uint32_t>* out)
{
    // After a failure the vector keeps the code points decoded before the bad sequence, so callers
    // must look at the result first.
    out->clear();
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char b0 = static_cast<unsigned char>(s[i]);
        int extra;
        uint32_t cp;
        // Smallest code point that needs this sequence length. It exposes overlong forms: C0 80
        // decodes to 0, which is below 0x80, and is rejected.
        uint32_t min;
        if (b0 < 0x80) {
            extra = 0; cp = b0; min = 0;
        } else if ((b0 & 0xE0) == 0xC0) {
            extra = 1; cp = b0 & 0x1F; min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            extra = 2; cp = b0 & 0x0F; min = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            extra = 3; cp = b0 & 0x07; min = 0x10000;
        } else {
            // Reached by a stray continuation byte (80 to BF) or a lead byte from F8 up.
            return false;
        }
        // i + extra is the index of the last byte the sequence needs, so it has to lie inside the
        // string before the loop below reads it.
        if (i + extra >= s.size()) {
            return false;
        }
        for (int k = 1; k <= extra; ++k) {
            const unsigned char b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) {
                return false;
            }
            // Each continuation byte adds six bits. For E6 88 90, cp goes from 0x6 to 0x188 to
            // 0x6210, which is 成.
            cp = (cp << 6) | (b & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        out->push_back(cp);
        i += extra + 1;
    }
    return true;
}

// Covers ideographs only; full-width punctuation such as U+FF0C does not count, so a text made of
// punctuation alone is not taken for Chinese.
bool IsCjk(uint32_t cp)
{
    return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
           (cp >= 0x20000 && cp <= 0x2FFFF);
}

bool IsPrintableAscii(const std::string& s)
{
    // Bytes from 0x80 up fail whether char is signed (they are negative) or unsigned (they exceed
    // 0x7E). An empty string passes, which is why the caller tests for emptiness separately.
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// Families by code range, in the order their rows appear in the table.
enum Family { kGeneral, kVM, kDB, kOS, kFile, kRT, kHA, kCDP, kBFS, kNone };

// The ranges do not overlap, so the order of the tests does not matter. The virtual-machine family
// is the only one with several pieces: 1957, 10001 and 100021 all map to kVM. Negative codes give
// kNone.
Family FamilyOf(int32_t code)
{
    if (code >= 0 && code <= 501) return kGeneral;
    if ((code >= 1000 && code <= 1957) || (code >= 10000 && code <= 10020) || code == 100021) return kVM;
    if (code >= 2000 && code <= 2800) return kDB;
    if (code >= 3000 && code <= 3300) return kOS;
    if (code == 4000) return kFile;
    if (code == 5000) return kRT;
    if (code >= 6000 && code <= 6092) return kHA;
    if (code >= 7000 && code <= 7052) return kCDP;
    if (code >= 9000 && code <= 9005) return kBFS;
    return kNone;
}

// Scans linearly because the table is not fully sorted, which rules out a binary search. A missing
// code gives kRows, one past the last row, so callers must check the result before indexing.
size_t IndexOf(int32_t code)
{
    for (size_t i = 0; i < kRows; ++i) {
        if (G_OzmErrorMsgs[i].error_code == code) return i;
    }
    return kRows;
}

}  // namespace

TEST(OzmErrorCatalogue, FamiliesHaveTheirRowCountsAndStayTogether)
{
    int counts[kNone + 1] = {};
    std::vector<Family> runs;
    for (const OzmErrorMsg& row : G_OzmErrorMsgs) {
        const Family f = FamilyOf(row.error_code);
        ++counts[f];
        // Records a family only when it changes, so a split block shows up twice: codes 1957,
        // 2000, 10001 would give kVM, kDB, kVM.
        if (runs.empty() || runs.back() != f) runs.push_back(f);
    }
    EXPECT_EQ(counts[kGeneral], 130);
    EXPECT_EQ(counts[kVM], 262);
    EXPECT_EQ(counts[kDB], 7);
    EXPECT_EQ(counts[kOS], 50);
    EXPECT_EQ(counts[kFile], 1);
    EXPECT_EQ(counts[kRT], 1);
    EXPECT_EQ(counts[kHA], 93);
    EXPECT_EQ(counts[kCDP], 53);
    EXPECT_EQ(counts[kBFS], 5);
    EXPECT_EQ(counts[kNone], 0) << "rows outside every family";
    // Each family is one block, and the blocks follow the family order.
    EXPECT_EQ(runs, (std::vector<Family>{kGeneral, kVM, kDB, kOS, kFile, kRT, kHA, kCDP, kBFS}));
}

TEST(OzmErrorCatalogue, CodesAreUniqueAndNonNegative)
{
    std::set<int32_t> codes;
    for (const OzmErrorMsg& row : G_OzmErrorMsgs) {
        EXPECT_GE(row.error_code, 0);
        EXPECT_TRUE(codes.insert(row.error_code).second) << "code " << row.error_code << " twice";
    }
    // A separate set, since code 0 occurs in both tables. Web codes may be negative, so their sign
    // is not checked here.
    std::set<int32_t> web;
    for (const OzmErrorMsg& row : G_WebErrorMsgs) {
        EXPECT_TRUE(web.insert(row.error_code).second) << "web code " << row.error_code << " twice";
    }
}

TEST(OzmErrorCatalogue, OrderIsAscendingExceptTheTwoKnownIrregularities)
{
    // Exactly two places where the code goes down: after the last
    // virtual-machine row (100021, before the database rows) and after 3238.
    std::vector<std::pair<int32_t, int32_t>> descents;
    // Stops one short of the end because each step reads row i + 1.
    for (size_t i = 0; i + 1 < kRows; ++i) {
        if (G_OzmErrorMsgs[i].error_code > G_OzmErrorMsgs[i + 1].error_code) {
            descents.emplace_back(G_OzmErrorMsgs[i].error_code, G_OzmErrorMsgs[i + 1].error_code);
        }
    }
    EXPECT_EQ(descents, (std::vector<std::pair<int32_t, int32_t>>{{100021, 2000}, {3238, 3235}}));

    const size_t at1957 = IndexOf(1957);
    // The loop below reads up to six rows past 1957. If 1957 is missing, the index is kRows and
    // this check stops the test before any read.
    ASSERT_LT(at1957 + 6, kRows);
    const int32_t after1957[] = {10001, 10002, 10003, 10004, 100021, 2000};
    for (size_t k = 0; k < std::size(after1957); ++k) {
        EXPECT_EQ(G_OzmErrorMsgs[at1957 + 1 + k].error_code, after1957[k]);
    }
    // Both 3238 and 3235 belong to kOS, so the family test cannot notice their order; it is pinned
    // here.
    const size_t at3234 = IndexOf(3234);
    ASSERT_LT(at3234 + 2, kRows);
    EXPECT_EQ(G_OzmErrorMsgs[at3234 + 1].error_code, 3238);
    EXPECT_EQ(G_OzmErrorMsgs[at3234 + 2].error_code, 3235);

    EXPECT_EQ(G_OzmErrorMsgs[0].error_code, 0);
    EXPECT_EQ(G_OzmErrorMsgs[kRows - 1].error_code, 9005);
}

TEST(OzmErrorCatalogue, EveryTextIsNonEmptyValidUtf8AndChineseTextsAreChinese)
{
    auto check = [](const char* table, const OzmErrorMsg& row) {
        SCOPED_TRACE(std::string(table) + " code " + std::to_string(row.error_code));
        EXPECT_FALSE(row.error_msg.empty());
        EXPECT_TRUE(IsPrintableAscii(row.error_msg)) << row.error_msg;
        for (const std::string* text : {&row.error_msg_cn, &row.error_msg_tw}) {
            std::vector<uint32_t> cps;
            // A failed ASSERT leaves only the lambda, so the remaining rows are still checked.
            ASSERT_TRUE(DecodeUtf8(*text, &cps)) << *text;
            // One ideograph is enough, because some texts mix in Latin words, such as "FC lun" in
            // code 1953.
            EXPECT_TRUE(std::any_of(cps.begin(), cps.end(), IsCjk)) << *text;
            EXPECT_NE(*text, row.error_msg);
            // The decoder accepts a zero byte as U+0000, so it has to be ruled out separately.
            EXPECT_EQ(text->find('\0'), std::string::npos);
        }
    };
    for (const OzmErrorMsg& row : G_OzmErrorMsgs) check("catalogue", row);
    for (const OzmErrorMsg& row : G_WebErrorMsgs) check("web", row);
}

TEST(OzmErrorCatalogue, GivenChineseRowsAreExact)
{
    struct Given { int32_t code; const char* cn; const char* tw; };
    const Given given[] = {
        {0, "成功", "成功"},
        {1, "失败", "失敗"},
        {7003, "操作等待执行", "操作等待執行"},
        {7005, "任务不存在", "任務不存在"},
        {7015, "数据链路出错", "數據鏈路出錯"},
        {7016, "控制链路出错", "控制鏈路出錯"},
        {7017, "等待服务器返回超时", "等待服務器返回超時"},
        {7001, "数据包时间戳校验失败", "數據包時間戳校驗失敗"},
        {7002, "数据包完整性校验失败", "數據包完整性校驗失敗"},
        {1953, "卸载代理端FC lun失败", "卸載代理端FC lun失敗"},
    };
    for (const Given& g : given) {
        const size_t i = IndexOf(g.code);
        ASSERT_LT(i, kRows) << g.code;
        EXPECT_EQ(G_OzmErrorMsgs[i].error_msg_cn, g.cn) << g.code;
        EXPECT_EQ(G_OzmErrorMsgs[i].error_msg_tw, g.tw) << g.code;
    }
}

TEST(OzmErrorCatalogue, WebTableIsExact)
{
    struct Web { int32_t code; const char* en; const char* cn; const char* tw; };
    const Web web[] = {
        {0, "general success", "成功", "成功"},
        {-1, "database operation failed", "数据库操作失败", "數據庫操作失敗"},
        {-2, "network connect failed", "网络连接失败", "網絡連接失敗"},
        {-3, "server handle time out", "服务器超时", "服務器超時"},
        {-4, "call function failed", "函数调用失败", "函數調用失敗"},
        {-5, "strategy insert failed", "策略写入失败", "策略寫入失敗"},
        {-6000, "the job name is repeated, please replace it", "作业名重复，请更换", "作业名重複，請更換"},
    };
    static_assert(std::size(web) == kWebRows, "one expectation per web row");
    // Compares by position, so the order of the web rows is pinned along with their content.
    for (size_t i = 0; i < kWebRows; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(G_WebErrorMsgs[i].error_code, web[i].code);
        EXPECT_EQ(G_WebErrorMsgs[i].error_msg, web[i].en);
        EXPECT_EQ(G_WebErrorMsgs[i].error_msg_cn, web[i].cn);
        EXPECT_EQ(G_WebErrorMsgs[i].error_msg_tw, web[i].tw);
    }
}

TEST(OzmErrorCatalogue, AllEnglishTextsAndTheirOrderArePinned)
{
    // FNV-1a 64 over "code<TAB>English<LF>" of every row in table order; any
    // changed, moved, added or dropped row or blank changes it.
    uint64_t h = 0xcbf29ce484222325ULL;
    for (const OzmErrorMsg& row : G_OzmErrorMsgs) {
        // The tab and line feed keep neighbouring fields apart: code 12 with "3x" and code 1 with
        // "23x" would otherwise feed the same bytes.
        const std::string line = std::to_string(row.error_code) + "\t" + row.error_msg + "\n";
        for (unsigned char c : line) {
            h ^= c;
            h *= 0x100000001b3ULL;
        }
    }
    // An intended change to an English text or to the row order needs a new value here. A mismatch
    // does not tell which row differs; the data file test does.
    EXPECT_EQ(h, 0x8ae59e02dfffb0eaULL);
}

namespace {

std::string DataFilePath()
{
    // The data file sits in the source tree, whose root the build names.
    return std::string(WARDLEN_SOURCE_DIR) + "/define/ozm_error_catalogue.tsv";
}

// Keeps empty fields, so n tabs always give n + 1 fields and columns hold their positions: "row",
// tab, tab, "0" yields "row", "", "0". A trailing tab yields a final empty field.
std::vector<std::string> SplitTabs(const std::string& line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

}  // namespace

TEST(OzmErrorCatalogue, GeneratedTablesMatchTheDataFile)
{
    const std::string path = DataFilePath();
    // Binary mode leaves line ends untouched and getline removes only the line feed, so a carriage
    // return would stay in the last field and break the comparison.
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "cannot open " << path;

    std::vector<OzmErrorMsg> rows;
    std::vector<OzmErrorMsg> web;
    std::string line;
    bool header = false;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        // The first line that is neither empty nor a comment is dropped whatever it holds; without
        // column names a data row would be lost.
        if (!header) {
            header = true;  // column names
            continue;
        }
        std::vector<std::string> f = SplitTabs(line);
        ASSERT_GE(f.size(), 3u) << line;
        // Lines of other kinds are skipped and need only three fields; the exact width is required
        // just for the two kinds compared here.
        if (f[0] != "row" && f[0] != "web") continue;
        ASSERT_EQ(f.size(), 7u) << line;
        // Field 2 is the code and fields 4 to 6 are the English, cn and tw texts; fields 1 and 3
        // are not compared. stol accepts the minus sign of web codes and throws on text that is
        // not a number, which fails the test.
        OzmErrorMsg m{static_cast<int32_t>(std::stol(f[2])), f[4], f[5], f[6]};
        (f[0] == "row" ? rows : web).push_back(m);
    }
    // The sizes must match before the loops below, which index the parsed vectors up to the table
    // sizes.
    ASSERT_EQ(rows.size(), kRows) << "the data file and the generated table differ: run scripts/gen_error_catalogue.py";
    ASSERT_EQ(web.size(), kWebRows);
    for (size_t i = 0; i < kRows; ++i) {
        SCOPED_TRACE("catalogue row " + std::to_string(i));
        EXPECT_EQ(G_OzmErrorMsgs[i].error_code, rows[i].error_code);
        EXPECT_EQ(G_OzmErrorMsgs[i].error_msg, rows[i].error_msg);
        EXPECT_EQ(G_OzmErrorMsgs[i].error_msg_cn, rows[i].error_msg_cn);
        EXPECT_EQ(G_OzmErrorMsgs[i].error_msg_tw, rows[i].error_msg_tw);
    }
    for (size_t i = 0; i < kWebRows; ++i) {
        SCOPED_TRACE("web row " + std::to_string(i));
        EXPECT_EQ(G_WebErrorMsgs[i].error_code, web[i].error_code);
        EXPECT_EQ(G_WebErrorMsgs[i].error_msg, web[i].error_msg);
        EXPECT_EQ(G_WebErrorMsgs[i].error_msg_cn, web[i].error_msg_cn);
        EXPECT_EQ(G_WebErrorMsgs[i].error_msg_tw, web[i].error_msg_tw);
    }
}
