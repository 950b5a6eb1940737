// The option parser: every option's check and message, help, and the combination checks.
#include <gtest/gtest.h>

#include <cmath>

#include "args.h"
#include "test_util.h"

namespace ravlin_cli {
namespace {

using test::capture;

// What one parse_args call produced. `err` holds error text and help text alike, since parse_args
// writes both to the same stream.
struct Parsed {
    parse_outcome outcome;
    cli_args args;
    std::string err;
};

// Runs parse_args on `words` with the program name put in front, because parsing starts at
// argv[1]. The same name is passed to usage_text where the tests compare the printed usage.
Parsed parse(std::vector<std::string> words) {
    words.insert(words.begin(), "ravlin-cli");
    std::vector<const char*> argv;
    // The pointers refer to the strings inside `words`, so they are collected only after the
    // insert above, which may move those strings. `words` lives until the function returns, which
    // covers the call.
    for (const std::string& w : words) argv.push_back(w.c_str());
    Parsed p;
    p.err = capture([&](FILE* err) {
        p.outcome = parse_args(static_cast<int>(argv.size()), argv.data(), p.args, err);
    });
    return p;
}

// One row of a failure table: the words after the program name and the message expected before the
// usage text. The ParseArgs and CheckArgs tables share it.
struct ErrorCase {
    std::vector<std::string> argv;
    std::string message;
};

// Each row is parsed on its own, so a message can come only from that row's option.
TEST(ParseArgs, EachBadValuePrintsItsMessageThenUsageAndExits1) {
    // Many rows sit just outside an accepted value: "F32" shows that names are matched by case,
    // 2147483648 is one above the largest 32-bit integer, and "nan" has to be refused although it
    // compares false with both ends of [0, 1]. The path "/" stands for something that exists but
    // cannot be read as a file.
    const std::vector<ErrorCase> cases = {
        {{"--batch-size", "-1"}, "error: --batch-size must be >= 0\n"},
        {{"--n-ctx", "-5"}, "error: --n-ctx must be >= 0 (0 = model max)\n"},
        {{"--kv-type", "q8"}, "error: --kv-type must be auto, f32, or f16\n"},
        {{"--kv-type", "F32"}, "error: --kv-type must be auto, f32, or f16\n"},
        {{"--backend", "gpu"}, "error: --backend must be auto, cpu, cpu_accel, metal, vulkan, cuda, or rocm\n"},
        {{"--device", "x"}, "error: --device must be an integer index >= 0\n"},
        {{"--device", "-1"}, "error: --device must be an integer index >= 0\n"},
        {{"--device", "+1"}, "error: --device must be an integer index >= 0\n"},
        {{"--device", " 1"}, "error: --device must be an integer index >= 0\n"},
        {{"--device", "1a"}, "error: --device must be an integer index >= 0\n"},
        {{"--device", "2147483648"}, "error: --device must be an integer index >= 0\n"},
        {{"--device", ""}, "error: --device must be an integer index >= 0\n"},
        {{"--device", "-"}, "error: --device must be an integer index >= 0\n"},
        {{"--task", "summarize"}, "error: --task must be transcribe, translate or instruct\n"},
        {{"--timestamps", "words"}, "error: --timestamps must be auto, none, segment, word, or token\n"},
        {{"--spec-k-drafts", "-2"}, "error: --spec-k-drafts must be -1 (family default), 0 (off), or > 0\n"},
        {{"--prompt-condition", "last"}, "error: --prompt-condition must be first or all\n"},
        {{"--style", "raw"}, "error: --style must be verbatim or clean\n"},
        {{"--allow", ""}, "error: --allow needs at least one label\n"},
        {{"--allow", ",,"}, "error: --allow needs at least one label\n"},
        {{"--top", "-1"}, "error: --top must be >= 0\n"},
        {{"--vad-threshold", "1.5"}, "error: --vad-threshold must be in [0, 1]\n"},
        {{"--vad-threshold", "nan"}, "error: --vad-threshold must be in [0, 1]\n"},
        {{"--vad-threshold", "-0.1"}, "error: --vad-threshold must be in [0, 1]\n"},
        {{"--turn-threshold", "2"}, "error: --turn-threshold must be in [0, 1]\n"},
        {{"--turn-threshold", "nan"}, "error: --turn-threshold must be in [0, 1]\n"},
        {{"--stream-chunk-ms", "0"}, "error: --stream-chunk-ms must be > 0\n"},
        {{"--stream-chunk-ms", "-40"}, "error: --stream-chunk-ms must be > 0\n"},
        {{"--stream-att-right", "-1"}, "error: --stream-att-right must be >= 0\n"},
        {{"--vocabulary-file", "/nonexistent/terms.txt"}, "error: cannot read /nonexistent/terms.txt\n"},
        {{"--vocabulary-file", "/"}, "error: cannot read /\n"},
        {{"--bogus"}, "error: unknown option '--bogus'\n"},
        {{"-"}, "error: unknown option '-'\n"},
        {{"--Model", "m.gguf"}, "error: unknown option '--Model'\n"},
        {{"--model=m.gguf"}, "error: unknown option '--model=m.gguf'\n"},
        {{"-qt"}, "error: unknown option '-qt'\n"},
        {{"a.wav", "b.wav"}, "error: multiple positional arguments\n"},
        {{"a.wav", ""}, "error: multiple positional arguments\n"},
    };
    const std::string usage = usage_text("ravlin-cli");
    for (const ErrorCase& c : cases) {
        // Every row has at least one word, so argv[0] exists; the value is added to the trace only
        // where the row has one.
        SCOPED_TRACE(c.argv[0] + (c.argv.size() > 1 ? " " + c.argv[1] : ""));
        const Parsed p = parse(c.argv);
        EXPECT_FALSE(p.outcome.proceed);
        EXPECT_EQ(p.outcome.exit_code, 1);
        // Comparing the whole text also proves that parsing stops at the first error: a second
        // message or a second usage text would fail here.
        EXPECT_EQ(p.err, c.message + usage);
    }
}

// Short and long spellings are listed separately because the message has to repeat the one that
// was typed: "-m" gives "error: -m requires an argument", not "--model".
TEST(ParseArgs, EveryValueOptionWithoutValueNamesTheOptionAsTyped) {
    const std::vector<std::string> value_options = {
        "-m", "--model", "--batch", "--batch-size", "-o", "--output", "-r", "--repeat", "--threads", "--n-ctx",
        "--kv-type", "--backend", "--device", "-l", "--language", "--task", "--target-language", "--timestamps",
        "--vocabulary", "--vocabulary-file", "--prompt", "--prefix", "--spec-k-drafts", "--initial-prompt",
        "--temperature", "--prompt-condition", "--style", "--allow", "--top", "--diar-preset", "--vad-threshold",
        "--turn-threshold", "--stream-chunk-ms", "--stream-att-right", "--stream-buf-left-ms",
        "--stream-buf-chunk-ms", "--stream-buf-right-ms", "--stream-voxtral-delay"};
    for (const std::string& o : value_options) {
        // The option goes last so that no word is left for it to take as its value. An option
        // missing its value check would show up here as a wrong message or exit code.
        const Parsed p = parse({"a.wav", o});
        EXPECT_EQ(p.outcome.exit_code, 1) << o;
        EXPECT_EQ(p.err, "error: " + o + " requires an argument\n" + usage_text("ravlin-cli")) << o;
    }
}

// Words are handled from left to right, and the first one that ends parsing decides the exit code:
// 0 for help, 1 for an error.
TEST(ParseArgs, HelpExitsZeroWhereItIsMetAndLaterErrorsDoNotRun) {
    Parsed p = parse({"--help", "--bogus"});
    EXPECT_FALSE(p.outcome.proceed);
    EXPECT_EQ(p.outcome.exit_code, 0);
    EXPECT_EQ(p.err, usage_text("ravlin-cli"));

    // The same two kinds of word in the other order: the unknown option is met first, so the help
    // request is never reached and the usage text appears once, after the error.
    p = parse({"--bogus", "-h"});
    EXPECT_EQ(p.outcome.exit_code, 1);
    EXPECT_EQ(p.err, "error: unknown option '--bogus'\n" + usage_text("ravlin-cli"));

    // A value is taken whole, even when it looks like an option.
    p = parse({"--prompt", "-h", "a.wav"});
    EXPECT_TRUE(p.outcome.proceed);
    EXPECT_EQ(p.args.prompt, "-h");
}

TEST(ParseArgs, UsageTextNamesTheProgramTwiceAndEndsWithHelpLine) {
    const std::string u = usage_text("/opt/bin/ravlin-cli");
    // rfind with position 0 can match only at the very start, so the result is 0 when the text
    // begins with these lines and npos otherwise.
    EXPECT_EQ(u.rfind("usage: /opt/bin/ravlin-cli [options] audio.wav\n"
                      "       /opt/bin/ravlin-cli [options] --batch file.list -m model.gguf\noptions:\n",
                      0),
              0u);
    EXPECT_NE(u.find("\n  -q, --quiet           suppress library log output\n"), std::string::npos);
    EXPECT_NE(u.find("\n  --condition-on-prev-tokens (whisper) carry prev-chunk tokens across chunks\n"),
              std::string::npos);
    const std::string last = "  -h, --help            show this help\n";
    // Guards the subtraction below: with a shorter text the unsigned difference would wrap and
    // substr would throw instead of giving a readable failure.
    ASSERT_GE(u.size(), last.size());
    EXPECT_EQ(u.substr(u.size() - last.size()), last);
    // Counts the lines of the whole usage text, so adding or removing a help line means changing
    // this number too.
    EXPECT_EQ(std::count(u.begin(), u.end(), '\n'), 88);
}

// The first half checks the values left when only an audio path is given; the second sets many
// options at once and checks that each one lands in its own field.
TEST(ParseArgs, DefaultsAndStoredValues) {
    Parsed p = parse({"a.wav"});
    ASSERT_TRUE(p.outcome.proceed);
    const cli_args& d = p.args;
    EXPECT_EQ(d.audio_path, "a.wav");
    EXPECT_EQ(d.repeat, 1);
    EXPECT_EQ(d.threads, 0);
    EXPECT_EQ(d.device, -1);
    EXPECT_EQ(d.timestamps, 1);
    EXPECT_EQ(d.spec_k_drafts, -1);
    EXPECT_EQ(d.vad_threshold, -1.0);
    EXPECT_EQ(d.turn_threshold, -1.0);
    EXPECT_EQ(d.stream_chunk_ms, 0);
    EXPECT_EQ(d.stream_voxtral_delay, -1);
    // The "given" flags stay false here although pnc and diarize default to true, which lets later
    // code tell a default from an explicit choice.
    EXPECT_FALSE(d.itn_given || d.pnc_given || d.diarize_given || d.whisper_given);
    EXPECT_TRUE(d.pnc);
    EXPECT_TRUE(d.diarize);
    EXPECT_FALSE(d.itn);

    // Several values are chosen to be changed on the way in: "--threads -3" and "-r 0" both end as
    // 1, "--device -0" ends as 0, and " 40ms" ends as 40.
    p = parse({"-m", "m.gguf", "--batch-size", "4", "-o", "o.txt", "-q", "--threads", "-3", "-r", "0", "--n-ctx", "448",
               "--kv-type", "f16", "--backend", "cpu_accel", "--device", "-0", "--no-mmap", "-l", "de",
               "--target-language", "fr", "--timestamps", "token", "--prefix", "so", "--raw-tokens", "--spec-k-drafts",
               "3", "--temperature", "0.25", "--prompt-condition", "all", "--no-itn", "--pnc", "--no-diarize", "--style",
               "clean", "--top", "3", "--vad-threshold", "abc", "--turn-threshold", "0.7", "--stream-chunk-ms",
               " 40ms", "--stream-att-right", "6", "--stream-buf-left-ms", "-7", "--stream-voxtral-delay", "30",
               "--batch-jsonl", "--diar-preset", "low_latency", "a.wav"});
    // Stops the test when parsing failed, since the fields after the refused word would hold
    // defaults and bury the real cause, which is printed from `err`.
    ASSERT_TRUE(p.outcome.proceed) << p.err;
    const cli_args& a = p.args;
    EXPECT_EQ(a.model_path, "m.gguf");
    EXPECT_EQ(a.batch_size, 4);
    EXPECT_EQ(a.output_path, "o.txt");
    EXPECT_TRUE(a.quiet);
    EXPECT_EQ(a.threads, 1);
    EXPECT_EQ(a.repeat, 1);
    EXPECT_EQ(a.n_ctx, 448);
    EXPECT_EQ(a.kv_type, 2);
    // The numbers do not follow the order of names in the error message: cpu_accel is third there
    // but has the value 4.
    EXPECT_EQ(a.backend, 4);
    EXPECT_EQ(a.device, 0);
    EXPECT_TRUE(a.no_mmap);
    EXPECT_EQ(a.language, "de");
    EXPECT_EQ(a.target_language, "fr");
    EXPECT_EQ(a.timestamps, 4);
    EXPECT_EQ(a.prefix, "so");
    EXPECT_TRUE(a.raw_tokens);
    EXPECT_EQ(a.spec_k_drafts, 3);
    EXPECT_TRUE(a.temperature_given);
    EXPECT_FLOAT_EQ(a.temperature, 0.25f);
    EXPECT_EQ(a.prompt_condition, 1);
    // No word above names this flag; it is raised as a side effect of the Whisper options on the
    // line.
    EXPECT_TRUE(a.whisper_given);
    // "--no-itn" leaves `itn` at its default of false, so only `itn_given` shows that the option
    // was used.
    EXPECT_TRUE(a.itn_given);
    EXPECT_FALSE(a.itn);
    EXPECT_TRUE(a.pnc_given);
    EXPECT_TRUE(a.pnc);
    EXPECT_TRUE(a.diarize_given);
    EXPECT_FALSE(a.diarize);
    EXPECT_EQ(a.style, 2);
    EXPECT_EQ(a.top, 3);
    EXPECT_EQ(a.vad_threshold, 0.0);  // letters only read as 0
    EXPECT_DOUBLE_EQ(a.turn_threshold, 0.7);
    EXPECT_EQ(a.stream_chunk_ms, 40);  // leading blank skipped, stops at "ms"
    EXPECT_EQ(a.stream_att_right, 6);
    // A negative buffer length is stored as it is, unlike "--stream-att-right", where -1 is an
    // error.
    EXPECT_EQ(a.stream_buf_left_ms, -7);
    EXPECT_EQ(a.stream_voxtral_delay, 30);
    EXPECT_TRUE(a.batch_jsonl);
    EXPECT_EQ(a.diar_preset, "low_latency");
}

// Pins the number behind each name. The fields are plain integers, so a changed number would still
// compile and silently select something else.
TEST(ParseArgs, ChoiceTablesAndTask) {
    const std::vector<std::pair<std::string, int>> backends = {{"auto", 0},   {"cpu", 1},  {"metal", 2}, {"vulkan", 3},
                                                               {"cpu_accel", 4}, {"cuda", 5}, {"rocm", 6}};
    for (const auto& [name, value] : backends) EXPECT_EQ(parse({"--backend", name}).args.backend, value) << name;
    const std::vector<std::pair<std::string, int>> stamps = {
        {"none", 0}, {"auto", 1}, {"segment", 2}, {"word", 3}, {"token", 4}};
    for (const auto& [name, value] : stamps) EXPECT_EQ(parse({"--timestamps", name}).args.timestamps, value) << name;

    // The task is kept in two flags of which at most one is set, and transcribe means both are
    // clear. Each later choice therefore has to clear what an earlier one set.
    cli_args a = parse({"--task", "instruct"}).args;
    EXPECT_TRUE(a.instruct);
    EXPECT_FALSE(a.translate);
    a = parse({"--task", "instruct", "-t"}).args;  // -t clears instruct
    EXPECT_TRUE(a.translate);
    EXPECT_FALSE(a.instruct);
    a = parse({"-t", "--task", "transcribe"}).args;
    EXPECT_FALSE(a.translate || a.instruct);
    // A later scalar overwrites the earlier one.
    EXPECT_EQ(parse({"--top", "2", "--top", "5"}).args.top, 5);
}

// Values below 1 are raised, not refused. A given "--threads 0" thus becomes 1, while leaving the
// option out keeps 0, where the engine chooses.
TEST(ParseArgs, RepeatAndThreadsAreRaisedToOne) {
    EXPECT_EQ(parse({"-r", "0"}).args.repeat, 1);
    EXPECT_EQ(parse({"--repeat", "3"}).args.repeat, 3);
    EXPECT_EQ(parse({"--threads", "0"}).args.threads, 1);
    EXPECT_EQ(parse({"--threads", "-3"}).args.threads, 1);
    EXPECT_EQ(parse({"--threads", "6"}).args.threads, 6);
    // Beyond the 32-bit range the number is clamped rather than wrapped.
    EXPECT_EQ(parse({"--repeat", "99999999999"}).args.repeat, INT32_MAX);
}

TEST(ParseArgs, DeviceIndexText) {
    const std::vector<std::pair<std::string, int>> good = {{"0", 0}, {"-0", 0}, {"7", 7}, {"2147483647", 2147483647},
                                                           {"007", 7}};
    for (const auto& [text, want] : good) {
        // Starts at -1, which is not a valid index, so the check below fails if the function
        // returns true without storing anything.
        int32_t idx = -1;
        EXPECT_TRUE(parse_device_index(text.c_str(), idx)) << text;
        EXPECT_EQ(idx, want) << text;
    }
    // The value 42 must survive each failure, because a refused text may not touch the output. The
    // 20-digit number exceeds even 64 bits, so overflow has to be caught while the digits are read
    // or by the conversion itself.
    for (const char* bad : {"", "-", "+1", " 1", "1 ", "1a", "-1", "2147483648", "99999999999999999999", "0x1"}) {
        int32_t idx = 42;
        EXPECT_FALSE(parse_device_index(bad, idx)) << bad;
        EXPECT_EQ(idx, 42) << bad;
    }
}

// Terms from the option and from the file go into one list in command-line order, so "omega" comes
// after the file's terms.
TEST(ParseArgs, VocabularyTermsAreTrimmedAndAccumulate) {
    test::TempDir dir;
    const std::string path = dir.file("terms.txt");
    // The file starts with a UTF-8 byte order mark, which must not become part of "Kavri". It
    // mixes CRLF and LF line ends, has a blank line that adds no term, and has a comma inside a
    // line: only "--vocabulary" splits at commas, so "ravlin ,cli" stays one term.
    test::write_text(path, "\xEF\xBB\xBFKavri\r\n  ravlin ,cli\r\n\r\n\tlast\n");
    const cli_args a =
        parse({"--vocabulary", " alpha , ,beta,,\tgamma ", "--vocabulary-file", path, "--vocabulary", "omega"}).args;
    EXPECT_EQ(a.vocabulary,
              (std::vector<std::string>{"alpha", "beta", "gamma", "Kavri", "ravlin ,cli", "last", "omega"}));
}

TEST(ParseArgs, AllowKeepsLabelsUntrimmedAndAnEmptyValueNeedsAnEarlierLabel) {
    // Only empty pieces are dropped: "en, de,,fr" gives three labels, and the second keeps its
    // leading blank as " de".
    Parsed p = parse({"--allow", "en, de,,fr"});
    EXPECT_EQ(p.args.allow, (std::vector<std::string>{"en", " de", "fr"}));
    // The empty value adds nothing, yet it passes because the list already holds "en". Given
    // alone, it is the error in the table above.
    p = parse({"--allow", "en", "--allow", ""});
    EXPECT_TRUE(p.outcome.proceed);
    EXPECT_EQ(p.args.allow, (std::vector<std::string>{"en"}));
}

TEST(ParseArgs, EmptyArgumentIsAPositionalThatLeavesThePathEmpty) {
    // The empty word leaves the path empty, so the next positional is still accepted. In the
    // opposite order, "a.wav" then "", the second word is an error.
    Parsed p = parse({"", "a.wav"});
    EXPECT_TRUE(p.outcome.proceed);
    EXPECT_EQ(p.args.audio_path, "a.wav");
    p = parse({""});
    EXPECT_TRUE(p.outcome.proceed);
    EXPECT_EQ(p.args.audio_path, "");
}

// These command lines parse without error, and only check_args refuses them.
TEST(CheckArgs, CombinationErrorsPrintMessageThenUsage) {
    const std::vector<ErrorCase> cases = {
        {{"a.wav", "--batch", "l.txt"}, "error: cannot combine positional audio.wav with --batch\n"},
        {{"-m", "m.gguf"}, "error: missing audio.wav or --batch\n"},
        {{""}, "error: missing audio.wav or --batch\n"},
        {{"--batch", "l.txt", "--prefix", "so"},
         "error: --prefix describes one utterance and cannot be combined with --batch\n"},
        {{"a.wav", "--stream-chunk-ms", "40", "-r", "2"}, "error: --stream-chunk-ms cannot be combined with --repeat\n"},
    };
    for (const ErrorCase& c : cases) {
        const Parsed p = parse(c.argv);
        // Makes sure that the message compared below comes from check_args and not from an earlier
        // parse failure.
        ASSERT_TRUE(p.outcome.proceed) << p.err;
        const std::string err = capture([&](FILE* f) {
            const parse_outcome o = check_args(p.args, "ravlin-cli", f);
            EXPECT_FALSE(o.proceed);
            EXPECT_EQ(o.exit_code, 1);
        });
        EXPECT_EQ(err, c.message + usage_text("ravlin-cli"));
    }
    // Each line is a near neighbour of a refused one, such as "--prefix" with a single file
    // instead of a batch, so a check that is too broad fails here.
    for (const std::vector<std::string>& ok :
         {std::vector<std::string>{"a.wav", "--prefix", "so"}, {"--batch", "l.txt"}, {"a.wav", "--stream-chunk-ms", "40"},
          {"a.wav", "-r", "3"}}) {
        const Parsed p = parse(ok);
        // Success must also be silent: nothing may be written to the stream.
        EXPECT_TRUE(capture([&](FILE* f) { EXPECT_TRUE(check_args(p.args, "ravlin-cli", f).proceed); }).empty());
    }
}

}  // namespace
}  // namespace ravlin_cli
