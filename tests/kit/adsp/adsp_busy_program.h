#pragma once
// A sound program that never idles, for the benchmarks: its main loop runs a 32-tap
// multiply-accumulate over circular buffers (internal data memory and program memory) without end;
// the transmit interrupt refills the half of the 512-word output buffer just played with another
// MAC loop; a timer handler of its own (not the standard one, so the timer runs) counts every 1000
// cycles; IRQ2 takes commands.

namespace kit {

inline constexpr const char* kBusySoundProgram = R"(
        jump start
        .org 0x0004             # IRQ2: a command
        ax0 = dm(0x3400)
        rti
        .org 0x0010             # transmit: refill the half just played
        jump refill
        .org 0x0018             # timer
        ar = ax1 + ay1
        ax1 = ar
        rti
        .org 0x0020
start:  i0 = 0x200
        l0 = 512
        m1 = 1
        i1 = 0x3800            # coefficients in internal data memory
        l1 = 32
        i2 = 0x200
        l2 = 512
        i4 = 0x800
        l4 = 32
        m5 = 1
        ay1 = 1
        ax0 = 0x0082            # transmit autobuffer through I0 and M1
        dm(0x3FEF) = ax0
        ax0 = 999
        dm(0x3FFD) = ax0
        dm(0x3FFC) = ax0
        ax0 = 0x0800            # serial port 1 on
        dm(0x3FFF) = ax0
        icntl = 0x02
        imask = 0x25            # IRQ2, transmit, timer
        ena timer
        tx1 = ax0
main:   cntr = 32
        do taps until ce
taps:   mr = mr + mx0 * my0 (ss), mx0 = dm(i1, m1), my0 = pm(i4, m5)
        jump main
refill: cntr = 256
        do fill until ce
        mr = mx0 * my0 (rnd), mx0 = dm(i1, m1), my0 = pm(i4, m5)
fill:   dm(i2, m1) = mr1
        rti
)";

}  // namespace kit
