/*
 * Tests the CircularBuffer helpers on storage the caller provides. Writes past capacity drop the
 * oldest bytes, limited reads leave the rest in place, indices wrap, a one-byte buffer keeps only
 * the last byte, and null or storageless records are ignored. Ring512 gives each test a fresh
 * 512-byte buffer and a drain helper.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "util/ppp_util.h"

namespace {

std::vector<uint8_t> sequence(size_t n, uint8_t first = 1) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
    return v;
}

class Ring512 : public ::testing::Test {
  protected:
    void SetUp() override { cbInit(&cb, storage, 512); }
    std::vector<uint8_t> drain(uint32_t limit = 0) {
        std::vector<uint8_t> out(512);
        // The vector is trimmed to the count cbReadLimit returns; a limit of 0 reads everything,
        // as the unlimited drain() calls show.
        out.resize(cbReadLimit(&cb, out.data(), limit));
        return out;
    }
    uint8_t storage[512];
    CircularBuffer cb;
};

TEST_F(Ring512, StartsEmptyAndNotFull) {
    EXPECT_EQ(cbIsEmpty(&cb), 1);
    EXPECT_EQ(cbIsFull(&cb), 0);
    EXPECT_TRUE(drain().empty());
}

TEST_F(Ring512, HoldsExactlyItsCapacityInOrder) {
    const auto in = sequence(512);
    cbWriteStream(&cb, in.data(), 512);
    EXPECT_EQ(cbIsFull(&cb), 1);
    EXPECT_EQ(cb.end, 512u);
    EXPECT_EQ(cb.start, 0u);
    EXPECT_EQ(drain(), in);
    EXPECT_EQ(cbIsEmpty(&cb), 1);
}

TEST_F(Ring512, OverflowKeepsTheNewestBytes) {
    const auto in = sequence(600);
    cbWriteStream(&cb, in.data(), 600);
    // Of 600 bytes, 600 − 512 = 88 oldest are dropped, leaving bytes 89 to 600, whose values wrap
    // modulo 256.
    EXPECT_EQ(drain(), std::vector<uint8_t>(in.begin() + 88, in.end()));  // bytes 89..600
}

TEST_F(Ring512, LimitedReadLeavesTheRest) {
    const auto in = sequence(300);
    cbWriteStream(&cb, in.data(), 300);
    EXPECT_EQ(drain(100), std::vector<uint8_t>(in.begin(), in.begin() + 100));
    EXPECT_EQ(drain(), std::vector<uint8_t>(in.begin() + 100, in.end()));
}

TEST_F(Ring512, IndicesWrapAfterTwoLaps) {
    uint8_t byte = 7, out = 0;
    for (int i = 0; i < 1024; ++i) {
        cbWrite(&cb, &byte);
        cbRead(&cb, &out);
    }
    EXPECT_EQ(cb.start, 0u);
    EXPECT_EQ(cb.end, 0u);
    EXPECT_EQ(out, 7);
}

TEST(Ring, SizeOneKeepsTheLastByte) {
    uint8_t storage[1];
    CircularBuffer cb;
    cbInit(&cb, storage, 1);
    const auto in = sequence(5);
    // Five writes into one byte of storage leave only the last value, 5.
    cbWriteStream(&cb, in.data(), 5);
    uint8_t out[4] = {};
    EXPECT_EQ(cbReadLimit(&cb, out, 0), 1u);
    EXPECT_EQ(out[0], 5);
}

TEST(Ring, ReadAllEmptiesIntoCallerBuffer) {
    uint8_t storage[8], out[8] = {};
    CircularBuffer cb;
    cbInit(&cb, storage, 8);
    const auto in = sequence(5);
    cbWriteStream(&cb, in.data(), 5);
    cbReadAll(&cb, out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 5), in);
    EXPECT_EQ(cbIsEmpty(&cb), 1);
}

TEST(Ring, NullAndStoragelessRecordsAreLeftAlone) {
    uint8_t byte = 1;
    // Every call with a null record does nothing; an empty check on null gives 1, and a full check
    // gives 0.
    cbInit(nullptr, nullptr, 8);
    cbWrite(nullptr, &byte);
    cbWriteStream(nullptr, &byte, 1);
    cbRead(nullptr, &byte);
    cbReadAll(nullptr, &byte);
    EXPECT_EQ(cbReadLimit(nullptr, &byte, 0), 0u);
    EXPECT_EQ(cbIsEmpty(nullptr), 1);
    EXPECT_EQ(cbIsFull(nullptr), 0);

    CircularBuffer none;
    // A record with no storage and size 0 takes no bytes and reads back nothing.
    cbInit(&none, nullptr, 0);
    cbWriteStream(&none, &byte, 1);
    EXPECT_EQ(cbReadLimit(&none, &byte, 0), 0u);
}

}  // namespace
