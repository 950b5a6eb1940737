/*
 * Covers the single-run side of the C API: opening sessions, the checks ahead of a run, what
 * reaches the family, reading results back, flags, timings, limits and tokenizing. A scripted
 * family takes the model's part; tests steer it through hooks, preset statuses and an operation
 * record whose entries can be nulled, and they read its counters. Several tests are tables whose
 * rows edit the shared model, so the loops save and restore what a row changed. A refused run must
 * leave the previous result and the scratch count alone, while a run past the checks releases the
 * scratch even when it throws.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/run_test_support.h"
#include "prompting/test_vocab.h"

using ravlin::test::TestVocab;
using ravlin::test_seams::default_run_params;
using ravlin::test_seams::feature;
using ravlin::test_seams::LogCapture;
using ravlin::test_seams::RunRig;
using ravlin::test_seams::ScriptedFamily;

namespace {

// Passes the rig's own audio each time, so a failure in a table row comes from its parameters or
// model edits and not from the samples.
ravlin_status run(RunRig& rig, const ravlin_run_params* p) {
    return ravlin_run(rig.session, rig.audio.data(), static_cast<int>(rig.audio.size()), p);
}

// A result with two segments, three words, four tokens and one speaker segment.
void fill_rich_result(ravlin_session* s) {
    s->text = "hello big world";
    s->raw_text = "<|en|>hello big world";
    s->detected_language = "en";
    s->returned_timestamps = RAVLIN_TIMESTAMPS_WORD;
    // After the text come start, end, first word, word count, first token, token count and
    // speaker. The first segment takes words 0 to 1 and tokens 0 to 2, so the second starts at
    // word 2 and token 3.
    s->segments = {{"hello big", 0, 900, 0, 2, 0, 3, 1}, {" world", 900, 1500, 2, 1, 3, 1, 2}};
    // After the times come segment, first token and token count: "big" starts at token 1 and has
    // two, " b" and "ig".
    s->words = {{"hello", 0, 400, 0, 0, 1}, {"big", 400, 900, 0, 1, 2}, {"world", 900, 1500, 1, 3, 1}};
    // The last two columns are segment and word index. The final token carries -1 as its word, a
    // value that the getter must hand back unchanged.
    s->tokens = {{11, "hello", 0.9f, 0, 400, 0, 0},
                 {12, " b", 0.8f, 400, 600, 0, 1},
                 {13, "ig", 0.7f, 600, 900, 0, 1},
                 {14, " world", 0.6f, 900, 1500, 1, -1}};
    s->speaker_segments = {{0, 1500, 2, 0.5f}};
    s->has_result = true;
}

}  // namespace

TEST(Session, InitChecksItsArguments) {
    RunRig rig;
    rig.fam.script.features = 0;
    ASSERT_EQ(ravlin_model_load_file(rig.path().c_str(), nullptr, &rig.model), RAVLIN_OK);
    // A non-null value that is never dereferenced; it shows that a failed init writes null to the
    // output instead of leaving it untouched.
    ravlin_session* s = reinterpret_cast<ravlin_session*>(0x1);
    EXPECT_EQ(ravlin_session_init(rig.model, nullptr, nullptr), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ravlin_session_init(nullptr, nullptr, &s), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(s, nullptr);

    struct Case {
        const char* name;
        uint64_t size;
        int32_t threads, kv, n_ctx;
        ravlin_status want;
    };
    // The size column decides how much of the record is read. With 16 bytes the bad n_ctx of -1
    // lies past the end and the session opens; with 20 bytes the field is used.
    const std::vector<Case> cases = {
        {"8 bytes", 8, 0, 0, 0, RAVLIN_ERR_STRUCT_SIZE},
        {"negative threads", 24, -1, 0, 0, RAVLIN_ERR_INVALID_ARGUMENT},
        {"kv type 3", 24, 0, 3, 0, RAVLIN_ERR_INVALID_ARGUMENT},
        {"kv type -1", 24, 0, -1, 0, RAVLIN_ERR_INVALID_ARGUMENT},
        {"negative n_ctx", 24, 0, 0, -1, RAVLIN_ERR_INVALID_ARGUMENT},
        {"negative n_ctx beyond a 16-byte record", 16, 0, 0, -1, RAVLIN_OK},
        {"20 bytes read n_ctx", 20, 4, 2, 100, RAVLIN_OK},
    };
    for (const auto& c : cases) {
        // The record keeps all four values whatever its declared size, so a field beyond that size
        // really is present and must be ignored.
        ravlin_session_params p{c.size, c.threads, c.kv, c.n_ctx};
        s = nullptr;
        EXPECT_EQ(ravlin_session_init(rig.model, &p, &s), c.want) << c.name;
        if (c.want != RAVLIN_OK) {
            EXPECT_EQ(s, nullptr) << c.name;
            continue;
        }
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->model, rig.model);
        // n_ctx ends at byte 20, after the 8-byte size and three 4-byte fields; a shorter record
        // gives the default of 0.
        EXPECT_EQ(s->n_ctx_cap, c.size >= 20 ? c.n_ctx : 0) << c.name;
        EXPECT_EQ(s->threads, c.threads);
        // Each accepted row opens a session of its own on the shared model, so it is freed before
        // the next row.
        ravlin_session_free(s);
    }

    // A family that fails after storing its session: the session is freed.
    rig.fam.script.init_status = RAVLIN_ERR_BACKEND;
    s = reinterpret_cast<ravlin_session*>(0x1);
    EXPECT_EQ(ravlin_session_init(rig.model, nullptr, &s), RAVLIN_ERR_BACKEND);
    EXPECT_EQ(s, nullptr);
    // Success is restored first, so that the status checked below can come only from the missing
    // init operation.
    rig.fam.script.init_status = RAVLIN_OK;
    rig.fam.record.init_context = nullptr;
    EXPECT_EQ(ravlin_session_init(rig.model, nullptr, &s), RAVLIN_ERR_NOT_IMPLEMENTED);
}

TEST(Session, RolesAndMetadataOnlyModels) {
    LogCapture log;
    RunRig rig;
    rig.fam.script.roles = RAVLIN_ROLE_DIARIZATION;
    rig.fam.record.diarize_ops = &ScriptedFamily::k_diarize_ops;
    ASSERT_EQ(ravlin_model_load_file(rig.path().c_str(), nullptr, &rig.model), RAVLIN_OK);
    ravlin_session* s = nullptr;
    // The load above succeeded, so the refusal comes from session init: a model that serves
    // diarization alone cannot open a recognition session.
    EXPECT_EQ(ravlin_session_init(rig.model, nullptr, &s), RAVLIN_ERR_ROLE_NOT_SERVED);
    ravlin_model_free(rig.model);
    // The pointer is cleared right after the free, so a failure before the next load completes
    // does not leave the rig with a freed model.
    rig.model = nullptr;

    // The role is valid again, which leaves metadata_only as the reason for the refusal below.
    rig.fam.script.roles = RAVLIN_ROLE_RECOGNITION;
    ravlin_model_load_params lp;
    ravlin_model_load_params_init(&lp);
    lp.metadata_only = 1;
    ASSERT_EQ(ravlin_model_load_file(rig.path().c_str(), &lp, &rig.model), RAVLIN_OK);
    EXPECT_EQ(ravlin_session_init(rig.model, nullptr, &s), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("ravlin_session_init: the model was loaded with metadata_only"));
    EXPECT_EQ(ravlin_get_model(nullptr), nullptr);
}

TEST(Session, OpenOwnsItsModel) {
    RunRig rig;
    ravlin_session* s = reinterpret_cast<ravlin_session*>(0x1);
    EXPECT_EQ(ravlin_open(rig.path().c_str(), nullptr, nullptr, nullptr), RAVLIN_ERR_INVALID_ARGUMENT);
    // The output pointer started as a non-null value, so the null check after this call proves
    // that the failed open wrote to it.
    EXPECT_EQ(ravlin_open("/nonexistent/model.gguf", nullptr, nullptr, &s), RAVLIN_ERR_FILE_NOT_FOUND);
    EXPECT_EQ(s, nullptr);
    ASSERT_EQ(ravlin_open(rig.path().c_str(), nullptr, nullptr, &s), RAVLIN_OK);
    // The flag tells ravlin_close to free the model with the session; sessions from
    // ravlin_session_init leave the model to its owner.
    EXPECT_TRUE(s->owns_model);
    ASSERT_NE(ravlin_get_model(s), nullptr);
    EXPECT_STREQ(ravlin_model_arch_string(ravlin_get_model(s)), "canary");
    ravlin_close(s);  // frees the model too (checked by the sanitizer builds)
    ravlin_session_free(nullptr);

    // The model file itself loads, and the failure comes from the session step; ravlin_open has to
    // pass that status on and return no session.
    rig.fam.script.init_status = RAVLIN_ERR_OUT_OF_MEMORY;
    s = nullptr;
    EXPECT_EQ(ravlin_open(rig.path().c_str(), nullptr, nullptr, &s), RAVLIN_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(s, nullptr);
}

TEST(Run, EveryCheckGivesItsStatusAndKeepsThePreviousResult) {
    LogCapture log;
    RunRig rig;
    // Segment is the finest level by default, so a word request is refused unless a row changes
    // the capability.
    rig.fam.script.caps.timestamp_granularity = RAVLIN_TIMESTAMPS_SEGMENT;
    rig.fam.script.accepted_ext[RAVLIN_EXT_SLOT_RUN] = {RAVLIN_EXT_TAG('W', 'H', 'R', 'N')};
    // The control-token rows need a vocabulary in which to look the tokens up.
    rig.fam.script.tokenizer = TestVocab::make();
    rig.open();
    rig.model->set_languages({"en", "de", "fr"});
    // Deliberately narrower than the language list: "fr" can be spoken but is not a target. The
    // single pair below then allows French to English and leaves out German to English.
    rig.model->set_translate_target_languages({"en", "de"});
    rig.model->set_translation_pairs({"fr>en"});

    const char* null_entry[] = {"a", nullptr};
    const char* control_term[] = {"fine", "<ctl>"};
    // The three headers separate the two checks: a known tag with too small a size, a full size
    // with an unknown tag, and one that passes both.
    const ravlin_ext_header tiny_ext{8, RAVLIN_EXT_TAG('W', 'H', 'R', 'N'), 0};
    const ravlin_ext_header other_ext{16, RAVLIN_EXT_TAG('P', 'K', 'S', 'T'), 0};
    const ravlin_ext_header good_ext{16, RAVLIN_EXT_TAG('W', 'H', 'R', 'N'), 0};
    using Edit = std::function<void(ravlin_run_params&, ravlin_model&)>;
    struct Case {
        const char* name;
        Edit edit;
        ravlin_status want;
        const char* message;  // logged error, or null
    };
    // Gives the model all three text inputs. Without them a prefix is refused earlier, and
    // vocabulary or prompt are dropped with a warning, so the control-token check would not be
    // what the rows see.
    const uint64_t prompting = feature(RAVLIN_FEATURE_VOCABULARY) | feature(RAVLIN_FEATURE_CONTEXT_PROMPT) |
                               feature(RAVLIN_FEATURE_TRANSCRIPT_PREFIX);
    // Each row starts from default parameters and a restored model and breaks one rule. Where
    // several checks could apply, the row also sets up whatever the earlier ones need, so that the
    // status belongs to the rule in its name.
    const std::vector<Case> cases = {
        {"params below 68 bytes", [](auto& p, auto&) { p.struct_size = 67; }, RAVLIN_ERR_STRUCT_SIZE, nullptr},
        {"task 3", [](auto& p, auto&) { p.task = 3; }, RAVLIN_ERR_INVALID_ARGUMENT, nullptr},
        {"negative timestamps", [](auto& p, auto&) { p.timestamps = -1; }, RAVLIN_ERR_INVALID_ARGUMENT, nullptr},
        {"pnc 3", [](auto& p, auto&) { p.pnc = 3; }, RAVLIN_ERR_INVALID_ARGUMENT, nullptr},
        {"itn -1", [](auto& p, auto&) { p.itn = -1; }, RAVLIN_ERR_INVALID_ARGUMENT, nullptr},
        {"diarize 3", [](auto& p, auto&) { p.diarize = 3; }, RAVLIN_ERR_INVALID_ARGUMENT, nullptr},
        {"style 3", [](auto& p, auto&) { p.transcript_style = 3; }, RAVLIN_ERR_INVALID_ARGUMENT, nullptr},
        {"word timestamps on a segment model", [](auto& p, auto&) { p.timestamps = RAVLIN_TIMESTAMPS_WORD; },
         RAVLIN_ERR_UNSUPPORTED_TIMESTAMPS, nullptr},
        {"segment timestamps on a model without", [](auto& p, auto& m) {
             p.timestamps = RAVLIN_TIMESTAMPS_SEGMENT;
             // The same request succeeds in the accepted list below, where the model keeps its
             // segment level.
             m.caps.timestamp_granularity = RAVLIN_TIMESTAMPS_NONE;
         }, RAVLIN_ERR_UNSUPPORTED_TIMESTAMPS, nullptr},
        {"no timestamps on a model that claims auto", [](auto& p, auto& m) {
             p.timestamps = RAVLIN_TIMESTAMPS_NONE;
             // Even a request for no timestamps is refused when the model reports AUTO as its
             // level.
             m.caps.timestamp_granularity = RAVLIN_TIMESTAMPS_AUTO;
         }, RAVLIN_ERR_UNSUPPORTED_TIMESTAMPS, nullptr},
        {"unlisted language", [](auto& p, auto&) { p.language = "ja"; }, RAVLIN_ERR_UNSUPPORTED_LANGUAGE, nullptr},
        {"unlisted translation target", [](auto& p, auto& m) {
             // Translation is switched on first; otherwise the task itself would be refused before
             // the target is looked at.
             m.caps.supports_translate = 1;
             p.task = RAVLIN_TASK_TRANSLATE;
             p.target_language = "fr";
         }, RAVLIN_ERR_UNSUPPORTED_LANGUAGE, nullptr},
        {"translation pair not allowed", [](auto& p, auto& m) {
             m.caps.supports_translate = 1;
             p.task = RAVLIN_TASK_TRANSLATE;
             p.language = "de";
             // Both languages are listed and English is a valid target, so only the missing de>en
             // pair can refuse this row.
             p.target_language = "en";
         }, RAVLIN_ERR_UNSUPPORTED_LANGUAGE, nullptr},
        {"translation on a model without", [](auto& p, auto&) { p.task = RAVLIN_TASK_TRANSLATE; },
         RAVLIN_ERR_UNSUPPORTED_TASK, nullptr},
        {"negative vocabulary count", [](auto& p, auto&) { p.n_vocabulary = -1; }, RAVLIN_ERR_INVALID_ARGUMENT,
         "ravlin_run: vocabulary is NULL or n_vocabulary is negative"},
        {"vocabulary count without array", [](auto& p, auto&) { p.n_vocabulary = 2; }, RAVLIN_ERR_INVALID_ARGUMENT,
         "ravlin_run: vocabulary is NULL or n_vocabulary is negative"},
        {"null term, even without the vocabulary feature", [&](auto& p, auto&) {
             p.vocabulary = null_entry;
             // The first entry is valid, so the check has to go on to index 1 to find the null.
             p.n_vocabulary = 2;
         }, RAVLIN_ERR_INVALID_ARGUMENT, "ravlin_run: vocabulary has a NULL entry"},
        {"prefix without the feature", [](auto& p, auto&) { p.prefix = "so far"; }, RAVLIN_ERR_INVALID_ARGUMENT,
         "ravlin_run: this model does not support a transcript prefix (RAVLIN_FEATURE_TRANSCRIPT_PREFIX)"},
        {"instruct without the feature", [](auto& p, auto&) { p.task = RAVLIN_TASK_INSTRUCT; },
         RAVLIN_ERR_UNSUPPORTED_TASK,
         "ravlin_run: this model does not support RAVLIN_TASK_INSTRUCT (RAVLIN_FEATURE_INSTRUCT)"},
        {"instruct without prompt", [](auto& p, auto& m) {
             m.features = feature(RAVLIN_FEATURE_INSTRUCT);
             p.task = RAVLIN_TASK_INSTRUCT;
             // An empty prompt counts as none, just as a null one would.
             p.prompt = "";
         }, RAVLIN_ERR_INVALID_ARGUMENT, "ravlin_run: RAVLIN_TASK_INSTRUCT requires a non-empty prompt"},
        {"instruct with target", [](auto& p, auto& m) {
             m.features = feature(RAVLIN_FEATURE_INSTRUCT);
             p.task = RAVLIN_TASK_INSTRUCT;
             // A prompt is supplied so that the target language is the only thing left to refuse;
             // the next rows follow the same pattern.
             p.prompt = "summarise";
             p.target_language = "en";
         }, RAVLIN_ERR_INVALID_ARGUMENT, "ravlin_run: RAVLIN_TASK_INSTRUCT does not take a target_language"},
        {"instruct with segment timestamps", [](auto& p, auto& m) {
             m.features = feature(RAVLIN_FEATURE_INSTRUCT);
             p.task = RAVLIN_TASK_INSTRUCT;
             p.prompt = "summarise";
             // The model does offer segment timestamps here, so the refusal comes from the task
             // and not from the capability.
             p.timestamps = RAVLIN_TIMESTAMPS_SEGMENT;
         }, RAVLIN_ERR_INVALID_ARGUMENT, "ravlin_run: RAVLIN_TASK_INSTRUCT supports timestamps NONE or AUTO only"},
        {"instruct with prefix", [](auto& p, auto& m) {
             // Both features are present, which rules out the plain refusal for a missing prefix
             // feature and leaves the conflict between the two.
             m.features = feature(RAVLIN_FEATURE_INSTRUCT) | feature(RAVLIN_FEATURE_TRANSCRIPT_PREFIX);
             p.task = RAVLIN_TASK_INSTRUCT;
             p.prompt = "summarise";
             p.prefix = "x";
         }, RAVLIN_ERR_INVALID_ARGUMENT, "ravlin_run: a transcript prefix is not supported with RAVLIN_TASK_INSTRUCT"},
        {"extension below 16 bytes", [&](auto& p, auto&) { p.ext = &tiny_ext; }, RAVLIN_ERR_STRUCT_SIZE, nullptr},
        {"extension tag not accepted", [&](auto& p, auto&) { p.ext = &other_ext; }, RAVLIN_ERR_INVALID_ARGUMENT,
         nullptr},
        {"control token in a term", [&](auto& p, auto& m) {
             m.features = prompting;
             // The control token sits in the second term, behind a harmless one, so each term has
             // to be searched.
             p.vocabulary = control_term;
             p.n_vocabulary = 2;
         }, RAVLIN_ERR_INVALID_ARGUMENT, "vocabulary contains the control token \"<ctl>\""},
        {"control token in the prompt", [&](auto& p, auto& m) {
             m.features = prompting;
             // The token follows ordinary text, so a look at the start of the prompt alone would
             // miss it.
             p.prompt = "before <|startoftranscript|>";
         }, RAVLIN_ERR_INVALID_ARGUMENT, "prompt contains the control token \"<|startoftranscript|>\""},
        {"control token in the prefix", [&](auto& p, auto& m) {
             m.features = prompting;
             p.prefix = "</s>";
         }, RAVLIN_ERR_INVALID_ARGUMENT, "prefix contains the control token \"</s>\""},
        {"family validation", [&](auto&, auto&) {
             // Parameters are at their defaults, so the common checks pass and the family's own
             // validation has the last word.
             rig.fam.script.run_validate_hook = [](ravlin_session*, const ravlin_run_params&) {
                 return RAVLIN_ERR_AUDIO_TOO_LONG;
             };
         }, RAVLIN_ERR_AUDIO_TOO_LONG, nullptr},
    };
    // Gives the session a recognisable result before the table starts; each refused row must leave
    // it readable.
    rig.fam.script.text = "previous";
    ASSERT_EQ(run(rig, nullptr), RAVLIN_OK);
    for (const auto& c : cases) {
        ravlin_run_params p = default_run_params();
        // Rows edit the model in place. Capabilities and features are saved here and put back at
        // the end of the pass, since otherwise one row's changes would decide the outcome of later
        // ones.
        const ravlin_capabilities caps = rig.model->caps;
        const uint64_t features = rig.model->features;
        c.edit(p, *rig.model);
        // Cleared for each row, so a matching message cannot come from an earlier one.
        log.clear();
        const int runs = rig.fam.calls.run;
        const int released = rig.scripted()->scratch_released;
        EXPECT_EQ(run(rig, &p), c.want) << c.name;
        // Neither counter may move: a refusal happens before the family runs and before there is
        // scratch to release.
        EXPECT_EQ(rig.fam.calls.run, runs) << c.name;
        EXPECT_EQ(rig.scripted()->scratch_released, released) << c.name;
        EXPECT_STREQ(ravlin_full_text(rig.session), "previous") << c.name;
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message)) << c.name;
        }
        rig.model->caps = caps;
        rig.model->features = features;
        // Set back for every row, though a single row installs it, so the successful runs further
        // down are not refused by it.
        rig.fam.script.run_validate_hook = nullptr;
    }

    // The accepted cases of the same checks run.
    const std::vector<std::pair<const char*, Edit>> accepted = {
        {"auto timestamps on a model without", [](auto&, auto& m) { m.caps.timestamp_granularity = 0; }},
        {"segment timestamps", [](auto& p, auto&) { p.timestamps = RAVLIN_TIMESTAMPS_SEGMENT; }},
        {"listed language", [](auto& p, auto&) { p.language = "de"; }},
        {"translation without a language", [](auto& p, auto& m) {
             m.caps.supports_translate = 1;
             p.task = RAVLIN_TASK_TRANSLATE;
             // No source language is given, so there is no pair to compare and a listed target is
             // enough.
             p.target_language = "en";
         }},
        {"allowed translation pair", [](auto& p, auto& m) {
             m.caps.supports_translate = 1;
             p.task = RAVLIN_TASK_TRANSLATE;
             p.language = "fr";
             p.target_language = "en";
         }},
        {"accepted extension", [&](auto& p, auto&) { p.ext = &good_ext; }},
        {"bracketed ordinary piece", [](auto& p, auto& m) {
             m.features = feature(RAVLIN_FEATURE_CONTEXT_PROMPT);
             // Brackets alone do not make a control token: the text passes although both pieces
             // look like markup.
             p.prompt = "[laugh] and <|unknown|>";
         }},
    };
    for (const auto& [name, edit] : accepted) {
        ravlin_run_params p = default_run_params();
        const ravlin_capabilities caps = rig.model->caps;
        const uint64_t features = rig.model->features;
        edit(p, *rig.model);
        EXPECT_EQ(run(rig, &p), RAVLIN_OK) << name;
        rig.model->caps = caps;
        rig.model->features = features;
    }
}

TEST(Run, SampleAndSessionChecks) {
    RunRig rig;
    rig.open();
    // A copy of the rig's audio with one sample replaced in turn by NaN and both infinities, so a
    // single bad value at index 7 must be enough.
    std::vector<float> bad = rig.audio;
    for (float v : {NAN, INFINITY, -INFINITY}) {
        bad[7] = v;
        EXPECT_EQ(ravlin_run(rig.session, bad.data(), static_cast<int>(bad.size()), nullptr),
                  RAVLIN_ERR_INVALID_ARGUMENT);
    }
    EXPECT_EQ(ravlin_run(nullptr, rig.audio.data(), 10, nullptr), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ravlin_run(rig.session, nullptr, 10, nullptr), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ravlin_run(rig.session, rig.audio.data(), 0, nullptr), RAVLIN_ERR_INVALID_ARGUMENT);
    // None of the refused calls above reached the family.
    EXPECT_EQ(rig.fam.calls.run, 0);
    rig.fam.record.run = nullptr;
    // ravlin_run notices the missing operation late enough that the scratch is still released,
    // whereas ravlin_run_batch returns the same status before that point.
    EXPECT_EQ(run(rig, nullptr), RAVLIN_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(rig.scripted()->scratch_released, 1);  // past the checks
}

TEST(Run, AdvisoriesAndPromptPreparation) {
    LogCapture log;
    RunRig rig;
    rig.fam.script.default_variant = "v2";
    ravlin_run_params seen{};
    // Records the parameters as the family receives them. The copy is shallow, so its pointers are
    // compared below while the caller's arrays are still alive.
    rig.fam.script.run_hook = [&](ravlin_session*, const float*, int, const ravlin_run_params& p) {
        seen = p;
        return RAVLIN_OK;
    };
    rig.open();
    const char* terms[] = {"alpha", "beta", "gamma"};
    ravlin_run_params p = default_run_params();
    // The expected messages show how the values read: 2 is ON and 1 is OFF for the switches, and
    // style 1 is VERBATIM.
    p.pnc = 2;
    p.itn = 1;
    p.diarize = 2;
    p.transcript_style = 1;
    p.vocabulary = terms;
    p.n_vocabulary = 3;
    p.prompt = "context";
    // An empty prefix is accepted without the feature and reaches the family as null; a non-empty
    // one would be refused.
    p.prefix = "";
    // The run succeeds although the model supports none of the requested switches: they cause
    // warnings, not errors.
    ASSERT_EQ(run(rig, &p), RAVLIN_OK);
    const std::string tail = "output will use the model's default behavior. Use ravlin_model_supports(model, ";
    for (const std::string& line : {
             "ravlin_run: caller requested pnc=ON but model 'canary' (variant 'v2') does not support pnc control; " +
                 tail + "RAVLIN_FEATURE_PNC) to pre-check.",
             "ravlin_run: caller requested itn=OFF but model 'canary' (variant 'v2') does not support itn control; " +
                 tail + "RAVLIN_FEATURE_ITN) to pre-check.",
             "ravlin_run: caller requested diarize=ON but model 'canary' (variant 'v2') does not support diarization "
             "control; " + tail + "RAVLIN_FEATURE_DIARIZATION) to pre-check.",
             "ravlin_run: caller requested transcript_style=VERBATIM but model 'canary' (variant 'v2') does not "
             "support transcript style control; " + tail + "RAVLIN_FEATURE_TRANSCRIPT_STYLE) to pre-check.",
             std::string("ravlin_run: model 'canary' does not support vocabulary; ignoring 3 term(s). Use "
                         "ravlin_model_supports(model, RAVLIN_FEATURE_VOCABULARY) to pre-check."),
             std::string("ravlin_run: model 'canary' has no context-prompt slot; ignoring prompt. Use "
                         "ravlin_model_supports(model, RAVLIN_FEATURE_CONTEXT_PROMPT) to pre-check, or "
                         "RAVLIN_TASK_INSTRUCT on models with RAVLIN_FEATURE_INSTRUCT."),
         }) {
        bool found = false;
        // Compares level and whole text, so a changed word or severity fails; the order of the
        // warnings does not matter.
        for (const auto& [level, text] : log.lines()) found = found || (level == RAVLIN_LOG_WARN && text == line);
        EXPECT_TRUE(found) << line;
    }
    // Inputs that the model does not support are removed before the family sees them, the count
    // together with the array.
    EXPECT_EQ(seen.vocabulary, nullptr);
    EXPECT_EQ(seen.n_vocabulary, 0);
    EXPECT_EQ(seen.prompt, nullptr);
    EXPECT_EQ(seen.prefix, nullptr);
    EXPECT_EQ(seen.struct_size, sizeof(ravlin_run_params));

    // With the features the inputs reach the family; switches the model has are not warned about.
    rig.model->features = feature(RAVLIN_FEATURE_VOCABULARY) | feature(RAVLIN_FEATURE_CONTEXT_PROMPT) |
                          feature(RAVLIN_FEATURE_PNC) | feature(RAVLIN_FEATURE_ITN) |
                          feature(RAVLIN_FEATURE_DIARIZATION) | feature(RAVLIN_FEATURE_TRANSCRIPT_STYLE);
    // Emptied so that the check for no lines covers the second run alone.
    log.clear();
    ASSERT_EQ(run(rig, &p), RAVLIN_OK);
    EXPECT_TRUE(log.lines().empty());
    // Compares addresses: the family gets the caller's own array and not a copy.
    EXPECT_EQ(seen.vocabulary, terms);
    EXPECT_EQ(seen.n_vocabulary, 3);
    EXPECT_STREQ(seen.prompt, "context");

    // A 68-byte record: the later fields keep their defaults whatever lies beyond.
    unsigned char raw[sizeof(ravlin_run_params)];
    // A recognisable fill: if anything past the declared 68 bytes were read, the vocabulary count
    // would be 0x5a5a5a5a and the pointers would be wild. The model still has the features here,
    // so null values below come from the record size and not from the removal seen earlier.
    std::memset(raw, 0x5a, sizeof raw);
    ravlin_run_params first = default_run_params();
    std::memcpy(raw, &first, 68);
    // The copied defaults still declare the full size, so the field is overwritten after the copy.
    reinterpret_cast<ravlin_run_params*>(raw)->struct_size = 68;
    ASSERT_EQ(run(rig, reinterpret_cast<ravlin_run_params*>(raw)), RAVLIN_OK);
    EXPECT_EQ(seen.vocabulary, nullptr);
    EXPECT_EQ(seen.n_vocabulary, 0);
    EXPECT_EQ(seen.prompt, nullptr);
    EXPECT_EQ(seen.prefix, nullptr);
    EXPECT_EQ(seen.transcript_style, 0);
}

TEST(Run, ResultsReadBackExactly) {
    RunRig rig;
    rig.fam.script.run_hook = [](ravlin_session* s, const float*, int, const ravlin_run_params&) {
        fill_rich_result(s);
        return RAVLIN_OK;
    };
    rig.open();
    ASSERT_EQ(run(rig, nullptr), RAVLIN_OK);
    ravlin_session* s = rig.session;
    EXPECT_STREQ(ravlin_full_text(s), "hello big world");
    EXPECT_STREQ(ravlin_raw_text(s), "<|en|>hello big world");
    EXPECT_STREQ(ravlin_detected_language(s), "en");
    EXPECT_EQ(ravlin_returned_timestamp_kind(s), RAVLIN_TIMESTAMPS_WORD);
    EXPECT_EQ(ravlin_n_segments(s), 2);
    EXPECT_EQ(ravlin_n_words(s), 3);
    EXPECT_EQ(ravlin_n_tokens(s), 4);
    EXPECT_EQ(ravlin_n_speaker_segments(s), 1);

    ravlin_segment seg;
    ravlin_segment_init(&seg);
    // The second segment is read because its word and token offsets are not zero, so a swapped
    // field would show.
    ASSERT_EQ(ravlin_get_segment(s, 1, &seg), RAVLIN_OK);
    EXPECT_EQ(seg.struct_size, 56u);
    EXPECT_EQ(seg.t0_ms, 900);
    EXPECT_EQ(seg.t1_ms, 1500);
    EXPECT_EQ(seg.first_word, 2);
    EXPECT_EQ(seg.n_words, 1);
    EXPECT_EQ(seg.first_token, 3);
    EXPECT_EQ(seg.n_tokens, 1);
    EXPECT_STREQ(seg.text, " world");
    EXPECT_EQ(seg.speaker_id, 2);
    // A 48-byte record gets everything but the speaker.
    std::memset(&seg, 0x77, sizeof seg);
    seg.struct_size = 48;
    ASSERT_EQ(ravlin_get_segment(s, 0, &seg), RAVLIN_OK);
    EXPECT_STREQ(seg.text, "hello big");
    EXPECT_EQ(seg.speaker_id, 0x77777777);

    ravlin_word w;
    ravlin_word_init(&w);
    // Word 1 covers two tokens, so its offset of 1 and its count of 2 can be told apart.
    ASSERT_EQ(ravlin_get_word(s, 1, &w), RAVLIN_OK);
    EXPECT_EQ(w.t0_ms, 400);
    EXPECT_EQ(w.t1_ms, 900);
    EXPECT_EQ(w.segment, 0);
    EXPECT_EQ(w.first_token, 1);
    EXPECT_EQ(w.n_tokens, 2);
    EXPECT_EQ(w.reserved0, 0);
    EXPECT_STREQ(w.text, "big");

    ravlin_token t;
    ravlin_token_init(&t);
    ASSERT_EQ(ravlin_get_token(s, 3, &t), RAVLIN_OK);
    EXPECT_EQ(t.id, 14);
    EXPECT_FLOAT_EQ(t.p, 0.6f);
    EXPECT_EQ(t.t0_ms, 900);
    EXPECT_EQ(t.t1_ms, 1500);
    EXPECT_EQ(t.segment, 1);
    // The -1 from the stored token comes back as it is and is not treated as a bad index.
    EXPECT_EQ(t.word, -1);
    EXPECT_STREQ(t.text, " world");

    ravlin_speaker_segment sp;
    ravlin_speaker_segment_init(&sp);
    ASSERT_EQ(ravlin_get_speaker_segment(s, 0, &sp), RAVLIN_OK);
    EXPECT_EQ(sp.t0_ms, 0);
    EXPECT_EQ(sp.t1_ms, 1500);
    EXPECT_EQ(sp.speaker_id, 2);
    EXPECT_FLOAT_EQ(sp.p, 0.5f);
}

TEST(Run, GettersRefuseMissingEntries) {
    RunRig rig;
    rig.fam.script.run_hook = [](ravlin_session* s, const float*, int, const ravlin_run_params&) {
        fill_rich_result(s);
        return RAVLIN_OK;
    };
    rig.open();
    ravlin_session* s = rig.session;
    // Starts at byte 8 because the first eight hold struct_size, which has to survive the
    // clearing.
    const auto zeroed_after_size = [](const void* rec, size_t n) {
        const auto* b = static_cast<const unsigned char*>(rec);
        for (size_t i = 8; i < n; ++i)
            if (b[i] != 0) return false;
        return true;
    };
    // The offsets fit the entry counts of 2 segments, 3 words, 4 tokens and 1 speaker segment.
    // Index 1 asks for entries 1, 2, 3 and 0, the last of each list; index 2 asks for 2, 3, 4 and
    // 1, each just past the end. One call therefore tests all four getters at the same boundary.
    const auto check_all = [&](const ravlin_session* sess, int32_t index, ravlin_status want, const char* name) {
        ravlin_segment seg;
        // Filled with non-zero bytes before the size is set, so a field that a refused getter
        // leaves alone is caught.
        std::memset(&seg, 0x33, sizeof seg);
        seg.struct_size = sizeof seg;
        EXPECT_EQ(ravlin_get_segment(sess, index, &seg), want) << name;
        ravlin_word w;
        std::memset(&w, 0x33, sizeof w);
        w.struct_size = sizeof w;
        EXPECT_EQ(ravlin_get_word(sess, index + 1, &w), want) << name;
        ravlin_token t;
        std::memset(&t, 0x33, sizeof t);
        t.struct_size = sizeof t;
        EXPECT_EQ(ravlin_get_token(sess, index + 2, &t), want) << name;
        ravlin_speaker_segment sp;
        std::memset(&sp, 0x33, sizeof sp);
        sp.struct_size = sizeof sp;
        EXPECT_EQ(ravlin_get_speaker_segment(sess, index - 1, &sp), want) << name;
        if (want != RAVLIN_OK) {
            EXPECT_TRUE(zeroed_after_size(&seg, sizeof seg)) << name;
            EXPECT_TRUE(zeroed_after_size(&w, sizeof w)) << name;
            EXPECT_TRUE(zeroed_after_size(&t, sizeof t)) << name;
            EXPECT_TRUE(zeroed_after_size(&sp, sizeof sp)) << name;
        }
    };
    check_all(s, 0, RAVLIN_ERR_INVALID_ARGUMENT, "before any run");
    check_all(nullptr, 0, RAVLIN_ERR_INVALID_ARGUMENT, "null session");
    EXPECT_STREQ(ravlin_full_text(nullptr), "");
    EXPECT_STREQ(ravlin_raw_text(nullptr), "");
    EXPECT_STREQ(ravlin_detected_language(s), "");
    EXPECT_EQ(ravlin_n_tokens(nullptr), 0);
    EXPECT_EQ(ravlin_returned_timestamp_kind(s), 0);
    ASSERT_EQ(run(rig, nullptr), RAVLIN_OK);
    check_all(s, 1, RAVLIN_OK, "existing entries");
    check_all(s, 2, RAVLIN_ERR_INVALID_ARGUMENT, "past the end");
    ravlin_segment seg;
    ravlin_segment_init(&seg);
    // A negative index is refused like one past the end, and the text pointer is cleared.
    EXPECT_EQ(ravlin_get_segment(s, -1, &seg), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(seg.text, nullptr);
    EXPECT_EQ(ravlin_get_segment(s, 0, nullptr), RAVLIN_ERR_INVALID_ARGUMENT);
    // Entry 0 exists from the run above, so the refusals from here on can only come from the
    // record size.
    seg.struct_size = 40;
    EXPECT_EQ(ravlin_get_segment(s, 0, &seg), RAVLIN_ERR_STRUCT_SIZE);
    ravlin_word w{};
    w.struct_size = 47;
    EXPECT_EQ(ravlin_get_word(s, 0, &w), RAVLIN_ERR_STRUCT_SIZE);
    ravlin_token t{};
    t.struct_size = 40;
    EXPECT_EQ(ravlin_get_token(s, 0, &t), RAVLIN_ERR_STRUCT_SIZE);
    ravlin_speaker_segment sp{};
    sp.struct_size = 24;
    EXPECT_EQ(ravlin_get_speaker_segment(s, 0, &sp), RAVLIN_ERR_STRUCT_SIZE);
}

TEST(Run, FlagsScratchAndThrownFailures) {
    LogCapture log;
    RunRig rig;
    rig.open();
    auto* s = rig.scripted();
    // The flag and the returned status are scripted separately, as the getter reads the flag and
    // the caller sees the status.
    rig.fam.script.truncated = true;
    rig.fam.script.run_status = RAVLIN_ERR_OUTPUT_TRUNCATED;
    EXPECT_EQ(run(rig, nullptr), RAVLIN_ERR_OUTPUT_TRUNCATED);
    EXPECT_TRUE(ravlin_was_truncated(s));
    EXPECT_EQ(s->scratch_released, 1);
    rig.fam.script.truncated = false;
    rig.fam.script.run_status = RAVLIN_OK;
    // Planted as a leftover from an earlier run; it must be back at 0 after the next one.
    s->mel_us = 5;
    ASSERT_EQ(run(rig, nullptr), RAVLIN_OK);
    EXPECT_FALSE(ravlin_was_truncated(s));
    EXPECT_EQ(s->mel_us, 0);
    EXPECT_EQ(s->scratch_released, 2);

    struct Case {
        std::function<void()> thrower;
        ravlin_status want;
        const char* message;
    };
    // Three kinds of throw, three outcomes: a standard exception adds its text to the log line, an
    // allocation failure has its own status, and a thrown integer falls into the unknown case.
    const std::vector<Case> cases = {
        {[] { throw std::runtime_error("boom"); }, RAVLIN_ERR_BACKEND, "ravlin_run: caught backend exception: boom"},
        {[] { throw std::bad_alloc(); }, RAVLIN_ERR_OUT_OF_MEMORY, "ravlin_run: out of memory"},
        {[] { throw 42; }, RAVLIN_ERR_BACKEND, "ravlin_run: caught unknown backend exception"},
    };
    for (const auto& c : cases) {
        // The hook refers to the current row by reference, so it must not be called once the loop
        // has ended; it is removed below before the next run.
        rig.fam.script.run_hook = [&](ravlin_session* sess, const float*, int, const ravlin_run_params&) {
            sess->text = "partial";
            c.thrower();
            return RAVLIN_OK;
        };
        const int released = s->scratch_released;
        EXPECT_EQ(run(rig, nullptr), c.want);
        // Each throw still gives exactly one release.
        EXPECT_EQ(s->scratch_released, released + 1);
        EXPECT_TRUE(log.contains(c.message)) << c.message;
    }

    // Abort: the family polls the callback and stops with 13; the next run clears the flag.
    rig.fam.script.run_hook = nullptr;
    // The callback reads this variable through its pointer, so changing it later is enough to let
    // the next run through without registering again.
    bool stop = true;
    ravlin_set_abort_callback(s, [](void* ud) { return *static_cast<bool*>(ud); }, &stop);
    // A null session is accepted and leaves the callback registered above in place, as the next
    // run shows.
    ravlin_set_abort_callback(nullptr, nullptr, nullptr);
    EXPECT_EQ(run(rig, nullptr), RAVLIN_ERR_ABORTED);
    EXPECT_TRUE(ravlin_was_aborted(s));
    stop = false;
    EXPECT_EQ(run(rig, nullptr), RAVLIN_OK);
    EXPECT_FALSE(ravlin_was_aborted(s));
    EXPECT_FALSE(ravlin_was_aborted(nullptr));
    EXPECT_FALSE(ravlin_was_truncated(nullptr));
}

TEST(Run, TimingsAndLimits) {
    LogCapture log;
    RunRig rig;
    rig.open();
    ravlin_session* s = rig.session;
    // Times are stored in microseconds and reported in milliseconds, so 12500 becomes 12.5 and the
    // 40 set below becomes 0.04.
    rig.model->load_time_us = 12500;
    s->mel_us = 1000;
    s->encode_us = 2500;
    s->decode_us = 40;
    ravlin_timings t;
    ravlin_timings_init(&t);
    EXPECT_EQ(ravlin_get_timings(nullptr, &t), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ravlin_get_timings(s, nullptr), RAVLIN_ERR_INVALID_ARGUMENT);
    t.struct_size = 16;
    EXPECT_EQ(ravlin_get_timings(s, &t), RAVLIN_ERR_STRUCT_SIZE);
    t.struct_size = 24;
    ASSERT_EQ(ravlin_get_timings(s, &t), RAVLIN_OK);
    EXPECT_FLOAT_EQ(t.load_ms, 12.5f);
    EXPECT_FLOAT_EQ(t.mel_ms, 1.0f);
    EXPECT_FLOAT_EQ(t.encode_ms, 2.5f);
    EXPECT_FLOAT_EQ(t.decode_ms, 0.04f);
    ravlin_print_timings(s);
    ravlin_print_timings(nullptr);
    EXPECT_TRUE(log.contains("timings: load=12.50 ms  mel=1.00 ms  encode=2.50 ms  decode=0.04 ms"));
    ravlin_reset_timings(s);
    ravlin_reset_timings(nullptr);
    ASSERT_EQ(ravlin_get_timings(s, &t), RAVLIN_OK);
    // The load time is stored with the model, so resetting the session's times does not touch it.
    EXPECT_FLOAT_EQ(t.load_ms, 12.5f);
    EXPECT_EQ(t.mel_ms + t.encode_ms + t.decode_ms, 0.0f);

    ravlin_model* m = rig.model;
    // Reported as the audio limit when the context does not restrict it or the maximum is fixed.
    m->caps.max_audio_ms = 30000;
    struct Case {
        const char* name;
        bool limited, fixed;
        int32_t cap, kv_type;
        int32_t want_ctx;
        int64_t want_audio, want_kv;
    };
    // Worked values for the settings below. A full context of 448 leaves 448 - 8 - 40 = 400
    // tokens, and at 20 ms each that is 8000 ms. A cap of 100 leaves 52 tokens or 1040 ms. A cap
    // of 40 would give -8, which is reported as 0. The cache size is context * 100 values * bytes
    // per value, with 4 bytes for type 1 and 2 for types 0 and 2.
    const std::vector<Case> cases = {
        {"unbounded", false, false, 0, 0, 0, 30000, 0},
        {"model maximum", true, false, 0, 0, 448, (448 - 8 - 40) * 20, 448 * 100 * 2},
        {"cap above the maximum", true, false, 1000, 0, 448, (448 - 8 - 40) * 20, 448 * 100 * 2},
        {"cap below the maximum", true, false, 100, 1, 100, (100 - 8 - 40) * 20, 100 * 100 * 4},
        {"no room left", true, false, 40, 2, 40, 0, 40 * 100 * 2},
        {"fixed maximum audio", true, true, 100, 0, 100, 30000, 100 * 100 * 2},
    };
    m->max_context = 448;
    m->prompt_tokens = 8;
    m->reserve_tokens = 40;
    m->ms_per_context_token = 20.0;
    m->kv_values_per_token = 100;
    for (const auto& c : cases) {
        m->context_limited = c.limited;
        m->fixed_max_audio = c.fixed;
        // A cap of 0 means no cap, and one above the model's maximum has no effect: 1000 still
        // gives 448.
        s->n_ctx_cap = c.cap;
        s->kv_type = c.kv_type;
        ravlin_session_limits l;
        // The fill makes an unwritten field visible; the reserved field, for example, has to come
        // back as 0.
        std::memset(&l, 0x44, sizeof l);
        l.struct_size = sizeof l;
        ASSERT_EQ(ravlin_session_get_limits(s, &l), RAVLIN_OK) << c.name;
        EXPECT_EQ(l.n_ctx, c.want_ctx) << c.name;
        EXPECT_EQ(l.reserved0, 0) << c.name;
        EXPECT_EQ(l.max_audio_ms, c.want_audio) << c.name;
        EXPECT_EQ(l.kv_bytes, c.want_kv) << c.name;
    }
    ravlin_session_limits l;
    ravlin_session_limits_init(&l);
    EXPECT_EQ(ravlin_session_get_limits(nullptr, &l), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ravlin_session_get_limits(s, nullptr), RAVLIN_ERR_INVALID_ARGUMENT);
    l.struct_size = 24;
    EXPECT_EQ(ravlin_session_get_limits(s, &l), RAVLIN_ERR_STRUCT_SIZE);
}

TEST(Run, Tokenize) {
    LogCapture log;
    RunRig rig;
    ASSERT_EQ(ravlin_model_load_file(rig.path().c_str(), nullptr, &rig.model), RAVLIN_OK);
    // Pre-filled with -7, which none of the expected ids equals, so untouched slots can be
    // recognised.
    int32_t ids[8] = {-7, -7, -7, -7, -7, -7, -7, -7};
    EXPECT_EQ(ravlin_tokenize(rig.model, "hello", ids, 8), INT32_MIN);  // no tokenizer
    ravlin_model_free(rig.model);
    rig.model = nullptr;

    rig.fam.script.tokenizer = TestVocab::make();
    ASSERT_EQ(ravlin_model_load_file(rig.path().c_str(), nullptr, &rig.model), RAVLIN_OK);
    EXPECT_EQ(ravlin_tokenize(nullptr, "hello", ids, 8), INT32_MIN);
    EXPECT_EQ(ravlin_tokenize(rig.model, nullptr, ids, 8), INT32_MIN);
    // When the buffer is too small, the result is the negative of the number of ids needed:
    // "hello" needs 5.
    EXPECT_EQ(ravlin_tokenize(rig.model, "hello", ids, 0), -5);
    // A null buffer with capacity 0 is the way to ask for the size.
    EXPECT_EQ(ravlin_tokenize(rig.model, "hello", nullptr, 0), -5);
    EXPECT_EQ(ids[0], -7);
    // One slot short, and nothing is written: the first slot still holds -7, so there is no
    // partial output.
    EXPECT_EQ(ravlin_tokenize(rig.model, "hello", ids, 4), -5);
    EXPECT_EQ(ids[0], -7);
    // With a capacity of 5 the ids would fit, so the null buffer is now an error and gives
    // INT32_MIN instead of a size.
    EXPECT_EQ(ravlin_tokenize(rig.model, "hello", nullptr, 5), INT32_MIN);
    EXPECT_EQ(ravlin_tokenize(rig.model, "", nullptr, 0), 0);
    // Five characters give four ids, as the last one covers both "q" and "z". The capacity is 5,
    // so the fifth slot must keep its -7.
    ASSERT_EQ(ravlin_tokenize(rig.model, "hi qz", ids, 5), 4);
    EXPECT_EQ(std::vector<int32_t>(ids, ids + 5), (std::vector<int32_t>{'h', 'i', ' ', 256, -7}));
    // The byte 0xC3 opens a two-byte UTF-8 sequence that never continues. The resulting exception
    // is caught at the API boundary and reported as INT32_MIN, which cannot be mistaken for a
    // negative size.
    EXPECT_EQ(ravlin_tokenize(rig.model, "bad\xC3", ids, 8), INT32_MIN);
    EXPECT_TRUE(log.contains("ravlin_tokenize: caught backend exception: "));
}
