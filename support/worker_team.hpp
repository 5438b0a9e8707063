// The worker team: one std::thread per worker, created and joined within a
// call.  No pool, no locks, no atomics: workers write only their own partial
// sums and their own error slot, and the joins order those writes before the
// caller reads them.
#pragma once

#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace pelgra {

// One captured exception per worker; empty slots mean success.
using WorkerErrors = std::vector<std::exception_ptr>;

// Runs body(k) for k = 0 .. n_workers-1, each on its own thread (a real thread
// also when n_workers == 1), started and joined in index order.  An exception
// leaving body(k) is stored in slot k and never crosses threads; after all
// joins the first non-empty slot in index order is rethrown.
//
// If a thread cannot be started, no further thread is started, the ones
// already running are joined, their recorded errors are dropped and the
// start failure (std::system_error) is rethrown.  Nothing outlives the call.
//
// Must be called without the interpreter lock when the bodies may run long;
// the bodies must not touch Python objects.
template <class Body>
void run_worker_team(std::size_t n_workers, Body&& body) {
    WorkerErrors worker_errors(n_workers);
    std::vector<std::thread> threads;
    threads.reserve(n_workers);
    auto join_started = [&threads] {
        for (std::thread& t : threads) t.join();
    };
    for (std::size_t k = 0; k < n_workers; ++k) {
        try {
            threads.emplace_back([k, &body, &worker_errors] {
                try {
                    body(k);
                } catch (...) {
                    worker_errors[k] = std::current_exception();
                }
            });
        } catch (...) {
            join_started();
            throw;
        }
    }
    join_started();
    for (const std::exception_ptr& slot : worker_errors) {
        if (slot) std::rethrow_exception(slot);
    }
}

}  // namespace pelgra
