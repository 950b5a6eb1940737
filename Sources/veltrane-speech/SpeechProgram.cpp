/*
 * Runs one command against the given platform and turns its outcome into a JSON record or an error
 * line. main builds a Program, whose start checks that the recognizer is available before the
 * first argument selects the command. Both commands work through SpeechAnalyzerTranscriber and
 * wrap what they learn in a small record type, which emit encodes and writes. Failures that end
 * the run go through fail, which throws Exit up to main, so no handler on the way may swallow it.
 */
#include "SpeechProgram.h"

#include <exception>

#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneKernel/Text/NumberText.h"

namespace VeltraneSpeechProgram {

using VeltraneKernel::JSONWriter;
using VeltraneModels::TranscriptCue;
using VeltraneSpeech::Locale;
using VeltraneSpeech::SpeechAnalyzerTranscriber;

namespace {

constexpr std::string_view usage = "usage: veltrane-speech {probe|transcribe <file>} [--locale en-US] [--install]";
constexpr std::string_view transcribeUsage = "usage: veltrane-speech transcribe <file> [--locale en-US]";
constexpr std::string_view unavailable =
    "this Mac is older than macOS 26, which is where SpeechAnalyzer arrived";
constexpr std::string_view notInstalledDetail = "run `probe --install` to download it";
constexpr std::string_view defaultLocale = "en-US";
constexpr std::string_view enginePrefix = "pocketsphinx/";

// Unwinds to `main` with the exit status after `fail` has written its line.
struct Exit {
    // Exit does not derive from std::exception, so the handlers for that type in Program let it
    // pass.
    int status;
};

struct ProbeOut {
    bool available = false;
    std::string locale;
    std::string status;
    std::optional<std::string> detail;

    void encode(JSONWriter& w) const {
        w.beginObject()
            .field("available", available)
            .field("locale", locale)
            .field("status", status)
            .field("detail", detail)
            .endObject();
    }
};

// Borrows the word, as CueOut and TranscribeOut borrow their data, so it may live only as long as
// the value being encoded.
struct WordOut {
    const TranscriptCue::Word& word;

    void encode(JSONWriter& w) const {
        w.beginObject().field("start", word.startTime).field("end", word.endTime).field("text", word.text).endObject();
    }
};

struct CueOut {
    const TranscriptCue& cue;

    void encode(JSONWriter& w) const {
        w.beginObject().field("start", cue.startTime).field("end", cue.endTime).field("text", cue.text);
        // A cue without word timings leaves the key out instead of writing an empty array.
        if (cue.words) {
            w.key("words").beginArray();
            for (const auto& word : *cue.words) w.encode(WordOut{word});
            w.endArray();
        }
        w.endObject();
    }
};

struct TranscribeOut {
    const SpeechAnalyzerTranscriber::Result& result;

    void encode(JSONWriter& w) const {
        w.beginObject()
            .field("engine", std::string(enginePrefix) + result.locale)
            .field("locale", result.locale)
            .field("audioDuration", result.audioDuration)
            .key("cues")
            .beginArray();
        for (const auto& cue : result.cues) w.encode(CueOut{cue});
        w.endArray().endObject();
    }
};

class Program {
public:
    // Members are initialised in the order they are declared, so localeID_ must stay ahead of
    // locale_, which is built from it. The typed spelling is kept because probe prints it back
    // unchanged.
    Program(const std::vector<std::string>& args, SpeechAnalyzerTranscriber::Platform platform, const Streams& streams)
        : args_(args),
          localeID_(argument("--locale", args).value_or(std::string(defaultLocale))),
          locale_(localeID_),
          platform_(platform),
          streams_(streams) {}

    void start() {
        // Comes before any look at the arguments, so even an empty command line reports the
        // missing recognizer and not the usage.
        if (!platform_.speech.isAvailable()) fail(unavailable);
        run();
    }

private:
    void run() {
        if (args_.empty()) fail(usage);
        if (args_[0] == "probe") return probe();
        if (args_[0] == "transcribe") return transcribe();
        fail(usage);
    }

    void probe() {
        bool install = false;
        // The switch counts at any position, even as the value of --locale: `probe --locale
        // --install` both names the locale "--install" and asks for an install.
        for (const auto& arg : args_) install = install || arg == "--install";
        if (install) {
            try {
                SpeechAnalyzerTranscriber::installModel(
                    locale_, [this] { streams_.err("installing the speech model\n"); }, platform_);
            } catch (const std::exception& failure) {
                // A failed install is an answer to the probe, not a failure of the program: the
                // record carries the reason and the exit status stays 0.
                emit(ProbeOut{false, localeID_, "unavailable", std::string(failure.what())});
                return;
            }
        }
        // Asked after the install step, so the record shows the state the install left behind.
        const bool installed = SpeechAnalyzerTranscriber::isInstalled(locale_, platform_);
        emit(ProbeOut{installed, localeID_, installed ? "installed" : "not-installed",
                      installed ? std::nullopt : std::optional<std::string>(notInstalledDetail)});
    }

    void transcribe() {
        // The file must directly follow the command. Only a double dash marks a flag here, so
        // "-a.wav" is accepted as a file name.
        if (args_.size() < 2 || args_[1].starts_with("--")) fail(transcribeUsage);
        auto progress = [this](double value) {
            streams_.err("progress " + VeltraneKernel::NumberText::description(value) + "\n");
        };
        std::optional<SpeechAnalyzerTranscriber::Result> result;
        try {
            result = SpeechAnalyzerTranscriber::transcribe(args_[1], locale_, progress, platform_);
        } catch (const std::exception& failure) {
            // fail does not return, so result holds a value whenever the line after this block is
            // reached.
            fail(failure.what());
        }
        emit(TranscribeOut{*result});
    }

    template <class Record>
    void emit(const Record& record) {
        JSONWriter::Options options;
        options.escapeSlashes = false;
        std::string json;
        try {
            // The whole record is encoded before anything is written, so an encoding failure
            // leaves standard output empty.
            json = JSONWriter::encodeText(record, options);
        } catch (const std::exception&) {
            fail("could not encode output");
        }
        streams_.out(json);
        streams_.out("\n");
    }

    [[noreturn]] void fail(std::string_view message) {
        streams_.err("veltrane-speech: " + std::string(message) + "\n");
        throw Exit{2};
    }

    const std::vector<std::string>& args_;
    std::string localeID_;
    Locale locale_;
    SpeechAnalyzerTranscriber::Platform platform_;
    const Streams& streams_;
};

}  // namespace

std::optional<std::string> argument(std::string_view flag, const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == flag) {
            // The next element is returned even if it looks like a flag itself, and a later repeat
            // of the flag is not considered.
            if (i + 1 < args.size()) return args[i + 1];
            return std::nullopt;
        }
    }
    return std::nullopt;
}

int main(const std::vector<std::string>& args, SpeechAnalyzerTranscriber::Platform platform, const Streams& streams) {
    try {
        Program(args, platform, streams).start();
    } catch (const Exit& exit) {
        return exit.status;
    }
    return 0;
}

}  // namespace VeltraneSpeechProgram
