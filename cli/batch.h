// Per-file reporting and counting of a batch run, apart from the engine calls that
// produce each file's status and result.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "report.h"

namespace ravlin_cli {

class BatchReporter {
public:
    // `out_file` is the -o stream (or null) and `out_path` its name; `count` the list length.
    BatchReporter(bool jsonl, FILE* out_file, std::string out_path, size_t count)
        : jsonl_(jsonl), out_file_(out_file), out_path_(std::move(out_path)), count_(count) {}

    // A file whose WAV could not be read: one JSON line or "SKIP path: message" on
    // stderr; counted as failed; nothing written.
    void wav_failed(const std::string& path, const std::string& message);

    // A processed file: `index` is its list position (from 0). The text reported is the
    // result text for status 0, 18 and 19, else empty; it is also written to the -o file.
    void processed(size_t index, const std::string& path, int status, const run_result& r);

    // A file whose processing threw (`message` is the exception's text): one JSON line
    // with the message as its error, or "[i/n] path  ERROR: message"; counted as failed;
    // nothing written. The batch goes on with the next file.
    void file_error(size_t index, const std::string& path, const std::string& message);

    // Files of a batched call that failed without results: one JSON line each (text mode
    // prints nothing per file); each counted as failed; nothing written.
    void call_failed(const std::vector<std::string>& paths, int status);

    // "batch: N ok, ..." for stderr (text mode only; empty with JSON lines).
    std::string summary() const;

    // 1 when a file failed or an output write failed, else 0.
    int exit_code() const { return failed_ > 0 || !writes_ok_ ? 1 : 0; }

    int ok() const { return ok_; }
    int truncated() const { return truncated_; }
    int repeating() const { return repeating_; }
    int failed() const { return failed_; }

private:
    bool jsonl_;
    FILE* out_file_;
    std::string out_path_;
    size_t count_;
    int ok_ = 0;
    int truncated_ = 0;
    int repeating_ = 0;
    int failed_ = 0;
    bool writes_ok_ = true;
};

}  // namespace ravlin_cli
