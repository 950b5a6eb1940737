// The transcript of a CTC decode whose tokens carry the encoder frame they
// were found at.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ravlin {

class Tokenizer;
struct RecognitionResult;

// `text` less one leading space, if it starts with one.
std::string without_leading_space(const std::string& text);

// Into a cleared result: the raw text is the decode of all ids, the text the
// same less one leading space; one token entry per id with its own piece text
// (not a decode) spanning [frame x ms_per_frame, + ms_per_frame); token
// timestamps; valid, also when there is no id. No words, no segments.
void fill_frame_tokens(RecognitionResult& result, const Tokenizer& tokenizer, const std::vector<int32_t>& ids,
                       const std::vector<int32_t>& frames, int64_t ms_per_frame);

}  // namespace ravlin
