// Command-line options of ravlin-cli.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace ravlin_cli {

// One field per option; defaults are the values used when the option is absent.
struct cli_args {
    std::string audio_path;
    std::string model_path;
    std::string batch_path;
    bool batch_jsonl = false;
    int32_t batch_size = 0;
    std::string output_path;
    bool quiet = false;
    int32_t repeat = 1;
    int32_t threads = 0;  // 0: the engine chooses
    int32_t n_ctx = 0;
    int32_t kv_type = 0;  // 0 auto, 1 f32, 2 f16
    int32_t backend = 0;  // ravlin_backend_request value
    int32_t device = -1;  // -1: automatic choice
    bool no_mmap = false;
    bool list_devices = false;

    std::string language;
    bool translate = false;
    bool instruct = false;
    std::string target_language;
    int32_t timestamps = 1;  // 0 none, 1 auto, 2 segment, 3 word, 4 token
    std::vector<std::string> vocabulary;
    std::string prompt;
    std::string prefix;
    bool raw_tokens = false;
    int32_t spec_k_drafts = -1;

    // Whisper run extension.
    bool whisper_given = false;
    std::string initial_prompt;
    bool temperature_given = false;
    float temperature = 0.0f;
    bool condition_on_prev_tokens = false;
    int32_t prompt_condition = 0;  // 0 first, 1 all

    bool itn_given = false;
    bool itn = false;
    bool pnc_given = false;
    bool pnc = true;
    bool diarize_given = false;
    bool diarize = true;
    int32_t style = 0;  // 0 not given, 1 verbatim, 2 clean

    std::vector<std::string> allow;
    int32_t top = 0;
    std::string diar_preset;
    double vad_threshold = -1.0;
    double turn_threshold = -1.0;

    int32_t stream_chunk_ms = 0;
    int32_t stream_att_right = -1;
    int32_t stream_buf_left_ms = -1;
    int32_t stream_buf_chunk_ms = -1;
    int32_t stream_buf_right_ms = -1;
    int32_t stream_voxtral_delay = -1;
};

// What parse_args decided: go on with the options, or end the program with `exit_code`.
struct parse_outcome {
    bool proceed = true;
    int exit_code = 0;
};

// Parses argv[1..argc-1] into `args`. Errors (message, then the usage text) and the
// help text go to `err`. Does not run the checks that combine options.
parse_outcome parse_args(int argc, const char* const* argv, cli_args& args, FILE* err);

// Checks that combine options (audio path against --batch and the like). On failure
// prints the message and the usage text to `err`.
parse_outcome check_args(const cli_args& args, const std::string& prog, FILE* err);

// The usage text with `prog` as the program name; ends with a newline.
std::string usage_text(const std::string& prog);

// A base-10 index of at least one digit, optional minus, no blanks, in 32-bit range and
// not negative ("-0" is 0). Leaves `index` unchanged when the text does not pass.
bool parse_device_index(const char* text, int32_t& index);

// C-library style numbers: leading white space skipped, conversion stops at the first
// character that does not fit, no digits gives 0. Integers are clamped to the 32-bit range.
int32_t c_atoi(const char* text);
double c_atof(const char* text);

// Reads a whole file; false when it cannot be opened or read (a directory, say).
bool read_whole_file(const std::string& path, std::string& out);

// Splits `text` at `sep`, trims ASCII white space from both ends of each piece and
// appends the non-empty pieces to `out`.
void append_trimmed_terms(const std::string& text, char sep, std::vector<std::string>& out);

}  // namespace ravlin_cli
