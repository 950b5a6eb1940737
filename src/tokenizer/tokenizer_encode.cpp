// Text to ids: byte-level BPE (merge ranks or raw-byte piece ids) and the
// SentencePiece encoder. All three share one merge loop: a heap of candidate
// pairs with lazy deletion of stale entries, O(n log n) per piece. Unigram
// vocabularies with log-probability scores are cut by best total score
// instead, over a byte trie of the pieces.
#include <algorithm>
#include <bit>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "base/log.h"
#include "tokenizer/tokenizer.h"
#include "tokenizer/unicode.h"

namespace ravlin {
namespace {

struct Symbol {
    const char* text;  // into the piece being encoded
    int n;             // byte length, 0 once merged away
    int prev_sym;
    int next_sym;
    std::string_view view() const { return {text, static_cast<size_t>(n)}; }
};

struct Bigram {
    int32_t left;
    int32_t right;
    int32_t rank;
    size_t byte_len;
};

// Heap order: lowest rank on top, then lowest left index.
struct BigramGreater {
    bool operator()(const Bigram& a, const Bigram& b) const {
        return a.rank != b.rank ? a.rank > b.rank : a.left > b.left;
    }
};

// Symbols over `text`, each `len_of(pos)` bytes long (cut to what remains).
template <typename LenOf>
void split_symbols(std::string_view text, std::vector<Symbol>& syms, LenOf len_of) {
    syms.clear();
    for (size_t i = 0; i < text.size();) {
        const size_t len = std::min(len_of(i), text.size() - i);
        const int idx = static_cast<int>(syms.size());
        syms.push_back({text.data() + i, static_cast<int>(len), idx - 1, -1});
        if (idx > 0) syms[idx - 1].next_sym = idx;
        i += len;
    }
}

// Merges adjacent symbols, lowest rank first. `rank_of(left, right)` gives the
// rank of joining two adjacent texts, or -1 when they do not merge. Symbols lie
// back to back in one buffer and only ever grow, so a candidate is current
// exactly when both symbols still have the lengths it was made with.
template <typename RankOf>
void merge_symbols(std::vector<Symbol>& syms, std::vector<Bigram>& heap, RankOf rank_of) {
    heap.clear();
    auto offer = [&](int l, int r) {
        if (l < 0 || r < 0) return;
        const int32_t rank = rank_of(syms[l].view(), syms[r].view());
        if (rank < 0) return;
        heap.push_back({l, r, rank, static_cast<size_t>(syms[l].n + syms[r].n)});
        std::push_heap(heap.begin(), heap.end(), BigramGreater{});
    };
    for (int i = 1; i < static_cast<int>(syms.size()); ++i) offer(i - 1, i);
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), BigramGreater{});
        const Bigram b = heap.back();
        heap.pop_back();
        Symbol& l = syms[b.left];
        Symbol& r = syms[b.right];
        if (l.n == 0 || r.n == 0 || static_cast<size_t>(l.n + r.n) != b.byte_len) continue;
        l.n += r.n;
        r.n = 0;
        l.next_sym = r.next_sym;
        if (l.next_sym >= 0) syms[l.next_sym].prev_sym = b.left;
        offer(l.prev_sym, b.left);
        offer(b.left, l.next_sym);
    }
}

// The joined text of two adjacent symbols.
std::string_view joined(std::string_view l, std::string_view r) { return {l.data(), l.size() + r.size()}; }

int32_t lookup(const Tokenizer::TextIdMap& map, std::string_view key) {
    auto it = map.find(key);
    return it == map.end() ? -1 : it->second;
}

// Reusable working storage of one encode call.
struct Work {
    std::vector<Symbol> syms;
    std::vector<Bigram> heap;
    std::string key;
};

