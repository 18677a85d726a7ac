/*
 * Chooses the engine that serves a read by testing the store's name, then passes on that engine's
 * reader or error untouched.
 */
#include "Nimbo/RecordStore/Impl/Reader.h"

#include "Nimbo/RecordStore/Impl/SegmentFiles.h"
#include "Nimbo/RecordStore/StoreName.h"

namespace Nimbo {
namespace RecordStore {

std::unique_ptr<Reader> OpenReader(const std::string& name,
                                   std::string* error) {
  if (IsServerStoreName(name)) return OpenPgReader(name, error);
  // SQLite is the fallback: a name that neither test recognises, even a mistyped one, ends up in
  // OpenSqliteReader.
  return IsSegmentStorePath(name) ? OpenSegmentReader(name, error)
                                  : OpenSqliteReader(name, error);
}

}  // namespace RecordStore
}  // namespace Nimbo
