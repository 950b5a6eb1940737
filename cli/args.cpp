/*
 * Turns the command line into a cli_args and decides whether the program goes on. parse_args
 * builds a table whose handlers write straight into the caller's cli_args, then walks the
 * arguments, so repeated options apply in the order given. A handler answers with an error text or
 * an empty string, and the first error ends parsing with the message, the usage text and status 1.
 * check_args afterwards tests combinations that no single option can judge. The number and list
 * helpers below are shared by the handlers and set how lenient each option is.
 */
#include "args.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace ravlin_cli {
namespace {

// The set is fixed and independent of the locale. Comparing characters directly also avoids
// isspace, which is undefined for negative char values such as UTF-8 bytes where char is signed.
bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Looks `value` up in a list of names; returns the index, or -1.
int choice_index(const char* value, std::initializer_list<const char*> names) {
    int i = 0;
    for (const char* n : names) {
        if (std::strcmp(value, n) == 0) return i;
        ++i;
    }
    return -1;
}

// Handler of one option: gets the value (null for flags), returns an error message or "".
using Handler = std::function<std::string(const char*)>;

struct Option {
    const char* name;
    const char* alias;  // short form, or null
    bool takes_value;
    Handler apply;
};

// The handlers keep references to fields of `a`, so the table must not outlive it. Each helper
// lambda below returns a handler bound to one field; options that touch several fields have their
// own lambda.
std::vector<Option> option_table(cli_args& a) {
    auto text = [](std::string& field) {
        return [&field](const char* v) { field = v; return std::string(); };
    };
    auto flag = [](bool& field) {
        return [&field](const char*) { field = true; return std::string(); };
    };
    auto plain_int = [](int32_t& field) {
        return [&field](const char* v) { field = c_atoi(v); return std::string(); };
    };
    // A value below the minimum is an error and leaves the field as it was. Text without digits
    // reads as 0, so it passes where the minimum is 0 and fails where it is 1.
    auto at_least = [](int32_t& field, int32_t min, const char* msg) {
        return [&field, min, msg](const char* v) {
            const int32_t n = c_atoi(v);
            if (n < min) return std::string(msg);
            field = n;
            return std::string();
        };
    };
    // Unlike at_least, this corrects instead of refusing: 0, -3 or "abc" all become 1.
    auto raised_to_one = [](int32_t& field) {
        return [&field](const char* v) {
            const int32_t n = c_atoi(v);
            field = n < 1 ? 1 : n;
            return std::string();
        };
    };
    // Names and values are matched by position and must have equal length, because values[i] is
    // read without a check. A new name therefore needs its number at the same place.
    auto choice = [](int32_t& field, std::initializer_list<const char*> names, std::vector<int32_t> values,
                     const char* msg) {
        // The array behind an initializer_list ends with the call that made it, so the pointers
        // are copied into a vector the handler can own. The names themselves are string literals
        // and last for the whole program.
        std::vector<const char*> list(names);
        return [&field, list, values, msg](const char* v) {
            for (size_t i = 0; i < list.size(); ++i)
                if (std::strcmp(v, list[i]) == 0) {
                    field = values[i];
                    return std::string();
                }
            return std::string(msg);
        };
    };
    auto unit_interval = [](double& field, const char* msg) {
        return [&field, msg](const char* v) {
            const double x = c_atof(v);
            // Written as a negated range test so that NaN, which strtod accepts as text, is
            // refused too; `x < 0 || x > 1` would let it through.
            if (!(x >= 0.0 && x <= 1.0)) return std::string(msg);
            field = x;
            return std::string();
        };
    };
    // `given` records that the user chose at all, so an explicit "off" can be told from no option.
    // With both --itn and --no-itn present, the later one sets the value.
    auto tri_state = [](bool& given, bool& value, bool on) {
        return [&given, &value, on](const char*) {
            given = true;
            value = on;
            return std::string();
        };
    };

    return {
        {"--model", "-m", true, text(a.model_path)},
        {"--batch", nullptr, true, text(a.batch_path)},
        {"--batch-jsonl", nullptr, false, flag(a.batch_jsonl)},
        {"--batch-size", nullptr, true, at_least(a.batch_size, 0, "error: --batch-size must be >= 0\n")},
        {"--output", "-o", true, text(a.output_path)},
        {"--quiet", "-q", false, flag(a.quiet)},
        {"--repeat", "-r", true, raised_to_one(a.repeat)},
        {"--threads", nullptr, true, raised_to_one(a.threads)},
        {"--n-ctx", nullptr, true, at_least(a.n_ctx, 0, "error: --n-ctx must be >= 0 (0 = model max)\n")},
        {"--kv-type", nullptr, true,
         choice(a.kv_type, {"auto", "f32", "f16"}, {0, 1, 2}, "error: --kv-type must be auto, f32, or f16\n")},
        {"--backend", nullptr, true,
         choice(a.backend, {"auto", "cpu", "metal", "vulkan", "cpu_accel", "cuda", "rocm"}, {0, 1, 2, 3, 4, 5, 6},
                "error: --backend must be auto, cpu, cpu_accel, metal, vulkan, cuda, or rocm\n")},
        {"--device", nullptr, true,
         [&a](const char* v) {
             if (!parse_device_index(v, a.device)) return std::string("error: --device must be an integer index >= 0\n");
             return std::string();
         }},
        {"--no-mmap", nullptr, false, flag(a.no_mmap)},
        {"--list-devices", nullptr, false, flag(a.list_devices)},
        {"--language", "-l", true, text(a.language)},
        {"--translate", "-t", false,
         [&a](const char*) {
             // Translate and instruct exclude each other, so setting one clears the other. --task
             // writes both fields as well, and whichever of the two options comes last decides.
             a.translate = true;
             a.instruct = false;
             return std::string();
         }},
        {"--task", nullptr, true,
         [&a](const char* v) {
             const int i = choice_index(v, {"transcribe", "translate", "instruct"});
             if (i < 0) return std::string("error: --task must be transcribe, translate or instruct\n");
             // "transcribe" has index 0 and matches neither comparison, so it clears both fields
             // and undoes an earlier --translate.
             a.translate = i == 1;
             a.instruct = i == 2;
             return std::string();
         }},
        {"--target-language", nullptr, true, text(a.target_language)},
        {"--timestamps", nullptr, true,
         choice(a.timestamps, {"none", "auto", "segment", "word", "token"}, {0, 1, 2, 3, 4},
                "error: --timestamps must be auto, none, segment, word, or token\n")},
        {"--vocabulary", nullptr, true,
         [&a](const char* v) {
             // Terms are appended, so repeated --vocabulary and --vocabulary-file options add up
             // instead of replacing each other.
             append_trimmed_terms(v, ',', a.vocabulary);
             return std::string();
         }},
        {"--vocabulary-file", nullptr, true,
         [&a](const char* v) {
             std::string body;
             if (!read_whole_file(v, body)) return "error: cannot read " + std::string(v) + "\n";
             // A UTF-8 byte order mark isn't whitespace to the trimming step and would otherwise
             // stick to the first term. A file shorter than three bytes simply doesn't match.
             if (body.compare(0, 3, "\xEF\xBB\xBF") == 0) body.erase(0, 3);
             append_trimmed_terms(body, '\n', a.vocabulary);
             return std::string();
         }},
        {"--prompt", nullptr, true, text(a.prompt)},
        {"--prefix", nullptr, true, text(a.prefix)},
        {"--raw-tokens", nullptr, false, flag(a.raw_tokens)},
        {"--spec-k-drafts", nullptr, true,
         at_least(a.spec_k_drafts, -1, "error: --spec-k-drafts must be -1 (family default), 0 (off), or > 0\n")},
        {"--initial-prompt", nullptr, true,
         [&a](const char* v) {
             a.initial_prompt = v;
             // Options of this group also set whisper_given, so later code can see that one of
             // them was used even if its value equals the default.
             a.whisper_given = true;
             return std::string();
         }},
        {"--temperature", nullptr, true,
         [&a](const char* v) {
             a.temperature = static_cast<float>(c_atof(v));
             a.temperature_given = true;
             a.whisper_given = true;
             return std::string();
         }},
        {"--condition-on-prev-tokens", nullptr, false,
         [&a](const char*) {
             a.condition_on_prev_tokens = true;
             a.whisper_given = true;
             return std::string();
         }},
        {"--prompt-condition", nullptr, true,
         [&a](const char* v) {
             const int i = choice_index(v, {"first", "all"});
             if (i < 0) return std::string("error: --prompt-condition must be first or all\n");
             a.prompt_condition = i;
             a.whisper_given = true;
             return std::string();
         }},
        {"--itn", nullptr, false, tri_state(a.itn_given, a.itn, true)},
        {"--no-itn", nullptr, false, tri_state(a.itn_given, a.itn, false)},
        {"--pnc", nullptr, false, tri_state(a.pnc_given, a.pnc, true)},
        {"--no-pnc", nullptr, false, tri_state(a.pnc_given, a.pnc, false)},
        {"--diarize", nullptr, false, tri_state(a.diarize_given, a.diarize, true)},
        {"--no-diarize", nullptr, false, tri_state(a.diarize_given, a.diarize, false)},
        {"--style", nullptr, true,
         choice(a.style, {"verbatim", "clean"}, {1, 2}, "error: --style must be verbatim or clean\n")},
        {"--allow", nullptr, true,
         [&a](const char* v) {
             const std::string s(v);
             size_t start = 0;
             // Empty pieces are dropped but spaces are kept: "a,, b" gives "a" and " b". This
             // differs from the vocabulary options, which trim each term.
             while (start <= s.size()) {
                 size_t end = s.find(',', start);
                 if (end == std::string::npos) end = s.size();
                 if (end > start) a.allow.push_back(s.substr(start, end - start));
                 start = end + 1;
             }
             if (a.allow.empty()) return std::string("error: --allow needs at least one label\n");
             return std::string();
         }},
        {"--top", nullptr, true, at_least(a.top, 0, "error: --top must be >= 0\n")},
        {"--diar-preset", nullptr, true, text(a.diar_preset)},
        {"--vad-threshold", nullptr, true, unit_interval(a.vad_threshold, "error: --vad-threshold must be in [0, 1]\n")},
        {"--turn-threshold", nullptr, true,
         unit_interval(a.turn_threshold, "error: --turn-threshold must be in [0, 1]\n")},
        {"--stream-chunk-ms", nullptr, true, at_least(a.stream_chunk_ms, 1, "error: --stream-chunk-ms must be > 0\n")},
        {"--stream-att-right", nullptr, true,
         at_least(a.stream_att_right, 0, "error: --stream-att-right must be >= 0\n")},
        {"--stream-buf-left-ms", nullptr, true, plain_int(a.stream_buf_left_ms)},
        {"--stream-buf-chunk-ms", nullptr, true, plain_int(a.stream_buf_chunk_ms)},
        {"--stream-buf-right-ms", nullptr, true, plain_int(a.stream_buf_right_ms)},
        {"--stream-voxtral-delay", nullptr, true, plain_int(a.stream_voxtral_delay)},
    };
}

// Messages bring their own newline, and the usage text follows directly. The result always says
// stop with status 1, so callers can return it as it is.
parse_outcome fail(FILE* err, const std::string& msg, const std::string& prog) {
    std::fputs(msg.c_str(), err);
    std::fputs(usage_text(prog).c_str(), err);
    return {false, 1};
}

}  // namespace

