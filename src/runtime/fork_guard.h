// Mutexes a child process must find unlocked after fork: each is taken before
// the fork (by the forking thread) and released after it in both processes.
// Only for mutexes under which no other held mutex is taken.
#pragma once

#include <mutex>

namespace ravlin {

void hold_across_fork(std::mutex& m);

}  // namespace ravlin