ravlin_status encode_gpt2_piece(const Tokenizer& tok, const std::string& piece, Work& w, std::vector<int32_t>& out) {
    split_symbols(piece, w.syms, [&](size_t i) { return unicode::len_utf8(piece[i]); });
    merge_symbols(w.syms, w.heap, [&](std::string_view l, std::string_view r) {
        w.key.assign(l);
        w.key += '\x1F';
        w.key.append(r);
        return lookup(tok.merge_ranks, w.key);
    });
    for (int i = w.syms.empty() ? -1 : 0; i >= 0; i = w.syms[i].next_sym) {
        const std::string_view sym = w.syms[i].view();
        if (int32_t id = lookup(tok.piece_ids, sym); id >= 0) {
            out.push_back(id);
            continue;
        }
        for (size_t k = 0; k < sym.size();) {
            const size_t len = std::min(unicode::len_utf8(sym[k]), sym.size() - k);
            const std::string_view ch = sym.substr(k, len);
            const int32_t id = lookup(tok.piece_ids, ch);
            if (id < 0) {
                const std::string text(ch);
                log_msg(RAVLIN_LOG_ERROR, "tokenizer.encode: byte-fallback piece not in vocab (\"%s\")", text.c_str());
                return RAVLIN_ERR_GGUF_LOAD;
            }
            out.push_back(id);
            k += len;
        }
    }
    return RAVLIN_OK;
}

// Raw-byte vocabularies: pieces are plain bytes, ranked by their id.
ravlin_status encode_tiktoken_raw_bytes(const Tokenizer& tok, const std::string& text, std::vector<int32_t>& out) {
    const std::vector<std::string> pieces = unicode::pretokenize_gpt2_raw_bytes(text);
    out.reserve(pieces.size());
    Work w;
    for (const std::string& piece : pieces) {
        split_symbols(piece, w.syms, [](size_t) { return size_t{1}; });
        merge_symbols(w.syms, w.heap,
                      [&](std::string_view l, std::string_view r) { return lookup(tok.piece_ids, joined(l, r)); });
        for (int i = w.syms.empty() ? -1 : 0; i >= 0; i = w.syms[i].next_sym) {
            const std::string_view sym = w.syms[i].view();
            if (int32_t id = lookup(tok.piece_ids, sym); id >= 0) {
                out.push_back(id);
                continue;
            }
            for (char c : sym) {
                const int32_t id = lookup(tok.piece_ids, std::string_view(&c, 1));
                if (id < 0) {
                    log_msg(RAVLIN_LOG_ERROR, "tokenizer.encode: byte 0x%02X not in vocab",
                            static_cast<unsigned>(static_cast<unsigned char>(c)));
                    return RAVLIN_ERR_GGUF_LOAD;
                }
                out.push_back(id);
            }
        }
    }
    return RAVLIN_OK;
}

const std::string& k_space() {
    static const std::string s = "\xE2\x96\x81";
    return s;
}

const std::vector<std::string>& k_lig() {
    static const std::vector<std::string> lig = {"ff", "fi", "fl", "ffi", "ffl"};
    return lig;
}

bool is_cont(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// End of the character starting at i: the byte and every continuation byte after it.
size_t char_end(std::string_view s, size_t i) {
    size_t e = i + 1;
    while (e < s.size() && is_cont(static_cast<unsigned char>(s[e]))) ++e;
    return e;
}

// SentencePiece text normalisation; tolerates any byte sequence.
std::string normalise(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            out.push_back(b == '\t' || b == '\n' || b == '\r' ? ' ' : static_cast<char>(b));
            ++i;
            continue;
        }
        const size_t e = char_end(text, i);
        const size_t len = e - i;
        uint32_t cpt = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
        for (size_t k = i + 1; k < e; ++k) cpt = (cpt << 6) | (static_cast<unsigned char>(text[k]) & 0x3F);
        if (cpt == 0x00A0 || cpt == 0x3000) {
            out.push_back(' ');
        } else if (cpt == 0x2026) {
            out += "...";
        } else if (cpt >= 0xFF01 && cpt <= 0xFF5E) {
            out.push_back(static_cast<char>(cpt - 0xFEE0));
        } else if (cpt >= 0xFB00 && cpt <= 0xFB04) {
            out += k_lig()[cpt - 0xFB00];
        } else {
            out.append(text, i, len);
        }
        i = e;
    }
    return out;
}

