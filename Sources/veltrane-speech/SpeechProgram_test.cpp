// The command line: argument rules, output records and failures, in process against scripted
// platforms and end to end through the built program.

#include "SpeechProgram.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <sys/wait.h>

#include "VeltraneKernel/JSON/JSONValue.h"
#include "VeltraneSpeech/TestAudio.h"
#include "VeltraneSpeech/TestPlatform.h"

namespace VeltraneSpeechProgram {
namespace {

using namespace VeltraneSpeech::Testing;
using VeltraneKernel::JSONValue;
using VeltraneSpeech::AssetStatus;
using VeltraneSpeech::AudioFormat;

// Written out in full, with the program's prefix and the newline, so a change to the wording in
// the program makes these tests fail.
constexpr const char* usage =
    "veltrane-speech: usage: veltrane-speech {probe|transcribe <file>} [--locale en-US] [--install]\n";
constexpr const char* transcribeUsage = "veltrane-speech: usage: veltrane-speech transcribe <file> [--locale en-US]\n";

struct Outcome {
    int status = -1;
    // Keeping the writes apart lets tests check that a record and its newline arrive as two
    // writes; err is joined into one string instead.
    std::vector<std::string> out;  // one element per write
    std::string err;
    std::string text() const {
        std::string all;
        for (const auto& w : out) all += w;
        return all;
    }
};

// Starts each test with en-US installed, de-DE known but not installed, and a file of 16000 frames
// at 16000 Hz, which is one second of audio.
struct Program : ::testing::Test {
    FakeSpeech speech;
    FakeAudio audio;

    Program() {
        speech.script.supported = {"en-US", "de-DE"};
        speech.script.status = {{"en-US", AssetStatus::installed}, {"de-DE", AssetStatus::supported}};
        audio.file = {{16000, 1}, 16000};
    }

    // Runs the program in process. The fakes keep their state between calls within a test, so
    // loops that call this must reset whatever an earlier run changed.
    Outcome run(std::vector<std::string> args) {
        Outcome outcome;
        const Streams streams{[&](std::string_view s) { outcome.out.emplace_back(s); },
                              [&](std::string_view s) { outcome.err += s; }};
        outcome.status = main(args, {speech, audio}, streams);
        return outcome;
    }
};

TEST(ProgramArgument, FirstFlagTakesTheNextElement) {
    using Args = std::vector<std::string>;
    // A flag in last place has no value and counts as absent, the same as a flag that is missing.
    EXPECT_EQ(argument("--locale", Args{"probe", "--locale"}), std::nullopt);
    EXPECT_EQ(argument("--locale", Args{"probe"}), std::nullopt);
    EXPECT_EQ(argument("--locale", Args{"probe", "--locale", "de-DE", "--locale", "fr-FR"}), "de-DE");
    // The value is taken as it stands, even when it is another flag.
    EXPECT_EQ(argument("--locale", Args{"probe", "--locale", "--install"}), "--install");
}

TEST_F(Program, UsageFailures) {
    // The command is matched by exact case and must come first, so "Probe" and a leading --locale
    // both get the general usage. transcribe wants its file right behind it: in the sixth case
    // "--locale" stands there, and the later "a.m4a" does not make up for it.
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{}, usage},
        {{"Probe"}, usage},
        {{"PROBE", "--install"}, usage},
        {{"--locale", "en-US", "probe"}, usage},
        {{"transcribe"}, transcribeUsage},
        {{"transcribe", "--locale", "de-DE", "a.m4a"}, transcribeUsage},
        {{"transcribe", "--install"}, transcribeUsage},
    };
    for (const auto& [args, message] : cases) {
        const Outcome o = run(args);
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.err, message);
        // A usage failure must leave standard output empty, so a reader of it never sees a partial
        // record.
        EXPECT_TRUE(o.out.empty());
    }
}

TEST_F(Program, UnavailableRecognizerFailsEveryInvocation) {
    speech.script.available = false;
    // The empty and the unknown command line would get the usage text if the recognizer were
    // available; here the availability check comes first.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"probe"}, {"nonsense"}}) {
        const Outcome o = run(args);
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.err, "veltrane-speech: this Mac is older than macOS 26, which is where SpeechAnalyzer arrived\n");
        EXPECT_TRUE(o.out.empty());
    }
}

