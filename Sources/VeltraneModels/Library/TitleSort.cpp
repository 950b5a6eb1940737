#include "VeltraneModels/Library/TitleSort.h"

#include <memory>
#include <mutex>
#include <unordered_map>

#include <unicode/coll.h>
#include <unicode/uchar.h>

#include "VeltraneKernel/Text/Unicode.h"
#include "VeltraneModels/Library/ICUText.h"

namespace VeltraneModels::TitleSort {

namespace Unicode = VeltraneKernel::Unicode;

namespace {

// Whether the title begins with the article in any letter case, the article's blank ending a
// character. Only ASCII letters lower-case into an ASCII article, so comparing bytes is enough.
bool beginsWithArticle(std::string_view title, std::string_view article) {
    if (title.size() < article.size()) return false;
    for (std::size_t i = 0; i < article.size(); ++i) {
        char c = title[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != article[i]) return false;
    }
    // A mark joined to the blank makes one character with it: no article then.
    const auto next = Unicode::next(title, article.size());
    if (!next) return true;
    const auto joining = u_getIntPropertyValue(static_cast<UChar32>(next->codePoint), UCHAR_GRAPHEME_CLUSTER_BREAK);
    return joining != U_GCB_EXTEND && joining != U_GCB_ZWJ && joining != U_GCB_SPACING_MARK;
}

// Without leading spaces and tabs (the text ends in no white space already).
std::string_view droppingLeadingBlanks(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto step = Unicode::next(text, begin);
        if (!step || !Unicode::isSpaceSeparatorOrTab(step->codePoint)) break;
        begin = step->next;
    }
    return text.substr(begin);
}

bool isASCIIContent(char c) { return static_cast<unsigned char>(c) < 0x80 && c != ' ' && (c < '\t' || c > '\r'); }

// Titles rarely carry white space at their ends: those that begin and end in other ASCII skip the
// walk through every character.
std::string_view trimmed(std::string_view title) {
    if (!title.empty() && isASCIIContent(title.front()) && isASCIIContent(title.back())) return title;
    return Unicode::trimmingWhitespaceAndNewlines(title);
}

// Collators made once per locale identifier; each thread clones the ones it uses.
class Collators {
public:
    static icu::Collator* forThisThread(std::string_view locale) {
        thread_local std::unordered_map<std::string, std::unique_ptr<icu::Collator>> clones;
        // A sort asks for one locale many times in a row.
        thread_local std::string lastID;
        thread_local icu::Collator* last = nullptr;
        if (last != nullptr && lastID == locale) return last;
        const std::string id(locale);
        auto it = clones.find(id);
        if (it == clones.end()) {
            const icu::Collator* prototype = shared(id);
            it = clones.emplace(id, prototype ? std::unique_ptr<icu::Collator>(prototype->clone()) : nullptr).first;
        }
        lastID = id;
        last = it->second.get();
        return last;
    }

private:
    static const icu::Collator* shared(const std::string& id) {
        static std::mutex lock;
        static auto* made = new std::unordered_map<std::string, std::unique_ptr<icu::Collator>>;
        std::lock_guard<std::mutex> guard(lock);
        auto it = made->find(id);
        if (it == made->end()) it = made->emplace(id, make(id)).first;
        return it->second.get();
    }

    static std::unique_ptr<icu::Collator> make(const std::string& id) {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(ICUText::localeNamed(id), status));
        if (U_FAILURE(status) || !collator) return nullptr;
        collator->setStrength(icu::Collator::PRIMARY);
        collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        return U_SUCCESS(status) ? std::move(collator) : nullptr;
    }
};

// The key is always a part of the title.
std::string_view keyIn(std::string_view title) {
    const std::string_view whole = trimmed(title);
    for (std::string_view article : articles) {
        if (!beginsWithArticle(whole, article)) continue;
        const std::string_view rest = droppingLeadingBlanks(whole.substr(article.size()));
        if (!rest.empty()) return rest;
    }
    return whole;
}

}  // namespace

std::string key(std::string_view title) { return std::string(keyIn(title)); }

std::weak_ordering compare(std::string_view a, std::string_view b, std::string_view locale) {
    const std::string_view keyA = keyIn(a), keyB = keyIn(b);
    icu::Collator* collator = Collators::forThisThread(locale);
    if (collator == nullptr) return Unicode::canonicalOrder(keyA, keyB);
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult result =
        collator->compareUTF8(icu::StringPiece(keyA.data(), static_cast<int32_t>(keyA.size())),
                              icu::StringPiece(keyB.data(), static_cast<int32_t>(keyB.size())), status);
    if (U_FAILURE(status)) return Unicode::canonicalOrder(keyA, keyB);
    return result == UCOL_LESS      ? std::weak_ordering::less
           : result == UCOL_GREATER ? std::weak_ordering::greater
                                    : std::weak_ordering::equivalent;
}

bool isOrderedBefore(std::string_view a, std::string_view b, std::string_view locale) {
    return compare(a, b, locale) < 0;
}

}  // namespace VeltraneModels::TitleSort