std::string squeeze(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
        out.push_back(c);
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// A piece the unigram cut may use, with the score it adds to a cut.
struct ScoredPiece {
    std::string_view text;
    int32_t id;
    double score;
};

// Byte trie over piece texts as a double array: the child of slot s by byte c
// is slot base(s) + c when that slot's check is s. One slot holds all that a
// step of the walk reads.
class PieceTrie {
public:
    PieceTrie() = default;

    // `entries` in ascending id order; the lowest id wins for a repeated text.
    explicit PieceTrie(std::vector<ScoredPiece> entries) {
        // The sorted texts copied back to back, so that the build reads memory
        // in order.
        sort_by_text(entries);
        size_t bytes = 0;
        for (const auto& e : entries) bytes += e.text.size();
        std::string packed;
        packed.reserve(bytes);
        for (auto& e : entries) {
            const size_t at = packed.size();
            packed.append(e.text);
            e.text = std::string_view(packed.data() + at, e.text.size());
        }
        // Depth first, so that the slots along one piece lie close together.
        struct Range {
            int32_t slot;
            size_t lo, hi, depth;
        };
        Layout layout;
        layout.take(0);
        units_.reserve(bytes + bytes / 4 + 512);
        units_.resize(256);
        units_[0].check = k_root;
        std::vector<Range> todo = {{0, 0, entries.size(), 0}};
        std::vector<uint8_t> labels;
        std::vector<size_t> ends;
        while (!todo.empty()) {
            auto [slot, lo, hi, depth] = todo.back();
            todo.pop_back();
            if (lo < hi && entries[lo].text.size() == depth) {
                units_[slot].id = entries[lo].id;
                units_[slot].score = entries[lo].score;
                while (lo < hi && entries[lo].text.size() == depth) ++lo;
            }
            const size_t first = lo;
            labels.clear();
            ends.clear();
            while (lo < hi) {
                const char c = entries[lo].text[depth];
                size_t end = lo + 1;
                while (end < hi && entries[end].text[depth] == c) ++end;
                labels.push_back(static_cast<uint8_t>(c));
                ends.push_back(end);
                lo = end;
            }
            if (labels.empty()) continue;
            const size_t base = layout.place(labels);
            // Every base + byte lies inside, so the walk needs no bounds check.
            if (units_.size() < base + 256) units_.resize(base + 256);
            units_[slot].base = static_cast<int32_t>(base);
            for (size_t k = labels.size(); k-- > 0;) {
                const size_t child = base + labels[k];
                layout.take(child);
                units_[child].check = slot;
                todo.push_back({static_cast<int32_t>(child), k == 0 ? first : ends[k - 1], ends[k], depth + 1});
            }
        }
        units_.resize(std::max(layout.end, layout.max_base + 256));
        units_.shrink_to_fit();
    }

    // Calls f(end, id, score) for every piece that starts at `pos` of `s`,
    // shortest first.
    template <typename F>
    void for_each_piece_at(std::string_view s, size_t pos, F f) const {
        if (units_.empty()) return;
        int32_t slot = 0;
        for (size_t k = pos; k < s.size(); ++k) {
            const int32_t child = units_[slot].base + static_cast<uint8_t>(s[k]);
            const Unit& u = units_[child];
            if (u.check != slot) return;
            slot = child;
            if (u.id >= 0) f(k + 1, u.id, u.score);
        }
    }

private:
    static constexpr int32_t k_free = -1;
    static constexpr int32_t k_root = -2;

    struct Unit {
        int32_t check = k_free;  // the parent slot
        int32_t base = 0;        // the children sit at base + byte
        int32_t id = -1;         // the piece ending here, or -1
        double score = 0.0;      // its score
    };

    // Which slots are taken while the trie is built: one bit per slot below
    // `end`, every slot from `end` on free.
    struct Layout {
        std::vector<uint64_t> used;
        size_t end = 0;
        size_t free_from = 0;  // no free slot of the window lies before it
        size_t max_base = 0;

        bool taken(size_t slot) const { return slot < end && (used[slot >> 6] >> (slot & 63) & 1); }

        void take(size_t slot) {
            if (used.size() <= slot >> 6) used.resize(std::max((slot >> 6) + 1, used.size() * 2));
            used[slot >> 6] |= uint64_t{1} << (slot & 63);
            end = std::max(end, slot + 1);
        }

        // A base, at least 1, at which every label's slot is free: among the
        // free slots of the last few thousand, else past the end. The window,
        // the bound on tries and `free_from`, which only moves forward, keep
        // the build linear.
        size_t place(const std::vector<uint8_t>& labels) {
            constexpr size_t k_window = 4096, k_tries = 256;
            free_from = std::max(free_from, end > k_window ? end - k_window : 0);
            while (taken(free_from)) ++free_from;
            const size_t lo = std::max(free_from, labels[0] + size_t{1});
            size_t tries = 0;
            for (size_t word = lo >> 6; word << 6 < end && tries < k_tries; ++word) {
                uint64_t free = ~used[word];
                if (word == lo >> 6) free &= ~uint64_t{0} << (lo & 63);
                for (; free != 0 && tries < k_tries; free &= free - 1) {
                    const size_t slot = (word << 6) + static_cast<size_t>(std::countr_zero(free));
                    if (slot >= end) break;
                    ++tries;
                    const size_t base = slot - labels[0];
                    bool fits = true;
                    for (size_t k = 1; k < labels.size() && fits; ++k) fits = !taken(base + labels[k]);
                    if (fits) return note(base);
                }
            }
            return note(std::max(end, labels[0] + size_t{1}) - labels[0]);
        }

        size_t note(size_t base) {
            max_base = std::max(max_base, base);
            return base;
        }
    };

    // By text, then id. Most comparisons are settled by the first eight bytes,
    // packed into one integer, without reading the texts.
    static void sort_by_text(std::vector<ScoredPiece>& entries) {
        struct Keyed {
            uint64_t head;
            ScoredPiece piece;
        };
        std::vector<Keyed> keyed;
        keyed.reserve(entries.size());
        for (const ScoredPiece& e : entries) {
            uint64_t head = 0;
            for (size_t i = 0; i < 8; ++i) head = head << 8 | (i < e.text.size() ? static_cast<uint8_t>(e.text[i]) : 0u);
            keyed.push_back({head, e});
        }
        std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
            if (a.head != b.head) return a.head < b.head;
            if (const int c = a.piece.text.compare(b.piece.text); c != 0) return c < 0;
            return a.piece.id < b.piece.id;
        });
        for (size_t i = 0; i < keyed.size(); ++i) entries[i] = keyed[i].piece;
    }

    std::vector<Unit> units_;
};

}  // namespace

