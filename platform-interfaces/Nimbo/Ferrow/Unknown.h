// Unknown is the root of the database's interfaces. Each object names the
// interface it implements, so a caller can tell a ReadQuery from any other
// object that QueryInterface hands out without run-time type information
// (which does not cross shared-library boundaries reliably).
#pragma once

#include "Nimbo/Base/Guid.h"

namespace Nimbo {
namespace Ferrow {

class Unknown {
 public:
  // The id of the interface that this object implements.
  virtual const Guid& GetInterfaceId() const = 0;

 protected:
  // Objects are owned by the database; callers never delete them.
  virtual ~Unknown() = default;
};

}  // namespace Ferrow
}  // namespace Nimbo
