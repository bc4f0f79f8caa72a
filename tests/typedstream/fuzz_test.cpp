// Mutations of the known streams fed to the decoder: it must neither crash nor hold memory
// out of proportion to its input. Bounded and seeded, so every run is the same.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "decode_driver.h"
#include "typedstream/typedstream.h"

// Counts live heap bytes so a test can see the peak a decode reached.
namespace {
// liveBytes is the sum of requested sizes still allocated; peakBytes is the highest liveBytes seen
// since a test last stored into it.
std::atomic<size_t> liveBytes{0};
std::atomic<size_t> peakBytes{0};
// Room ahead of each block holds its requested size, so a free subtracts exactly what was added
// even when delete gets no size.
constexpr size_t kHeader = 16;

void* countedAlloc(size_t n) {
    void* p = std::malloc(n + kHeader);
    if (p == nullptr) return nullptr;
    *static_cast<size_t*>(p) = n;
    // fetch_add returns the old total, hence the added n. A failed compare_exchange_weak reloads
    // peak, so the loop ends once our value is stored or another thread has stored a higher one.
    size_t now = liveBytes.fetch_add(n) + n;
    size_t peak = peakBytes.load();
    while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
    }
    return static_cast<char*>(p) + kHeader;
}

// The size that countedAlloc stored kHeader bytes before p is taken off liveBytes, then the whole
// block, header included, goes back to free.
void countedFree(void* p) {
    if (p == nullptr) return;
    char* base = static_cast<char*>(p) - kHeader;
    liveBytes.fetch_sub(*reinterpret_cast<size_t*>(base));
    std::free(base);
}
}  // namespace

