// Database is the platform's recording database as the search media service
// sees it: an object that hands out its interfaces by id.
#pragma once

#include "Nimbo/Base/Guid.h"
#include "Nimbo/Ferrow/Unknown.h"

namespace Nimbo {
namespace Ferrow {

class Database {
 public:
  virtual ~Database() = default;

  // Sets `*out` to the database's object for interface `id` and returns 0;
  // any other result leaves `*out` unspecified. The object belongs to the
  // database and lives as long as it does.
  virtual int QueryInterface(const Guid& id, Unknown** out) = 0;
};

}  // namespace Ferrow
}  // namespace Nimbo
