// The shell's names for the one SQLite layer (base/sqlite.hpp): the local
// store's connection, its row reader and its bound values.
//
// Thread safety: as base::sqlite::Connection, none; the shell's `LocalStore`
// lock serialises every use of its connection.
#pragma once

#include <sqlite3.h>

#include "base/sqlite.hpp"

namespace velquin::store {

using base::sqlite::Bytes;
using base::sqlite::bytes_param;
using base::sqlite::Connection;
using base::sqlite::Param;
using base::sqlite::Params;
using base::sqlite::Row;

}  // namespace velquin::store
