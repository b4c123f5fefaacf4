#include "platform/Registry.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace platform::registry {
namespace {

// Marks a database file as ours ("PVRG"), so that Open never adopts a foreign
// database by mistake.
constexpr int kApplicationId = 0x50565247;
constexpr int kSchemaVersion = 1;
// An import run by another process holds the write lock for its whole file.
constexpr int kBusyTimeoutMs = 5000;

// Names compare without regard to case but keep their case. Ids only grow, so
// ordering by id is creation order. Deleting a key removes its values; a key
// tree is deleted in one statement, which keeps the parent reference intact.
constexpr const char* kSchema = R"sql(
CREATE TABLE regkeys(
  id INTEGER PRIMARY KEY,
  parent INTEGER REFERENCES regkeys(id),
  name TEXT NOT NULL COLLATE NOCASE,
  UNIQUE(parent, name));
CREATE TABLE regvalues(
  id INTEGER PRIMARY KEY,
  key INTEGER NOT NULL REFERENCES regkeys(id) ON DELETE CASCADE,
  name TEXT NOT NULL COLLATE NOCASE,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  UNIQUE(key, name));
INSERT INTO regkeys(id, parent, name) VALUES(1, NULL, 'HKEY_LOCAL_MACHINE');
)sql";

// Guards the connection and keeps a transaction of one thread from taking in
// another thread's statements. Recursive because RunTransaction's body calls
// the public functions.
std::recursive_mutex g_mutex;
sqlite3* g_db = nullptr;       // guarded by g_mutex
int g_transactionDepth = 0;    // guarded by g_mutex

// Prepared statements, kept per SQL text (every text is a literal of this
// file) and reused: parsing a statement anew cost more than running it, and a
// save runs the same few statements many thousand times.
struct CachedStatement {
  sqlite3_stmt* stmt = nullptr;
  bool inUse = false;
};
std::unordered_map<const char*, CachedStatement> g_statements;  // guarded by g_mutex
// Counts the closes of the cache, so that a Statement still in scope when a
// failure closed the store leaves alone what the close finalized.
uint64_t g_statementsGeneration = 0;  // guarded by g_mutex

void FinalizeCachedStatements() {
  for (auto& [sql, cached] : g_statements) sqlite3_finalize(cached.stmt);
  g_statements.clear();
  ++g_statementsGeneration;
}

