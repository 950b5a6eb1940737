/*
 * Turns GGUF tokenizer keys or a plain piece list into a vocabulary, then answers lookups and
 * turns ids back into text. Both routes drop the cached SentencePiece indexes first, fill the
 * pieces and rebuild the text map; the GGUF route goes on to scores, types, merges and special
 * ids, while the plain route blanks what it has no data for. The vocabulary kind chosen while
 * loading decides how decoding spells a piece. The encoders rely on the maps and the model name
 * set here, so loading has to come before any encoding.
 */
#include "tokenizer/tokenizer.h"

#include <cmath>

#include "base/log.h"
#include "core/gguf_keys.h"
#include "tokenizer/unicode.h"

namespace ravlin {
namespace {

// Joins the two halves of a merge key. The GPT-2 encoder builds its lookup keys with the same
// byte, so both must change together or no merge is found.
constexpr char k_merge_sep = '\x1F';

// Piece text -> id, the lowest id winning for a repeated text.
void index_pieces(Tokenizer& tok) {
    // Registered special pieces are dropped as well, so add_special_piece has to be called after a
    // load.
    tok.piece_ids.clear();
    tok.special_ids.clear();
    tok.piece_ids.reserve(tok.pieces.size());
    // emplace leaves an existing key alone, so walking the ids upwards keeps the lowest.
    for (size_t i = 0; i < tok.pieces.size(); ++i) tok.piece_ids.emplace(tok.pieces[i], static_cast<int32_t>(i));
}

ravlin_status install_decode_only_vocab(Tokenizer& tok, std::vector<std::string>& list) {
    // Tested before anything is moved, so a refused list leaves the pieces and maps intact.
    if (list.empty()) return RAVLIN_ERR_INVALID_ARGUMENT;
    tok.pieces = std::move(list);
    index_pieces(tok);
    return RAVLIN_OK;
}

ravlin_status finish_decode_only(Tokenizer& tok, VocabKind kind, const Tokenizer::DecodeOnlySpecials& sp) {
    tok.vocab_kind = kind;
    // With no model name, encode() refuses a GPT-2 list loaded this way. Raw-byte lists still
    // encode, since that path goes by vocab_kind and accepts an empty pre_name.
    tok.model_name.clear();
    tok.pre_name.clear();
    tok.scores.clear();
    tok.token_types.clear();
    tok.merge_ranks.clear();
    tok.special_ids.clear();
    tok.unk_id = sp.unk_id;
    tok.bos_id = sp.bos_id;
    tok.eos_id = sp.eos_id;
    tok.blank_id = sp.blank_id;
    return RAVLIN_OK;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Expects a character that is_hex accepts. Setting bit 0x20 folds upper case to lower: 'F' becomes
// 'f', giving 15.
int hex_value(char c) {
    if (c <= '9') return c - '0';
    return (c | 0x20) - 'a' + 10;
}

// "<0xAB>" byte pieces of SentencePiece vocabularies; -1 for any other piece.
int byte_piece_value(const std::string& piece) {
    if (piece.size() != 6 || piece[0] != '<' || piece[1] != '0' || piece[2] != 'x' || piece[5] != '>') return -1;
    if (!is_hex(piece[3]) || !is_hex(piece[4])) return -1;
    // "<0xAB>" gives 10 * 16 + 11 = 171.
    return hex_value(piece[3]) * 16 + hex_value(piece[4]);
}

}  // namespace

ravlin_status Tokenizer::load(const gguf_context* ctx, const char* tag) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    // Cached indexes hold views into the piece texts, so they go before the pieces are replaced.
    spm_indexes_.clear();
    if (!tag) tag = "tokenizer.load";
    // At most 4,194,304 pieces or merges, so every index fits an int32_t id or rank.
    constexpr int64_t k_max_pieces = int64_t{1} << 22;
    constexpr Bounds k_special{-1, INT32_MAX, "a piece id or -1"};
    KeyReader r(ctx, tag, "tokenizer.ggml.");

    RAVLIN_TRY(r.str("model", k_any, model_name).status());
    if (model_name == "gpt2") {
        vocab_kind = VocabKind::gpt2;
    } else if (model_name == "char") {
        vocab_kind = VocabKind::raw_bytes;
    } else if (model_name == "unigram" || model_name == "bpe") {
        // Both names share one spelling, so model_name is what later tells a score cut from
        // merging.
        vocab_kind = VocabKind::sentencepiece;
    } else {
        return log_error_status(RAVLIN_ERR_NOT_IMPLEMENTED,
                                "%s: tokenizer.ggml.model \"%s\" is not one of unigram, bpe, gpt2, char", tag,
                                model_name.c_str());
    }

    pre_name.clear();
    r.opt_str("pre", "qwen2", k_any, pre_name);
    r.str_array("tokens", {1, k_max_pieces, "the piece ceiling"}, k_any, pieces);
    RAVLIN_TRY(r.status());
    index_pieces(*this);

