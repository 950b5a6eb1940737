// Recognition runs: one file, and batch lists.
//
// The engine's C interface does not have recognition sessions yet (session creation,
// run, result getters, streams, batches). Until it does, both runs stop where the
// session would be created, with the status the engine gives for a missing operation;
// the records they will pass (run_setup.h), every output format (report.h) and the
// batch bookkeeping (batch.h) are in place and tested. Still to be written over the
// session calls:
//  - a reader that copies a session's (or batch result's) getters into run_result;
//  - the single-file drive: limits line, streaming drive (capability check, slices of
//    stream_slice_samples, feed/finalize lines) or --repeat offline runs, "run: %s",
//    text_report, write_output_file, timings and realtime_line, exit status;
//  - the batch loop: serial, streamed or in groups of --batch-size; each file inside
//    its own try/catch (a failure there is reported for that file only, through
//    BatchReporter::file_error, and the batch goes on); ravlin_stream_reset on the
//    session before every streamed file, so a failed feed cannot leave the stream
//    active for the next one.
#include <cstdio>

#include "engine.h"
#include "report.h"
#include "run_setup.h"

namespace ravlin_cli {
namespace {

// Stand-in for ravlin_session_init until the interface has it.
ravlin_status create_session(ravlin_model*, const ravlin_session_params&) { return RAVLIN_ERR_NOT_IMPLEMENTED; }

// The one recognition session of a run; prints "context init: ..." when it fails.
bool open_session(const cli_args& args, ravlin_model* model) {
    ravlin_session_params sp;
    fill_session_params(args, sp);
    const ravlin_status st = create_session(model, sp);
    if (st != RAVLIN_OK) {
        std::fprintf(stderr, "context init: %s\n", status_text(st));
        return false;
    }
    return true;
}

}  // namespace

bool read_batch_list(const std::string& path, std::vector<std::string>& files) {
    std::string body;
    if (!read_whole_file(path, body)) return false;
    size_t start = 0;
    while (start < body.size()) {
        size_t nl = body.find('\n', start);
        if (nl == std::string::npos) nl = body.size();
        size_t end = nl;
        while (end > start && (body[end - 1] == ' ' || body[end - 1] == '\t' || body[end - 1] == '\r')) --end;
        if (end > start) files.push_back(body.substr(start, end - start));
        start = nl + 1;
    }
    return true;
}

int run_asr_file(const cli_args& args, ravlin_model* model_raw, const std::vector<float>&, double, FILE*) {
    ModelPtr model(model_raw);
    if (!open_session(args, model.get())) return 1;
    return 1;
}

int run_asr_batch(const cli_args& args, FILE*) {
    if (args.model_path.empty()) {
        std::fprintf(stderr, "error: --batch requires --model\n");
        return 1;
    }
    std::vector<std::string> files;
    if (!read_batch_list(args.batch_path, files)) {
        std::fprintf(stderr, "error: cannot open batch file %s\n", args.batch_path.c_str());
        return 1;
    }
    if (files.empty()) {
        std::fprintf(stderr, "error: batch file is empty\n");
        return 1;
    }
    if (!args.batch_jsonl) std::fprintf(stderr, "batch: %zu files\n", files.size());

    ravlin_model_load_params lp;
    if (!fill_load_params(args, lp)) return 1;
    ravlin_model* raw = nullptr;
    const ravlin_status load = ravlin_model_load_file(args.model_path.c_str(), &lp, &raw);
    ModelPtr model(raw);
    if (load != RAVLIN_OK) {
        std::fprintf(stderr, "model load: %s\n", status_text(load));
        return 1;
    }
    if (!(ravlin_model_roles(model.get()) & RAVLIN_ROLE_RECOGNITION)) {
        std::fprintf(stderr,
                     "error: --batch is ASR-only and this model has no ASR role; run it on one file instead: "
                     "ravlin-cli -m MODEL audio.wav\n");
        return 1;
    }
    if (!open_session(args, model.get())) return 1;
    return 1;
}

}  // namespace ravlin_cli
