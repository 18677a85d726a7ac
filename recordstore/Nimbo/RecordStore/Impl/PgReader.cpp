#include "Nimbo/RecordStore/Impl/Reader.h"
#include "Nimbo/RecordStore/Impl/Sqlite.h"
#include "Nimbo/RecordStore/StoreName.h"

namespace Nimbo {
namespace RecordStore {

std::unique_ptr<Reader> OpenPgReader(const std::string& name,
                                     std::string* error) {
  SetError(error, StoreDisplayName(name) +
                      ": reading a store on a server is not built yet");
  return nullptr;
}

}  // namespace RecordStore
}  // namespace Nimbo
