// The layout-text builder both CPUs' fingerprints come from, and the three-pointer array of the
// core records.

#include "cpu/layout_text.h"

#include "cpu/core_array.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// Constexpr, so that the static_assert below can compute the fingerprint at compile time.
constexpr LayoutField kFields[2] = {{"m_pc", 456}, {"m_bus", 71304}};

TEST(LayoutText, LinesFingerprintAndItsInputs) {
    EXPECT_EQ(layout::text(kFields),
              "\tstatic_assert(offsetof(D, m_pc) == 456, \"the core's layout: m_pc\");\n"
              "\tstatic_assert(offsetof(D, m_bus) == 71304, \"the core's layout: m_bus\");\n");
    EXPECT_EQ(layout::text(std::span<const LayoutField>{}), "");
    // Published FNV-1a 32 values.
    EXPECT_EQ(layout::fnv1a32(""), 0x811C9DC5u);
    EXPECT_EQ(layout::fnv1a32("a"), 0xE40C292Cu);
    EXPECT_EQ(layout::fnv1a32("foobar"), 0xBF9CF968u);
    // The fingerprint is the hash of the text followed by the size, computed without the text.
    static_assert(layout::fingerprint(kFields, 71312) ==
                  layout::fnv1a32("\tstatic_assert(offsetof(D, m_pc) == 456, \"the core's layout: "
                                  "m_pc\");\n\tstatic_assert(offsetof(D, m_bus) == 71304, \"the "
                                  "core's layout: m_bus\");\n71312"));
    // The static_assert compares with a text written out by hand; this compares with what text()
    // returns, so the hashing path and the text builder cannot drift apart.
    EXPECT_EQ(layout::fingerprint(kFields, 71312),
              layout::fnv1a32(layout::text(kFields) + "71312"));
    // One offset, one name, the order or the size changed: another fingerprint.
    const std::uint32_t base = layout::fingerprint(kFields, 71312);
    const LayoutField moved[2] = {{"m_pc", 457}, {"m_bus", 71304}};
    const LayoutField renamed[2] = {{"m_pd", 456}, {"m_bus", 71304}};
    const LayoutField swapped[2] = {{"m_bus", 71304}, {"m_pc", 456}};
    EXPECT_NE(layout::fingerprint(moved, 71312), base);
    EXPECT_NE(layout::fingerprint(renamed, 71312), base);
    EXPECT_NE(layout::fingerprint(swapped, 71312), base);
    EXPECT_NE(layout::fingerprint(kFields, 71313), base);
    EXPECT_NE(layout::fingerprint(kFields, 0), base);
}

TEST(CoreArray, GrowsKeepsElementsAndZeroFills) {
    CoreArray<std::uint32_t> a;
    EXPECT_TRUE(a.empty());
    // A hundred pushes with no reserve make the array grow on the way. Element 99 holds 99 * 3 =
    // 297 and is read again after the resize, to show that growth carries the old contents over.
    for (std::uint32_t i = 0; i < 100; ++i) a.push_back(i * 3);
    ASSERT_EQ(a.size(), 100u);
    EXPECT_EQ(a[99], 297u);
    EXPECT_EQ(a.data(), a.first);
    // The fill value 7 goes to the new elements, 100 to 119, and not to those already there.
    a.resize(120, 7);
    EXPECT_EQ(a[99], 297u);
    EXPECT_EQ(a[119], 7u);
    // The first 50 elements held 0, 3, 6 and so on, so reading zeros shows that old contents are
    // overwritten and not just cut short.
    a.assign_zero(50);
    EXPECT_EQ(a.size(), 50u);
    for (std::uint32_t v : a) EXPECT_EQ(v, 0u);
    a.clear();
    EXPECT_TRUE(a.empty());
    a.release();
    EXPECT_EQ(a.first, nullptr);
    EXPECT_EQ(a.capacity_end, nullptr);
}

TEST(CoreArrayDeathTest, AnImpossibleSizeEndsTheProcess) {
    CoreArray<std::uint64_t> a;
    // SIZE_MAX / 4 elements of 8 bytes need about twice SIZE_MAX bytes, which no size_t can hold.
    // The death test runs the call in a child process, so this process's array stays as it was.
    EXPECT_DEATH(a.reserve(SIZE_MAX / 4), "");
    a.release();
}

}  // namespace
