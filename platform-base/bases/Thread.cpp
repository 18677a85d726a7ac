/*
 * Gives Thread's hooks defaults that do nothing and return 0, and defines the destructors of
 * Thread and RawService.
 */
#include "Nimbo/Base/Thread.h"

#include "Nimbo/Base/RawService.h"

namespace Nimbo {

Thread::~Thread() = default;
void Thread::StopThread(std::uint32_t, int) {}
int Thread::OnPreThreadStart() { return 0; }
std::uint32_t Thread::OnThreadEntry() { return 0; }

RawService::~RawService() = default;

}  // namespace Nimbo
