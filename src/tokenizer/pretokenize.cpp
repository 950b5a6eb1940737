// The pre-tokenizers: each scans the code points once, choosing at every
// position the first rule that matches, and records where each piece ends.
#include <functional>

#include "tokenizer/unicode.h"

namespace ravlin::unicode {
namespace {

constexpr uint16_t k_punct_bits =
    CPT_UNASSIGNED | CPT_SEPARATOR | CPT_MARK | CPT_PUNCTUATION | CPT_SYMBOL | CPT_OTHER;

// Code points of one text with their class bits and white-space run ends.
// Positions at or past the end have no bits and match no class.
class Scan {
public:
    explicit Scan(const std::vector<uint32_t>& cpts) : cpts_(cpts), n_(cpts.size()), flags_(n_), ws_end_(n_) {
        for (size_t i = 0; i < n_; ++i) flags_[i] = flags_from_cpt(cpts_[i]);
        for (size_t i = n_; i-- > 0;) ws_end_[i] = !ws(i) ? i : (i + 1 < n_ && ws(i + 1) ? ws_end_[i + 1] : i + 1);
    }

    size_t size() const { return n_; }
    uint32_t at(size_t i) const { return i < n_ ? cpts_[i] : 0xFFFFFFFFu; }
    uint16_t flags(size_t i) const { return i < n_ ? flags_[i] : 0; }
    bool letter(size_t i) const { return flags(i) & CPT_LETTER; }
    bool number(size_t i) const { return flags(i) & CPT_NUMBER; }
    bool ws(size_t i) const { return flags(i) & CPT_WHITESPACE; }
    bool crlf(size_t i) const { return at(i) == '\r' || at(i) == '\n'; }
    bool punct_like(size_t i) const {
        const uint16_t f = flags(i);
        return !(f & (CPT_LETTER | CPT_NUMBER | CPT_WHITESPACE)) && (f & k_punct_bits);
    }
    // One code point that may stand before a letter run.
    bool prefix(size_t i) const { return i < n_ && !crlf(i) && !letter(i) && !number(i); }
    // End of the white-space run starting at i (i itself when it is not white space).
    size_t ws_end(size_t i) const { return i < n_ ? ws_end_[i] : i; }

    template <typename Pred>
    size_t run_end(size_t i, Pred pred) const {
        while (i < n_ && pred(i)) ++i;
        return i;
    }

    // 's 't 'm 'd 're 've 'll; returns p when there is none.
    size_t contraction(size_t p, bool any_case) const {
        if (at(p) != '\'') return p;
        auto lower = [&](size_t i) { return any_case ? tolower_ascii(at(i)) : at(i); };
        const uint32_t a = lower(p + 1);
        if (a == 's' || a == 't' || a == 'm' || a == 'd') return p + 2;
        const uint32_t b = lower(p + 2);
        if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) return p + 3;
        return p;
    }

    // A white-space run, less its last code point when two or more stand before
    // non-white space (that one starts the next piece).
    size_t ws_run(size_t p) const {
        const size_t e = ws_end(p);
        return e - p >= 2 && e < n_ ? e - 1 : e;
    }

