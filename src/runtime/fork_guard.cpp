/*
 * Registers one set of pthread_atfork handlers that lock a growing list of mutexes in registration
 * order and unlock them in reverse.
 */
#include "runtime/fork_guard.h"

#include <pthread.h>

#include <vector>

namespace ravlin {

namespace {

struct Held {
    std::mutex registry;
    std::vector<std::mutex*> all;
};

Held& held() {
    static Held* h = new Held;  // outlives every static destructor
    return *h;
}

void lock_all() {
    Held& h = held();
    // Held until unlock_all, so no mutex can join the list mid-fork and be unlocked without being
    // locked.
    h.registry.lock();
    for (std::mutex* m : h.all) m->lock();
}

void unlock_all() {
    Held& h = held();
    for (auto it = h.all.rbegin(); it != h.all.rend(); ++it) (*it)->unlock();
    h.registry.unlock();
}

}  // namespace

void hold_across_fork(std::mutex& m) {
    static const bool registered = (pthread_atfork(lock_all, unlock_all, unlock_all), true);
    (void)registered;
    Held& h = held();
    std::lock_guard<std::mutex> lock(h.registry);
    // Only the address is kept: m must outlive every later fork and be added once, or lock_all
    // would lock it twice.
    h.all.push_back(&m);
}

}  // namespace ravlin
