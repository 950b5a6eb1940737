/*
 * Turns text into token ids and back for a vocabulary read from GGUF metadata, and maps words to
 * CTC labels. Loading checks the stored lists and builds the lookup tables that the const methods
 * then only read, so it has to succeed before anything is encoded. Encoding cuts special tokens
 * out of the raw text, normalizes each stretch between them through a character map, and joins its
 * symbols by ranked pair merges. Decoding glues piece texts together, collecting byte pieces until
 * they can be checked as UTF-8. The CTC mapping runs on both: it encodes, groups tokens into
 * words, decodes each word, normalizes it and encodes it again.
 */
#include "arch/cohere_v2/cohere_v2_text.h"

#include <cstdio>
#include <cstring>
#include <queue>

#include "base/gguf_read.h"
#include "base/log.h"
#include "core/gguf_keys.h"
#include "core/key_ceilings.h"

namespace ravlin::cohere_v2 {
namespace {

// The loader and find_merge must use the same multiplier, because a pair's first slot is the top
// bits of its key times this value.
constexpr uint64_t kMergeHash = 0x9E3779B97F4A7C15ull;

// Logs the reason and hands back the load error, so a check can report and return in one
// statement.
int32_t fail(const char* reason) {
    log_msg(RAVLIN_LOG_ERROR, "cohere_v2: tokenizer: %s", reason);
    return RAVLIN_ERR_GGUF_LOAD;
}

// Shared length limit of the string and int32 lists, 1048576 entries; counts in that range let
// indexes and merge ranks be cast to int32 without loss.
constexpr Length k_vocabulary{0, 1 << 20, "the vocabulary ceiling"};

// A list of the stored kind, read within its declared bounds: false when it is
// absent, of another kind or past a bound (then after the reader's line).
bool read_str_array(KeyReader& r, const char* key, std::vector<std::string>& out) {
    if (stored_as(r.ctx(), key, KeyType::str_array) != KvResult::found) return false;
    return r.str_array(key, k_vocabulary, k_any, out).ok();
}

bool read_i32_array(KeyReader& r, const char* key, Bounds entry, std::vector<int32_t>& out) {
    if (stored_as(r.ctx(), key, KeyType::i32_array) != KvResult::found) return false;
    return r.i32_array(key, k_vocabulary, entry, out).ok();
}

// Accepts signed or unsigned bytes, since both are stored as the same raw bytes. An empty array
// succeeds with an empty result, and the loader's own size check then turns it down.
bool read_u8_array(const gguf_context* ctx, std::vector<uint8_t>& out) {
    const int64_t id = gguf_find_key(ctx, "tokenizer.ggml.precompiled_charsmap");
    if (id < 0 || gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY) return false;
    const gguf_type t = gguf_get_arr_type(ctx, id);
    if (t != GGUF_TYPE_UINT8 && t != GGUF_TYPE_INT8) return false;
    const size_t n = gguf_get_arr_n(ctx, id);
    const auto* data = n ? static_cast<const uint8_t*>(gguf_get_arr_data(ctx, id)) : nullptr;
    if (n && !data) return false;
    out.assign(data, data + n);
    return true;
}

// Packs a pair with the left id in the high half, so (1, 2) gives 0x0000000100000002 and (2, 1) a
// different key. The casts through uint32_t stop a negative id from sign-extending over the other
// half.
uint64_t merge_key(int32_t left, int32_t right) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(left)) << 32) | static_cast<uint32_t>(right);
}

// Double-array unit fields.
uint32_t unit_label(uint32_t u) { return u & 0x800000FFu; }
bool unit_has_leaf(uint32_t u) { return (u >> 8) & 1u; }
// Bit 9 selects a larger step: 0x200 >> 6 is 8, so the offset is shifted left by 8 more bits. A
// unit of 0x400 gives 1, while 0x600 gives 256.
uint32_t unit_offset(uint32_t u) { return (u >> 10) << ((u & 0x200u) >> 6); }
uint32_t unit_value(uint32_t u) { return u & 0x7FFFFFFFu; }

