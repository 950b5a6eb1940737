// Message forms the audio-language-model families share. Each form names the
// family ("<family> step: ...") and is written once from its tag; a family's
// tables take the forms they share with one call each and set their own
// texts for the rest.
#pragma once

#include <string>

#include "audio_llm/decoder.h"
#include "audio_llm/session.h"

namespace ravlin::audio_llm {

// A copy of `text` kept for the life of the program: the texts of tables
// written from a tag.
const char* lasting_text(std::string text);

// The single-row graphs' forms: "<f> decoder: kv_cache not initialized",
// "<f> decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d" and "<f> decoder:
// ggml_new_graph_custom failed" (the chunk's cache and graph checks log the
// first and last too), "<f> step: invalid arg (max_n_kv=%d)", "<f> step:
// kv_cache not initialized", "<f> step: max_n_kv=%d exceeds kv_cache.n_ctx=%d"
// and "<f> step: ggml_new_graph_custom failed".
void set_row_messages(DecoderMessages& m, const char* family);

// A prefill chunk's checks logged as the whole prefill's.
void chunk_as_prefill(DecoderMessages& m);

// A prefill chunk's own forms: "<f> decoder: invalid chunk (T_chunk=%d
// max_n_kv=%d)", "<f> decoder: chunk segments %d+%d+%d != T_chunk(%d)" and
// "<f> decoder: max_n_kv=%d exceeds kv_cache.n_ctx=%d".
void set_chunk_messages(DecoderMessages& m, const char* family);

// Every argument check of the batched graphs as one line: "<f>
// prefill(batched): invalid arg" and "<f> step(batched): invalid arg".
void set_batched_invalid(DecoderMessages& m, const char* family);

// A run table under the family's tag: "<f> run" for the scheduler and the
// guards, "<f> run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d
// head-dim x %d layers) — out of memory. Lower ravlin_session_params.n_ctx or
// shorten the audio." and "<f> run: output truncated at %d tokens — decode
// reached the generation budget before end-of-stream; the transcript may be
// incomplete."; everything else at its default.
RunTable run_table_for(const char* family);

// The out-of-memory forms of the prefill and step allocations and of the
// batched cache: "<f> run: prefill graph allocation failed (T_prompt=%d) — out
// of memory. Lower ravlin_session_params.n_ctx or shorten the audio.", "<f>
// step: compute context allocation failed — out of memory.", "<f> step: decode
// graph allocation failed — out of memory. Lower ravlin_session_params.n_ctx or
// shorten the audio." and "<f> run_batch: batched KV cache allocation failed
// (n_ctx=%d x %d utterances) — out of memory. Lower ravlin_session_params.n_ctx
// or the batch size.".
void set_memory_messages(RunTable& r, const char* family);

}  // namespace ravlin::audio_llm
