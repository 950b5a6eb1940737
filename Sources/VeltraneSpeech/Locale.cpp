/*
 * Derives a BCP-47 tag from a typed identifier through ICU, with "und" as the fallback.
 */
#include "VeltraneSpeech/Locale.h"

#include <unicode/locid.h>

namespace VeltraneSpeech {

Locale::Locale(std::string identifier) : identifier_(std::move(identifier)) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale(identifier_.c_str());
    bcp47_ = locale.isBogus() ? std::string() : locale.toLanguageTag<std::string>(status);
    // A bogus locale leaves the status clean, so the empty string has to be tested too.
    if (U_FAILURE(status) || bcp47_.empty()) bcp47_ = "und";
}

}  // namespace VeltraneSpeech
