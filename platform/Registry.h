#pragma once
// The registry: one process-wide hierarchical store of keys holding typed
// values, kept in a SQLite database file. Key and value names are compared
// without regard to case and keep the case they were created with. Paths are
// backslash-separated ("SOFTWARE\\Vexo Software"). Safe from any thread; every
// write is its own transaction.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform::registry {

// A key handle: the key's identity in the store, 0 for none. Handles need no
// closing; a handle of a key deleted meanwhile makes every call fail.
using Key = int64_t;
constexpr Key kNoKey = 0;
// HKEY_LOCAL_MACHINE, the one root.
constexpr Key kLocalMachine = 1;
constexpr const char* kLocalMachineName = "HKEY_LOCAL_MACHINE";

enum ValueType : uint32_t {
  kNone = 0,
  kString = 1,        // zero-terminated text (the zero is part of the data)
  kExpandString = 2,  // as kString
  kBinary = 3,        // untyped bytes
  kDword = 4,         // 4 bytes, little-endian
};

struct Value {
  std::string name;
  uint32_t type = kNone;
  std::string data;  // raw bytes as stored
};

// Opens (creating when missing, file mode 0600) the database at `path`, closing
// any store opened before. False with a one-line reason in `error` when the
// file cannot be opened, is not a database, or is a database holding other
// data. Until a successful Open every call below fails. Another process may
// use the same file meanwhile: a call waits a few seconds for its lock.
bool Open(const std::string& path, std::string* error);
void Close();
bool IsOpen();

// A sub-path is one or more names joined by backslashes; an empty sub-path
// names `parent` itself, an empty name inside it is refused. Names hold no
// zero byte.
Key CreateKey(Key parent, const std::string& subPath);  // creates missing levels
Key OpenKey(Key parent, const std::string& subPath);    // kNoKey when missing
bool QueryValue(Key key, const std::string& name, Value* out);
// Replaces the value's type and data; a value set again keeps its name's case
// and its place in the enumeration order.
bool SetValue(Key key, const std::string& name, uint32_t type, const std::string& data);
// False when the value does not exist.
bool DeleteValue(Key key, const std::string& name);
// Deletes a key that has no subkeys (never `parent` itself).
bool DeleteKey(Key parent, const std::string& subPath);
// Deletes a key with everything below it (never `parent` itself).
bool DeleteTree(Key parent, const std::string& subPath);
// Subkey names in the order they were created; false past the last.
bool EnumKey(Key key, uint32_t index, std::string* name);
std::vector<std::string> SubKeys(Key key);
std::vector<Value> Values(Key key);  // in the order they were created
// The name of a key (empty for kNoKey).
std::string KeyName(Key key);

// Runs `body` as one transaction while every other thread's calls wait: the
// changes `body` makes through the calls above all land, or none does when it
// returns false (it reports its own reason) or when the store cannot begin or
// commit (the reason is then in `error`). Calls may nest inside `body`.
bool RunTransaction(const std::function<bool()>& body, std::string* error);

}  // namespace platform::registry
