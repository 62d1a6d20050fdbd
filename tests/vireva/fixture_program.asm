; The fixture module's program: integer and float arithmetic, loads and stores through the page
; tables, an RPTB loop, RPTS, a DBcond loop on a delayed branch, a call and return, a
; conditional branch, and an interrupt service routine on INT0 (vector word 1 = isr).
        LDI 0x4000, SP
        LDF 1.5, R4
        LDF 0.25, R5
        LDI 1, IE
        OR 0x2000, ST
main:   LDI 0x2000, AR0
        LDI 0x3000, AR1
        LDI 7, AR2
inner:  ADDI 3, R0
        MPYI R0, R1
        SUBI3 R1, R0, R2
        AND 0xFF, R2
        ADDF R5, R4
        MPYF R5, R4
        ADDF3 R4, R5, R6
        LDI *AR0, R3
        STI R3, *AR1
        LDF *AR0++, R7 || STF R6, *AR1++
        XOR3 R0, R2, R3
        LSH -2, R3
        LDI 3, RC
        RPTB blk
        ADDI R3, R0
blk:    SUBI 1, R3
        CMPI 100, R0
        LDILT 5, R1
        CALL sub
        DBUD AR2, inner
        ASH 1, R1
        OR 1, R1
        NOP *AR3
        RPTS 3
        ADDI 1, R7
        BR main
sub:    PUSH R1
        ADDI 2, R1
        POP R1
        TSTB 1, R0
        BNE skip
        ADDI 1, R0
skip:   RETSU
isr:    ADDI 1, AR5
        STI AR5, @0x3100
        RETIU
