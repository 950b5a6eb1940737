/*
 * Builds the message texts of the decoder and run tables by putting a family name in front of
 * shared endings. Each text is kept by lasting_text, so the tables can hold plain pointers. The %d
 * marks stay in the texts for later formatting, so a family name must not contain a percent sign.
 * Order matters among the setters: chunk_as_prefill copies pointers already set, and
 * set_chunk_messages replaces some of them.
 */
#include <list>
#include <mutex>
#include <string>

#include "audio_llm/messages.h"

namespace ravlin::audio_llm {

namespace {

// "<family><rest>", kept.
const char* form(const char* family, const char* rest) { return lasting_text(std::string(family) + rest); }

}  // namespace

// Equal texts share one copy, so repeated calls with the same family add nothing. The search is
// linear and runs under the lock, which suits table setup rather than a hot path.
const char* lasting_text(std::string text) {
    // A list never moves its elements: every pointer handed out stays valid.
    static std::mutex mutex;
    static std::list<std::string> texts;
    const std::lock_guard<std::mutex> lock(mutex);
    for (const std::string& t : texts)
        if (t == text) return t.c_str();
    return texts.emplace_back(std::move(text)).c_str();
}

// Leaves prefill_invalid and prefill_lengths for the family to set.
void set_row_messages(DecoderMessages& m, const char* family) {
    m.prefill_no_cache = form(family, " decoder: kv_cache not initialized");
    m.prefill_exceeds = form(family, " decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d");
    m.prefill_graph = form(family, " decoder: ggml_new_graph_custom failed");
    m.chunk_no_cache = m.prefill_no_cache;
    m.chunk_graph = m.prefill_graph;
    m.step_invalid = form(family, " step: invalid arg (max_n_kv=%d)");
    m.step_no_cache = form(family, " step: kv_cache not initialized");
    m.step_exceeds = form(family, " step: max_n_kv=%d exceeds kv_cache.n_ctx=%d");
    m.step_graph = form(family, " step: ggml_new_graph_custom failed");
}

// Copies pointers as they are now, so the prefill messages must be complete before the call.
void chunk_as_prefill(DecoderMessages& m) {
    m.chunk_invalid = m.prefill_invalid;
    m.chunk_lengths = m.prefill_lengths;
    m.chunk_no_cache = m.prefill_no_cache;
    m.chunk_exceeds = m.prefill_exceeds;
    m.chunk_graph = m.prefill_graph;
}

// Sets no cache or graph message for chunks; those come from set_row_messages.
void set_chunk_messages(DecoderMessages& m, const char* family) {
    m.chunk_invalid = form(family, " decoder: invalid chunk (T_chunk=%d max_n_kv=%d)");
    m.chunk_lengths = form(family, " decoder: chunk segments %d+%d+%d != T_chunk(%d)");
    m.chunk_exceeds = form(family, " decoder: max_n_kv=%d exceeds kv_cache.n_ctx=%d");
}

// All checks of a batched call share one text without conversions.
void set_batched_invalid(DecoderMessages& m, const char* family) {
    m.bprefill_invalid = m.bprefill_cache = m.bprefill_flash = m.bprefill_exceeds =
        form(family, " prefill(batched): invalid arg");
    m.bstep_invalid = m.bstep_no_cache = m.bstep_rows = m.bstep_exceeds = m.bstep_flash =
        form(family, " step(batched): invalid arg");
}

// The tag keeps the caller's pointer, not a copy, so family must outlive the table.
RunTable run_table_for(const char* family) {
    RunTable r;
    r.tag = family;
    r.run = form(family, " run");
    r.kv_failed = form(family,
                       " run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) "
                       "\xE2\x80\x94 out of memory. Lower ravlin_session_params.n_ctx or shorten the audio.");
    // The space after \x94 is needed: a hex escape takes in every hex digit that follows, and
    // "dec" would be read as part of it.
    r.truncated = form(family,
                       " run: output truncated at %d tokens \xE2\x80\x94 decode reached the generation budget before "
                       "end-of-stream; the transcript may be incomplete.");
    return r;
}

// Kept apart from run_table_for, so these fields are filled only for a family that asks for them.
void set_memory_messages(RunTable& r, const char* family) {
    r.prefill_alloc = form(family,
                           " run: prefill graph allocation failed (T_prompt=%d) \xE2\x80\x94 out of memory. Lower "
                           "ravlin_session_params.n_ctx or shorten the audio.");
    r.step_context = form(family, " step: compute context allocation failed \xE2\x80\x94 out of memory.");
    r.step_alloc = form(family,
                        " step: decode graph allocation failed \xE2\x80\x94 out of memory. Lower "
                        "ravlin_session_params.n_ctx or shorten the audio.");
    r.bkv_failed = form(family,
                        " run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) \xE2\x80\x94 out "
                        "of memory. Lower ravlin_session_params.n_ctx or the batch size.");
}

}  // namespace ravlin::audio_llm