// Takes both letter cases and returns -1 for anything that is not a hex digit.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The byte of a "<0xHH>" (or "<0x+H>") piece text, or -1.
int byte_piece_value(const std::string& t) {
    if (t.size() != 6 || t.compare(0, 3, "<0x") != 0 || t[5] != '>') return -1;
    const int lo = hex_digit(t[4]);
    if (lo < 0) return -1;
    // The '+' form carries a single digit, so "<0x+A>" is 10, just as "<0x0A>" is.
    if (t[3] == '+') return lo;
    const int hi = hex_digit(t[3]);
    return hi < 0 ? -1 : hi * 16 + lo;
}

// Moves the collected bytes to the output as one unit. If they are not valid UTF-8 as a whole,
// each byte becomes its own U+FFFD, so three bad bytes give three replacement characters.
void flush_bytes(std::string& out, std::string& pending) {
    if (pending.empty()) return;
    if (utf8_valid(pending.data(), pending.size())) {
        out += pending;
    } else {
        for (size_t i = 0; i < pending.size(); ++i) out += "\xEF\xBF\xBD";
    }
    pending.clear();
}

// One node of a doubly linked list held in a vector. Links are indexes, with -1 for no neighbour,
// and a merge keeps the left node, so vector order stays text order.
struct Symbol {
    int32_t id;
    int32_t prev, next;
    int32_t len;  // bytes; 0 marks a removed symbol
};

// A candidate merge of the symbol at left with its next neighbour. With std::greater the queue
// yields the lowest rank first, and equal ranks go to the leftmost position.
struct MergeEntry {
    int32_t left;
    int32_t rank;
    int32_t result;
    bool operator>(const MergeEntry& o) const { return rank != o.rank ? rank > o.rank : left > o.left; }
};

}  // namespace

