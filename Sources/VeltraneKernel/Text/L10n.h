#pragma once
// Display texts looked up by key in a strings table of a resource bundle, with an English fallback
// kept in code; titles for enumerations built on the same lookup; the application's display name.
//
// A bundle is a resource folder: "<folder>/<language>.lproj/<table>.json" holds one table as a JSON
// object of key and text. The first preferred language (then its base language, then "en") whose
// folder holds the table is used; a missing table behaves like a missing key.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltraneKernel/Core/EnumTable.h"
#include "VeltraneKernel/JSON/JSONValue.h"

namespace VeltraneKernel {

class Bundle {
public:
    explicit Bundle(std::filesystem::path resourceFolder, std::vector<std::string> preferredLanguages = {"en"},
                    JSONValue::Object infoDictionary = {});

    // The running program's bundle: the "Resources" folder beside the executable, its information
    // dictionary read from "Info.json" there, languages from the process locale.
    static const Bundle& main();

    // The localized text of the key in the named table, or `value` when the table has no entry.
    std::string localizedString(std::string_view key, std::string_view value, std::string_view table) const;

    const JSONValue::Object& infoDictionary() const { return info_; }
    const std::filesystem::path& resourceFolder() const { return folder_; }
    const std::vector<std::string>& preferredLanguages() const { return languages_; }

    // Preferred languages named by a POSIX locale list ("de_DE.UTF-8" gives "de-DE"); "C" and
    // "POSIX" name none.
    static std::vector<std::string> languagesFromLocale(std::string_view localeNames);

private:
    std::filesystem::path folder_;
    std::vector<std::string> languages_;
    JSONValue::Object info_;
    mutable std::mutex lock_;
    mutable std::map<std::string, std::optional<std::map<std::string, std::string, std::less<>>>, std::less<>> tables_;

    const std::optional<std::map<std::string, std::string, std::less<>>>& table(std::string_view name) const;
};

namespace L10n {
// The table's text for the key, or `fallback` when there is none.
std::string string(std::string_view key, std::string_view table, const Bundle& bundle, std::string_view fallback);
// Passed to the bundle as the default; never returned to a caller.
inline constexpr std::string_view missingEntrySentinel{"\0veltrane.missing", 17};
}  // namespace L10n

// Titles for a type T: specialize LocalizedLabel<T> with
//   static std::string table();
//   static const Bundle& bundle();
//   static std::string titleFallback(const T&);
// and either static std::string titleKey(const T&), or, for enumerations with text raw values,
//   static constexpr std::string_view qualifiedTypeName = "VeltraneModels.PlaybackCause.Source";
// with a raw-text table (Core/EnumTable.h) or a free rawValue(T) found by lookup: the key is then the
// type name, ".", the raw value.
template <class T>
struct LocalizedLabel;

template <class T>
std::string titleKey(const T& value) {
    using Label = LocalizedLabel<T>;
    if constexpr (requires { Label::titleKey(value); }) {
        return Label::titleKey(value);
    } else {
        std::string key(Label::qualifiedTypeName);
        key += '.';
        key += rawValue(value);
        return key;
    }
}

// Looked up afresh on every call.
template <class T>
std::string title(const T& value) {
    using Label = LocalizedLabel<T>;
    return L10n::string(titleKey(value), Label::table(), Label::bundle(), Label::titleFallback(value));
}

namespace AppName {
// From the main bundle's information dictionary, computed once per process.
const std::string& current();
// "CFBundleDisplayName", else "CFBundleName", each only when it is text that is not blank
// (spaces and tabs; line breaks count as content), returned as stored; else "Veltrane".
std::string resolve(const JSONValue::Object& infoDictionary);
}  // namespace AppName

}  // namespace VeltraneKernel
