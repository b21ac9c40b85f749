// The reader's exit code 1 means it read the file and found no crash to report in it (damaged, cut
// short, not a crash); any other end (a signal, a time-out, an exit code it does not give) is the
// reader's own failure. Both are kept with the report, in groups of their own.
#include "collector/processor.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "collector/signature.h"

namespace collector {

Processor::Processor(Store& store, ProcessorSettings settings)
    : store_(store), settings_(std::move(settings)) {
    for (const std::string& id : store_.Pending()) Enqueue(id);
    for (std::size_t i = 0; i < std::max<std::size_t>(1, settings_.workers); ++i) {
        workers_.emplace_back([this] { Work(); });
    }
}

Processor::~Processor() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

void Processor::Enqueue(const std::string& id) {
    {
        std::lock_guard lock(mutex_);
        if (!queued_.insert(id).second) return;
        queue_.push_back(id);
    }
    changed_.notify_all();
}

void Processor::SymbolsAdded() {
    for (const std::string& id : store_.RequeueMissingSymbols()) Enqueue(id);
}

bool Processor::WaitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return queue_.empty() && busy_ == 0; });
}

void Processor::Work() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        const std::string id = queue_.front();
        queue_.pop_front();
        queued_.erase(id);
        ++busy_;
        lock.unlock();
        try {
            Process(id);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "collector: report %s: %s\n", id.c_str(), error.what());
        }
        lock.lock();
        --busy_;
        changed_.notify_all();
    }
}

void Processor::Process(const std::string& id) {
    const ReaderRun run = RunReader({settings_.readerProgram, "--json", "--symbols",
                                     store_.SymbolsDirectory(), store_.DumpPath(id)},
                                    settings_.limits);
    if (run.outcome == ReaderRun::Outcome::kExited && run.exitCode == 0) {
        const nlohmann::json report = nlohmann::json::parse(run.output, nullptr, false);
        if (report.is_object()) {
            store_.SetProcessed(id, SignatureOf(report), run.output, LacksSymbols(report));
            return;
        }
        store_.SetFailed(id, kReaderFailedSignature, "the reader's output is not a JSON object");
        return;
    }
    const bool unreadable = run.outcome == ReaderRun::Outcome::kExited && run.exitCode == 1;
    store_.SetFailed(id, unreadable ? kUnreadableSignature : kReaderFailedSignature,
                     run.Describe());
}

}  // namespace collector