// Reads and checks each list first, then derives the tables: piece and code point ids, the special
// token trie, the merge hash table and the unpacked character map. Returns 0 on success; on
// failure the members may be partly filled, so the object must not be used.
int32_t TextProcessor::load(const gguf_context* ctx) {
    KeyReader r(ctx, "cohere_v2");
    // A refusal of the declared reader has its line already.
    const auto refused = [&](const char* reason) { return r.ok() ? fail(reason) : RAVLIN_ERR_GGUF_LOAD; };
    if (!read_str_array(r, "tokenizer.ggml.tokens", pieces) || pieces.empty())
        return refused("tokenizer.ggml.tokens missing or not a string array");
    // Token types and CTC labels must have exactly one entry per piece, because later code indexes
    // them by token id.
    const size_t n = pieces.size();
    if (!read_i32_array(r, "tokenizer.ggml.token_type", {0, 6, "the token types"}, piece_types) ||
        piece_types.size() != n)
        return refused("tokenizer.ggml.token_type missing or not int32[n_tokens]");
    // Labels below the sentinels are refused below in their own words.
    if (!read_i32_array(r, "stt.cohere_v2.ctc.token_to_label", {INT32_MIN, (1 << 20) - 1, "the vocabulary ceiling"},
                        ctc_labels) ||
        ctc_labels.size() != n)
        return refused("stt.cohere_v2.ctc.token_to_label missing or not int32[n_tokens]");
    for (int32_t l : ctc_labels)
        if (l < kOutsideCtc) return fail("stt.cohere_v2.ctc.token_to_label holds an unknown sentinel");
    if (stored_as(ctx, "tokenizer.ggml.unknown_token_id", KeyType::token_id) != KvResult::found ||
        !r.token_id("tokenizer.ggml.unknown_token_id", ceiling::token_id(), unk_id).ok() ||
        unk_id < 0 || static_cast<size_t>(unk_id) >= n)
        return refused("tokenizer.ggml.unknown_token_id missing or out of range");
    if (!read_u8_array(ctx, charsmap)) return fail("tokenizer.ggml.precompiled_charsmap missing or not a byte array");
    std::vector<std::string> merge_texts;
    if (!read_str_array(r, "tokenizer.ggml.merges", merge_texts))
        return refused("tokenizer.ggml.merges missing or not a string array");

    piece_ids.clear();
    piece_ids.reserve(n);
    cp_ids.clear();
    special_trie.assign(1, AddedNode{});
    for (size_t i = 0; i < n; ++i) {
        const std::string& t = pieces[i];
        const auto id = static_cast<int32_t>(i);
        // Merges and byte pieces are looked up by text, so one text must mean one id.
        if (!piece_ids.emplace(t, id).second) return fail("duplicate token in tokenizer.ggml.tokens");
        if (!t.empty()) {
            size_t pos = 0;
            const uint32_t cp = utf8_next(t.data(), t.size(), pos);
            // Reaching the end after one code point means the piece is a single character, which
            // bpe can use as a starting symbol.
            if (pos == t.size()) cp_ids.emplace(cp, id);
        }
        if (piece_types[i] == 2 || piece_types[i] == 3) {
            // An empty text would end on the root, and encode tests a node only after stepping
            // along a byte, so it could not match.
            if (t.empty()) return fail("empty special token");
            int32_t node = 0;
            for (unsigned char b : t) {
                int32_t next = -1;
                for (const auto& [byte, child] : special_trie[node].children)
                    if (byte == b) {
                        next = child;
                        break;
                    }
                if (next < 0) {
                    // Nodes refer to each other by index, which stays valid when emplace_back
                    // moves the vector's storage; a pointer or reference would not.
                    next = static_cast<int32_t>(special_trie.size());
                    special_trie[node].children.emplace_back(b, next);
                    special_trie.emplace_back();
                }
                node = next;
            }
            special_trie[node].piece_id = id;
        }
    }
    // Byte pieces are looked up with uppercase hex only, and -1 marks a byte that has none.
    for (int b = 0; b < 256; ++b) {
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        const auto it = piece_ids.find(name);
        byte_ids[b] = it == piece_ids.end() ? -1 : it->second;
    }
    // A direct table for ASCII, so bpe skips the hash lookup for these characters.
    for (uint32_t c = 0; c < 128; ++c) {
        const auto it = cp_ids.find(c);
        ascii_ids[c] = it == cp_ids.end() ? -1 : it->second;
    }

    // The table is a power of two, so probing can wrap with a mask, and at least twice the number
    // of merges, so a free slot is left to end each failed search. With 3000 merges the capacity
    // is 8192, log2 is 13 and the shift is 51.
    size_t capacity = 16;
    while (capacity < 2 * merge_texts.size()) capacity *= 2;
    int log2 = 0;
    while ((size_t{1} << log2) < capacity) ++log2;
    merge_shift = 64 - log2;
    merges.assign(capacity, MergeRule{});
    for (size_t j = 0; j < merge_texts.size(); ++j) {
        const std::string& m = merge_texts[j];
        // The first space separates the halves: "a b" needs "a", "b" and "ab" all in the
        // vocabulary.
        const size_t sp = m.find(' ');
        if (sp == std::string::npos) return fail("tokenizer.ggml.merges entry without a space");
        const std::string left = m.substr(0, sp), right = m.substr(sp + 1);
        const auto l = piece_ids.find(left), r = piece_ids.find(right), lr = piece_ids.find(left + right);
        if (l == piece_ids.end() || r == piece_ids.end() || lr == piece_ids.end())
            return fail("tokenizer.ggml.merges entry outside the vocabulary");
        const uint64_t key = merge_key(l->second, r->second);
        size_t slot = static_cast<size_t>((key * kMergeHash) >> merge_shift);
        while (merges[slot].key != kEmptyKey && merges[slot].key != key) slot = (slot + 1) & (capacity - 1);
        // The position in the list is the rank, so earlier merges win. A repeated pair lands on
        // its existing slot and takes the later rank.
        merges[slot] = MergeRule{key, static_cast<int32_t>(j), lr->second};
    }

    if (charsmap.size() < 4) return fail("precompiled charsmap too short");
    // The map starts with the byte size of its trie as a little-endian 32-bit number, followed by
    // the trie units and then the pool of replacement strings.
    const uint32_t trie_size = static_cast<uint32_t>(charsmap[0]) | static_cast<uint32_t>(charsmap[1]) << 8 |
                               static_cast<uint32_t>(charsmap[2]) << 16 | static_cast<uint32_t>(charsmap[3]) << 24;
    // Held in 64 bits so that 4 + 4 * n_units can't wrap. A trie size of 1024 gives 256 units and
    // puts the strings at byte 1028; a size of at least 4 guarantees that unit 0, the root,
    // exists.
    const uint64_t n_units = trie_size / 4;
    if (trie_size < 4 || 4 + 4 * n_units > charsmap.size()) return fail("precompiled charsmap: trie size out of range");
    charsmap_units.resize(n_units);
    for (uint64_t i = 0; i < n_units; ++i) {
        const uint8_t* p = charsmap.data() + 4 + 4 * i;
        charsmap_units[i] = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                            static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    }
    charsmap_strings_offset = 4 + 4 * n_units;
    // The whole pool is checked once here, so lookups don't validate each replacement.
    if (!utf8_valid(reinterpret_cast<const char*>(charsmap.data()) + charsmap_strings_offset,
                    charsmap.size() - charsmap_strings_offset))
        return fail("precompiled charsmap: normalized strings are not UTF-8");

    // Records which bytes can start a key, by taking the first step of the trie walk in advance.
    // Byte 0 stays false because the walk stops on it.
    const uint32_t root = unit_offset(charsmap_units[0]);
    charsmap_first_byte[0] = false;
    for (uint32_t c = 1; c < 256; ++c) {
        const uint32_t p = root ^ c;
        charsmap_first_byte[c] = p < n_units && unit_label(charsmap_units[p]) == c;
    }
    return 0;
}

