// The decoder's tables, op_table and op_names, made of the constant table of
// tms_decode_table.h.

#include "cpu/tms/tms_core.h"
#include "cpu/tms/tms_decode_table.h"
#include "cpu/tms/tms_ops.h"

#include <array>
#include <cstdint>

void tms::illegal(TmsCore*, std::uint32_t) {}

constinit const std::array<TmsHandler, 2048> op_table = tms_decode::kTables.handlers;
constinit const std::array<const char*, 2048> op_names = tms_decode::kTables.names;
