// The backend of the model launched last: what a request finds while there is
// no model, while the next one is on its way, and once it is there; over
// gates moved by hand, without servers.
#include "host_backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

namespace kelmarin {
namespace {

using namespace std::chrono_literals;
using Kind = AcquireResult::Kind;

// One model's gate as a Backend, moved by the test.
class GateBackend final : public Backend {
 public:
  explicit GateBackend(std::string name) : gate(std::move(name)) {}
  std::vector<ModelStatus> models() const override { return {gate.status()}; }
  AcquireResult acquire(const std::string&, std::chrono::steady_clock::time_point deadline,
                        const std::function<bool()>& cancelled, std::uint64_t min_generation) override {
    return gate.acquire(deadline, cancelled, min_generation);
  }
  UpstreamGate gate;
};

auto after(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

const std::function<bool()> kNever = [] { return false; };

TEST(LatestBackend, WithoutAModelARequestWaitsUntilItsDeadlineOrItsClientLeaves) {
  LatestBackend latest;
  EXPECT_TRUE(latest.models().empty());
  EXPECT_EQ(latest.acquire("", after(50ms), kNever, 0).kind, Kind::TimedOut);
  EXPECT_EQ(latest.acquire("", after(10min), [] { return true; }, 0).kind, Kind::Cancelled);
  auto stopped = std::make_shared<GateBackend>("old");
  stopped->gate.stopped();
  latest.replace(stopped);
  EXPECT_EQ(latest.acquire("", after(10min), kNever, 0).kind, Kind::Stopped) << "a stopped model answers at once";
  // A launch under way that has no host yet is no model either.
  latest.replace(nullptr);
  EXPECT_EQ(latest.acquire("", after(50ms), kNever, 0).kind, Kind::TimedOut);
}

TEST(LatestBackend, AWaitingRequestIsLeasedTheNextModelOnceItIsReady) {
  LatestBackend latest;
  std::atomic<bool> left{false};
  const std::function<bool()> client_left = [&] { return left.load(); };
  // Before any model, and while the first one loads and is replaced.
  auto waiting = std::async(std::launch::async, [&] { return latest.acquire("", after(10min), client_left, 0); });
  auto first = std::make_shared<GateBackend>("first");
  latest.replace(first);
  auto second = std::make_shared<GateBackend>("second");
  latest.replace(second);
  first->gate.stopped();  // the old host ends: nothing waits on it any more
  ASSERT_EQ(latest.models().size(), 1u);
  EXPECT_EQ(latest.models()[0].name, "second");
  EXPECT_EQ(latest.models()[0].state, ModelState::Loading);
  second->gate.ready(4321, "key-2");
  AcquireResult r = waiting.get();
  ASSERT_EQ(r.kind, Kind::Leased);
  EXPECT_EQ(r.lease->target().port, 4321);
  EXPECT_EQ(r.lease->target().key, "key-2");
  EXPECT_EQ(latest.models()[0].in_flight, 1u);

  // A lease on a model that is replaced and stopped is lost, and a request
  // waiting on the next one gives up when its client leaves.
  auto third = std::make_shared<GateBackend>("third");
  latest.replace(third);
  second->gate.stopped();
  EXPECT_TRUE(r.lease->lost());
  auto gone = std::async(std::launch::async, [&] { return latest.acquire("", after(10min), client_left, 0); });
  left = true;
  EXPECT_EQ(gone.get().kind, Kind::Cancelled);
}

}  // namespace
}  // namespace kelmarin
