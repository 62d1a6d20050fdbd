#pragma once
// The comparison of two main-CPU cores' whole register state, for tests that run the same
// program two ways (header only: it uses GoogleTest's checks).

#include "cpu/tms/tms_core.h"

#include <gtest/gtest.h>

namespace kit {

/// Registers (both fields), pc, cycles, the delay, interrupt and idle state and the BK mask.
inline void expect_same_core_state(const TmsCore& a, const TmsCore& b) {
    for (int n = 0; n < tms_reg::kCount; ++n) {
        EXPECT_EQ(a.m_r[n].mantissa, b.m_r[n].mantissa) << "register " << n;
        EXPECT_EQ(a.m_r[n].exponent, b.m_r[n].exponent) << "register " << n;
    }
    EXPECT_EQ(a.m_pc, b.m_pc);
    EXPECT_EQ(a.m_icount, b.m_icount);
    EXPECT_EQ(a.m_delayed, b.m_delayed);
    EXPECT_EQ(a.m_irq_pending, b.m_irq_pending);
    EXPECT_EQ(a.idling, b.idling);
    EXPECT_EQ(a.bk_mask, b.bk_mask);
}

}  // namespace kit