struct Tokenizer::SpmIndex {
    int64_t low = 0, high = 0;  // the id window
    int32_t unk_key = -1;       // unk_id when it was built
    int32_t unk = -1;           // the id of unknown text; -1: the window cannot encode
    bool by_score = false;      // cut by best total score, else merged
    PieceTrie trie;             // the cut's pieces
    float unk_score = 0.0f;     // what cutting one character as unknown scores
    std::unordered_map<std::string_view, int32_t> ids;  // the merges' pieces: text -> lowest id
};

namespace {

// Unknown and control pieces never form, nor empty ones; byte and unused
// pieces take no part in the cut. A character that starts no one-character
// piece may be cut as the unknown piece, scored far below the lowest ordinary
// piece. A user-defined piece scores its byte length times the highest
// ordinary score, less 0.1.
std::unique_ptr<const Tokenizer::SpmIndex> build_spm_index(const Tokenizer& tok, int64_t low, int64_t high) {
    auto index = std::make_unique<Tokenizer::SpmIndex>();
    index->low = low;
    index->high = high;
    index->unk_key = tok.unk_id;

    // The pieces the window may emit, in ascending id order.
    std::vector<std::pair<std::string_view, int32_t>> entries;
    entries.reserve(static_cast<size_t>(std::max<int64_t>(high - low, 0)));
    int32_t local_unk = -1;
    const bool typed = !tok.token_types.empty();
    for (int64_t id = low; id < high; ++id) {
        const std::string& piece = tok.pieces[id];
        const int32_t type = typed && static_cast<size_t>(id) < tok.token_types.size() ? tok.token_types[id] : 0;
        if ((typed && type == Tokenizer::k_type_unknown) || piece == "<unk>") {
            if (local_unk < 0) local_unk = static_cast<int32_t>(id);
            continue;
        }
        if ((typed && type == Tokenizer::k_type_control) || piece.empty()) continue;
        entries.emplace_back(piece, static_cast<int32_t>(id));
    }
    index->unk = local_unk >= 0 ? local_unk : tok.unk_id;
    if (index->unk < 0) return index;

    index->by_score = tok.cuts_by_score();
    if (!index->by_score) {
        index->ids.reserve(entries.size());
        for (const auto& [piece, id] : entries) index->ids.emplace(piece, id);
        return index;
    }

    constexpr float k_unknown_penalty = 10.0f;
    auto type_of = [&](int32_t id) {
        return static_cast<size_t>(id) < tok.token_types.size() ? tok.token_types[id] : Tokenizer::k_type_normal;
    };
    float min_score = 0.0f, max_score = 0.0f;
    bool seen = false;
    for (const auto& [piece, id] : entries) {
        const int32_t type = type_of(id);
        if (type != 0 && type != Tokenizer::k_type_normal) continue;
        const float s = tok.scores[id];
        min_score = seen ? std::min(min_score, s) : s;
        max_score = seen ? std::max(max_score, s) : s;
        seen = true;
    }
    std::vector<ScoredPiece> cut;
    cut.reserve(entries.size());
    for (const auto& [piece, id] : entries) {
        const int32_t type = type_of(id);
        if (type == Tokenizer::k_type_unused || type == Tokenizer::k_type_byte) continue;
        const double score = type == Tokenizer::k_type_user_defined
                                 ? static_cast<double>(piece.size()) * max_score - 0.1
                                 : static_cast<double>(tok.scores[id]);
        cut.push_back({piece, id, score});
    }
    index->trie = PieceTrie(std::move(cut));
    index->unk_score = min_score - k_unknown_penalty;
    return index;
}

// Appends the unknown id unless the last id already is one.
void push_id(std::vector<int32_t>& out, int32_t id, int32_t unk) {
    if (id != unk || out.empty() || out.back() != unk) out.push_back(id);
}

// Unigram segmentation: the cut of `buf` into pieces with the best total score
// (Viterbi over the character offsets `starts`). Among equal totals the first
// cut found is kept.
void best_score_segmentation(const Tokenizer::SpmIndex& index, std::string_view buf, const std::vector<size_t>& starts,
                             std::vector<int32_t>& out) {
    struct Best {
        int64_t start = -1;  // byte offset where the last piece starts, -1 unreached
        float score = 0.0f;
        int32_t id = -1;
    };
    const size_t n = buf.size();
    std::vector<Best> best(n + 1);
    std::vector<uint8_t> boundary(n + 1, 0);
    for (size_t at : starts) boundary[at] = 1;
    // Totals are kept as floats; a candidate is compared before rounding.
    auto offer = [&](size_t end, size_t start, int32_t id, double total) {
        Best& b = best[end];
        if (b.start < 0 || total > b.score) b = {static_cast<int64_t>(start), static_cast<float>(total), id};
    };
    for (size_t k = 0; k + 1 < starts.size(); ++k) {
        const size_t at = starts[k], len = starts[k + 1] - at;
        if (at > 0 && best[at].start < 0) continue;
        const float so_far = best[at].score;
        bool one_char = false;
        index.trie.for_each_piece_at(buf, at, [&](size_t end, int32_t id, double score) {
            if (!boundary[end]) return;
            offer(end, at, id, score + so_far);
            one_char = one_char || end - at == len;
        });
        if (!one_char) offer(at + len, at, index.unk, index.unk_score + so_far);  // summed as floats
    }

    std::vector<int32_t> reversed;
    for (size_t end = n; end > 0; end = static_cast<size_t>(best[end].start)) reversed.push_back(best[end].id);
    out.reserve(reversed.size());
    for (auto it = reversed.rbegin(); it != reversed.rend(); ++it) push_id(out, *it, index.unk);
}

}  // namespace

