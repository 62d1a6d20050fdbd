#pragma once
// The main CPU's instruction semantics, one header per instruction family: the ground every
// handler stands on (memory through the bus record, core operations, the float unit over the
// core), operand decoding, the two-operand, three-operand, conditional-load, program-flow and
// parallel instructions.
//
// Everything is inline over `TmsCore` and its `TmsBus`, so that another translation unit (a
// recompiled module) can include this one header and compile the same semantics on its own.

#include "cpu/tms/tms_ops_base.h"
#include "cpu/tms/tms_ops_conditional.h"
#include "cpu/tms/tms_ops_flow.h"
#include "cpu/tms/tms_ops_operands.h"
#include "cpu/tms/tms_ops_parallel.h"
#include "cpu/tms/tms_ops_three.h"
#include "cpu/tms/tms_ops_two.h"
