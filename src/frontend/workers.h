// Thread fan-out of the front-ends' frame loops.
//
// Same contract as the runtime's thread fan-out: workers 1 .. count-1 run on
// new threads, worker 0 on the calling thread; all are joined, then a failure
// to start a thread is rethrown first, else the exception of the lowest worker
// index. Kept here until the runtime helper is on this branch; the front-end
// calls only these two functions, so switching over is a two-line change.
#pragma once

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

namespace ravlin::frontend {

// The request when it lies in 1 .. hardware threads, else the hardware count.
inline int default_threads(int requested) {
    const int hw = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    return (requested >= 1 && requested <= hw) ? requested : hw;
}

template <typename Body>
void run_workers(int count, Body&& body) {
    if (count < 1) return;
    std::vector<std::exception_ptr> errors(count);
    std::exception_ptr start_error;
    std::vector<std::thread> threads;
    threads.reserve(count - 1);
    for (int w = 1; w < count; ++w) {
        try {
            threads.emplace_back([&errors, &body, w] {
                try {
                    body(w);
                } catch (...) {
                    errors[w] = std::current_exception();
                }
            });
        } catch (...) {
            start_error = std::current_exception();
            break;
        }
    }
    if (!start_error) {
        try {
            body(0);
        } catch (...) {
            errors[0] = std::current_exception();
        }
    }
    for (auto& t : threads) t.join();
    if (start_error) std::rethrow_exception(start_error);
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace ravlin::frontend
