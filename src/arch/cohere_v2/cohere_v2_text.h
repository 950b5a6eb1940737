// The Cohere v2 text processor: its own SentencePiece-style tokenizer (precompiled
// character map applied per grapheme cluster, word-start mark, byte-pair merging by
// rank with byte fallback), the transcript decoder and the word to CTC label mapping.
// Filled once by `load`; every other operation only reads it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "arch/cohere_v2/cohere_v2_unicode.h"
#include "gguf.h"

namespace ravlin::cohere_v2 {

class TextProcessor {
public:
    static constexpr uint64_t kEmptyKey = ~uint64_t{0};
    // CTC label sentinels of `ctc_labels`.
    static constexpr int32_t kNoLabel = -1;
    static constexpr int32_t kOutsideCtc = -2;

    // One slot of the merge hash table.
    struct MergeRule {
        uint64_t key = kEmptyKey;  // left id << 32 | right id
        int32_t rank = -1;
        int32_t result = -1;
    };
    // One node of the special-piece byte trie (node 0 is the root).
    struct AddedNode {
        std::vector<std::pair<uint8_t, int32_t>> children;  // (byte, node), in the order added
        int32_t piece_id = -1;
    };

    // 0, or 4 after one error line "cohere_v2: tokenizer: <reason>".
    int32_t load(const gguf_context* ctx);

    std::vector<int32_t> encode(const std::string& text) const;
    // Transcript text: special pieces and ids outside the vocabulary skipped, stripped.
    std::string decode(const int32_t* ids, size_t n) const;
    // Every piece in the vocabulary, special ones included, unstripped.
    std::string tokens_to_string(const int32_t* ids, size_t n) const;
    // Cuts `text` into words and gives each the CTC labels of its normalized form;
    // `outside_ctc` is set when a piece of a normalized word has no place in the CTC head.
    void map_to_ctc_labels(const std::string& text, const std::string& language, std::vector<CtcWord>& words,
                           bool& outside_ctc) const;

    std::string normalize(const std::string& text) const;
    // Appends the piece ids of one normalized stretch.
    void bpe(const std::string& normalized, std::vector<int32_t>& ids) const;

    // The piece text, or a shared empty text for ids outside the vocabulary.
    const std::string& token(int32_t id) const;
    bool is_special(int32_t id) const;
    const MergeRule* find_merge(int32_t left, int32_t right) const;
    // Looks the bytes up in the character map; on success `text` points at the
    // replacement inside the string pool.
    bool charsmap_transform(const char* bytes, size_t length, const char*& text, size_t& text_length) const;

    int32_t n_pieces() const { return static_cast<int32_t>(pieces.size()); }

    std::vector<std::string> pieces;
    std::vector<int32_t> piece_types;
    std::vector<int32_t> ctc_labels;
    std::unordered_map<std::string, int32_t> piece_ids;
    std::unordered_map<uint32_t, int32_t> cp_ids;
    std::array<int32_t, 128> ascii_ids{};
    std::vector<MergeRule> merges;
    int32_t merge_shift = 0;
    std::array<int32_t, 256> byte_ids{};
    std::vector<AddedNode> special_trie;
    std::vector<uint8_t> charsmap;
    std::vector<uint32_t> charsmap_units;
    uint64_t charsmap_strings_offset = 0;
    std::array<bool, 256> charsmap_first_byte{};
    int32_t unk_id = -1;

private:
    std::string run_decoder(const int32_t* ids, size_t n, bool skip_special) const;
    void emit_plain(const std::string& text, size_t begin, size_t end, std::vector<int32_t>& ids) const;
};

}  // namespace ravlin::cohere_v2
