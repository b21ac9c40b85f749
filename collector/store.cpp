// SQLite in WAL mode with synchronous=FULL: a commit that returned is on the disk, which is what
// lets the service acknowledge an upload right after it.
#include "collector/store.h"

#include <dirent.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "collector/random_id.h"

namespace collector {
namespace {

constexpr char kSchema[] = R"(
CREATE TABLE IF NOT EXISTS reports(
    id TEXT PRIMARY KEY,
    received INTEGER NOT NULL,
    client TEXT NOT NULL,
    fields TEXT NOT NULL,
    version TEXT NOT NULL,
    guid TEXT NOT NULL,
    dump_size INTEGER NOT NULL,
    state INTEGER NOT NULL,
    failure TEXT NOT NULL DEFAULT '',
    signature TEXT NOT NULL DEFAULT '',
    group_id TEXT NOT NULL DEFAULT '',
    report TEXT NOT NULL DEFAULT '',
    symbols_missing INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS reports_by_group ON reports(group_id, received);
CREATE INDEX IF NOT EXISTS reports_by_state ON reports(state, received);
)";

constexpr char kDumpSuffix[] = ".dmp";

bool NoRoom(int error) { return WriteFailure{error, {}}.NoRoom(); }

// A prepared statement, finalised when it goes out of scope. Errors other than the disk being full
// are faults of this program or of the machine, not of an upload: they throw.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) {
            throw std::runtime_error(std::string("SQLite: ") + sqlite3_errmsg(db));
        }
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& Bind(int index, const std::string& text) {
        sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT);
        return *this;
    }
    Statement& Bind(int index, std::int64_t number) {
        sqlite3_bind_int64(statement_, index, number);
        return *this;
    }
    // True while there is a row; the result code of the end is kept in `code()`. A disk without
    // room ends it with SQLITE_FULL, which SQLite also answers as an I/O error whose errno says so.
    bool Step() {
        code_ = sqlite3_step(statement_);
        if (code_ == SQLITE_ROW) return true;
        if ((code_ & 0xff) == SQLITE_IOERR && NoRoom(sqlite3_system_errno(db_)))
            code_ = SQLITE_FULL;
        if (code_ != SQLITE_DONE && code_ != SQLITE_FULL) {
            throw std::runtime_error(std::string("SQLite: ") + sqlite3_errmsg(db_));
        }
        return false;
    }
    int code() const { return code_; }
    std::string Text(int column) const {
        const auto* text = sqlite3_column_text(statement_, column);
        return text
                   ? std::string(reinterpret_cast<const char*>(text),
                                 static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)))
                   : std::string();
    }
    std::int64_t Number(int column) const { return sqlite3_column_int64(statement_, column); }

private:
    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
    int code_ = SQLITE_OK;
};

void Execute(sqlite3* db, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string text = message ? message : "unknown error";
        sqlite3_free(message);
        throw std::runtime_error("SQLite: " + text);
    }
}

std::string FieldValue(const std::vector<Field>& fields, const std::string& name) {
    for (const Field& field : fields) {
        if (field.name == name) return field.value;
    }
    return {};
}

