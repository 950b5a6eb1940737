/*
 * Each outcome of a file ends in one of four counters, and the summary and exit code are worked
 * out from those tallies alone plus a flag for failed writes. The run feeds outcomes in through
 * one of four calls, and each picks JSON lines or plain text by the same mode flag. Only processed
 * files reach the output file.
 */
#include "batch.h"

#include "engine.h"

namespace ravlin_cli {

void BatchReporter::wav_failed(const std::string& path, const std::string& message) {
    if (jsonl_)
        std::fputs(wav_error_json(path, message).c_str(), stdout);
    else
        std::fprintf(stderr, "SKIP %s: %s\n", path.c_str(), message.c_str());
    ++failed_;
    std::fflush(stdout);
}

void BatchReporter::processed(size_t index, const std::string& path, int status, const run_result& r) {
    // Statuses 18 and 19 stopped early but keep the text decoded so far. Any other non-zero status
    // drops its text, even when the result holds some.
    const bool has_text = status == 0 || status == 18 || status == 19;
    const std::string text = has_text && r.has_text ? r.text : std::string();
    if (status == 0)
        ++ok_;
    else if (status == 18)
        ++truncated_;
    else if (status == 19)
        ++repeating_;
    else
        ++failed_;
    if (jsonl_)
        std::fputs(file_json(path, text, r, status, status_text(status)).c_str(), stdout);
    else
        std::fputs(batch_text_block(index + 1, count_, path, status, text, status_text(status)).c_str(), stdout);
    // Runs for failed statuses too, with empty text. One failed write clears the flag for good,
    // which forces exit code 1 without touching the counters.
    if (!write_output_file(out_file_, out_path_, text.c_str())) writes_ok_ = false;
    std::fflush(stdout);
}

void BatchReporter::file_error(size_t index, const std::string& path, const std::string& message) {
    if (jsonl_)
        std::fputs(failed_call_json(path, message.c_str()).c_str(), stdout);
    else
        std::fputs(batch_text_block(index + 1, count_, path, -1, "", message.c_str()).c_str(), stdout);
    ++failed_;
    std::fflush(stdout);
}

void BatchReporter::call_failed(const std::vector<std::string>& paths, int status) {
    for (const std::string& p : paths) {
        if (jsonl_) std::fputs(failed_call_json(p, status_text(status)).c_str(), stdout);
        ++failed_;
    }
    std::fflush(stdout);
}

std::string BatchReporter::summary() const {
    if (jsonl_) return {};
    // The total is the list length given at construction, not the sum of the four counters.
    return strf("batch: %d ok, %d truncated, %d stopped repeating, %d failed out of %zu\n", ok_, truncated_,
                repeating_, failed_, count_);
}

}  // namespace ravlin_cli
