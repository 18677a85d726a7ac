/*
 * Picks the engine that reads a store, PostgreSQL or SQLite, from its name alone.
 */
#include "Nimbo/RecordStore/Impl/Reader.h"

#include "Nimbo/RecordStore/StoreName.h"

namespace Nimbo {
namespace RecordStore {

std::unique_ptr<Reader> OpenReader(const std::string& name,
                                   std::string* error) {
  // A name that fails the server test goes to SQLite.
  return IsServerStoreName(name) ? OpenPgReader(name, error)
                                 : OpenSqliteReader(name, error);
}

}  // namespace RecordStore
}  // namespace Nimbo
