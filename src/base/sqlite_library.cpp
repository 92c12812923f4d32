// The functions of SQLite that `Database` calls. Most runs open no database, so the library loads when the first
// of them is called.
#include <sqlite3.h>

#include "base/lazy_library.hpp"

namespace {

// The name is the one with the ABI number, which the runtime package installs; plain
// `libsqlite3.so` usually comes only with the development files. The forwards below share this one
// object, so they all resolve against the same library. Building still needs `<sqlite3.h>` for the
// types and constants.
qorvane::LazyLibrary libsqlite("libsqlite3.so.0");

using Destructor = void (*)(void*);
using RowCallback = int (*)(void*, int, char**, char**);

}  // namespace

// Each forward gives the return type, the name, the parameters and then the same parameters as
// arguments. Types must agree with the declarations in `<sqlite3.h>`, and the second list must
// keep the order of the first: swapping `at` and `value` of `sqlite3_bind_int64` would still
// compile, as both are integers. When `Database` starts to call another SQLite function, add its
// forward here. The `release` argument of `sqlite3_bind_text64` can be a marker such as
// SQLITE_TRANSIENT instead of a real function, so it is only passed on.
QORVANE_FORWARD(libsqlite, int, sqlite3_open_v2, (const char* file, sqlite3** db, int flags, const char* vfs),
                (file, db, flags, vfs))
QORVANE_FORWARD(libsqlite, int, sqlite3_close_v2, (sqlite3 * db), (db))
QORVANE_FORWARD(libsqlite, int, sqlite3_busy_timeout, (sqlite3 * db, int ms), (db, ms))
QORVANE_FORWARD(libsqlite, int, sqlite3_exec,
                (sqlite3 * db, const char* sql, RowCallback callback, void* context, char** error),
                (db, sql, callback, context, error))
QORVANE_FORWARD(libsqlite, const char*, sqlite3_errmsg, (sqlite3 * db), (db))
QORVANE_FORWARD(libsqlite, int, sqlite3_system_errno, (sqlite3 * db), (db))
QORVANE_FORWARD(libsqlite, sqlite3_int64, sqlite3_changes64, (sqlite3 * db), (db))
QORVANE_FORWARD(libsqlite, int, sqlite3_get_autocommit, (sqlite3 * db), (db))
QORVANE_FORWARD(libsqlite, int, sqlite3_prepare_v2,
                (sqlite3 * db, const char* sql, int bytes, sqlite3_stmt** statement, const char** tail),
                (db, sql, bytes, statement, tail))
QORVANE_FORWARD(libsqlite, int, sqlite3_step, (sqlite3_stmt * statement), (statement))
QORVANE_FORWARD(libsqlite, int, sqlite3_finalize, (sqlite3_stmt * statement), (statement))
QORVANE_FORWARD(libsqlite, int, sqlite3_bind_null, (sqlite3_stmt * statement, int at), (statement, at))
QORVANE_FORWARD(libsqlite, int, sqlite3_bind_int64, (sqlite3_stmt * statement, int at, sqlite3_int64 value),
                (statement, at, value))
QORVANE_FORWARD(libsqlite, int, sqlite3_bind_double, (sqlite3_stmt * statement, int at, double value),
                (statement, at, value))
QORVANE_FORWARD(libsqlite, int, sqlite3_bind_text64,
                (sqlite3_stmt * statement, int at, const char* text, sqlite3_uint64 bytes, Destructor release,
                 unsigned char encoding),
                (statement, at, text, bytes, release, encoding))
QORVANE_FORWARD(libsqlite, int, sqlite3_column_count, (sqlite3_stmt * statement), (statement))
QORVANE_FORWARD(libsqlite, const char*, sqlite3_column_name, (sqlite3_stmt * statement, int column),
                (statement, column))
QORVANE_FORWARD(libsqlite, int, sqlite3_column_type, (sqlite3_stmt * statement, int column), (statement, column))
QORVANE_FORWARD(libsqlite, sqlite3_int64, sqlite3_column_int64, (sqlite3_stmt * statement, int column),
                (statement, column))
QORVANE_FORWARD(libsqlite, double, sqlite3_column_double, (sqlite3_stmt * statement, int column), (statement, column))
QORVANE_FORWARD(libsqlite, const unsigned char*, sqlite3_column_text, (sqlite3_stmt * statement, int column),
                (statement, column))
QORVANE_FORWARD(libsqlite, int, sqlite3_column_bytes, (sqlite3_stmt * statement, int column), (statement, column))