// Walks the trie over the given bytes and stops at the first leaf, so a shorter key wins over a
// longer one and the remaining bytes are not examined. On success text points into charsmap, so it
// is valid only while that buffer is unchanged; on false the outputs are left untouched.
bool TextProcessor::charsmap_transform(const char* bytes, size_t length, const char*& text,
                                       size_t& text_length) const {
    const size_t n_units = charsmap_units.size();
    if (n_units == 0) return false;
    uint32_t p = unit_offset(charsmap_units[0]);
    for (size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == 0) break;
        p ^= c;
        // The index comes from file data, so it is checked against the unit count before each
        // read. A label that differs means no key continues with this byte.
        if (p >= n_units || unit_label(charsmap_units[p]) != c) return false;
        const uint32_t u = charsmap_units[p];
        // After this step p is the base of the node's children, and when the node has a leaf, the
        // unit at that base holds the string's offset.
        p ^= unit_offset(u);
        if (unit_has_leaf(u)) {
            if (p >= n_units) return false;
            const uint32_t v = unit_value(charsmap_units[p]);
            const size_t pool = charsmap.size() - charsmap_strings_offset;
            if (v > pool) return false;
            text = reinterpret_cast<const char*>(charsmap.data()) + charsmap_strings_offset + v;
            // The scan is capped at the end of the pool, so a last string without a terminator is
            // still bounded. A length of zero is a valid result and deletes the matched text.
            text_length = strnlen(text, pool - v);
            return true;
        }
    }
    return false;
}

