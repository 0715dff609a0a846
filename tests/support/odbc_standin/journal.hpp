// What the driver remembers for the tests that drive it: the texts it received
// and how many of its handles are alive. The tests read both in-process through
// the plain C functions that journal.cpp exports.
#pragma once

#include <atomic>
#include <string>

namespace standin {

// Numbered as the C functions expose them.
enum class Log : int {
  kConnectionStrings = 0,  // SQLDriverConnect input, as received
  kStatements = 1,         // SQLPrepare and SQLExecDirect texts
  kAttributes = 2,         // "dbc 1219=1", "stmt 27=512", "stmt 26=ptr" and refusals
  kBindings = 3,           // "column c_type buffer_length" per SQLBindCol
  kWarnings = 4,           // "SQLFetch 01004": each SQL_SUCCESS_WITH_INFO and its SQLSTATE
  kExecutions = 5,         // "SQLPrepare", "SQLExecute", "SQLExecDirect": each call, in order
};

void record(Log log, std::string entry);

// Handle kinds counted by HandleCount, numbered as SQL_HANDLE_ENV, _DBC and _STMT.
enum class HandleKind : int { kEnv = 1, kDbc = 2, kStmt = 3 };

std::atomic<long long>& live_handles(HandleKind kind);

// Counts one live handle of its kind for as long as it exists; a member of
// every handle object, so the count cannot drift from the objects.
template <HandleKind kKind>
class HandleCount {
 public:
  HandleCount() { live_handles(kKind).fetch_add(1, std::memory_order_relaxed); }
  ~HandleCount() { live_handles(kKind).fetch_sub(1, std::memory_order_relaxed); }
  HandleCount(const HandleCount&) = delete;
  HandleCount& operator=(const HandleCount&) = delete;
};

// Connection attribute that SQLSetConnectAttr refuses, 0 for none. It is
// process-wide because the driver manager hands pre-connect attributes to the
// driver before the connection string, so a connection cannot declare it.
long long refused_connect_attribute();

}  // namespace standin