// Every global new and delete is routed through the counters; the throwing forms turn a null into
// bad_alloc, the nothrow forms pass it on. The sized deletes ignore their size and use the
// header's.
void* operator new(size_t n) {
    if (void* p = countedAlloc(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return countedAlloc(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return countedAlloc(n); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, size_t) noexcept { countedFree(p); }
void operator delete[](void* p, size_t) noexcept { countedFree(p); }

namespace sv::typedstream {
namespace {

// Four streams come from the Encoder, each encode checked for success. One is given as raw bytes
// with its length of 58 stated, because the embedded zero bytes would otherwise end the string
// early.
std::vector<std::string> seeds() {
    std::vector<std::string> out;
    auto add = [&](auto write) {
        std::string data;
        Encoder enc(data);
        write(enc);
        out.push_back(std::move(data));
    };
    add([](Encoder& e) {
        EXPECT_FALSE(e.encodeText("blkSettings"));
        EXPECT_FALSE(e.encodeInt(1));
        EXPECT_FALSE(e.encodeInt(50));
        for (int i = 0; i < 10; ++i) EXPECT_FALSE(e.encodeBool(i % 3 == 0));
    });
    add([](Encoder& e) {
        EXPECT_FALSE(e.encodeText("blkProfile"));
        EXPECT_FALSE(e.encodeInt(1));
        EXPECT_FALSE(e.encodeBytes("$2a$10$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234"));
    });
    add([](Encoder& e) { EXPECT_FALSE(e.encodeStringSet({"ads.test", "tracker.example", "", "x.y"})); });
    add([](Encoder& e) {
        EXPECT_FALSE(e.encodeStringList({"", "x", "chunk-0001"}));
        EXPECT_FALSE(e.encodeStringSet({"a"}));
        EXPECT_FALSE(e.encodeInt(-66));
    });
    // A record element type with fields, so the skipping of field values is reached too.
    out.push_back(std::string(
        "\x15\xff\x81\x03\x01\x02\xff\x82\x00\x01\x02\x01\x01\x61\x01\x0c\x00\x02\x04\x00\x00\x00"
        "\x0f\xff\x83\x04\x01\x02\xff\x84\x00\x01\x0c\x01\xff\x82\x00\x00"
        "\x13\xff\x84\x00\x02\x01\x61\x01\x02\x68\x69\x01\x0e\x00\x01\x62\x02\xff\x80\x00",
        22 + 16 + 20));
    return out;
}

// One to four random edits: overwrite a byte with a random or a boundary value, insert one
// boundary value, erase one to four bytes, truncate at the position, or splice in up to 24 bytes
// of any pool stream.
std::string mutate(std::string data, std::mt19937& rng, const std::vector<std::string>& pool) {
    static const unsigned char interesting[] = {0x00, 0x01, 0x7F, 0x80, 0x81, 0xF7, 0xF8, 0xFC, 0xFE, 0xFF};
    int steps = 1 + static_cast<int>(rng() % 4);
    for (int s = 0; s < steps; ++s) {
        // On empty data the position is 0; overwrite and erase then do nothing, while insertion
        // and splicing still grow the data.
        size_t at = data.empty() ? 0 : rng() % data.size();
        switch (rng() % 6) {
        case 0:
            if (!data.empty()) data[at] = static_cast<char>(rng());
            break;
        case 1:
            if (!data.empty()) data[at] = static_cast<char>(interesting[rng() % sizeof interesting]);
            break;
        case 2:
            data.insert(at, 1, static_cast<char>(interesting[rng() % sizeof interesting]));
            break;
        case 3:
            if (!data.empty()) data.erase(at, 1 + rng() % 4);
            break;
        case 4:
            data.resize(at);
            break;
        default: {
            const std::string& other = pool[rng() % pool.size()];
            // substr clamps the count, so splicing from offset 3 of a 5-byte stream adds at most 2
            // bytes.
            size_t from = other.empty() ? 0 : rng() % other.size();
            data.insert(at, other.substr(from, 1 + rng() % 24));
            break;
        }
        }
    }
    return data;
}

// The seed streams are taken in turn as starting points; the same rng also picks each decode's
// sequence of targets.
TEST(TypedStreamFuzz, MutatedStreamsNeverCrashOrBalloon) {
    const std::vector<std::string> pool = seeds();
    std::mt19937 rng(20160301);
    for (int i = 0; i < 10000; ++i) {
        std::string input = mutate(pool[i % pool.size()], rng, pool);
        size_t before = liveBytes.load();
        // Resetting the peak to the live total makes grown the most extra memory held at any
        // moment of the decode, not its net change; the input was allocated before and is not
        // counted.
        peakBytes.store(before);
        testing::driveDecoder(input, static_cast<uint32_t>(rng()));
        // For a 100-byte input the peak may rise by at most 64 * 100 + 4096 = 10496 bytes;
        // ASSERT_LE stops at the first breach and names its iteration.
        size_t grown = peakBytes.load() - before;
        // Type tables and decoded lists are proportional to the input; nothing comes from a
        // count or length field alone.
        ASSERT_LE(grown, 64 * input.size() + 4096) << "iteration " << i << ", input of " << input.size();
    }
}

TEST(TypedStreamFuzz, HugeCountsReserveNothing) {
    // Counts near 2^64 and lengths near 2^30 with tiny bodies.
    const std::vector<std::string> inputs = {
        std::string("\x0c\xff\x81\x02\x01\x02\xff\x82\x00\x01\x0c\x00\x00"
                    "\x0c\xff\x82\x00\xf8\xff\xff\xff\xff\xff\xff\xff\xff", 26),
        std::string("\xfc\x3f\xff\xff\xff\x0c\x00\x00", 8),
        std::string("\x0b\x0c\x00\xf8\x7f\xff\xff\xff\xff\xff\xff\xff", 12),
    };
    for (const std::string& input : inputs) {
        size_t before = liveBytes.load();
        peakBytes.store(before);
        // With this seed the first three calls target a text, a set and a list: 1515870810 % 6 =
        // 0, then 378967702 % 6 = 4, then 94741925 % 6 = 5.
        testing::driveDecoder(input, 0x5a5a5a5a);
        EXPECT_LE(peakBytes.load() - before, 4096u);
    }
}

}  // namespace
}  // namespace sv::typedstream
