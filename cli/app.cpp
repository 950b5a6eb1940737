/*
 * Runs the command line from parsed options to exit status. Options are parsed first, and a device
 * listing branches off before the input checks; otherwise logging is installed, the output file
 * opened, and control goes to the batch run or to a single WAV file. The output file is owned here
 * and lent to the run functions as a plain pointer, which is null without an output path.
 * Everything happens inside cli_main's handlers, so an exception from a step still becomes a
 * message and status 1.
 */
#include "app.h"

#include <cstring>
#include <exception>
#include <memory>

#include "wav.h"

namespace ravlin_cli {
namespace {

struct FileCloser {
    void operator()(FILE* f) const {
        if (f) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

int run(int argc, char** argv) {
    cli_args args;
    const parse_outcome parsed = parse_args(argc, argv, args, stderr);
    if (!parsed.proceed) return parsed.exit_code;

    // Listing devices needs no audio, so it comes before check_args, which would reject a command
    // line without input.
    if (args.list_devices) {
        install_logging(args);
        return list_devices();
    }
    const std::string prog = argc > 0 && argv[0] ? argv[0] : "ravlin-cli";
    const parse_outcome checked = check_args(args, prog, stderr);
    if (!checked.proceed) return checked.exit_code;

    install_logging(args);

    FilePtr out;
    if (!args.output_path.empty()) {
        // Opening the output first makes a bad path fail before any audio or model is loaded. Mode
        // "wb" empties an existing file at once, even if a later step fails.
        out.reset(std::fopen(args.output_path.c_str(), "wb"));
        if (!out) {
            std::fprintf(stderr, "error: cannot open %s for writing\n", args.output_path.c_str());
            return 1;
        }
    }

    if (!args.batch_path.empty()) return run_asr_batch(args, out.get());

    std::vector<float> samples;
    std::string error;
    if (!load_wav_mono_16k(args.audio_path, samples, error)) {
        std::fprintf(stderr, "wav: %s\n", error.c_str());
        return 1;
    }
    std::printf("audio: %s\n", args.audio_path.c_str());
    std::printf("  samples:    %zu\n", samples.size());
    // The loader delivers 16 kHz mono, so 24000 samples print as 1.500 s.
    std::printf("  duration:   %.3f s\n", static_cast<double>(samples.size()) / 16000.0);
    std::printf("  sample rate 16000 Hz mono float32\n");

    // Without a model the run ends successfully once the audio has been loaded and described.
    if (args.model_path.empty()) {
        std::printf("model: (none specified, skipping load)\n");
        return 0;
    }
    return run_model_file(args, samples, out.get());
}

}  // namespace

std::string log_line(int level, const char* text) {
    const char* prefix;
    switch (level) {
        // The empty string tells log_cb to write nothing; the other levels give at least a
        // newline.
        case RAVLIN_LOG_NONE: return {};
        case RAVLIN_LOG_INFO: prefix = "[info]"; break;
        case RAVLIN_LOG_WARN: prefix = "[warn]"; break;
        case RAVLIN_LOG_ERROR: prefix = "[error]"; break;
        case RAVLIN_LOG_DEBUG: prefix = "[debug]"; break;
        case RAVLIN_LOG_CONT: prefix = ""; break;
        default: prefix = "[?]"; break;
    }
    std::string line = prefix;
    // The space is added even to an empty prefix, so the line is never empty and back() below is
    // valid when text is null.
    line += ' ';
    if (text) line += text;
    // A newline is added only if missing, so messages that bring their own don't leave blank
    // lines.
    if (line.back() != '\n') line += '\n';
    return line;
}

void log_cb(ravlin_log_level level, const char* text, void*) {
    const std::string line = log_line(level, text);
    if (!line.empty()) std::fputs(line.c_str(), stderr);
}

void install_logging(const cli_args& args) {
    // -q silences the engine: a null callback drops its messages and ggml's.
    ravlin_log_set(args.quiet ? nullptr : log_cb, nullptr);
}

int cli_main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        // Standard output may be buffered, so it is flushed first to keep earlier results ahead of
        // the error where both streams share a terminal.
        std::fflush(stdout);
        std::fprintf(stderr, "error: %s\n", e.what());
    } catch (...) {
        std::fflush(stdout);
        std::fprintf(stderr, "error: unexpected failure\n");
    }
    return 1;
}

}  // namespace ravlin_cli
