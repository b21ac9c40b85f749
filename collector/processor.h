// Processing apart from ingest: worker threads take reports waiting in the store, have the report
// program read each dump in a child process within limits, and record the report, its signature
// and whether symbols were missing, or why the reader gave no report. A dump that hangs or crashes
// the reader marks only its own report failed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "collector/reader_process.h"
#include "collector/store.h"

namespace collector {

struct ProcessorSettings {
    std::string readerProgram;  // crash_report, called with --json --symbols <store> DUMP
    ReaderLimits limits;
    std::size_t workers = 2;
};

// The signatures of reports the reader gave nothing for, each a group of its own.
inline constexpr char kUnreadableSignature[] = "unreadable dump";
inline constexpr char kReaderFailedSignature[] = "reader failed";

class Processor {
public:
    // Starts the workers and queues every report the store holds as pending.
    Processor(Store& store, ProcessorSettings settings);
    ~Processor();  // finishes the reports being read, drops the queue (they stay pending)
    Processor(const Processor&) = delete;
    Processor& operator=(const Processor&) = delete;

    void Enqueue(const std::string& id);
    // New symbols: the reports that lacked symbols are read again.
    void SymbolsAdded();
    // Waits until the queue is empty and no worker is busy, or `timeout` passes; true when idle.
    bool WaitIdle(std::chrono::milliseconds timeout);

private:
    void Work();
    void Process(const std::string& id);

    Store& store_;
    ProcessorSettings settings_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> queue_;
    std::set<std::string> queued_;
    std::size_t busy_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace collector