ravlin_status Tokenizer::encode(const std::string& text, std::vector<int32_t>& out) const {
    out.clear();
    if (vocab_kind == VocabKind::raw_bytes) {
        if (pieces.empty()) return RAVLIN_ERR_GGUF_LOAD;
        if (text.empty()) return RAVLIN_OK;
        if (!pre_name.empty() && pre_name != "gpt2") {
            log_msg(RAVLIN_LOG_ERROR, "tokenizer.encode: pretokenizer \"%s\" not supported with raw-bytes vocab",
                    pre_name.c_str());
            return RAVLIN_ERR_INVALID_ARGUMENT;
        }
        return encode_tiktoken_raw_bytes(*this, text, out);
    }
    if (model_name != "gpt2") return RAVLIN_ERR_NOT_IMPLEMENTED;
    if (merge_ranks.empty()) {
        log_msg(RAVLIN_LOG_ERROR,
                "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode unavailable");
        return RAVLIN_ERR_GGUF_LOAD;
    }
    if (text.empty()) return RAVLIN_OK;

    std::vector<std::string> words;
    if (pre_name == "gpt2") {
        words = unicode::pretokenize_gpt2(text);
    } else if (pre_name == "granite") {
        words = unicode::pretokenize_granite(text);
    } else if (pre_name == "tekken") {
        words = unicode::pretokenize_tekken(text);
    } else {
        if (!pre_name.empty() && pre_name != "qwen2") {
            log_msg(RAVLIN_LOG_WARN, "tokenizer.encode: unknown tokenizer.ggml.pre \"%s\"; falling back to qwen2",
                    pre_name.c_str());
        }
        words = unicode::pretokenize_qwen2(text);
    }
    out.reserve(words.size());
    Work w;
    for (const std::string& word : words) {
        if (ravlin_status st = encode_gpt2_piece(*this, word, w, out); st != RAVLIN_OK) return st;
    }
    return RAVLIN_OK;
}

