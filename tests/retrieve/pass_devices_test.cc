/*
 * Tests pass_devices, a per-pass set of device hashes: first_in_pass is true only the first time a
 * hash is met since the last forget_pass_devices, which empties the set and shrinks it back to 64
 * slots or fewer. The cases cover repeats, a hash of 0 and hashes sharing low bits.
 */
#include "retrieve/pass_devices.h"

#include <gtest/gtest.h>

#include <vector>

namespace brantwick {
namespace {

TEST(PassDevices, EachIsFirstOncePerPass) {
  const struct {
    const char* name;
    std::vector<std::uint64_t> hashes;
    std::vector<bool> first;
  } cases[] = {
      {"one", {7}, {true}},
      {"again", {7, 7, 7}, {true, false, false}},
      {"others between", {7, 8, 7, 9, 8}, {true, true, false, true, false}},
      // 0 marks a free slot: a hash of 0 is still a device.
      {"zero", {0, 0, 5}, {true, false, true}},
      // Hashes that share their low bits probe on.
      {"one slot", {64, 128, 64, 192, 128}, {true, true, false, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pass_devices devices;
    std::vector<bool> first;
    for (const std::uint64_t hash : c.hashes)
      first.push_back(first_in_pass(devices, hash));
    EXPECT_EQ(first, c.first);
  }
}

TEST(PassDevices, GrowsAndForgetsAtTheNextPass) {
  pass_devices devices;
  // Multiplying by an odd constant keeps the 5000 hashes distinct, and so many of them make the
  // set grow.
  for (std::uint64_t hash = 1; hash <= 5000; ++hash)
    ASSERT_TRUE(first_in_pass(devices, hash * 0x9e3779b97f4a7c15ULL)) << hash;
  for (std::uint64_t hash = 1; hash <= 5000; ++hash)
    ASSERT_FALSE(first_in_pass(devices, hash * 0x9e3779b97f4a7c15ULL)) << hash;
  EXPECT_EQ(devices.count, 5000u);
  forget_pass_devices(devices);
  EXPECT_EQ(devices.count, 0u);
  EXPECT_LE(devices.capacity, 64u) << "a large pass's room is given back";
  EXPECT_TRUE(first_in_pass(devices, 3 * 0x9e3779b97f4a7c15ULL));
  // Forgetting again, with the set already small, still lets the same hash count as first.
  forget_pass_devices(devices);
  EXPECT_TRUE(first_in_pass(devices, 3 * 0x9e3779b97f4a7c15ULL));
}

}  // namespace
}  // namespace brantwick
