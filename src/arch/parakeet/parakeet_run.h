// Host side of a Parakeet run: the phrase booster of the run's vocabulary
// terms, the result built from decoded tokens, and the timestamp filter every
// run applies to its result.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet_decode.h"
#include "arch/parakeet/parakeet_hparams.h"
#include "core/session.h"
#include "decode/phrase_boost.h"
#include "ravlin.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::parakeet {

// Logit boost of a vocabulary term's tokens.
inline constexpr float k_vocabulary_boost = 3.0f;

// The booster of the last run's terms, kept by the session.
struct VocabularyBoostCache {
    std::vector<std::string> terms;
    PhraseBoost boost;
};

// The booster for the run's vocabulary terms, or null (no terms, a CTC head, or
// no term the model can write). Each term is boosted as encoded and with the
// case of its first ASCII letter flipped; a term with characters the model
// cannot write is skipped with a warning. The same terms as last time reuse
// the cached booster without warnings.
const PhraseBoost* vocabulary_boost(VocabularyBoostCache& cache, const Tokenizer& tok, int32_t head_kind,
                                    const ravlin_run_params* params);

// The prompt id of a language (null: the automatic one); 10 after the error
// line "<who>: language "<language>" not in prompt dictionary" (<null> for no
// language) when the dictionary gives none.
ravlin_status resolve_prompt_for(const ParakeetHParams& hp, const char* language, const char* who, int32_t& id);

// Tokens that plain text drops: the tokenizer's specials and language tags
// such as <en-US> (2 or 3 lower-case letters, a hyphen, 2 to 4 letters).
bool is_strippable_special(const Tokenizer& tok, int32_t id);

// Runs of ASCII spaces become one space; leading and trailing spaces go.
void normalize_transcript_whitespace(std::string& text);

// Milliseconds of one encoder frame.
double ms_per_frame(const ParakeetHParams& hp);

// The returned timestamp kind of a request: the caller's, the model's default
// granularity for none or auto.
int32_t resolve_timestamp_kind(const ravlin_run_params* params, int32_t model_granularity);

// Keeps what the kind asks for: none drops tokens, words and segment times,
// segment drops tokens and words, word drops tokens (and every index into
// what is dropped becomes 0); token and any other kind keep everything. The
// result is then present with that kind.
void apply_timestamp_filter(RecognitionResult& result, int32_t kind);

// Token, word and segment entries, the text and the raw text of decoded
// tokens, filtered by the run's timestamp kind. Specials are dropped unless
// the run keeps raw tokens; without a kept token the result stays empty and
// not present.
void build_result_from_raw_tokens(RecognitionResult& result, const std::vector<TdtToken>& raw, const Tokenizer& tok,
                                  const ParakeetHParams& hp, const ravlin_run_params* params,
                                  int32_t model_granularity);

}  // namespace ravlin::parakeet