TEST_F(Program, ProbeRecords) {
    struct Case {
        std::vector<std::string> args;
        SpeechScript::Request request;
        const char* json;
        const char* err;
    };
    // The record repeats the locale as typed, so en_US stays en_US although it is matched to the
    // installed en-US. Installing en-US prints nothing because the model is already there. For
    // de-DE the three request modes give a missing model, a success and a failed download. In the
    // last case "--install" serves as both the locale and the switch, and the error text shows its
    // normalised form, und-install.
    const Case cases[] = {
        {{"probe"}, SpeechScript::Request::none, R"({"available":true,"locale":"en-US","status":"installed"})", ""},
        {{"probe", "--locale"}, SpeechScript::Request::none, R"({"available":true,"locale":"en-US","status":"installed"})", ""},
        {{"probe", "--locale", "en_US"}, SpeechScript::Request::none,
         R"({"available":true,"locale":"en_US","status":"installed"})", ""},
        {{"probe", "--locale", "de-DE", "--locale", "fr-FR"}, SpeechScript::Request::none,
         R"({"available":false,"locale":"de-DE","status":"not-installed","detail":"run `probe --install` to download it"})", ""},
        {{"probe", "--locale", "fr-FR", "extra"}, SpeechScript::Request::none,
         R"({"available":false,"locale":"fr-FR","status":"not-installed","detail":"run `probe --install` to download it"})", ""},
        {{"probe", "--install"}, SpeechScript::Request::none, R"({"available":true,"locale":"en-US","status":"installed"})", ""},
        {{"probe", "--install", "--locale", "de-DE"}, SpeechScript::Request::none,
         R"({"available":false,"locale":"de-DE","status":"unavailable","detail":"The speech model for de-DE is not installed on this device."})",
         "installing the speech model\n"},
        {{"probe", "--locale", "de-DE", "--install"}, SpeechScript::Request::works,
         R"({"available":true,"locale":"de-DE","status":"installed"})", "installing the speech model\n"},
        {{"probe", "--install", "--locale", "de-DE"}, SpeechScript::Request::fails,
         R"({"available":false,"locale":"de-DE","status":"unavailable","detail":"download failed"})",
         "installing the speech model\n"},
        {{"probe", "--locale", "--install"}, SpeechScript::Request::none,
         R"({"available":false,"locale":"--install","status":"unavailable","detail":"The speech model for und-install is not installed on this device."})",
         "installing the speech model\n"},
    };
    for (const Case& c : cases) {
        // The case whose request works marks de-DE as installed in the shared fake. Without this
        // reset the failing case after it would find the model present and never try a download.
        speech.script.status["de-DE"] = AssetStatus::supported;
        speech.script.request = c.request;
        const Outcome o = run(c.args);
        // Holds for each case, including those with a failed install: a probe that can give its
        // answer succeeds.
        EXPECT_EQ(o.status, 0) << c.json;
        // The record and its newline are two separate writes, in this order.
        EXPECT_EQ(o.out, (std::vector<std::string>{c.json, "\n"}));
        EXPECT_EQ(o.err, c.err) << c.json;
    }
}

TEST_F(Program, UnencodableRecordIsAFailure) {
    // A typed locale that is not UTF-8 cannot be written back as JSON text.
    const Outcome o = run({"probe", "--locale", "\xff\xfe"});
    EXPECT_EQ(o.status, 2);
    // Holds because the record is encoded completely before the first write.
    EXPECT_TRUE(o.out.empty());
    EXPECT_EQ(o.err, "veltrane-speech: could not encode output\n");
}