// Reads a whole file; false when it cannot be opened or read (a directory, say).
bool read_whole_file(const std::string& path, std::string& out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    // The old content is dropped only once the file is open, so a failed open leaves `out`
    // untouched, while a read error can leave part of the file in it.
    out.clear();
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    // fread returns 0 both at the end and on an error, so ferror has to tell them apart. On Linux
    // a directory opens for reading and fails only here.
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

// Lenient like atoi but defined for large input: strtoll stops at the first character that doesn't
// fit, so "12abc" gives 12 and "abc" gives 0. It saturates on overflow, and the two comparisons
// clamp the rest, so "3000000000" becomes 2147483647.
int32_t c_atoi(const char* text) {
    errno = 0;
    const long long v = std::strtoll(text, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Text that doesn't start with a number gives 0.0, and "nan" or "inf" are accepted, so callers
// that need a range must check it themselves.
double c_atof(const char* text) { return std::strtod(text, nullptr); }

// Stricter than c_atoi: the whole text must be digits after an optional minus, so "1x", "+1", "-"
// and an empty text all fail. `index` is written only on success.
bool parse_device_index(const char* text, int32_t& index) {
    if (!text) return false;
    const char* p = text;
    bool negative = false;
    if (*p == '-') {
        negative = true;
        ++p;
    }
    if (*p == '\0') return false;
    long long v = 0;
    for (; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + (*p - '0');
        // Testing after each digit keeps v small enough that the next multiplication can't
        // overflow, however long the text. The extra 1 admits the magnitude of INT32_MIN, which
        // the range test below then refuses.
        if (v > static_cast<long long>(INT32_MAX) + 1) return false;
    }
    // The sign is applied before the range test, so "-0" is accepted as 0 and "-5" is refused.
    if (negative) v = -v;
    if (v < 0 || v > INT32_MAX) return false;
    index = static_cast<int32_t>(v);
    return true;
}

// Splits at `sep`, trims both ends of each piece and skips pieces that end up empty: "a, ,b " with
// a comma gives "a" and "b". Since '\r' counts as space, files with CRLF line ends work with '\n'
// as separator.
void append_trimmed_terms(const std::string& text, char sep, std::vector<std::string>& out) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(sep, start);
        if (end == std::string::npos) end = text.size();
        size_t b = start, e = end;
        while (b < e && is_ascii_space(text[b])) ++b;
        while (e > b && is_ascii_space(text[e - 1])) --e;
        if (e > b) out.push_back(text.substr(b, e - b));
        // After the last piece `end` equals the size, so `start` becomes size + 1 and the loop
        // ends; without the + 1 it would repeat that position for ever.
        start = end + 1;
    }
}

// Fields are written while parsing, so after an error `args` holds whatever came before the bad
// option. Callers should use it only when `proceed` is true.
parse_outcome parse_args(int argc, const char* const* argv, cli_args& args, FILE* err) {
    const std::string prog = argc > 0 && argv[0] ? argv[0] : "ravlin-cli";
    const std::vector<Option> table = option_table(args);
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // Help is recognized only where an option may stand: in "-m -h" the second word is the
        // model path. It ends the program with status 0, unlike the errors.
        if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
            std::fputs(usage_text(prog).c_str(), err);
            return {false, 0};
        }
        const Option* match = nullptr;
        for (const Option& o : table)
            if (std::strcmp(arg, o.name) == 0 || (o.alias && std::strcmp(arg, o.alias) == 0)) {
                match = &o;
                break;
            }
        if (match) {
            const char* value = nullptr;
            if (match->takes_value) {
                if (i + 1 >= argc) return fail(err, "error: " + std::string(arg) + " requires an argument\n", prog);
                // The next argument is taken as it is, even with a leading dash, which is what
                // lets "--spec-k-drafts -1" work. The increment keeps the loop from reading the
                // value again as an option.
                value = argv[++i];
            }
            const std::string msg = match->apply(value);
            if (!msg.empty()) return fail(err, msg, prog);
            continue;
        }
        // Reached only when no table entry matched, so anything else with a leading dash is an
        // error, a lone "-" included. An audio file whose name begins with a dash needs a path
        // such as "./-a.wav".
        if (arg[0] == '-') return fail(err, "error: unknown option '" + std::string(arg) + "'\n", prog);
        if (!args.audio_path.empty()) return fail(err, "error: multiple positional arguments\n", prog);
        args.audio_path = arg;
    }
    return {true, 0};
}

parse_outcome check_args(const cli_args& a, const std::string& prog, FILE* err) {
    // Together with the next test this leaves exactly one source of input, so run() can choose
    // between batch and single file by looking at batch_path alone.
    if (!a.audio_path.empty() && !a.batch_path.empty())
        return fail(err, "error: cannot combine positional audio.wav with --batch\n", prog);
    if (a.audio_path.empty() && a.batch_path.empty()) return fail(err, "error: missing audio.wav or --batch\n", prog);
    if (!a.prefix.empty() && !a.batch_path.empty())
        return fail(err, "error: --prefix describes one utterance and cannot be combined with --batch\n", prog);
    // A positive chunk length is what marks a streaming run here, and a repeat count of 1 is an
    // ordinary single run, so only 2 or more conflicts.
    if (a.stream_chunk_ms > 0 && a.repeat >= 2)
        return fail(err, "error: --stream-chunk-ms cannot be combined with --repeat\n", prog);
    return {true, 0};
}

}  // namespace ravlin_cli
