// The query log's answer summary: address texts, the leading CNAME, what fits, bad answers.
#include "dns/answer_summary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire_builder.h"

namespace sv::dns {
namespace {

using test::nameData;
using test::Wire;

// Each group is split high byte first, the order an AAAA record carries it. For example, {0x2001,
// 0xdb8} becomes 0x20 0x01 0x0d 0xb8.
std::vector<uint8_t> v6(std::initializer_list<uint16_t> groups) {
    std::vector<uint8_t> out;
    for (uint16_t g : groups) {
        out.push_back(static_cast<uint8_t>(g >> 8));
        out.push_back(static_cast<uint8_t>(g));
    }
    return out;
}

TEST(AnswerSummary, AddressesCnameAndWhatFits) {
    struct Case {
        const char* what;
        std::vector<uint8_t> answer;
        size_t capacity;
        std::string summary;
    };
    // Builds a response with one question for a.example and an answer count equal to the number of
    // records. Every record is owned by a.example with TTL 60.
    auto answer = [](std::initializer_list<std::pair<uint16_t, std::vector<uint8_t>>> records) {
        Wire w;
        w.header(1, 0x8180, 1, static_cast<uint16_t>(records.size())).question("a.example", 1);
        for (const auto& [type, data] : records) w.record("a.example", type, 60, data);
        return w.b;
    };
    const std::vector<Case> cases = {
        {"two A", answer({{1, {192, 0, 2, 1}}, {1, {10, 0, 0, 255}}}), 64, "192.0.2.1 10.0.0.255"},
        {"CNAME then A", answer({{5, nameData("cdn.example.net")}, {1, {192, 0, 2, 7}}}), 64, "cdn.example.net 192.0.2.7"},
        {"AAAA forms", answer({{28, v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1})}, {28, v6({0, 0, 0, 0, 0, 0, 0, 1})},
                               {28, v6({0x2001, 0xdb8, 0, 1, 0, 0, 0, 1})}, {28, v6({0xfe80, 0, 0, 0, 0, 0, 0, 0})},
                               {28, v6({1, 0, 2, 0, 3, 0, 4, 0})}}),
         200, "2001:db8::1 ::1 2001:db8:0:1::1 fe80:: 1:0:2:0:3:0:4:0"},
        {"whole items only", answer({{1, {192, 0, 2, 1}}, {1, {192, 0, 2, 2}}}), 15, "192.0.2.1"},
        {"nothing that fits", answer({{1, {192, 0, 2, 1}}}), 4, ""},
        {"other types skipped", answer({{16, {3, 'a', 'b', 'c'}}, {1, {192, 0, 2, 3}}}), 64, "192.0.2.3"},
        {"no answers", answer({}), 64, ""},
        {"record cut short",
         [&] {
             std::vector<uint8_t> b = answer({{1, {192, 0, 2, 1}}, {1, {192, 0, 2, 2}}});
             // Removing the last two bytes cuts the second A record's data. The summary must keep
             // the address it had already read before that record.
             b.resize(b.size() - 2);
             return b;
         }(),
         64, "192.0.2.1"},
        {"header only", Wire().header(1, 0x8180, 0).b, 64, ""},
        {"shorter than a header", {0, 1, 2}, 64, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The buffer is larger than every capacity used, so only c.capacity limits the output.
        char out[256];
        EXPECT_EQ(answerSummary(Bytes(c.answer.data(), c.answer.size()), out, c.capacity), c.summary);
    }
}

}  // namespace
}  // namespace sv::dns
