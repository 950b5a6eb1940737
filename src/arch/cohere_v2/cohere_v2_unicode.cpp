/*
 * Converts between UTF-8 and code points, finds grapheme cluster boundaries and normalizes text
 * for CTC labels, using sorted, generated tables. Faulty input is not refused: `utf8_next` returns
 * U+FFFD and moves on by one byte, so the loops built on it reach the end of any text. Clusters
 * come from a small state machine in which `is_break` judges the next code point against the state
 * and `take_in` then adds it. `normalize_ctc_text` chains decoding, NFKC, filtering by character
 * class with case folding, and stripping. Apart from one cached table minimum, no state outlives a
 * call.
 */
#include "arch/cohere_v2/cohere_v2_unicode.h"

#include <algorithm>

#include "arch/cohere_v2/cohere_v2_unicode_tables.h"

namespace ravlin::cohere_v2 {
namespace {

using namespace tables;

// Stands for a faulty byte, but can also be a real character of the text. The two differ in how
// far `utf8_next` moves: one byte for a fault, three for the character.
constexpr uint32_t kReplacement = 0xFFFD;

// Grapheme categories, in the order of the generated table's numbers.
enum Cat : uint8_t {
    kOther,
    kCR,
    kControl,
    kExtend,
    kExtPict,
    kConsonant,
    kL,
    kLF,
    kLV,
    kLVT,
    kPrepend,
    kRI,
    kSpacingMark,
    kT,
    kV,
    kZWJ,
};

// Last entry whose `first` is at or below cp (entries sorted by `first`), or null.
template <typename T>
const T* find_range(const T* table, size_t n, uint32_t cp) {
    const T* end = table + n;
    const T* it = std::upper_bound(table, end, cp, [](uint32_t v, const T& r) { return v < r.first; });
    if (it == table) return nullptr;
    --it;
    // Ranges may leave gaps. With ranges 10 to 20 and 30 to 40, the value 25 lands on the first
    // one and fails here.
    return cp <= it->last ? it : nullptr;
}

bool in_list(const uint32_t* table, size_t n, uint32_t cp) { return std::binary_search(table, table + n, cp); }

const Packed* find_packed(const Packed* table, size_t n, uint32_t cp) {
    const Packed* end = table + n;
    const Packed* it = std::lower_bound(table, end, cp, [](const Packed& p, uint32_t v) { return p.cp < v; });
    return it != end && it->cp == cp ? it : nullptr;
}

Cat grapheme_cat(uint32_t cp) {
    if (cp >= 0x20 && cp <= 0x7E) return kOther;
    // Line feed and carriage return need categories of their own because that pair must stay
    // together. 0x7F is covered by neither shortcut and goes to the table.
    if (cp < 0x20) return cp == 0x0A ? kLF : cp == 0x0D ? kCR : kControl;
    const CatRange* r = find_range(kGraphemeCat, kGraphemeCatCount, cp);
    return r ? static_cast<Cat>(r->cat) : kOther;
}

// What has to be remembered beyond the previous category. `consonant` and `linker` track a
// conjunct, `emoji` a pictograph with optional extenders, `emoji_zwj` the same followed by a
// joiner, and `ri_odd` a regional indicator still waiting for its partner.
struct BreakState {
    Cat prev = kOther;
    bool consonant = false;
    bool linker = false;
    bool emoji = false;
    bool emoji_zwj = false;
    bool ri_odd = false;
};

// The first rule that applies decides, so the exception for CR LF has to stand before the rules
// that break around controls.
bool is_break(const BreakState& s, Cat cur) {
    const Cat p = s.prev;
    if (p == kCR && cur == kLF) return false;
    if (p == kCR || p == kLF || p == kControl) return true;
    if (cur == kCR || cur == kLF || cur == kControl) return true;
    if (p == kL && (cur == kL || cur == kV || cur == kLV || cur == kLVT)) return false;
    if ((p == kLV || p == kV) && (cur == kV || cur == kT)) return false;
    if ((p == kLVT || p == kT) && cur == kT) return false;
    if (cur == kExtend || cur == kZWJ || cur == kSpacingMark || p == kPrepend) return false;
    // A consonant joins the cluster only if an earlier consonant and a linker have both been seen.
    if (cur == kConsonant) return !(s.consonant && s.linker);
    if (p == kZWJ && cur == kExtPict) return !s.emoji_zwj;
    // Regional indicators pair up: of four in a row the second joins the first, the third starts a
    // new cluster and the fourth joins it.
    if (p == kRI && cur == kRI) return !s.ri_odd;
    return true;
}

// Must run after `is_break` for the same code point, since that test needs the state as it was
// before it.
void take_in(BreakState& s, uint32_t cp, Cat cur) {
    if (cp < 0x80) {
        s.consonant = s.linker = s.emoji = s.emoji_zwj = s.ri_odd = false;
    } else if (in_list(kInCBLinker, kInCBLinkerCount, cp)) {
        s.linker = true;
    } else if (!(cp >= 0x300 && find_range(kInCBExtend, kInCBExtendCount, cp))) {
        // Neither linker nor conjunct extender, so the conjunct starts over, and only a consonant
        // opens a new one. Extenders skip this branch and leave both flags as they are.
        s.consonant = cur == kConsonant;
        s.linker = false;
    }
    switch (cur) {
        case kExtend:
            // `emoji` is kept, because a variation selector or skin tone may stand between a
            // pictograph and its joiner.
            s.emoji_zwj = s.ri_odd = false;
            break;
        case kExtPict:
            s.emoji = true;
            s.emoji_zwj = s.ri_odd = false;
            break;
        case kRI:
            s.ri_odd = !s.ri_odd;
            s.emoji = s.emoji_zwj = false;
            break;
        case kZWJ:
            // Has to read `emoji` before the next line clears it. A joiner that does not follow a
            // pictograph leaves false here and joins nothing.
            s.emoji_zwj = s.emoji;
            s.emoji = s.ri_odd = false;
            break;
        default:
            s.emoji = s.emoji_zwj = s.ri_odd = false;
            break;
    }
    s.prev = cur;
}

uint32_t combining_class(uint32_t cp) {
    if (cp < 0x300) return 0;
    const CccRange* r = find_range(kCcc, kCccCount, cp);
    return r ? r->cls : 0;
}

// Hangul syllables are computed, not tabulated: 19 leads * 21 vowels * 28 tails = 11172. `kTBase`
// lies one below the first tail, so that tail index 0 means no tail.
constexpr uint32_t kSBase = 0xAC00, kLBase = 0x1100, kVBase = 0x1161, kTBase = 0x11A7;
constexpr uint32_t kSCount = 11172, kTCount = 28, kNCount = 588;

// The smallest code point that can be the second half of a composition. `nfkc_cps` uses it to skip
// the search for lower ones; the table is scanned once, on the first call.
uint32_t second_min() {
    static const uint32_t v = [] {
        uint32_t m = kVBase;
        for (size_t i = 0; i < kComposeCount; ++i) m = std::min(m, kCompose[i].second);
        return m;
    }();
    return v;
}

// The primary composite of (starter, u), or 0.
uint32_t composite(uint32_t starter, uint32_t u) {
    // Lead and vowel, for example 0x1112 and 0x1161: 0xAC00 + (18 * 21 + 0) * 28 = 0xD558.
    if (starter >= kLBase && starter <= 0x1112 && u >= kVBase && u <= 0x1175)
        return kSBase + ((starter - kLBase) * 21 + (u - kVBase)) * kTCount;
    // A tail joins only a syllable without one, whose offset is a multiple of 28: 0xD558 and
    // 0x11AB give 0xD558 + 4 = 0xD55C.
    if (starter >= kSBase && starter < kSBase + kSCount && (starter - kSBase) % kTCount == 0 && u >= 0x11A8 &&
        u <= 0x11C2)
        return starter + (u - kTBase);
    const ComposeTriple* end = kCompose + kComposeCount;
    const ComposeTriple* it = std::lower_bound(kCompose, end, std::make_pair(starter, u),
                                               [](const ComposeTriple& t, const std::pair<uint32_t, uint32_t>& k) {
                                                   return t.first < k.first || (t.first == k.first && t.second < k.second);
                                               });
    return it != end && it->first == starter && it->second == u ? it->composite : 0;
}

bool ascii_alnum(uint32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_letter(uint32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Includes kana along with ideographs but not Hangul, so Korean letters count as letters and not
// as CJK.
bool is_cjk(uint32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
           (c >= 0x2A700 && c <= 0x2CEAF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F) ||
           (c >= 0x3040 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) || (c >= 0xFF66 && c <= 0xFF9F);
}

}  // namespace

// Needs `pos` < `n`. A fault consumes only the first byte, so a sequence cut short gives one
// U+FFFD per byte: 0xE2 0x82 at the end of the text gives two.
uint32_t utf8_next(const char* s, size_t n, size_t& pos) {
    const auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
        ++pos;
        return b;
    }
    size_t len;
    uint32_t min, cp;
    if (b >= 0xC0 && b <= 0xDF) {
        len = 2, min = 0x80, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3, min = 0x800, cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF7) {
        len = 4, min = 0x10000, cp = b & 0x07;
    } else {
        ++pos;
        return kReplacement;
    }
    if (n - pos < len) {
        ++pos;
        return kReplacement;
    }
    for (size_t i = 1; i < len; ++i) {
        const auto c = static_cast<unsigned char>(s[pos + i]);
        if ((c & 0xC0) != 0x80) {
            ++pos;
            return kReplacement;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    // Rejects overlong forms, surrogates and values past U+10FFFF, which the lead byte test lets
    // through. 0xC0 0x80, for example, decodes to 0, below the minimum of 0x80.
    if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp >= 0x110000) {
        ++pos;
        return kReplacement;
    }
    pos += len;
    return cp;
}

bool utf8_valid(const char* s, size_t n) {
    size_t pos = 0;
    while (pos < n) {
        const size_t at = pos;
        // A real U+FFFD advances by three bytes and passes; only a one-byte step marks a fault.
        if (utf8_next(s, n, pos) == kReplacement && pos == at + 1 && static_cast<unsigned char>(s[at]) >= 0x80)
            return false;
    }
    return true;
}

std::vector<uint32_t> to_cps(const std::string& text) {
    std::vector<uint32_t> out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) out.push_back(utf8_next(text.data(), text.size(), pos));
    return out;
}

// The caller must pass a valid code point; nothing is checked here.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string from_cps(const std::vector<uint32_t>& cps) {
    std::string out;
    out.reserve(cps.size());
    for (uint32_t cp : cps) append_utf8(out, cp);
    return out;
}

// Boundaries are byte offsets and include both ends: "e" with a combining acute gives {0, 3},
// empty text just {0}.
std::vector<size_t> grapheme_bounds(const char* s, size_t n) {
    std::vector<size_t> out{0};
    BreakState state;
    size_t pos = 0;
    while (pos < n) {
        const size_t start = pos;
        const uint32_t cp = utf8_next(s, n, pos);
        const Cat cur = grapheme_cat(cp);
        if (start > 0 && is_break(state, cur)) out.push_back(start);
        take_in(state, cp, cur);
    }
    if (n > 0) out.push_back(n);
    return out;
}

void casefold_append(std::vector<uint32_t>& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
        return;
    }
    const Packed* p = find_packed(kFoldIndex, kFoldIndexCount, cp);
    if (!p) {
        out.push_back(cp);
        return;
    }
    // `packed` holds the start index above its low eight bits and the count in them: 0x0503 means
    // three code points from index 5.
    out.insert(out.end(), kFoldData + (p->packed >> 8), kFoldData + (p->packed >> 8) + (p->packed & 0xFF));
}