    // White-space rules of qwen2, granite and tekken: up to the last CR/LF of
    // the run, else as ws_run.
    size_t whitespace(size_t p) const {
        const size_t e = ws_end(p);
        for (size_t i = e; i > p; --i) {
            if (crlf(i - 1)) return i;
        }
        return ws_run(p);
    }

private:
    const std::vector<uint32_t>& cpts_;
    size_t n_;
    std::vector<uint16_t> flags_;
    std::vector<size_t> ws_end_;
};

size_t qwen2_rule(const Scan& s, size_t p, bool granite) {
    if (size_t e = s.contraction(p, true); e != p) return e;
    auto is_letter = [&](size_t i) { return s.letter(i); };
    if (s.prefix(p) && s.letter(p + 1)) return s.run_end(p + 1, is_letter);
    if (s.letter(p)) return s.run_end(p, is_letter);
    if (s.number(p)) {
        if (!granite) return p + 1;
        size_t e = p + 1;
        while (e < p + 3 && s.number(e)) ++e;
        return e;
    }
    const size_t q = (s.at(p) == ' ' && s.punct_like(p + 1)) ? p + 1 : p;
    if (s.punct_like(q)) {
        size_t e = s.run_end(q, [&](size_t i) { return s.punct_like(i); });
        if (!granite) e = s.run_end(e, [&](size_t i) { return s.crlf(i); });
        return e;
    }
    if (s.ws(p)) return s.whitespace(p);
    return p + 1;
}

size_t tekken_rule(const Scan& s, size_t p) {
    auto ascii_lower = [&](size_t i) { return s.at(i) >= 'a' && s.at(i) <= 'z'; };
    auto ascii_upper = [&](size_t i) { return s.at(i) >= 'A' && s.at(i) <= 'Z'; };
    auto mark = [&](size_t i) { return (s.flags(i) & CPT_MARK) != 0; };
    auto upper = [&](size_t i) { return mark(i) || (s.letter(i) && !ascii_lower(i)); };
    auto lower = [&](size_t i) { return mark(i) || (s.letter(i) && !ascii_upper(i)); };
    // Upper-like run followed by a non-empty lower-like run; returns start on failure.
    auto first_form = [&](size_t start) {
        const size_t u = s.run_end(start, upper);
        if (lower(u)) return s.run_end(u, lower);
        for (size_t i = u; i > start; --i) {
            if (lower(i - 1)) return i;
        }
        return start;
    };
    // Non-empty upper-like run, then any lower-like run.
    auto second_form = [&](size_t start) {
        const size_t u = s.run_end(start, upper);
        return u == start ? start : s.run_end(u, lower);
    };
    const bool pre = s.prefix(p);
    if (pre) {
        if (size_t e = first_form(p + 1); e != p + 1) return e;
    }
    if (size_t e = first_form(p); e != p) return e;
    if (pre) {
        if (size_t e = second_form(p + 1); e != p + 1) return e;
    }
    if (size_t e = second_form(p); e != p) return e;
    if (s.number(p)) return p + 1;
    auto other = [&](size_t i) { return i < s.size() && !s.ws(i) && !s.letter(i) && !s.number(i); };
    const size_t q = (s.at(p) == ' ' && other(p + 1)) ? p + 1 : p;
    if (other(q)) {
        const size_t e = s.run_end(q, other);
        return s.run_end(e, [&](size_t i) { return s.crlf(i) || s.at(i) == '/'; });
    }
    if (s.ws(p)) return s.whitespace(p);
    return p + 1;
}

size_t gpt2_rule(const Scan& s, size_t p) {
    if (size_t e = s.contraction(p, false); e != p) return e;
    auto is_letter = [&](size_t i) { return s.letter(i); };
    auto is_number = [&](size_t i) { return s.number(i); };
    auto is_punct = [&](size_t i) { return s.punct_like(i); };
    auto classed = [&](size_t i) { return s.letter(i) || s.number(i) || s.punct_like(i); };
    const size_t q = (s.at(p) == ' ' && classed(p + 1)) ? p + 1 : p;
    if (s.letter(q)) return s.run_end(q, is_letter);
    if (s.number(q)) return s.run_end(q, is_number);
    if (s.punct_like(q)) return s.run_end(q, is_punct);
    if (!s.ws(p)) return p + 1;
    return s.ws_run(p);
}

using Rule = std::function<size_t(const Scan&, size_t)>;

std::vector<std::string> split(const std::string& text, const Rule& rule, bool byte_mapped) {
    std::vector<std::string> pieces;
    if (text.empty()) return pieces;
    const std::vector<uint32_t> cpts = cpts_from_utf8(text);
    const Scan scan(cpts);
    std::vector<size_t> ends;
    for (size_t p = 0; p < cpts.size();) {
        p = rule(scan, p);
        ends.push_back(p);
    }
    std::vector<std::string> mapped;
    if (byte_mapped) {
        mapped.reserve(256);
        for (int b = 0; b < 256; ++b) mapped.push_back(byte_to_unicode(static_cast<uint8_t>(b)));
    }
    pieces.reserve(ends.size());
    size_t start = 0;
    for (size_t end : ends) {
        std::string piece;
        piece.reserve((end - start) * (byte_mapped ? 2 : 1));
        for (size_t i = start; i < end; ++i) {
            const std::string utf8 = cpt_to_utf8(cpts[i]);
            if (!byte_mapped) {
                piece += utf8;
                continue;
            }
            for (unsigned char c : utf8) piece += mapped[c];
        }
        pieces.push_back(std::move(piece));
        start = end;
    }
    return pieces;
}

}  // namespace

std::vector<std::string> pretokenize_qwen2(const std::string& text) {
    return split(text, [](const Scan& s, size_t p) { return qwen2_rule(s, p, false); }, true);
}

std::vector<std::string> pretokenize_granite(const std::string& text) {
    return split(text, [](const Scan& s, size_t p) { return qwen2_rule(s, p, true); }, true);
}

std::vector<std::string> pretokenize_tekken(const std::string& text) { return split(text, tekken_rule, true); }

std::vector<std::string> pretokenize_gpt2(const std::string& text) { return split(text, gpt2_rule, true); }

std::vector<std::string> pretokenize_gpt2_raw_bytes(const std::string& text) {
    return split(text, gpt2_rule, false);
}

}  // namespace ravlin::unicode
