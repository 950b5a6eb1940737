// Granite Speech 5 CTC results from greedy CTC tokens.
//
// decode_and_populate, once the shared greedy CTC lands (decode/ctc_greedy.h):
//   ravlin::ctc_greedy_decode(logits, T, V, {.blank_id = hp.blank_id, .with_probability = true}, tokens);
//   build_result(session, tokenizer, tokens, duration_ms);
#include "arch/granite5_ctc/granite5_ctc.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::granite5_ctc {

std::string squeeze_blanks(const std::string& raw) {
    std::string out;
    out.reserve(raw.size());
    bool pending = false;
    for (char c : raw) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            pending = !out.empty();
            continue;
        }
        if (pending) out += ' ';
        pending = false;
        out += c;
    }
    return out;
}

void build_result(RecognitionResult& result, const Tokenizer& tokenizer, const std::vector<CtcToken>& tokens,
                  int64_t duration_ms) {
    result.tokens.clear();
    result.words.clear();
    result.segments.clear();
    result.text.clear();
    result.raw_text.clear();
    result.tokens.reserve(tokens.size());
    std::vector<int32_t> ids;
    ids.reserve(tokens.size());
    for (const CtcToken& t : tokens) {
        RecognitionResult::TokenEntry e;
        e.id = t.id;
        e.text = tokenizer.decode(&t.id, 1);
        e.p = t.p;
        result.tokens.push_back(std::move(e));
        ids.push_back(t.id);
    }
    result.has_result = true;
    result.returned_timestamps = RAVLIN_TIMESTAMPS_NONE;
    if (tokens.empty()) return;
    result.raw_text = tokenizer.decode(ids.data(), static_cast<int>(ids.size()));
    result.text = squeeze_blanks(result.raw_text);
    RecognitionResult::SegmentEntry seg;
    seg.text = result.text;
    seg.t1_ms = std::max<int64_t>(duration_ms, 0);
    seg.first_token = 0;
    seg.n_tokens = static_cast<int32_t>(result.tokens.size());
    result.segments.push_back(std::move(seg));
}

}  // namespace ravlin::granite5_ctc
