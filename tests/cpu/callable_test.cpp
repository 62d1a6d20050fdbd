/*
 * Tests that an empty InplaceFunction refuses a call, that copies and moves own their captured
 * state, and that seven longs fit as a target.
 */
#include "cpu/callable.h"

#include <gtest/gtest.h>

#include <memory>

TEST(InplaceFunction, EmptyThrowsBadFunctionCall) {
    InplaceFunction<bool()> f;
    EXPECT_FALSE(f);
    EXPECT_THROW(f(), std::bad_function_call);
}

TEST(InplaceFunction, CopiesAndMovesOwnTheirTargets) {
    auto counter = std::make_shared<int>(0);
    InplaceFunction<void(int)> f = [counter](int n) { *counter += n; };
    EXPECT_EQ(counter.use_count(), 2);
    InplaceFunction<void(int)> g = f;
    EXPECT_EQ(counter.use_count(), 3);
    // The move hands f's reference over instead of adding one, so the count stays at 3.
    InplaceFunction<void(int)> h = std::move(f);
    EXPECT_FALSE(f);
    EXPECT_EQ(counter.use_count(), 3);
    g(2);
    h(3);
    EXPECT_EQ(*counter, 5);
    // Assigning nullptr destroys the target and drops its reference.
    g = nullptr;
    h = nullptr;
    EXPECT_EQ(counter.use_count(), 1);
}

TEST(InplaceFunction, LargestTargetFits) {
    struct Big {
        long words[7];
        int operator()() const { return int(words[0] + words[6]); }
    };
    InplaceFunction<int()> f = Big{{1, 0, 0, 0, 0, 0, 41}};
    EXPECT_EQ(f(), 42);
}
