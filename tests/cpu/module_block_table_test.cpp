// Walking the block-table lists a module hands over and the registries keep.

#include "cpu/module_block_table.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(ModuleBlockTable, ListWalksEndAndFindNodes) {
    ModuleBlockTable a{}, b{}, c{};
    a.next = &b;
    b.next = &c;
    EXPECT_EQ(module_table_nodes(&a), (std::vector<ModuleBlockTable*>{&a, &b, &c}));
    EXPECT_TRUE(module_table_nodes<ModuleBlockTable>(nullptr).empty());
    EXPECT_TRUE(module_table_listed(&a, &c));
    EXPECT_FALSE(module_table_listed(&b, &a));
    EXPECT_FALSE(module_table_listed(nullptr, &a));
    // A list that leads back into itself ends at the first node seen again.
    c.next = &b;
    EXPECT_EQ(module_table_nodes(&a), (std::vector<ModuleBlockTable*>{&a, &b, &c}));
    c.next = &c;
    EXPECT_EQ(module_table_nodes(&c), (std::vector<ModuleBlockTable*>{&c}));
}

}  // namespace