ravlin_status Tokenizer::encode_sentencepiece_bpe(const std::string& text, std::vector<int32_t>& out,
                                                  int32_t first_id, int32_t end_id, bool squeeze_spaces) const {
    out.clear();
    if (model_name != "unigram" && model_name != "bpe") return RAVLIN_ERR_NOT_IMPLEMENTED;
    const auto count = static_cast<int64_t>(pieces.size());
    const int64_t low = first_id > 0 ? first_id : 0;
    const int64_t high = (end_id >= 0 && end_id < count) ? end_id : count;

    std::string norm = normalise(text);
    if (squeeze_spaces) norm = squeeze(norm);
    if (norm.empty()) return RAVLIN_OK;

    // The buffer the symbols point into: the word-start mark, then every
    // character with spaces spelled as the mark. `starts` holds where each
    // symbol begins, then the end.
    std::string buf = k_space();
    buf.reserve(norm.size() + norm.size() / 2 + 3);
    std::vector<size_t> starts = {0};
    starts.reserve(norm.size() + 2);
    for (size_t i = 0; i < norm.size();) {
        const size_t e = char_end(norm, i);
        starts.push_back(buf.size());
        if (e - i == 1 && norm[i] == ' ') {
            buf += k_space();
        } else {
            buf.append(norm, i, e - i);
        }
        i = e;
    }
    starts.push_back(buf.size());

    const SpmIndex& index = spm_indexes_.get(*this, low, high);
    if (index.unk < 0) return RAVLIN_ERR_GGUF_LOAD;
    if (index.by_score) {
        best_score_segmentation(index, buf, starts, out);
        return RAVLIN_OK;
    }

    auto find_local = [&](std::string_view s) {
        auto it = index.ids.find(s);
        return it == index.ids.end() ? -1 : it->second;
    };
    const size_t count_syms = starts.size() - 1;
    std::vector<Symbol> syms;
    syms.reserve(count_syms);
    for (size_t k = 0; k < count_syms; ++k) {
        syms.push_back({buf.data() + starts[k], static_cast<int>(starts[k + 1] - starts[k]), static_cast<int>(k) - 1,
                        k + 1 < count_syms ? static_cast<int>(k) + 1 : -1});
    }
    std::vector<Bigram> heap;
    merge_symbols(syms, heap, [&](std::string_view l, std::string_view r) { return find_local(joined(l, r)); });

    for (int i = 0; i >= 0; i = syms[i].next_sym) {
        const int32_t id = find_local(syms[i].view());
        if (id >= 0) {
            out.push_back(id);
        } else {
            push_id(out, index.unk, index.unk);
        }
    }
    return RAVLIN_OK;
}

Tokenizer::SpmIndexCache::SpmIndexCache() = default;
Tokenizer::SpmIndexCache::SpmIndexCache(const SpmIndexCache&) {}
Tokenizer::SpmIndexCache& Tokenizer::SpmIndexCache::operator=(const SpmIndexCache& other) {
    if (this != &other) clear();
    return *this;
}
Tokenizer::SpmIndexCache::~SpmIndexCache() = default;

void Tokenizer::SpmIndexCache::clear() {
    const std::lock_guard lock(mutex_);
    built_.clear();
}

const Tokenizer::SpmIndex& Tokenizer::SpmIndexCache::get(const Tokenizer& tok, int64_t low, int64_t high) const {
    const std::lock_guard lock(mutex_);
    for (const auto& index : built_) {
        if (index->low == low && index->high == high && index->unk_key == tok.unk_id) return *index;
    }
    built_.push_back(build_spm_index(tok, low, high));
    return *built_.back();
}

}  // namespace ravlin