// One use of a statement; the caller holds g_mutex.
class Statement {
 public:
  explicit Statement(const char* sql) {
    if (g_db == nullptr) return;
    CachedStatement& cached = g_statements[sql];
    if (cached.inUse) {
      // The same text is running already (a walk inside a walk): a private copy.
      if (sqlite3_prepare_v2(g_db, sql, -1, &m_stmt, nullptr) != SQLITE_OK) m_stmt = nullptr;
      return;
    }
    if (cached.stmt == nullptr &&
        sqlite3_prepare_v3(g_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &cached.stmt, nullptr) != SQLITE_OK) {
      cached.stmt = nullptr;
      return;
    }
    cached.inUse = true;
    m_cached = &cached;
    m_generation = g_statementsGeneration;
    m_stmt = cached.stmt;
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() {
    if (m_cached == nullptr) {
      sqlite3_finalize(m_stmt);
      return;
    }
    if (m_generation != g_statementsGeneration) return;  // finalized by a close
    // Reset at once: a statement left stepping would keep its read open.
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
    m_cached->inUse = false;
  }

  bool Ok() const { return m_stmt != nullptr; }
  Statement& Bind(int index, int64_t value) {
    if (m_stmt) sqlite3_bind_int64(m_stmt, index, value);
    return *this;
  }
  Statement& BindText(int index, const std::string& text) {
    if (m_stmt) sqlite3_bind_text(m_stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& BindBlob(int index, const std::string& bytes) {
    // A zero-length blob must still be a blob, not NULL.
    if (m_stmt) sqlite3_bind_blob(m_stmt, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // True while a row is available.
  bool Row() { return m_stmt != nullptr && sqlite3_step(m_stmt) == SQLITE_ROW; }
  // True when the statement ran to completion.
  bool Run() { return m_stmt != nullptr && sqlite3_step(m_stmt) == SQLITE_DONE; }

  int64_t Int(int column) const { return sqlite3_column_int64(m_stmt, column); }
  std::string Text(int column) const {
    const auto* p = sqlite3_column_text(m_stmt, column);
    return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(m_stmt, column)) : std::string();
  }
  std::string Blob(int column) const {
    const void* p = sqlite3_column_blob(m_stmt, column);
    return p ? std::string(static_cast<const char*>(p), sqlite3_column_bytes(m_stmt, column)) : std::string();
  }

 private:
  sqlite3_stmt* m_stmt = nullptr;
  CachedStatement* m_cached = nullptr;  // elements of g_statements keep their place
  uint64_t m_generation = 0;
};

bool Exec(const char* sql) { return g_db != nullptr && sqlite3_exec(g_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

std::string LastError() { return g_db ? sqlite3_errmsg(g_db) : "settings store is not open"; }

// One write that takes several statements. The outermost takes the write lock
// at once (so it waits on the busy timeout instead of failing on upgrade);
// nested ones are savepoints. Rolled back unless committed. Caller holds g_mutex.
class Transaction {
 public:
  Transaction() {
    m_ok = Exec(g_transactionDepth == 0 ? "BEGIN IMMEDIATE" : "SAVEPOINT nested");
    if (m_ok) m_outermost = ++g_transactionDepth == 1;
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    // A store closed on a failure path has already dropped the transaction.
    if (!m_ok || m_done || g_db == nullptr) return;
    --g_transactionDepth;
    if (m_outermost) {
      Exec("ROLLBACK");
    } else {
      Exec("ROLLBACK TO nested");
      Exec("RELEASE nested");
    }
  }
  bool Ok() const { return m_ok; }
  bool Commit() {
    if (!m_ok || m_done) return false;
    if (!Exec(m_outermost ? "COMMIT" : "RELEASE nested")) return false;  // the destructor rolls back
    m_done = true;
    --g_transactionDepth;
    return true;
  }

 private:
  bool m_ok = false;
  bool m_outermost = false;
  bool m_done = false;
};

bool SplitPath(const std::string& path, std::vector<std::string>* parts) {
  parts->clear();
  if (path.empty()) return true;
  if (path.find('\0') != std::string::npos) return false;
  size_t start = 0;
  while (true) {
    size_t end = path.find('\\', start);
    std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty()) return false;
    parts->push_back(std::move(part));
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

bool KeyExists(Key key) {
  Statement s("SELECT 1 FROM regkeys WHERE id = ?1");
  return s.Bind(1, key).Row();
}

Key Child(Key parent, const std::string& name) {
  Statement s("SELECT id FROM regkeys WHERE parent = ?1 AND name = ?2");
  return s.Bind(1, parent).BindText(2, name).Row() ? s.Int(0) : kNoKey;
}

// Resolves a sub-path to a key strictly below `parent`.
Key Descendant(Key parent, const std::string& subPath) {
  std::vector<std::string> parts;
  if (!SplitPath(subPath, &parts) || parts.empty()) return kNoKey;
  Key key = parent;
  for (const auto& part : parts) {
    key = Child(key, part);
    if (key == kNoKey) return kNoKey;
  }
  return key;
}

void CloseLocked() {
  FinalizeCachedStatements();
  if (g_db != nullptr) sqlite3_close_v2(g_db);
  g_db = nullptr;
  g_transactionDepth = 0;
}

bool Fail(std::string* error, const std::string& reason) {
  if (error) *error = reason;
  CloseLocked();
  return false;
}

// Adopts the opened file: gives a fresh one the schema, accepts one of ours,
// refuses anything else.
bool PrepareSchema(const std::string& path, std::string* error) {
  int64_t objects = 0, applicationId = 0, version = 0;
  {
    // The first read is where a file that is not a database shows itself.
    Statement probe("SELECT count(*) FROM sqlite_master");
    if (!probe.Ok() || !probe.Row()) return Fail(error, path + " is not a settings store: " + LastError());
    objects = probe.Int(0);
    Statement appId("PRAGMA application_id");
    Statement userVersion("PRAGMA user_version");
    if (!appId.Row() || !userVersion.Row()) return Fail(error, path + ": " + LastError());
    applicationId = appId.Int(0);
    version = userVersion.Int(0);
  }
  if (applicationId == kApplicationId) {
    if (version != kSchemaVersion) {
      return Fail(error, path + ": settings store version " + std::to_string(version) + " is not supported");
    }
    return true;
  }
  if (objects != 0 || applicationId != 0) {
    return Fail(error, path + " is not a settings store: it is a database holding other data");
  }
  Transaction tx;
  if (!tx.Ok()) return Fail(error, path + ": " + LastError());
  // Another process may have set the file up while we waited for the lock.
  {
    Statement again("PRAGMA application_id");
    if (!again.Row()) return Fail(error, path + ": " + LastError());
    applicationId = again.Int(0);
  }
  if (applicationId == kApplicationId) return tx.Commit() || Fail(error, path + ": " + LastError());
  const std::string pragmas = "PRAGMA application_id = " + std::to_string(kApplicationId) +
                              "; PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";";
  if (!Exec(kSchema) || !Exec(pragmas.c_str()) || !tx.Commit()) {
    return Fail(error, path + ": cannot create the settings store: " + LastError());
  }
  return true;
}

}  // namespace

bool Open(const std::string& path, std::string* error) {
  std::lock_guard lock(g_mutex);
  CloseLocked();
  // Created here rather than by SQLite so that the file is never readable by
  // others, not even for a moment; SQLite gives its -wal and -shm files the
  // mode of the database file.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(error, "cannot open " + path + ": " + std::strerror(errno));
  ::close(fd);
  if (sqlite3_open_v2(path.c_str(), &g_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
    return Fail(error, "cannot open " + path + ": " + LastError());
  }
  sqlite3_busy_timeout(g_db, kBusyTimeoutMs);
  if (!PrepareSchema(path, error)) return false;
  Statement wal("PRAGMA journal_mode = WAL");
  if (!wal.Row() || wal.Text(0) != "wal") return Fail(error, path + ": cannot switch to WAL mode: " + LastError());
  if (!Exec("PRAGMA foreign_keys = ON")) return Fail(error, path + ": " + LastError());
  return true;
}

void Close() {
  std::lock_guard lock(g_mutex);
  CloseLocked();
}

bool IsOpen() {
  std::lock_guard lock(g_mutex);
  return g_db != nullptr;
}

Key CreateKey(Key parent, const std::string& subPath) {
  std::lock_guard lock(g_mutex);
  std::vector<std::string> parts;
  if (g_db == nullptr || !SplitPath(subPath, &parts)) return kNoKey;
  // Every read of a setting opens its section this way: when the key is
  // there already, take no write lock.
  if (!parts.empty()) {
    if (Key existing = Descendant(parent, subPath); existing != kNoKey) return existing;
  }
  Transaction tx;
  if (!tx.Ok() || !KeyExists(parent)) return kNoKey;
  Key key = parent;
  for (const auto& part : parts) {
    Key child = Child(key, part);
    if (child == kNoKey) {
      Statement insert("INSERT INTO regkeys(parent, name) VALUES(?1, ?2)");
      if (!insert.Bind(1, key).BindText(2, part).Run()) return kNoKey;
      child = sqlite3_last_insert_rowid(g_db);
    }
    key = child;
  }
  return tx.Commit() ? key : kNoKey;
}

Key OpenKey(Key parent, const std::string& subPath) {
  std::lock_guard lock(g_mutex);
  if (g_db == nullptr) return kNoKey;
  if (subPath.empty()) return KeyExists(parent) ? parent : kNoKey;
  return Descendant(parent, subPath);
}

bool QueryValue(Key key, const std::string& name, Value* out) {
  std::lock_guard lock(g_mutex);
  Statement s("SELECT name, type, data FROM regvalues WHERE key = ?1 AND name = ?2");
  if (!s.Bind(1, key).BindText(2, name).Row()) return false;
  if (out) {
    out->name = s.Text(0);
    out->type = static_cast<uint32_t>(s.Int(1));
    out->data = s.Blob(2);
  }
  return true;
}

bool SetValue(Key key, const std::string& name, uint32_t type, const std::string& data) {
  std::lock_guard lock(g_mutex);
  if (name.find('\0') != std::string::npos) return false;
  // A key deleted meanwhile fails the parent reference.
  Statement s(
      "INSERT INTO regvalues(key, name, type, data) VALUES(?1, ?2, ?3, ?4) "
      "ON CONFLICT(key, name) DO UPDATE SET type = excluded.type, data = excluded.data");
  return s.Bind(1, key).BindText(2, name).Bind(3, type).BindBlob(4, data).Run();
}

bool DeleteValue(Key key, const std::string& name) {
  std::lock_guard lock(g_mutex);
  Statement s("DELETE FROM regvalues WHERE key = ?1 AND name = ?2");
  return s.Bind(1, key).BindText(2, name).Run() && sqlite3_changes(g_db) > 0;
}

bool DeleteKey(Key parent, const std::string& subPath) {
  std::lock_guard lock(g_mutex);
  if (g_db == nullptr) return false;
  Transaction tx;
  if (!tx.Ok()) return false;
  Key key = Descendant(parent, subPath);
  if (key == kNoKey) return false;
  Statement children("SELECT 1 FROM regkeys WHERE parent = ?1 LIMIT 1");
  if (children.Bind(1, key).Row()) return false;
  Statement s("DELETE FROM regkeys WHERE id = ?1");
  return s.Bind(1, key).Run() && tx.Commit();
}

bool DeleteTree(Key parent, const std::string& subPath) {
  std::lock_guard lock(g_mutex);
  if (g_db == nullptr) return false;
  Transaction tx;
  if (!tx.Ok()) return false;
  Key key = Descendant(parent, subPath);
  if (key == kNoKey) return false;
  Statement s(
      "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL "
      "SELECT regkeys.id FROM regkeys JOIN tree ON regkeys.parent = tree.id) "
      "DELETE FROM regkeys WHERE id IN tree");
  return s.Bind(1, key).Run() && tx.Commit();
}

bool EnumKey(Key key, uint32_t index, std::string* name) {
  std::lock_guard lock(g_mutex);
  Statement s("SELECT name FROM regkeys WHERE parent = ?1 ORDER BY id LIMIT 1 OFFSET ?2");
  if (!s.Bind(1, key).Bind(2, index).Row()) return false;
  if (name) *name = s.Text(0);
  return true;
}

std::vector<std::string> SubKeys(Key key) {
  std::lock_guard lock(g_mutex);
  std::vector<std::string> names;
  Statement s("SELECT name FROM regkeys WHERE parent = ?1 ORDER BY id");
  s.Bind(1, key);
  while (s.Row()) names.push_back(s.Text(0));
  return names;
}

std::vector<Value> Values(Key key) {
  std::lock_guard lock(g_mutex);
  std::vector<Value> values;
  Statement s("SELECT name, type, data FROM regvalues WHERE key = ?1 ORDER BY id");
  s.Bind(1, key);
  while (s.Row()) values.push_back(Value{s.Text(0), static_cast<uint32_t>(s.Int(1)), s.Blob(2)});
  return values;
}

std::string KeyName(Key key) {
  std::lock_guard lock(g_mutex);
  Statement s("SELECT name FROM regkeys WHERE id = ?1");
  return s.Bind(1, key).Row() ? s.Text(0) : std::string();
}

bool RunTransaction(const std::function<bool()>& body, std::string* error) {
  std::lock_guard lock(g_mutex);
  if (g_db == nullptr) {
    if (error) *error = "settings store is not open";
    return false;
  }
  Transaction tx;
  if (!tx.Ok()) {
    if (error) *error = "cannot begin a transaction: " + LastError();
    return false;
  }
  if (!body()) return false;
  if (!tx.Commit()) {
    if (error) *error = "cannot commit: " + LastError();
    return false;
  }
  return true;
}

}  // namespace platform::registry
