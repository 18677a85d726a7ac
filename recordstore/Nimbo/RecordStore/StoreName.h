// The name of a record store picks its engine: a PostgreSQL server's
// connection string (a `postgresql://` or `postgres://` URI, or a libpq
// keyword string such as "host=db dbname=video") names a store on a server;
// anything else is the path of an SQLite file. Hosts pass one name to
// Database::Open and Writer::Open and show StoreDisplayName's form of it.
//
// Plain functions of the name; any thread.
#pragma once

#include <string>

namespace Nimbo {
namespace RecordStore {

// True for a `postgresql://` or `postgres://` URI and for a libpq keyword
// string (the name starts with an identifier followed by `=`).
bool IsServerStoreName(const std::string& name);

// The name as messages and logs show it: a server name without any password
// (a URI's userinfo password, a `password` parameter or keyword, also inside
// a `dbname` that is itself a connection string); a file path unchanged.
std::string StoreDisplayName(const std::string& name);

}  // namespace RecordStore
}  // namespace Nimbo