// Works in three passes whose order matters: decompose, sort combining marks by class, then
// compose in place. Composition relies on the marks being sorted.
std::vector<uint32_t> nfkc_cps(const std::vector<uint32_t>& cps) {
    std::vector<uint32_t> d;
    d.reserve(cps.size());
    for (uint32_t cp : cps) {
        if (cp >= kSBase && cp < kSBase + kSCount) {
            const uint32_t s = cp - kSBase;
            // Reverses the Hangul arithmetic: 0xD55C has offset 10588, which gives lead 18, vowel
            // 0 and tail 4.
            d.push_back(kLBase + s / kNCount);
            d.push_back(kVBase + (s % kNCount) / kTCount);
            if (s % kTCount != 0) d.push_back(kTBase + s % kTCount);
            continue;
        }
        // The table entries have to be full decompositions, because what they yield is not looked
        // up again.
        const Packed* p = cp > 0x9F ? find_packed(kNfkdIndex, kNfkdIndexCount, cp) : nullptr;
        if (p)
            d.insert(d.end(), kNfkdData + (p->packed >> 8), kNfkdData + (p->packed >> 8) + (p->packed & 0xFF));
        else
            d.push_back(cp);
    }

    std::vector<uint32_t> cls(d.size());
    for (size_t i = 0; i < d.size(); ++i) cls[i] = combining_class(d[i]);
    for (size_t i = 0; i < d.size();) {
        if (cls[i] == 0) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < d.size() && cls[j] != 0) ++j;
        if (j - i >= 2) {
            std::vector<std::pair<uint32_t, uint32_t>> run;
            for (size_t k = i; k < j; ++k) run.emplace_back(cls[k], d[k]);
            // Must be stable: marks of equal class keep their order, since that order is
            // significant.
            std::stable_sort(run.begin(), run.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            for (size_t k = i; k < j; ++k) cls[k] = run[k - i].first, d[k] = run[k - i].second;
        }
        i = j;
    }

    if (d.size() < 2) return d;
    const uint32_t smin = second_min();
    size_t starter_pos = 0, len = 1;
    uint32_t starter = d[0];
    // 256 exceeds every combining class, so if the text begins with a mark nothing composes until
    // a starter has been kept.
    uint32_t last_class = cls[0] != 0 ? 256 : 0;
    for (size_t i = 1; i < d.size(); ++i) {
        const uint32_t u = d[i], c = cls[i];
        const uint32_t comp = u >= smin ? composite(starter, u) : 0;
        // A mark reaches the starter only if nothing was kept in between or the last kept mark has
        // a lower class; one of equal or higher class blocks it.
        if (comp != 0 && (last_class == 0 || last_class < c)) {
            d[starter_pos] = comp;
            starter = comp;
            continue;
        }
        // Writes within the part already read, as `len` never passes `i`.
        d[len++] = u;
        last_class = c;
        if (c == 0) {
            starter_pos = len - 1;
            starter = u;
        }
    }
    d.resize(len);
    return d;
}

