#include "sqlite_drain.h"

#include <sqlite3.h>

#include <memory>
#include <stdexcept>

namespace vexal::wire {
namespace {

struct DatabaseCloser {
  void operator()(sqlite3* database) const { sqlite3_close_v2(database); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

[[noreturn]] void fail(sqlite3* database, const std::string& what) {
  throw std::runtime_error(what + ": " + sqlite3_errmsg(database));
}

}  // namespace

DrainFigures drain_sqlite(const std::string& path, const std::string& table) {
  const std::string text = select_all(table);
  DrainFigures figures;
  Stopwatch watch;
  sqlite3* opened = nullptr;
  const int code = sqlite3_open_v2(path.c_str(), &opened, SQLITE_OPEN_READONLY, nullptr);
  Database database(opened);  // closed even when the open failed
  if (code != SQLITE_OK) {
    throw std::runtime_error("cannot open " + path + ": " +
                             (database ? sqlite3_errmsg(database.get()) : sqlite3_errstr(code)));
  }
  figures.connect_s = watch.lap();
  sqlite3_stmt* prepared = nullptr;
  if (sqlite3_prepare_v2(database.get(), text.c_str(), -1, &prepared, nullptr) != SQLITE_OK) {
    fail(database.get(), "SQLite");
  }
  Statement statement(prepared);
  int step = sqlite3_step(statement.get());
  figures.execute_s = watch.lap();
  for (; step == SQLITE_ROW; step = sqlite3_step(statement.get())) ++figures.rows;
  if (step != SQLITE_DONE) fail(database.get(), "SQLite, stepping through the rows");
  statement.reset();
  figures.fetch_s = watch.lap();
  database.reset();
  figures.close_s = watch.lap();
  return figures;
}

}  // namespace vexal::wire