TEST_F(Program, TranscribeRecord) {
    // Delivered out of time order on purpose of the check below, which expects cues sorted by
    // start: 0.25, 1.5, 3. The run without a time range adds to its cue's text but gives no word,
    // and the last result has no timed run at all, so its cue has no words key.
    speech.script.results = {
        result(1.5, 2.25, {{"a/b", VeltraneSpeech::TimeRange{1.5, 2}}, {" \"q\"", std::nullopt}}),
        said(0.25, 1, "first"),
        result(3, 4, {{"no words", std::nullopt}}),
    };
    // A single leading dash is accepted in a file name, and transcribe ignores --install. The
    // locale is typed as en_US, but unlike probe this command prints the normalised en-US.
    const Outcome o = run({"transcribe", "-a.wav", "--locale", "en_US", "--install"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out.size(), 2u);
    // The slashes in the engine name and in "a/b" stay unescaped, while the quotes inside the text
    // are escaped. Whole numbers appear without a fraction, as in "end":1.
    EXPECT_EQ(o.text(),
              R"({"engine":"pocketsphinx/en-US","locale":"en-US","audioDuration":1,"cues":[)"
              R"({"start":0.25,"end":1,"text":"first","words":[{"start":0.25,"end":1,"text":"first"}]},)"
              R"({"start":1.5,"end":2.25,"text":"a/b \"q\"","words":[{"start":1.5,"end":2,"text":"a/b"}]},)"
              R"({"start":3,"end":4,"text":"no words"}]})"
              "\n");
    // One second of audio is handled in a single step, which goes straight to 0.95; 1.0 follows at
    // the end. Unlike the JSON numbers, progress keeps the fraction in 1.0.
    EXPECT_EQ(o.err, "progress 0.95\nprogress 1.0\n");
}

TEST_F(Program, TranscribeFailures) {
    struct Case {
        const char* locale;
        int failOnRead;
        std::vector<VeltraneSpeech::RecognizerResult> results;
        const char* err;
    };
    // The audio lasts 25 seconds and is read in three steps, each worth 0.95 / 3, or about 0.3167.
    // The missing model is found before any progress is printed. Failing read 1, the second one,
    // leaves just the first progress line. With no results all steps complete, 1.0 included, and
    // the run still fails.
    const Case cases[] = {
        {"de-DE", -1, {said(0, 1, "x")}, "veltrane-speech: The speech model for de-DE is not installed on this device.\n"},
        {"en-US", 1, {said(0, 1, "x")}, "progress 0.31666666666666665\nveltrane-speech: disk went away\n"},
        {"en-US", -1, {}, "progress 0.31666666666666665\nprogress 0.6333333333333333\nprogress 0.95\nprogress 1.0\n"
                          "veltrane-speech: No speech was recognised in that audio.\n"},
    };
    for (const Case& c : cases) {
        // Set anew for each case, since failOnRead differs; the count of reads starts from zero
        // whenever a file is opened.
        audio.file = {{44100, 2}, 25 * 44100, c.failOnRead};
        speech.script.results = c.results;
        const Outcome o = run({"transcribe", "a.wav", "--locale", c.locale});
        EXPECT_EQ(o.status, 2);
        EXPECT_TRUE(o.out.empty());
        EXPECT_EQ(o.err, c.err);
    }
}

// ---- the built program ----------------------------------------------------------------------

struct Launched {
    // Stays -1 if the program did not end by a normal exit, for example when a signal killed it,
    // so it cannot be mistaken for a real exit status.
    int status = -1;
    std::string out, err;
};

// Gives an empty string when the file cannot be opened, the same as for an empty file.
std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the built program through the shell and collects what it wrote. Arguments are wrapped in
// single quotes, which keeps spaces intact, but an argument must not contain a single quote
// itself.
Launched launch(const std::vector<std::string>& args) {
    const auto& files = VeltraneSpeech::TestAudio::files();
    std::string command = std::string("'") + VELTRANE_SPEECH_PROGRAM + "'";
    for (const auto& arg : args) command += " '" + arg + "'";
    // Each launch overwrites the same two files in the shared test folder, so they are read back
    // before returning and launches must not overlap.
    const auto out = files.folder / "stdout", err = files.folder / "stderr";
    command += " >'" + out.string() + "' 2>'" + err.string() + "' </dev/null";
    Launched run;
    const int status = std::system(command.c_str());
    // std::system returns a wait status, from which the exit code has to be extracted before it
    // can be compared with 0 or 2.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = slurp(out);
    run.err = slurp(err);
    return run;
}