std::string FieldsJson(const std::vector<Field>& fields) {
    nlohmann::json array = nlohmann::json::array();
    for (const Field& field : fields) array.push_back({field.name, field.value});
    // Upload fields are bytes; invalid UTF-8 is replaced rather than refused.
    return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<Field> FieldsFromJson(const std::string& text) {
    std::vector<Field> fields;
    for (const auto& pair : nlohmann::json::parse(text)) {
        fields.push_back({pair.at(0).get<std::string>(), pair.at(1).get<std::string>()});
    }
    return fields;
}

constexpr char kReportColumns[] =
    "id, received, client, fields, dump_size, state, failure, signature, group_id, report, "
    "symbols_missing";

StoredReport ReportFrom(const Statement& row) {
    StoredReport report;
    report.id = row.Text(0);
    report.received = row.Number(1);
    report.client = row.Text(2);
    report.fields = FieldsFromJson(row.Text(3));
    report.dumpSize = row.Number(4);
    report.state = static_cast<ReportState>(row.Number(5));
    report.failure = row.Text(6);
    report.signature = row.Text(7);
    report.groupId = row.Text(8);
    report.reportJson = row.Text(9);
    report.symbolsMissing = row.Number(10) != 0;
    return report;
}

constexpr char kGroupColumns[] =
    "group_id, signature, COUNT(*), COUNT(DISTINCT NULLIF(guid, '')), MIN(received), "
    "MAX(received), json_group_array(DISTINCT version) FILTER (WHERE version != '')";

GroupSummary GroupFrom(const Statement& row) {
    GroupSummary group;
    group.groupId = row.Text(0);
    group.signature = row.Text(1);
    group.count = row.Number(2);
    group.installations = row.Number(3);
    group.firstSeen = row.Number(4);
    group.lastSeen = row.Number(5);
    for (const auto& version : nlohmann::json::parse(row.Text(6))) {
        group.versions.push_back(version.get<std::string>());
    }
    return group;
}

std::vector<std::string> FileNames(const std::string& directory) {
    std::vector<std::string> names;
    DIR* listing = ::opendir(directory.c_str());
    if (!listing) throw std::runtime_error("cannot list " + directory);
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(listing);
    return names;
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

bool IsReportId(const std::string& text) {
    if (text.size() != 32) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string GroupIdOf(const std::string& signature) {
    // FNV-1a: stable across builds and runs, unlike std::hash, so links to a group keep working.
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : signature) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

Store::Store(const std::string& directory, WriteHook writeHook)
    : directory_(directory),
      dumps_(directory + "/dumps"),
      symbols_(directory + "/symbols"),
      scratch_(directory + "/incoming"),
      writeHook_(std::move(writeHook)) {
    for (const std::string& folder : {directory_, dumps_, symbols_, scratch_}) {
        if (!MakePrivateDirectory(folder)) throw std::runtime_error("cannot create " + folder);
    }
    const std::string path = directory_ + "/reports.sqlite";
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        throw std::runtime_error("cannot open " + path + ": " + why);
    }
    ::chmod(path.c_str(), 0600);
    Execute(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
    Execute(db_, kSchema);
    Recover();
}

Store::~Store() { sqlite3_close(db_); }

void Store::Recover() {
    // Symbols unpacked aside by an upload that did not finish: never part of the store.
    for (const std::string& name : FileNames(scratch_)) {
        std::error_code ignored;
        std::filesystem::remove_all(scratch_ + "/" + name, ignored);
    }
    std::set<std::string> known;
    {
        Statement rows(db_, "SELECT id FROM reports");
        while (rows.Step()) known.insert(rows.Text(0));
    }
    std::set<std::string> present;
    for (const std::string& name : FileNames(dumps_)) {
        const std::string id = name.substr(0, name.find('.'));
        if (EndsWith(name, kDumpSuffix) && name.size() == id.size() + 4 && known.count(id)) {
            present.insert(id);
            continue;
        }
        // An upload that was never acknowledged: a file written aside, or a dump whose row was
        // not committed.
        ::unlink((dumps_ + "/" + name).c_str());
    }
    for (const std::string& id : known) {
        if (present.count(id)) continue;
        std::fprintf(stderr, "collector: report %s lost its dump; its row is removed\n",
                     id.c_str());
        Statement remove(db_, "DELETE FROM reports WHERE id = ?");
        remove.Bind(1, id).Step();
    }
    if (auto failure = SyncDirectory(dumps_)) throw std::runtime_error(failure->message);
}

std::variant<std::string, WriteFailure> Store::Add(const Upload& upload, std::int64_t now) {
    const std::string id = RandomHex(16);
    const std::string path = DumpPath(id);
    if (auto failure = WriteWhole(path, upload.dump, writeHook_)) return *failure;
    std::lock_guard lock(mutex_);
    Statement insert(db_,
                     "INSERT INTO reports(id, received, client, fields, version, guid, dump_size, "
                     "state) VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
    insert.Bind(1, id).Bind(2, now).Bind(3, upload.client).Bind(4, FieldsJson(upload.fields));
    insert.Bind(5, FieldValue(upload.fields, "ver")).Bind(6, FieldValue(upload.fields, "guid"));
    insert.Bind(7, static_cast<std::int64_t>(upload.dump.size()));
    insert.Bind(8, static_cast<std::int64_t>(ReportState::kPending));
    try {
        insert.Step();
    } catch (...) {
        ::unlink(path.c_str());
        throw;
    }
    if (insert.code() == SQLITE_FULL) {
        ::unlink(path.c_str());
        return WriteFailure{ENOSPC, "the reports database is full"};
    }
    return id;
}

std::vector<PendingReport> Store::Pending() const {
    std::lock_guard lock(mutex_);
    // Reports of one second in the order they came, by their row.
    Statement rows(db_,
                   "SELECT id, client, guid FROM reports WHERE state = ? ORDER BY received, rowid");
    rows.Bind(1, static_cast<std::int64_t>(ReportState::kPending));
    std::vector<PendingReport> pending;
    while (rows.Step()) pending.push_back({rows.Text(0), rows.Text(1), rows.Text(2)});
    return pending;
}

void Store::SetProcessed(const std::string& id, const std::string& signature,
                         const std::string& reportJson, bool symbolsMissing) {
    std::lock_guard lock(mutex_);
    Statement update(db_,
                     "UPDATE reports SET state = ?, failure = '', signature = ?, group_id = ?, "
                     "report = ?, symbols_missing = ? WHERE id = ?");
    update.Bind(1, static_cast<std::int64_t>(ReportState::kProcessed)).Bind(2, signature);
    update.Bind(3, GroupIdOf(signature)).Bind(4, reportJson);
    update.Bind(5, std::int64_t{symbolsMissing}).Bind(6, id).Step();
}

void Store::SetFailed(const std::string& id, const std::string& signature, const std::string& why) {
    std::lock_guard lock(mutex_);
    Statement update(db_,
                     "UPDATE reports SET state = ?, failure = ?, signature = ?, group_id = ?, "
                     "report = '', symbols_missing = 0 WHERE id = ?");
    update.Bind(1, static_cast<std::int64_t>(ReportState::kFailed)).Bind(2, why);
    update.Bind(3, signature).Bind(4, GroupIdOf(signature)).Bind(5, id).Step();
}

std::vector<PendingReport> Store::RequeueMissingSymbols() {
    std::lock_guard lock(mutex_);
    std::vector<PendingReport> requeued;
    {
        // Pending reports too: one being read right now may be read with the symbols of before.
        Statement rows(
            db_,
            "SELECT id, client, guid FROM reports WHERE symbols_missing != 0 OR state = ? "
            "ORDER BY received, rowid");
        rows.Bind(1, static_cast<std::int64_t>(ReportState::kPending));
        while (rows.Step()) requeued.push_back({rows.Text(0), rows.Text(1), rows.Text(2)});
    }
    Statement update(db_, "UPDATE reports SET state = ? WHERE symbols_missing != 0");
    update.Bind(1, static_cast<std::int64_t>(ReportState::kPending)).Step();
    return requeued;
}

std::vector<GroupSummary> Store::Groups() const {
    std::lock_guard lock(mutex_);
    Statement rows(db_, (std::string("SELECT ") + kGroupColumns +
                         " FROM reports WHERE group_id != '' GROUP BY group_id "
                         "ORDER BY MAX(received) DESC, group_id")
                            .c_str());
    std::vector<GroupSummary> groups;
    while (rows.Step()) groups.push_back(GroupFrom(rows));
    return groups;
}

std::optional<GroupSummary> Store::Group(const std::string& groupId) const {
    std::lock_guard lock(mutex_);
    Statement rows(db_, (std::string("SELECT ") + kGroupColumns +
                         " FROM reports WHERE group_id = ? GROUP BY group_id")
                            .c_str());
    rows.Bind(1, groupId);
    if (!rows.Step()) return std::nullopt;
    return GroupFrom(rows);
}

std::vector<StoredReport> Store::GroupReports(const std::string& groupId) const {
    std::lock_guard lock(mutex_);
    Statement rows(db_, (std::string("SELECT ") + kReportColumns +
                         " FROM reports WHERE group_id = ? ORDER BY received DESC, id")
                            .c_str());
    rows.Bind(1, groupId);
    std::vector<StoredReport> reports;
    while (rows.Step()) reports.push_back(ReportFrom(rows));
    return reports;
}

std::vector<DayCount> Store::GroupDays(const std::string& groupId) const {
    std::lock_guard lock(mutex_);
    Statement rows(db_,
                   "SELECT date(received, 'unixepoch') AS day, COUNT(*) FROM reports "
                   "WHERE group_id = ? GROUP BY day ORDER BY day");
    rows.Bind(1, groupId);
    std::vector<DayCount> days;
    while (rows.Step()) days.push_back({rows.Text(0), rows.Number(1)});
    return days;
}

std::optional<StoredReport> Store::Find(const std::string& id) const {
    std::lock_guard lock(mutex_);
    Statement rows(
        db_, (std::string("SELECT ") + kReportColumns + " FROM reports WHERE id = ?").c_str());
    rows.Bind(1, id);
    if (!rows.Step()) return std::nullopt;
    return ReportFrom(rows);
}

std::int64_t Store::Count() const {
    std::lock_guard lock(mutex_);
    Statement rows(db_, "SELECT COUNT(*) FROM reports");
    rows.Step();
    return rows.Number(0);
}

std::int64_t Store::PendingCount() const {
    std::lock_guard lock(mutex_);
    Statement rows(db_, "SELECT COUNT(*) FROM reports WHERE state = ?");
    rows.Bind(1, static_cast<std::int64_t>(ReportState::kPending));
    rows.Step();
    return rows.Number(0);
}

std::string Store::DumpPath(const std::string& id) const { return dumps_ + "/" + id + kDumpSuffix; }

}  // namespace collector
