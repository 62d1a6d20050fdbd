#pragma once
// The host's fast interpreter: the shared instruction semantics dispatched through a table of
// handlers specialised at compile time by bits 23-13 of the word (the opcode and, for the
// computing families, the function code), so each handler is the family with its function
// already chosen. Module code runs the same semantics through adsp_execute_op.

#include "sound/adsp_core.h"

#include <cstdint>

/// Runs one word already fetched, as adsp_execute_op does, through the specialised table.
void adsp_interpret_word(AdspCore* core, std::uint32_t op);
/// One interpreted instruction at m_pc (without the profile count), one cycle.
void adsp_interpret_one(AdspCore* core);
/// Interprets until the budget in m_icount is spent, at least one instruction.
void adsp_interpret(AdspCore* core);
