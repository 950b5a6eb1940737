/*
 * Finds display texts by key in JSON tables kept per language in a resource folder, and works out
 * the application's display name. A lookup runs from L10n::string through Bundle::localizedString
 * to Bundle::table, which reads a table from disk at its first use and keeps the outcome under a
 * mutex. The main bundle is built on first request, and the current application name comes from
 * its information dictionary.
 */
#include "VeltraneKernel/Text/L10n.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "VeltraneKernel/JSON/CodingErrors.h"
#include "VeltraneKernel/Text/Unicode.h"

namespace VeltraneKernel {

namespace {

// A file that does not open and one that fails to decode both give nullopt, so callers treat them
// alike.
std::optional<JSONValue> readJSONFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    try {
        return JSONValue::parse(text.str());
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

std::filesystem::path executableFolder() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // The error-code overloads report a failed link read without throwing; the current directory
    // then stands in.
    return ec ? std::filesystem::current_path(ec) : exe.parent_path();
}

}  // namespace

Bundle::Bundle(std::filesystem::path resourceFolder, std::vector<std::string> preferredLanguages,
               JSONValue::Object infoDictionary)
    : folder_(std::move(resourceFolder)), languages_(std::move(preferredLanguages)), info_(std::move(infoDictionary)) {}

const Bundle& Bundle::main() {
    static const Bundle bundle = [] {
        std::filesystem::path folder = executableFolder() / "Resources";
        JSONValue::Object info;
        if (auto json = readJSONFile(folder / "Info.json"); json && json->objectValue()) info = *json->objectValue();
        std::string locales;
        // The first variable that is set and not empty decides alone. With LANGUAGE=C the language
        // list is empty even if LANG names one, and lookups then try only "en".
        for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
            const char* value = std::getenv(name);
            if (value != nullptr && *value != '\0') {
                locales = value;
                break;
            }
        }
        return Bundle(folder, languagesFromLocale(locales), std::move(info));
    }();
    return bundle;
}

std::vector<std::string> Bundle::languagesFromLocale(std::string_view localeNames) {
    std::vector<std::string> out;
    while (!localeNames.empty()) {
        std::size_t colon = localeNames.find(':');
        std::string_view name = localeNames.substr(0, colon);
        localeNames = colon == std::string_view::npos ? std::string_view{} : localeNames.substr(colon + 1);
        // Cuts encoding and modifier, so "de_DE.UTF-8" leaves "de_DE"; with neither mark present,
        // npos keeps the whole name.
        name = name.substr(0, name.find_first_of(".@"));
        if (name.empty() || name == "C" || name == "POSIX") continue;
        std::string language(name);
        for (char& c : language)
            if (c == '_') c = '-';
        out.push_back(std::move(language));
    }
    return out;
}

const std::optional<std::map<std::string, std::string, std::less<>>>& Bundle::table(std::string_view name) const {
    // Held during the file read too, so two threads cannot load the same table twice. The returned
    // reference stays valid after unlocking because map nodes do not move and entries are only
    // ever added.
    std::lock_guard<std::mutex> guard(lock_);
    if (auto it = tables_.find(name); it != tables_.end()) return it->second;
    std::vector<std::string> candidates;
    for (const std::string& language : languages_) {
        candidates.push_back(language);
        // {"ja", "de-AT"} is tried as ja, de-AT, de, en; a repeated candidate costs only another
        // failed read.
        if (auto dash = language.find('-'); dash != std::string::npos) candidates.push_back(language.substr(0, dash));
    }
    candidates.push_back("en");
    std::optional<std::map<std::string, std::string, std::less<>>> found;
    for (const std::string& language : candidates) {
        auto json = readJSONFile(folder_ / (language + ".lproj") / (std::string(name) + ".json"));
        if (!json) continue;
        // Any JSON that parses ends the search, even when it is not an object and leaves the table
        // empty. Values that are not text are skipped, so their keys count as missing.
        found.emplace();
        if (const auto* object = json->objectValue())
            for (const auto& [key, value] : *object)
                if (const std::string* text = value.stringValue()) found->emplace(key, *text);
        break;
    }
    // A failed search is stored as well: the table then stays missing for this bundle's lifetime,
    // even if its file appears later.
    return tables_.emplace(std::string(name), std::move(found)).first->second;
}

std::string Bundle::localizedString(std::string_view key, std::string_view value, std::string_view tableName) const {
    const auto& entries = table(tableName);
    if (entries) {
        if (auto it = entries->find(key); it != entries->end()) return it->second;
    }
    return std::string(value);
}

std::string L10n::string(std::string_view key, std::string_view table, const Bundle& bundle, std::string_view fallback) {
    std::string answer = bundle.localizedString(key, missingEntrySentinel, table);
    // The sentinel tells a missing entry from an empty one, which is returned as it is. A stored
    // text equal to the sentinel also gives the fallback.
    if (answer == missingEntrySentinel) return std::string(fallback);
    return answer;
}

std::string AppName::resolve(const JSONValue::Object& infoDictionary) {
    auto usable = [&](std::string_view key) -> const std::string* {
        auto it = infoDictionary.find(key);
        if (it == infoDictionary.end()) return nullptr;
        const std::string* text = it->second.stringValue();
        if (text == nullptr) return nullptr;
        // The first character that is neither a space separator nor a tab makes the text usable,
        // as does a position where decoding yields nothing. An empty text skips the loop and is
        // unusable.
        for (std::size_t i = 0; i < text->size();) {
            auto step = Unicode::next(*text, i);
            if (!step || !Unicode::isSpaceSeparatorOrTab(step->codePoint)) return text;
            i = step->next;
        }
        return nullptr;
    };
    if (const std::string* name = usable("CFBundleDisplayName")) return *name;
    if (const std::string* name = usable("CFBundleName")) return *name;
    return "Veltrane";
}

const std::string& AppName::current() {
    static const std::string name = resolve(Bundle::main().infoDictionary());
    return name;
}

}  // namespace VeltraneKernel
