/*
 * Checks table lookup, language choice, typed titles and the application name. The bundle tests
 * share a fixture that writes small tables into a temporary folder before each test and removes
 * the folder afterwards. The typed-title test also directs two label specializations to its local
 * bundle through a pointer they share.
 */
#include "VeltraneKernel/Text/L10n.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

using namespace VeltraneKernel;

namespace {

class TempBundle : public ::testing::Test {
protected:
    std::filesystem::path root;

    void SetUp() override {
        // Process id and test name keep the folders of tests running at the same time apart.
        std::string name = "vk-l10n-";
        name += std::to_string(::getpid());
        name += '-';
        name += ::testing::UnitTest::GetInstance()->current_test_info()->name();
        root = std::filesystem::temp_directory_path() / name;
        std::filesystem::remove_all(root);
        write("en.lproj/Kit.json", R"json({"greeting": "Hello", "empty": "", "sentinel": "\u0000veltrane.missing",
                                       "VeltraneKernel.Mood.calm": "Calm (table)"})json");
        write("de.lproj/Kit.json", R"({"greeting": "Hallo"})");
        write("fr.lproj/Broken.json", "{not json");
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    void write(const std::string& relative, const std::string& text) {
        std::filesystem::create_directories((root / relative).parent_path());
        // The temporary stream closes at the end of this statement, so the file is complete before
        // a test reads it.
        std::ofstream(root / relative) << text;
    }
};

}  // namespace

TEST_F(TempBundle, LookupFallsBackOnlyForMissingEntries) {
    Bundle en(root);
    EXPECT_EQ(L10n::string("greeting", "Kit", en, "Hi"), "Hello");
    EXPECT_EQ(L10n::string("absent", "Kit", en, "Fallback"), "Fallback");
    // An entry that exists but is empty wins over the fallback.
    EXPECT_EQ(L10n::string("empty", "Kit", en, "Fallback"), "");
    // The stored text equals the sentinel, so it counts as missing.
    EXPECT_EQ(L10n::string("sentinel", "Kit", en, "Fallback"), "Fallback");
    EXPECT_EQ(L10n::string("greeting", "NoSuchTable", en, "Fallback"), "Fallback");
    EXPECT_EQ(en.localizedString("absent", "given default", "Kit"), "given default");
}

TEST_F(TempBundle, LanguageChoice) {
    // There is no de-AT folder, so the base language answers.
    EXPECT_EQ(L10n::string("greeting", "Kit", Bundle(root, {"de-AT"}), "Hi"), "Hallo");
    EXPECT_EQ(L10n::string("greeting", "Kit", Bundle(root, {"ja", "de"}), "Hi"), "Hallo");
    // Nothing exists for ja, and "en" is tried although the list does not name it.
    EXPECT_EQ(L10n::string("greeting", "Kit", Bundle(root, {"ja"}), "Hi"), "Hello");
    // A table that does not read is a missing table.
    EXPECT_EQ(L10n::string("x", "Broken", Bundle(root, {"fr"}), "Fallback"), "Fallback");
    EXPECT_EQ(Bundle::languagesFromLocale("de_DE.UTF-8:fr:C"), (std::vector<std::string>{"de-DE", "fr"}));
    EXPECT_TRUE(Bundle::languagesFromLocale("POSIX").empty());
}

namespace VeltraneKernel {
// rawValue sits in the same namespace as Mood so that the titleKey template finds it by
// argument-dependent lookup.
enum class Mood { calm, tense };
inline std::string_view rawValue(Mood m) { return m == Mood::calm ? "calm" : "tense"; }
struct Verdict {
    int code;
};
}  // namespace VeltraneKernel

namespace {
// Points at a bundle on the stack of LabelTitles. It must be set before a title is requested,
// since both bundle() functions dereference it, and it is cleared before that bundle is destroyed.
const Bundle* testBundle = nullptr;
}

template <>
struct VeltraneKernel::LocalizedLabel<VeltraneKernel::Mood> {
    static constexpr std::string_view qualifiedTypeName = "VeltraneKernel.Mood";
    static std::string table() { return "Kit"; }
    static const Bundle& bundle() { return *testBundle; }
    static std::string titleFallback(Mood m) { return m == Mood::calm ? "Calm" : "Tense"; }
};

template <>
struct VeltraneKernel::LocalizedLabel<VeltraneKernel::Verdict> {
    // Having titleKey here selects the template's first branch, so Verdict needs neither
    // qualifiedTypeName nor a rawValue function.
    static std::string titleKey(const Verdict&) { return "greeting"; }
    static std::string table() { return "Kit"; }
    static const Bundle& bundle() { return *testBundle; }
    static std::string titleFallback(const Verdict&) { return "Verdict"; }
};

TEST_F(TempBundle, LabelTitles) {
    Bundle bundle(root);
    testBundle = &bundle;
    EXPECT_EQ(titleKey(Mood::tense), "VeltraneKernel.Mood.tense");
    EXPECT_EQ(title(Mood::calm), "Calm (table)");
    // The table has a text for calm but none for tense, so the fallback in code shows.
    EXPECT_EQ(title(Mood::tense), "Tense");
    EXPECT_EQ(title(Verdict{1}), "Hello");
    testBundle = nullptr;
}

TEST(AppName, ResolvesDisplayNameThenBundleName) {
    using O = JSONValue::Object;
    // "\xC2\xA0" is a no-break space in UTF-8 and counts as blank, while " Kavri " keeps its outer
    // spaces. The number 5 is not text, so the next key is used.
    struct Case {
        O info;
        const char* name;
    } cases[] = {
        {O{}, "Veltrane"},
        {O{{"CFBundleDisplayName", "Kavri"}, {"CFBundleName", "kavri-app"}}, "Kavri"},
        {O{{"CFBundleDisplayName", "   "}, {"CFBundleName", "kavri-app"}}, "kavri-app"},
        {O{{"CFBundleDisplayName", " Kavri "}}, " Kavri "},
        {O{{"CFBundleDisplayName", "\t\xC2\xA0"}, {"CFBundleName", " "}}, "Veltrane"},
        {O{{"CFBundleDisplayName", "\n"}}, "\n"},
        {O{{"CFBundleDisplayName", 5}, {"CFBundleName", "kavri-app"}}, "kavri-app"},
    };
    for (const auto& c : cases) EXPECT_EQ(AppName::resolve(c.info), c.name);
    // Equal addresses show that both calls return one stored string.
    EXPECT_EQ(&AppName::current(), &AppName::current());
}
