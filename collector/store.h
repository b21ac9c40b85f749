// The collector's store: each upload's dump as a file of its own under <data>/dumps and one row
// for it in an SQLite database (<data>/reports.sqlite), the row holding the upload's fields and,
// once processed, the report, its signature and group. <data>/symbols is the symbol store the
// reports are read with; <data>/incoming holds symbols being unpacked.
//
// A report exists once its row is committed, and its row is committed only after its dump is on
// the disk; opening the store removes whatever an interrupted upload left (a dump without a row,
// a file written aside) and any row whose dump is gone, so nothing half-stored is ever seen.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "collector/durable_file.h"

struct sqlite3;

namespace collector {

// One form field of an upload other than the dump, as sent.
struct Field {
    std::string name;
    std::string value;
};

struct Upload {
    std::string client;  // the address it came from
    std::vector<Field> fields;
    std::vector<std::uint8_t> dump;
};

enum class ReportState { kPending, kProcessed, kFailed };

// A report waiting for the reader, with who sent it, so that the reader's turns can be shared out
// fairly among senders.
struct PendingReport {
    std::string id;
    std::string client;
    std::string guid;  // the upload's `guid` field; empty when it had none
    bool operator==(const PendingReport&) const = default;
};

struct StoredReport {
    std::string id;
    std::int64_t received = 0;  // seconds since 1970, UTC
    std::string client;
    std::vector<Field> fields;
    std::int64_t dumpSize = 0;
    ReportState state = ReportState::kPending;
    std::string failure;    // why the reader gave no report, when failed
    std::string signature;  // empty until first processed
    std::string groupId;
    std::string reportJson;  // the reader's JSON, when processed
    bool symbolsMissing = false;
};

struct GroupSummary {
    std::string groupId;
    std::string signature;
    std::int64_t count = 0;
    std::int64_t installations = 0;  // distinct non-empty `guid` fields
    std::int64_t firstSeen = 0;
    std::int64_t lastSeen = 0;
    std::vector<std::string> versions;  // distinct non-empty `ver` fields
};

struct DayCount {
    std::string day;  // YYYY-MM-DD, UTC
    std::int64_t count = 0;
};

class Store {
public:
    // Opens (creating when needed, each folder mode 0700) the store in `directory` and clears what
    // an interrupted run left. Throws std::runtime_error when the store cannot be opened.
    explicit Store(const std::string& directory, WriteHook writeHook = {});
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Keeps the upload: its dump on the disk, then its row committed, in state pending. Returns the
    // new report's id (32 hex digits), or why it was not kept (nothing of it is then left).
    std::variant<std::string, WriteFailure> Add(const Upload& upload, std::int64_t now);

    // The reports waiting for the reader, oldest first.
    std::vector<PendingReport> Pending() const;
    // Records the reader's answer. A report keeps its last group while it is pending again.
    void SetProcessed(const std::string& id, const std::string& signature,
                      const std::string& reportJson, bool symbolsMissing);
    void SetFailed(const std::string& id, const std::string& signature, const std::string& why);
    // Sets every report that lacked symbols pending again; returns them and the reports that were
    // pending already (they may be being read with the symbols of before), oldest first.
    std::vector<PendingReport> RequeueMissingSymbols();

    std::vector<GroupSummary> Groups() const;  // most recently seen first
    std::optional<GroupSummary> Group(const std::string& groupId) const;
    std::vector<StoredReport> GroupReports(const std::string& groupId) const;  // newest first
    std::vector<DayCount> GroupDays(const std::string& groupId) const;         // oldest first
    std::optional<StoredReport> Find(const std::string& id) const;
    std::int64_t Count() const;
    std::int64_t PendingCount() const;

    // Where the dump of report `id` lies; `id` must be one of the store's ids.
    std::string DumpPath(const std::string& id) const;
    const std::string& SymbolsDirectory() const { return symbols_; }
    // Where uploads of symbols are unpacked aside; emptied on open.
    const std::string& ScratchDirectory() const { return scratch_; }
    const std::string& Directory() const { return directory_; }

private:
    void Recover();

    std::string directory_;
    std::string dumps_;
    std::string symbols_;
    std::string scratch_;
    WriteHook writeHook_;
    // One connection for the whole service, used under `mutex_`: SQLite serialises writers
    // anyway, and reads are short.
    mutable std::mutex mutex_;
    sqlite3* db_ = nullptr;
};

// Whether `text` has the shape of a report id (32 lowercase hex digits): ids from a URL are
// checked with it before they name a file.
bool IsReportId(const std::string& text);

// The group of a signature: a stable short name for URLs, 16 hex digits.
std::string GroupIdOf(const std::string& signature);

}  // namespace collector
