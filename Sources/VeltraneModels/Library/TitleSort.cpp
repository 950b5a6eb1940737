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

bool startsWithASCIIArticle(std::string_view lowered, std::string_view article) {
    if (!lowered.starts_with(article)) return false;
    // A mark joined to the article's blank makes one character with it: no article then.
    const auto next = Unicode::next(lowered, article.size());
    if (!next) return true;
    const auto joining = u_getIntPropertyValue(static_cast<UChar32>(next->codePoint), UCHAR_GRAPHEME_CLUSTER_BREAK);
    return joining != U_GCB_EXTEND && joining != U_GCB_ZWJ && joining != U_GCB_SPACING_MARK;
}

// Trims spaces and tabs only.
std::string_view trimmingBlanks(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto step = Unicode::next(text, begin);
        if (!step || !Unicode::isSpaceSeparatorOrTab(step->codePoint)) break;
        begin = step->next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        const auto step = Unicode::next(text, start);
        if (!step || step->next != end || !Unicode::isSpaceSeparatorOrTab(step->codePoint)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

// Collators made once per locale identifier; each thread clones the ones it uses.
class Collators {
public:
    static icu::Collator* forThisThread(std::string_view locale) {
        thread_local std::unordered_map<std::string, std::unique_ptr<icu::Collator>> clones;
        const std::string id(locale);
        auto it = clones.find(id);
        if (it == clones.end()) {
            const icu::Collator* prototype = shared(id);
            it = clones.emplace(id, prototype ? std::unique_ptr<icu::Collator>(prototype->clone()) : nullptr).first;
        }
        return it->second.get();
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

}  // namespace

std::string key(std::string_view title) {
    const std::string_view trimmed = Unicode::trimmingWhitespaceAndNewlines(title);
    const std::string lowered = Unicode::lowercased(trimmed);
    for (std::string_view article : articles) {
        if (!startsWithASCIIArticle(lowered, article)) continue;
        // The article is ASCII, and only ASCII letters lower-case into it: as many bytes as it has.
        const std::string_view rest = trimmingBlanks(trimmed.substr(article.size()));
        if (!rest.empty()) return std::string(rest);
    }
    return std::string(trimmed);
}

std::weak_ordering compare(std::string_view a, std::string_view b, std::string_view locale) {
    const std::string keyA = key(a), keyB = key(b);
    icu::Collator* collator = Collators::forThisThread(locale);
    if (collator == nullptr) return Unicode::canonicalOrder(keyA, keyB);
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult result = collator->compareUTF8(keyA, keyB, status);
    if (U_FAILURE(status)) return Unicode::canonicalOrder(keyA, keyB);
    return result == UCOL_LESS      ? std::weak_ordering::less
           : result == UCOL_GREATER ? std::weak_ordering::greater
                                    : std::weak_ordering::equivalent;
}

bool isOrderedBefore(std::string_view a, std::string_view b, std::string_view locale) {
    return compare(a, b, locale) < 0;
}

}  // namespace VeltraneModels::TitleSort