    // Optional per-piece arrays: when present, one value per piece.
    scores.clear();
    token_types.clear();
    std::vector<std::string> merges;
    r.opt_f32_array("scores", length_as("tokenizer.ggml.tokens"), closed(-3.4e38, 3.4e38), scores)
        .opt_i32_array("token_type", length_as("tokenizer.ggml.tokens"), {INT32_MIN, INT32_MAX, "any"}, token_types)
        .opt_str_array("merges", {0, k_max_pieces, "the merge ceiling"}, k_any, merges);
    merge_ranks.clear();
    RAVLIN_TRY(r.status());
    merge_ranks.reserve(merges.size());
    for (size_t i = 0; i < merges.size(); ++i) {
        const std::string& m = merges[i];
        // A space in the first byte belongs to the left text.
        const size_t sep = m.empty() ? std::string::npos : m.find(' ', 1);
        // Searching from the second byte splits two spaces and "b" into " " and "b". A merge that
        // is empty or has no later space ends the load.
        if (sep == std::string::npos) {
            log_msg(RAVLIN_LOG_ERROR, "tokenizer.load: merge %zu has no space separator: \"%s\"", i, m.c_str());
            return RAVLIN_ERR_GGUF_LOAD;
        }
        std::string key = m.substr(0, sep);
        key += k_merge_sep;
        key.append(m, sep + 1, std::string::npos);
        // The position in the list is the rank, lower merging first; a repeated pair keeps its
        // earliest rank.
        merge_ranks.emplace(std::move(key), static_cast<int32_t>(i));
    }

    r.opt_token_id("unknown_token_id", unk_id, k_special, unk_id)
        .opt_token_id("bos_token_id", bos_id, k_special, bos_id)
        .opt_token_id("eos_token_id", eos_id, k_special, eos_id)
        .opt_token_id("blank_token_id", blank_id, k_special, blank_id);
    return r.status();
}

ravlin_status Tokenizer::load_decode_only_raw_bytes(std::vector<std::string> list, DecodeOnlySpecials specials) {
    spm_indexes_.clear();
    if (ravlin_status st = install_decode_only_vocab(*this, list); st != RAVLIN_OK) return st;
    return finish_decode_only(*this, VocabKind::raw_bytes, specials);
}

ravlin_status Tokenizer::load_decode_only_gpt2(std::vector<std::string> list, DecodeOnlySpecials specials) {
    spm_indexes_.clear();
    if (ravlin_status st = install_decode_only_vocab(*this, list); st != RAVLIN_OK) return st;
    return finish_decode_only(*this, VocabKind::gpt2, specials);
}

void Tokenizer::add_special_piece(const std::string& text, int32_t id) { special_ids[text] = id; }

const std::string& Tokenizer::token(int32_t id) const {
    // Static, so the returned reference outlives the call.
    static const std::string empty;
    if (id < 0 || static_cast<size_t>(id) >= pieces.size()) return empty;
    return pieces[id];
}

int32_t Tokenizer::find(const std::string& text) const {
    // Ordinary pieces win over a special registered with the same text.
    if (auto it = piece_ids.find(text); it != piece_ids.end()) return it->second;
    if (auto it = special_ids.find(text); it != special_ids.end()) return it->second;
    return -1;
}

bool Tokenizer::has_token_type(int32_t id, int32_t type) const {
    return id >= 0 && static_cast<size_t>(id) < token_types.size() && token_types[id] == type;
}

bool Tokenizer::is_strippable_special(int32_t id) const {
    if (is_unknown(id) || is_control(id)) return true;
    // The sign test keeps id -1 from matching an unset unk_id.
    if (id >= 0 && id == unk_id) return true;
    return token(id) == "<unk>";
}

bool Tokenizer::has_encoder() const {
    if (model_name == "gpt2" && !merge_ranks.empty()) return true;
    return vocab_kind == VocabKind::raw_bytes && !pieces.empty();
}

bool Tokenizer::cuts_by_score() const {
    if (model_name != "unigram" || scores.size() != pieces.size()) return false;
    for (size_t id = 0; id < scores.size(); ++id) {
        // Pieces without a stored type count as normal. One fractional score such as -8.37 settles
        // it, while -3.0 proves nothing.
        const int32_t type = id < token_types.size() ? token_types[id] : k_type_normal;
        if ((type == 0 || type == k_type_normal) && std::floor(scores[id]) != scores[id]) return true;
    }
    return false;
}

std::string Tokenizer::decode(const int32_t* ids, int n) const {
    std::string out;
    if (!ids || n <= 0) return out;
    out.reserve(static_cast<size_t>(n) * (vocab_kind == VocabKind::sentencepiece ? 4 : 2));
    for (int k = 0; k < n; ++k) {
        const int32_t id = ids[k];
        if (id < 0 || static_cast<size_t>(id) >= pieces.size()) continue;
        const std::string& piece = pieces[id];
        switch (vocab_kind) {
            case VocabKind::raw_bytes: out += piece; break;
            case VocabKind::gpt2:
                for (size_t i = 0; i < piece.size();) {
                    // Cut to what remains, so a truncated character at the end of a piece is not
                    // read past.
                    const size_t len = std::min(unicode::len_utf8(piece[i]), piece.size() - i);
                    const std::string ch = piece.substr(i, len);
                    const int byte = unicode::unicode_to_byte(ch);
                    if (byte >= 0) {
                        out.push_back(static_cast<char>(byte));
                    } else {
                        // Characters outside the byte map are copied as they are.
                        out += ch;
                    }
                    i += len;
                }
                break;
            case VocabKind::sentencepiece: {
                if (const int byte = byte_piece_value(piece); byte >= 0) {
                    // One raw byte per id, so "<0xC3>" followed by "<0xA9>" together form the two
                    // bytes of one UTF-8 character.
                    out.push_back(static_cast<char>(byte));
                    break;
                }
                for (size_t i = 0; i < piece.size(); ++i) {
                    if (piece.compare(i, 3, "\xE2\x96\x81") == 0) {
                        out.push_back(' ');
                        // The mark is three bytes long: two are skipped here and the loop's own
                        // step passes the third.
                        i += 2;
                    } else {
                        out.push_back(piece[i]);
                    }
                }
                break;
            }
        }
    }
    return out;
}

}  // namespace ravlin
