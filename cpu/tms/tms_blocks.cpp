// The block path of the slice loop: block lookup, validation, running and chaining, the flush,
// pre-translation, the module coverage check and the run-time code analysis.
//
// These bodies are the minimal ones of a core without a block runner: no block is ever found,
// so every pass takes the interpreter (or stops the CPU when `stop_on_missing` is set). The
// whole file is meant to be replaced by the block runner.

#include "cpu/tms/tms_core.h"

bool TmsCore::run_block_pass() { return false; }

void TmsCore::flush_translations() {
    flush_request = 0;
    m_jit_blocks.clear();
}

void TmsCore::pretranslate_all() { pretranslated_blocks = 0; }

void TmsCore::check_module_coverage() {}

void TmsCore::run_code_analysis() {}

void TmsCore::release_code_analysis() { analysis = nullptr; }