TEST(ProgramEndToEnd, ProbeThePackagedModel) {
    // Checked first because launch needs the test folder for its output files, even though no
    // audio is used here.
    ASSERT_TRUE(VeltraneSpeech::TestAudio::files().made);
    const Launched installed = launch({"probe"});
    EXPECT_EQ(installed.status, 0);
    EXPECT_EQ(installed.out, "{\"available\":true,\"locale\":\"en-US\",\"status\":\"installed\"}\n");
    EXPECT_EQ(installed.err, "");

    const Launched other = launch({"probe", "--locale", "de-DE"});
    EXPECT_EQ(other.status, 0);
    EXPECT_EQ(other.out, "{\"available\":false,\"locale\":\"de-DE\",\"status\":\"not-installed\","
                         "\"detail\":\"run `probe --install` to download it\"}\n");

    // No model can be fetched for de-DE, so the install fails. The notice still goes to standard
    // error, the reason lands in the record, and the exit status is 0.
    const Launched install = launch({"probe", "--install", "--locale", "de-DE"});
    EXPECT_EQ(install.status, 0);
    EXPECT_EQ(install.err, "installing the speech model\n");
    EXPECT_EQ(install.out, "{\"available\":false,\"locale\":\"de-DE\",\"status\":\"unavailable\","
                           "\"detail\":\"The speech model for de-DE is not installed on this device.\"}\n");
}

TEST(ProgramEndToEnd, TranscribeWavAndM4a) {
    const auto& files = VeltraneSpeech::TestAudio::files();
    ASSERT_TRUE(files.made);
    // Both files hold the same speech, so a compressed container has to meet the same expectations
    // as plain WAV.
    for (const auto& path : {files.speechWav, files.speechM4a}) {
        const Launched run = launch({"transcribe", path.string()});
        EXPECT_EQ(run.status, 0) << run.err;
        ASSERT_FALSE(run.out.empty());
        EXPECT_EQ(run.out.find('\n'), run.out.size() - 1);  // exactly one line
        const JSONValue record = JSONValue::parse(run.out);
        EXPECT_EQ(*record["engine"]->stringValue(), "pocketsphinx/en-US");
        EXPECT_EQ(*record["locale"]->stringValue(), "en-US");
        // The file has two pauses of 1.5 seconds and the sentence twice, so 10.2 seconds leaves
        // about 3.6 for each sentence. The tolerance allows for small differences in the generated
        // speech and in the encoding.
        EXPECT_NEAR(*record["audioDuration"]->doubleValue(), 10.2, 0.5);
        const auto& cues = *record["cues"]->arrayValue();
        // The sentence is spoken twice with a pause between, so at least two cues are expected.
        // The recognised words themselves are not compared, only the shape of the record.
        ASSERT_GE(cues.size(), 2u);
        for (const JSONValue& cue : cues) {
            EXPECT_LT(*cue["start"]->doubleValue(), *cue["end"]->doubleValue());
            EXPECT_FALSE(cue["text"]->stringValue()->empty());
            // Looking up a missing key gives null, so this checks that no speaker key is written.
            EXPECT_EQ(cue["speaker"], nullptr);
            // Stops the test here when the key is missing, because the next line dereferences it.
            ASSERT_NE(cue["words"], nullptr);
            EXPECT_FALSE(cue["words"]->arrayValue()->empty());
        }
        std::istringstream lines(run.err);
        std::string line, last;
        // A successful run may write nothing but progress lines to standard error, and the final
        // one must be 1.0.
        while (std::getline(lines, line)) {
            EXPECT_EQ(line.rfind("progress ", 0), 0u) << line;
            last = line;
        }
        EXPECT_EQ(last, "progress 1.0");
    }
}

TEST(ProgramEndToEnd, TranscribeFailures) {
    const auto& files = VeltraneSpeech::TestAudio::files();
    ASSERT_TRUE(files.made);
    // A missing file and a missing model fail before any progress is printed. Silence can be read
    // in full, so its progress reaches 1.0 before the lack of speech is reported.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"transcribe", (files.folder / "missing.wav").string()},
         "veltrane-speech: That audio could not be read: No such file or directory\n"},
        {{"transcribe", files.speechWav.string(), "--locale", "fr-FR"},
         "veltrane-speech: The speech model for fr-FR is not installed on this device.\n"},
        {{"transcribe", files.silenceWav.string()},
         "progress 0.95\nprogress 1.0\nveltrane-speech: No speech was recognised in that audio.\n"},
        {{}, usage},
    };
    for (const auto& [args, err] : cases) {
        const Launched run = launch(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, err);
    }
    // Kept out of the table because only the start of the message is compared; the reason after
    // the colon is left open.
    const Launched text = launch({"transcribe", files.text.string()});
    EXPECT_EQ(text.status, 2);
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(text.err.rfind("veltrane-speech: That audio could not be read: ", 0), 0u) << text.err;
}

}  // namespace
}  // namespace VeltraneSpeechProgram