bool is_py_space(uint32_t cp) {
    if (cp < 0x80) return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20);
    return in_list(kPySpace, kPySpaceCount, cp);
}

char major_class(uint32_t cp) {
    const uint32_t* end = kMajorStart + kMajorStartCount;
    const uint32_t* it = std::upper_bound(kMajorStart, end, cp);
    // Each class holds from its start up to the next one. The first start must not lie above any
    // code point asked for, or the index would become -1.
    return kMajorClass[(it - kMajorStart) - 1];
}

bool is_py_digit(uint32_t cp) {
    if (cp < 0x80) return cp >= '0' && cp <= '9';
    return find_range(kPyDigit, kPyDigitCount, cp) != nullptr;
}

// Cuts the original bytes instead of encoding anew, so faulty bytes inside survive unchanged. With
// nothing but spaces `begin` stays at `n` and the result is empty.
std::string py_strip(const std::string& text) {
    const char* s = text.data();
    const size_t n = text.size();
    size_t pos = 0, begin = n, end = 0;
    while (pos < n) {
        const size_t at = pos;
        if (!is_py_space(utf8_next(s, n, pos))) {
            if (begin == n) begin = at;
            end = pos;
        }
    }
    return begin < end ? text.substr(begin, end - begin) : std::string();
}

std::string normalize_ctc_text(const std::string& text, bool use_language, const std::string& language) {
    const bool no_space = !use_language || language == "ja" || language == "zh";
    const std::vector<uint32_t> cps = nfkc_cps(to_cps(text));
    std::vector<uint32_t> out;
    out.reserve(cps.size());
    bool after_space = false;
    for (size_t i = 0; i < cps.size(); ++i) {
        const uint32_t c = cps[i];
        if (is_py_space(c)) {
            // Leading spaces are dropped and a run becomes one space. Japanese, Chinese and calls
            // without a language get none.
            if (!no_space && !out.empty() && !after_space) {
                out.push_back(0x20);
                after_space = true;
            }
            continue;
        }
        if (ascii_alnum(c)) {
            casefold_append(out, c);
        } else if (c < 0x20 || c == 0x7F) {
            // dropped
        } else {
            const char mc = c < 0x80 ? 'P' : major_class(c);  // the rest of ASCII is punctuation or symbols
            if (mc == 'P' || mc == 'S') {
                // A point, or the Arabic decimal separator written as one, stays between digits,
                // as in "3.5", and goes at the end of a sentence. In the mode without spaces it
                // always stays.
                if ((c == '.' || c == 0x066B) &&
                    (no_space || (i > 0 && i + 1 < cps.size() && is_py_digit(cps[i - 1]) && is_py_digit(cps[i + 1]))))
                    out.push_back('.');
            } else if (mc != 'C') {
                casefold_append(out, c);
            }
        }
        after_space = false;
    }
    std::string result = py_strip(from_cps(out));
    if (no_space) result.erase(std::remove(result.begin(), result.end(), ' '), result.end());
    return result;
}