// Maps each grapheme cluster through the character map, then puts a word mark in front and in
// place of every space, so "a b" becomes mark, a, mark, b.
std::string TextProcessor::normalize(const std::string& text) const {
    std::string out;
    out.reserve(text.size());
    const std::vector<size_t> bounds = grapheme_bounds(text.data(), text.size());
    const char* rep = nullptr;
    size_t rep_len = 0;
    for (size_t k = 0; k + 1 < bounds.size(); ++k) {
        const char* cluster = text.data() + bounds[k];
        const size_t len = bounds[k + 1] - bounds[k];
        // Shortcut for single bytes that start no key, which are copied without a walk.
        if (len == 1 && !charsmap_first_byte[static_cast<unsigned char>(cluster[0])]) {
            out += cluster[0];
            continue;
        }
        // Short clusters are tried whole, and a hit replaces the entire cluster. Longer ones, and
        // those without a hit, are mapped code point by code point below.
        if (len <= 5 && charsmap_transform(cluster, len, rep, rep_len)) {
            out.append(rep, rep_len);
            continue;
        }
        // A lone byte has just failed the lookup, so the per-character pass would only repeat it.
        if (len == 1) {
            out += cluster[0];
            continue;
        }
        size_t pos = 0;
        while (pos < len) {
            const size_t at = pos;
            utf8_next(cluster, len, pos);
            if (charsmap_transform(cluster + at, pos - at, rep, rep_len))
                out.append(rep, rep_len);
            else
                out.append(cluster + at, pos - at);
        }
    }
    // Text that maps to nothing must not leave a lone word mark behind.
    if (out.empty()) return out;
    std::string marked(kWordStartUtf8, kWordStartLen);
    marked.reserve(out.size() + kWordStartLen);
    for (char c : out) {
        if (c == ' ')
            marked.append(kWordStartUtf8, kWordStartLen);
        else
            marked += c;
    }
    return marked;
}

// Returns the rule for a pair or null, probing linearly from the hashed slot. The loop has no
// counter and relies on the free slots the loader leaves; the check for an empty table also keeps
// the mask from wrapping.
const TextProcessor::MergeRule* TextProcessor::find_merge(int32_t left, int32_t right) const {
    if (merges.empty()) return nullptr;
    const uint64_t key = merge_key(left, right);
    const size_t mask = merges.size() - 1;
    for (size_t slot = static_cast<size_t>((key * kMergeHash) >> merge_shift);; slot = (slot + 1) & mask) {
        if (merges[slot].key == key) return &merges[slot];
        if (merges[slot].key == kEmptyKey) return nullptr;
    }
}

