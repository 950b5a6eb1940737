// A prompt prefilled in pieces: for prompts longer than one prefill graph
// should hold, each piece attends to every position written before it, so no
// graph needs more than chunk x (positions so far) mask values.
#pragma once

#include <cstdint>
#include <vector>

#include "audio_llm/session.h"

namespace ravlin::audio_llm {

// One piece: prompt positions [start, start + length). With concatenated
// audio it is made of `prefix` token rows, `audio` audio rows (from audio row
// `audio_row` on) and `suffix` token rows; with kept or added audio every
// position has a token row and an audio row (from `audio_row` on).
struct PromptPiece {
    int32_t start = 0;
    int32_t length = 0;
    int32_t prefix = 0;
    int32_t audio = 0;
    int32_t suffix = 0;
    int32_t audio_row = 0;
};

// Messages of a chunked prefill (null: not logged).
struct ChunkedMessages {
    const char* plan = nullptr;            // debug: tokens, pieces, chunk
    const char* context_failed = nullptr;  //
    const char* alloc_failed = nullptr;    // piece number (from 1), pieces
    const char* compute_failed = nullptr;  // piece number, pieces, ggml status
};

struct ChunkedPrefillInput {
    const std::vector<int32_t>* prompt = nullptr;
    const float* audio = nullptr;  // hidden floats per audio row
    Audio mode = Audio::concat;
    const std::vector<float>* keep = nullptr;  // keep: one value per prompt position
    bool dump_logits = false;                    // write the logits when dumps are on
    std::vector<PromptPiece> pieces;
    int32_t chunk = 0;   // for the plan message
    int mib = 64;        // compute context per piece (0: the session's)
    bool flash = true;
    ChunkedMessages msg;
};

// Every piece in order into the single-row cache (concatenated audio), the
// cache counters at each piece's end, and the last position's logits from the
// final piece. 4 (graph), 7, 8 after the messages; timed under Stage::prompt.
ravlin_status prefill_chunked(Session& s, const Decoder& d, const RunTable& t, const ChunkedPrefillInput& in,
                              std::vector<float>& logits);

}  // namespace ravlin::audio_llm