// Needs strictly more than half of the letters: two Latin and three CJK letters pass with 6 > 5,
// two and two fail with 4 > 4. Text without letters gives false.
bool is_chinese_or_japanese_script(const std::string& text) {
    size_t letters = 0, cjk = 0, pos = 0;
    while (pos < text.size()) {
        const uint32_t c = utf8_next(text.data(), text.size(), pos);
        if (c < 0x80) {
            letters += ascii_letter(c);  // ASCII digits, controls, space, DEL and punctuation are no letters
            continue;
        }
        if (major_class(c) != 'L') continue;
        ++letters;
        cjk += is_cjk(c);
    }
    return letters > 0 && 2 * cjk > letters;
}

namespace detail {

std::vector<size_t> grapheme_boundaries(const std::string& text) { return grapheme_bounds(text.data(), text.size()); }

// Faulty bytes come out as U+FFFD, since the text passes through code points.
std::string nfkc(const std::string& text) { return from_cps(nfkc_cps(to_cps(text))); }

// Folds case without normalizing first, unlike the path through `normalize_ctc_text`.
std::string casefold(const std::string& text) {
    std::vector<uint32_t> out;
    for (uint32_t cp : to_cps(text)) casefold_append(out, cp);
    return from_cps(out);
}

}  // namespace detail

}  // namespace ravlin::cohere_v2