// Appends the ids of normalized text. It first splits the text into symbols, one per known
// character, and then repeatedly applies the best-ranked merge of neighbours until none is left.
void TextProcessor::bpe(const std::string& normalized, std::vector<int32_t>& ids) const {
    const char* s = normalized.data();
    const size_t n = normalized.size();
    std::vector<Symbol> syms;
    syms.reserve(n);
    const auto push = [&](int32_t id, int32_t len) {
        const auto idx = static_cast<int32_t>(syms.size());
        syms.push_back(Symbol{id, idx - 1, -1, len});
        if (idx > 0) syms[idx - 1].next = idx;
    };
    // Byte length of the pending unknown characters. Neighbouring ones share one unknown symbol,
    // so two unknown 3-byte characters give one id of length 6.
    int32_t unknown_run = 0;
    const auto close_unknown = [&] {
        if (unknown_run > 0) push(unk_id, unknown_run);
        unknown_run = 0;
    };
    size_t pos = 0;
    while (pos < n) {
        const size_t at = pos;
        const uint32_t cp = utf8_next(s, n, pos);
        const auto len = static_cast<int32_t>(pos - at);
        int32_t id = -1;
        if (cp < 128) {
            id = ascii_ids[cp];
        } else if (const auto it = cp_ids.find(cp); it != cp_ids.end()) {
            id = it->second;
        }
        if (id >= 0) {
            // The pending run must be pushed before the known character to keep text order.
            close_unknown();
            push(id, len);
            continue;
        }
        // Byte fallback is all or nothing: if one byte of the character has no piece, the whole
        // character joins the unknown run.
        bool bytes_known = true;
        for (size_t i = at; i < pos; ++i) bytes_known = bytes_known && byte_ids[static_cast<unsigned char>(s[i])] >= 0;
        if (bytes_known) {
            close_unknown();
            for (size_t i = at; i < pos; ++i) push(byte_ids[static_cast<unsigned char>(s[i])], 1);
        } else {
            unknown_run += len;
        }
    }
    close_unknown();

    std::priority_queue<MergeEntry, std::vector<MergeEntry>, std::greater<MergeEntry>> queue;
    // Queues the pair starting at this symbol if a rule exists. Entries are not withdrawn when a
    // neighbour changes, so each one is checked again when popped.
    const auto offer = [&](int32_t left) {
        const int32_t right = syms[left].next;
        if (right < 0) return;
        if (const MergeRule* r = find_merge(syms[left].id, syms[right].id)) queue.push({left, r->rank, r->result});
    };
    for (int32_t i = 0; i + 1 < static_cast<int32_t>(syms.size()); ++i) offer(i);
    while (!queue.empty()) {
        const MergeEntry m = queue.top();
        queue.pop();
        Symbol& left = syms[m.left];
        // Stale entry: the symbol was absorbed by its left neighbour or no longer has a right one.
        if (left.len == 0 || left.next < 0) continue;
        Symbol& right = syms[left.next];
        const MergeRule* rule = find_merge(left.id, right.id);
        // Either side may have grown since the entry was queued, so it applies only if the current
        // pair still produces the queued result.
        if (!rule || rule->result != m.result) continue;
        left.id = m.result;
        left.len += right.len;
        // The node stays in the vector so that indexes held by links and queue entries remain
        // valid; zero length marks it as gone.
        right.len = 0;
        left.next = right.next;
        if (left.next >= 0) syms[left.next].prev = m.left;
        // Both pairs touching the merged symbol are new. Once b and c have joined in a b c d, the
        // candidates are (a, bc) and (bc, d).
        if (left.prev >= 0) offer(left.prev);
        offer(m.left);
    }
    for (const Symbol& sym : syms)
        if (sym.len != 0) ids.push_back(sym.id);
}

// Each stretch is normalized by itself, so text after a special token gets its own leading word
// mark.
void TextProcessor::emit_plain(const std::string& text, size_t begin, size_t end, std::vector<int32_t>& ids) const {
    if (end <= begin) return;
    const std::string normalized = normalize(text.substr(begin, end - begin));
    if (!normalized.empty()) bpe(normalized, ids);
}

// Special tokens are matched on the raw text, before normalization, and the longest match at a
// position wins. With specials "<a" and "<ab>", "x<ab>y" gives the ids of "x", then the single id
// of "<ab>", then those of "y".
std::vector<int32_t> TextProcessor::encode(const std::string& text) const {
    std::vector<int32_t> ids;
    const size_t n = text.size();
    const bool has_specials = !special_trie.empty() && !special_trie[0].children.empty();
    // Text before cut has been emitted; i is the position being tested, and the bytes between them
    // are plain text still waiting.
    size_t cut = 0, i = 0;
    while (has_specials && i < n) {
        int32_t node = 0, match = -1;
        size_t match_end = 0;
        for (size_t j = i; j < n; ++j) {
            const auto b = static_cast<unsigned char>(text[j]);
            int32_t next = -1;
            for (const auto& [byte, child] : special_trie[node].children)
                if (byte == b) {
                    next = child;
                    break;
                }
            if (next < 0) break;
            node = next;
            if (special_trie[node].piece_id >= 0) {
                // The walk goes on after a match, so a longer token can replace this one.
                match = special_trie[node].piece_id;
                match_end = j + 1;
            }
        }
        if (match < 0) {
            ++i;
            continue;
        }
        emit_plain(text, cut, i, ids);
        ids.push_back(match);
        i = cut = match_end;
    }
    emit_plain(text, cut, n, ids);
    return ids;
}

