#include "own_threads.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "diagnostics/cancel.hpp"

namespace cc {

namespace {

constexpr auto kIdle = std::chrono::seconds(5);
// Work moves off the caller's thread; give it more than a main thread's usual stack.
constexpr std::size_t kStack = std::size_t(16) << 20;

thread_local bool on_own = false;

struct Runner {
    pthread_t thread{};
    Handoff* job = nullptr;
    bool leave = false;
    std::condition_variable cv;
};

class Registry {
public:
    bool post(Handoff& job) {
        std::vector<Runner*> ended;
        bool posted = false;
        {
            std::lock_guard lock(m_);
            ended.swap(ended_);
            if (!idle_.empty()) {
                Runner* r = idle_.back();
                idle_.pop_back();
                r->job = &job;
                r->cv.notify_one();
                posted = true;
            } else {
                posted = start(job);
            }
        }
        join(ended);
        return posted;
    }

    void end_idle() {
        std::vector<Runner*> ending;
        {
            std::lock_guard lock(m_);
            ending.swap(ended_);
            for (Runner* r : idle_) {
                r->leave = true;
                r->cv.notify_one();
                ending.push_back(r);
            }
            idle_.clear();
        }
        join(ending);
    }

    // The registry in use; a forked child starts from a fresh one (its parent's threads are gone
    // and the lock may have been held at the fork). Never destroyed: its threads may outlive
    // static destruction.
    static Registry*& current() {
        static Registry* r = [] {
            watch_forks();
            auto* first = new Registry;
            made.store(true);
            return first;
        }();
        return r;
    }

    // Whether there has been one; the fork handlers make none.
    static inline std::atomic<bool> made{false};

private:
    // Under m_.
    bool start(Handoff& job) {
        auto* r = new Runner;
        r->job = &job;
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0) {
            delete r;
            return false;
        }
        pthread_attr_setstacksize(&attr, kStack);
        struct Start {
            Registry* registry;
            Runner* runner;
        };
        auto* s = new Start{this, r};
        const bool ok = pthread_create(&r->thread, &attr, [](void* arg) -> void* {
            Start start = *static_cast<Start*>(arg);
            delete static_cast<Start*>(arg);
            start.registry->loop(*start.runner);
            return nullptr;
        }, s) == 0;
        pthread_attr_destroy(&attr);
        if (!ok) {
            delete s;
            delete r;
        }
        return ok;
    }

    void loop(Runner& r) {
        on_own = true;
        std::unique_lock lock(m_);
        for (;;) {
            if (Handoff* job = std::exchange(r.job, nullptr)) {
                lock.unlock();
                job->run();
                lock.lock();
                // Idle before the caller learns the job is done, so a fork it makes next finds
                // this thread idle and ends it.
                idle_.push_back(&r);
                job->finish();
            }
            if (!r.cv.wait_for(lock, kIdle, [&] { return r.job || r.leave; })) {
                // Idle too long: whoever starts or ends threads next joins this one.
                idle_.erase(std::find(idle_.begin(), idle_.end(), &r));
                ended_.push_back(&r);
                return;
            }
            if (r.leave) return;
        }
    }

    static void join(std::vector<Runner*>& runners) {
        for (Runner* r : runners) {
            pthread_join(r->thread, nullptr);
            delete r;
        }
        runners.clear();
    }

    std::mutex m_;
    std::vector<Runner*> idle_;
    std::vector<Runner*> ended_;  // threads that have left their loop, to be joined
};

}  // namespace

bool Handoff::start() { return Registry::current()->post(*this); }

void Handoff::run() noexcept {
    diagnostics::CancelScope scope(token_);
    try {
        body_();
    } catch (...) {
        error_ = std::current_exception();
    }
}

void Handoff::finish() noexcept {
    std::lock_guard lock(m_);
    done_ = true;
    cv_.notify_one();
}

bool Handoff::wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return done_; });
}

void Handoff::wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return done_; });
}

void run_on_own_thread(const std::function<void()>& body) {
    if (on_own) return body();
    Handoff job(body, diagnostics::current_cancel_token());
    if (!job.start()) return body();
    job.wait();
    if (job.error()) std::rethrow_exception(job.error());
}

void end_idle_own_threads() {
    if (Registry::made.load()) Registry::current()->end_idle();
}

void forget_own_threads() {
    if (Registry::made.load()) Registry::current() = new Registry;
}

}  // namespace cc
