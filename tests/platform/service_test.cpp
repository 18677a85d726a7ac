/*
 * Exercises the reference count and the default thread hooks of Service through a minimal subclass
 * that fills in its lifecycle methods.
 */
#include "Nimbo/Base/Service.h"

#include <gtest/gtest.h>

namespace Nimbo {
namespace {

class TestService : public Service {
 public:
  int Create() override { return 0; }
  void Destroy() override {}
  int Start() override { return 0; }
  void Stop() override {}
  // Makes the lock from GetCs reachable, so that a test can take it from outside the class.
  const Cs& Lock() const { return GetCs(); }
};

TEST(ServiceTest, ReferenceCountNeverGoesBelowZero) {
  TestService service;
  EXPECT_EQ(service.AddRef(), 1u);
  EXPECT_EQ(service.AddRef(), 2u);
  EXPECT_EQ(service.Release(), 1u);
  EXPECT_EQ(service.Release(), 0u);
  // A surplus Release answers 0 again; an unsigned count that wrapped would give a huge number.
  EXPECT_EQ(service.Release(), 0u);
}

TEST(ServiceTest, ThreadHooksHaveHarmlessDefaults) {
  TestService service;
  EXPECT_EQ(service.OnPreThreadStart(), 0);
  EXPECT_EQ(service.OnThreadEntry(), 0u);
  service.StopThread(0, 0);
  CsLocker locker(service.Lock());  // the lock can be taken
}

}  // namespace
}  // namespace Nimbo