// An id outside the vocabulary gives a reference to a shared empty string, which outlives the
// call.
const std::string& TextProcessor::token(int32_t id) const {
    static const std::string empty;
    if (id < 0 || id >= n_pieces()) return empty;
    return pieces[static_cast<size_t>(id)];
}

// Uses the same two type values that put a piece into the special token trie; an id out of range
// is not special.
bool TextProcessor::is_special(int32_t id) const {
    if (id < 0 || static_cast<size_t>(id) >= piece_types.size()) return false;
    const int32_t t = piece_types[static_cast<size_t>(id)];
    return t == 2 || t == 3;
}

std::string TextProcessor::run_decoder(const int32_t* ids, size_t n, bool skip_special) const {
    std::string out, pending, text;
    for (size_t k = 0; k < n; ++k) {
        const int32_t id = ids[k];
        // Skipped ids don't flush the pending bytes, so a character split around one is still
        // joined.
        if (id < 0 || id >= n_pieces() || (skip_special && is_special(id))) continue;
        const std::string& piece = pieces[static_cast<size_t>(id)];
        text.clear();
        for (size_t i = 0; i < piece.size();) {
            if (piece.compare(i, kWordStartLen, kWordStartUtf8) == 0) {
                text += ' ';
                i += kWordStartLen;
            } else {
                text += piece[i++];
            }
        }
        const int b = byte_piece_value(text);
        if (b >= 0) {
            // Bytes of one character may come from several pieces, so they are held until another
            // kind of piece arrives. "<0xC3>" and "<0xA9>" together give the two-byte character é,
            // while either alone would be invalid.
            pending += static_cast<char>(b);
            continue;
        }
        flush_bytes(out, pending);
        out += text;
    }
    flush_bytes(out, pending);
    // Removes a single space, the one made from the first word's mark; further leading spaces
    // stay.
    if (!out.empty() && out[0] == ' ') out.erase(0, 1);
    return out;
}

// Keeps special tokens and surrounding whitespace, unlike decode, which drops the first and strips
// the second.
std::string TextProcessor::tokens_to_string(const int32_t* ids, size_t n) const { return run_decoder(ids, n, false); }

std::string TextProcessor::decode(const int32_t* ids, size_t n) const { return py_strip(run_decoder(ids, n, true)); }

// Fills words with one entry per token group and sets outside_ctc if any token in the text has the
// outside label.
void TextProcessor::map_to_ctc_labels(const std::string& text, const std::string& language,
                                      std::vector<CtcWord>& words, bool& outside_ctc) const {
    words.clear();
    outside_ctc = false;
    const std::vector<int32_t> ids = encode(text);
    const bool no_space = language == "ja" || language == "zh";
    std::vector<std::vector<int32_t>> groups;
    for (int32_t id : ids) {
        // A token starting with the word mark opens a group, and the first token does so even
        // without one. For "ja" and "zh" each token is its own group.
        if (groups.empty() || no_space || token(id).compare(0, kWordStartLen, kWordStartUtf8) == 0) groups.emplace_back();
        groups.back().push_back(id);
    }
    for (const auto& g : groups) {
        CtcWord w;
        w.text = tokens_to_string(g.data(), g.size());
        const std::string m = normalize_ctc_text(w.text, true, language);
        if (!m.empty()) {
            for (int32_t id : encode(m)) {
                // Needs no range check: encode yields ids found in the vocabulary, and the loader
                // made this list the same length.
                const int32_t label = ctc_labels[static_cast<size_t>(id)];
                if (label >= 0)
                    w.labels.push_back(label);
                else if (label == kOutsideCtc)
                    outside_ctc = true;
            }
        }
        // A word is kept even when it has no labels, so the result still covers every group of the
        // text.
        words.push_back(std::move(w));
    }
}

}  // namespace ravlin::cohere_v2
