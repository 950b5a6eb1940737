// The vocabulary object of a model: pieces, merges and special ids, loaded from
// a GGUF file's tokenizer keys or from a plain piece list; decodes ids to text
// and encodes text to ids.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gguf.h"
#include "ravlin.h"

namespace ravlin {

// How pieces are spelled.
enum class VocabKind : int32_t { sentencepiece = 0, gpt2 = 1, raw_bytes = 2 };

class Tokenizer {
public:
    using VocabKind = ravlin::VocabKind;

    // Hash for text keys that also looks up string_views without a copy.
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    using TextIdMap = std::unordered_map<std::string, int32_t, TextHash, std::equal_to<>>;

    struct DecodeOnlySpecials {
        int32_t unk_id = -1;
        int32_t bos_id = -1;
        int32_t eos_id = -1;
        int32_t blank_id = -1;
    };

    // Token types with a meaning here.
    static constexpr int32_t k_type_normal = 1;
    static constexpr int32_t k_type_unknown = 2;
    static constexpr int32_t k_type_control = 3;
    static constexpr int32_t k_type_user_defined = 4;
    static constexpr int32_t k_type_unused = 5;
    static constexpr int32_t k_type_byte = 6;

    std::string model_name;  // "tokenizer.ggml.model"
    std::string pre_name;    // "tokenizer.ggml.pre", "qwen2" when absent
    VocabKind vocab_kind = VocabKind::sentencepiece;
    std::vector<std::string> pieces;   // text per id
    std::vector<float> scores;         // one per piece, or empty
    std::vector<int32_t> token_types;  // one per piece, or empty
    TextIdMap piece_ids;               // text -> lowest id with that text
    TextIdMap special_ids;             // registered with add_special_piece
    TextIdMap merge_ranks;             // left 0x1F right -> lowest merge index
    int32_t unk_id = -1;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    int32_t blank_id = -1;

    // Fills the vocabulary from the "tokenizer.ggml." keys. 0 ok, 1 null
    // context, 2 unknown tokenizer model, 4 missing or malformed keys.
    // `tag` starts the error lines (the family's name; default "tokenizer.load").
    ravlin_status load(const gguf_context* ctx, const char* tag = nullptr);
    // Vocabularies without GGUF keys (legacy files); 1 for an empty list, which
    // leaves the object as it was.
    ravlin_status load_decode_only_raw_bytes(std::vector<std::string> pieces, DecodeOnlySpecials specials);
    ravlin_status load_decode_only_gpt2(std::vector<std::string> pieces, DecodeOnlySpecials specials);

    void add_special_piece(const std::string& text, int32_t id);

    // Piece text, or a shared empty string for an id out of range.
    const std::string& token(int32_t id) const;
    // Ordinary piece id, else special id, else -1.
    int32_t find(const std::string& text) const;
    bool has_token_type(int32_t id, int32_t type) const;
    bool is_control(int32_t id) const { return has_token_type(id, k_type_control); }
    bool is_unknown(int32_t id) const { return has_token_type(id, k_type_unknown); }
    // Unknown and control pieces, the unknown id and any "<unk>" piece.
    bool is_strippable_special(int32_t id) const;
    // Whether encode() can work on this vocabulary.
    bool has_encoder() const;

    // Ids out of range are skipped; special pieces are kept.
    std::string decode(const int32_t* ids, int n) const;

    // Byte-level BPE for GPT-2 and raw-byte vocabularies. 0 ok, 1 pre-tokenizer
    // not usable with raw bytes, 2 not a BPE vocabulary, 4 missing merges or a
    // piece that cannot be spelled. Malformed UTF-8 throws std::invalid_argument.
    ravlin_status encode(const std::string& text, std::vector<int32_t>& out) const;
    // Whether encode_sentencepiece_bpe cuts by best total score: a "unigram"
    // vocabulary whose ordinary pieces carry log-probabilities (a score that is
    // not a whole number). SentencePiece BPE stores minus the merge rank; such
    // vocabularies, and those without scores, are merged lowest id first.
    bool cuts_by_score() const;
    // SentencePiece vocabularies, emitting only ids in [first_id, end_id)
    // (negative or too large bounds mean the whole vocabulary). 0 ok, 2 not a
    // SentencePiece vocabulary, 4 no unknown id available. The piece index of
    // a window is built on its first call and kept, so model_name, pieces,
    // scores and token_types must not change after that other than through a
    // loader (a copy builds its own indexes).
    ravlin_status encode_sentencepiece_bpe(const std::string& text, std::vector<int32_t>& out, int32_t first_id,
                                           int32_t end_id, bool squeeze_spaces) const;

    // The pieces one id window of encode_sentencepiece_bpe may emit, indexed for
    // the cut.
    struct SpmIndex;

private:
    // The indexes built so far, one per id window and unknown id, shared by
    // every thread that encodes. A copy starts empty, since an index points
    // into the pieces of the tokenizer that built it.
    class SpmIndexCache {
    public:
        SpmIndexCache();
        SpmIndexCache(const SpmIndexCache&);
        SpmIndexCache& operator=(const SpmIndexCache&);
        ~SpmIndexCache();
        // Not while another thread encodes.
        void clear();
        // The index of [low, high), built under the lock when missing.
        const SpmIndex& get(const Tokenizer& tok, int64_t low, int64_t high) const;

    private:
        mutable std::mutex mutex_;
        mutable std::vector<std::unique_ptr<const SpmIndex>> built_;
    };
    SpmIndexCache spm_indexes_;
};

}  // namespace ravlin
