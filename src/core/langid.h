// Language identification: the label table and the masked softmax.
#pragma once

#include <string>
#include <vector>

#include "core/roles.h"
#include "ravlin.h"

namespace ravlin {

// The shortest clip a language-ID run takes (500 ms at 16 kHz): a model whose
// front end cannot frame it is refused at load.
inline constexpr int k_langid_min_samples = 8000;

// Builds a label table from codes, names and "alias=code" entries; 0, or 4 with
// an error naming `family`. On failure `out` is left as it was.
ravlin_status build_langid_labels(std::vector<std::string> codes, std::vector<std::string> names,
                                  const std::vector<std::string>& aliases, const char* family, LangidLabels& out);

// Softmax over the logits whose mask entry is set (all when `mask` is null);
// masked-out entries are 0.
void masked_softmax(const std::vector<float>& logits, const std::vector<bool>* mask, std::vector<float>& out);

}  // namespace ravlin
