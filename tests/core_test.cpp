/*
 * Exercises an engine that launches a configuration and, after a failed launch, asks its axes for
 * a degraded one to try next, with an optional store supplying a remembered configuration to try
 * first. The launcher, store and axes are in-memory doubles that script outcomes and record calls.
 * Rig holds them by shared pointer, so a test sets them up, runs an engine built on them, then
 * checks the outcome and trail against what the doubles recorded. The later tests cover trail
 * entry layout, passing on of exceptions, probes and measurement sources.
 */
#include "core.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

namespace kelmarin {
namespace {

// The engine is generic: these tests use plain text configurations and integer
// handles, so nothing of llama-server leaks into them.
using Config = std::string;
using Handle = int;

// Boots the configurations it is told to; every launch is recorded.
class ScriptedLauncher : public Launcher<Config, Handle> {
 public:
  std::map<Config, Handle> boots;  // configuration -> handle it boots with
  std::vector<Config> launched;
  std::vector<Handle> abandoned;
  // Becomes the start of a failed trail entry's result, which the engine may extend, as in "FAIL;
  // backoff: x => xa".
  std::string fail_reason = "FAIL";

  void abandon(Handle& h) noexcept override { abandoned.push_back(h); }

  // A configuration missing from `boots` fails and leaves the handle unset, so an empty map makes
  // every launch fail.
  Attempt<Handle> launch(const Config& config) override {
    launched.push_back(config);
    Attempt<Handle> a;
    // Counted after the push, so the first launch gives 1. The count belongs to the launcher and
    // keeps rising across runs that share it.
    a.detail["n"] = static_cast<int>(launched.size());
    if (auto it = boots.find(config); it != boots.end()) {
      a.ok = true;
      a.reason = "UP";
      a.handle = it->second;
    } else {
      a.reason = fail_reason;
    }
    return a;
  }
};

// `remembered` is returned unchanged by each lookup; superseding only records the id, so a second
// run would find the same entry again.
class RecordingStore : public Store<Config> {
 public:
  std::optional<StoreEntry<Config>> remembered;
  int lookups = 0;
  std::vector<std::int64_t> hits, superseded;
  std::vector<std::pair<Config, Trail>> persisted;
  // Affects hit and persist only; lookup and supersede still succeed. The throw comes before the
  // recording, so a failed write leaves no trace in the vectors.
  bool fail_writes = false;

  std::optional<StoreEntry<Config>> lookup() override {
    ++lookups;
    return remembered;
  }
  void hit(std::int64_t id) override {
    if (fail_writes) throw std::runtime_error("store is read-only");
    hits.push_back(id);
  }
  void supersede(std::int64_t id) override { superseded.push_back(id); }
  void persist(const Config& c, const Trail& t) override {
    if (fail_writes) throw std::runtime_error("store is read-only");
    persisted.emplace_back(c, t);
  }
};

// Appends its letter up to `limit` times; counts how often it was asked.
class LetterAxis : public Axis<Config> {
 public:
  LetterAxis(char letter, int limit) : letter_(letter), limit_(limit) {}
  // Mutable because degrade is const. Refusals count too, as the increment precedes the limit
  // check.
  mutable int asked = 0;

  std::string name() const override { return std::string(1, letter_); }
  std::optional<Config> degrade(const Config& c) const override {
    ++asked;
    // The limit applies to letters already in the configuration, not to calls made: with limit 1,
    // "x" becomes "xa", while a starting "xa" is refused at once.
    if (std::count(c.begin(), c.end(), letter_) >= limit_) return std::nullopt;
    return c + letter_;
  }
  std::string describe(const Config& o, const Config& n) const override { return o + " => " + n; }
  std::string lossiness(const Config&) const override { return ""; }

 private:
  char letter_;
  int limit_;
};

using Engine = Quindle<Config, Handle>;

// With these limits the chain from "x" is "xa", "xab", "xabb" and so on: 'a' gives out after one
// step, and 'b' lasts far beyond the default ten tries.
struct Rig {
  std::shared_ptr<ScriptedLauncher> launcher = std::make_shared<ScriptedLauncher>();
  std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>();
  std::shared_ptr<LetterAxis> a = std::make_shared<LetterAxis>('a', 1);
  std::shared_ptr<LetterAxis> b = std::make_shared<LetterAxis>('b', 100);

  // Each call builds a new engine over the same doubles, so recorded launches and store calls
  // accumulate within one test.
  Engine engine(bool with_store, int max_tries = 10) {
    return Engine({}, {a, b}, launcher, with_store ? store : nullptr, max_tries);
  }
};

// Keeps the entry's own iteration order, so a comparison checks key positions as well as presence.
std::vector<std::string> keys_of(const TrailEntry& e) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : e.items()) keys.push_back(k);
  return keys;
}

TEST(Engine, NoStoreIsOffEvenWithCacheAsked) {
  Rig rig;
  rig.launcher->boots["x"] = 7;
  auto out = rig.engine(false).run("x", true);
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(to_string(out.cache), "off");
  EXPECT_EQ(out.handle, 7);
  EXPECT_EQ(out.cache_hits, 0);
  EXPECT_EQ(rig.store->lookups, 0);
  EXPECT_TRUE(rig.store->persisted.empty());
  ASSERT_EQ(out.trail.size(), 1u);
  // Comparing the whole text also pins key order, with the launcher's detail `n` after the fixed
  // keys.
  EXPECT_EQ(dump_json(out.trail[0]),
            R"({"phase": "plan", "attempt": 0, "config": "x", "result": "UP", "n": 1})");
}

TEST(Engine, StoreFailureAfterBootAbandonsTheHandleAndPassesOn) {
  Rig rig;
  rig.store->fail_writes = true;
  rig.launcher->boots["x"] = 7;
  EXPECT_THROW(rig.engine(true).run("x", true), std::runtime_error);  // persist fails
  // The fields are id, configuration and earlier hit count. "y" cannot boot here, so the second
  // abandoned 7 must come from the remembered "x".
  rig.store->remembered = StoreEntry<Config>{5, "x", 0};
  EXPECT_THROW(rig.engine(true).run("y", true), std::runtime_error);  // hit fails
  // The extra parentheses stop the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(rig.launcher->abandoned, (std::vector<Handle>{7, 7}));
}

TEST(Engine, BypassedSkipsLookupButPersists) {
  Rig rig;
  rig.store->remembered = StoreEntry<Config>{5, "remembered", 2};
  rig.launcher->boots["x"] = 1;
  auto out = rig.engine(true).run("x", false);
  EXPECT_EQ(to_string(out.cache), "bypassed");
  EXPECT_EQ(rig.store->lookups, 0);
  ASSERT_EQ(rig.store->persisted.size(), 1u);
  EXPECT_EQ(rig.store->persisted[0].first, "x");
}

TEST(Engine, MissPersistsPlanOnlyTrailWithEveryFailure) {
  Rig rig;
  rig.launcher->boots["xa"] = 3;
  // Leaving out the second argument of run still consults the store, as the single lookup below
  // shows.
  auto out = rig.engine(true).run("x");
  EXPECT_EQ(to_string(out.cache), "miss");
  EXPECT_EQ(rig.store->lookups, 1);
  ASSERT_EQ(rig.store->persisted.size(), 1u);
  const auto& [config, trail] = rig.store->persisted[0];
  EXPECT_EQ(config, "xa");
  ASSERT_EQ(trail.size(), 2u);
  EXPECT_EQ(trail[0]["result"], "FAIL; backoff: x => xa");
  EXPECT_EQ(trail[1]["result"], "UP");
  EXPECT_EQ(trail[1]["attempt"], 1);
  EXPECT_EQ(trail, out.trail);
}

TEST(Engine, RememberedConfigurationBootsIsAHit) {
  Rig rig;
  rig.store->remembered = StoreEntry<Config>{42, "old", 4};
  rig.launcher->boots["old"] = 9;
  auto out = rig.engine(true).run("x");
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(to_string(out.cache), "hit");
  // The 4 stored hits plus this one.
  EXPECT_EQ(out.cache_hits, 5);
  EXPECT_EQ(out.config, "old");
  EXPECT_EQ(out.handle, 9);
  EXPECT_EQ(rig.store->hits, std::vector<std::int64_t>{42});
  EXPECT_TRUE(rig.store->superseded.empty());
  EXPECT_TRUE(rig.store->persisted.empty());
  EXPECT_EQ(rig.launcher->launched, std::vector<Config>{"old"});
  ASSERT_EQ(out.trail.size(), 1u);
  EXPECT_EQ(dump_json(out.trail[0]),
            R"({"phase": "cache", "attempt": 0, "config": "old", "result": "UP", "n": 1})");
}

TEST(Engine, StaleRememberedIsSupersededAndNeverDegraded) {
  Rig rig;
  rig.store->remembered = StoreEntry<Config>{42, "old", 4};
  rig.launcher->boots["x"] = 1;
  auto out = rig.engine(true).run("x");
  EXPECT_EQ(to_string(out.cache), "stale");
  EXPECT_EQ(out.cache_hits, 0);
  EXPECT_EQ(rig.store->superseded, std::vector<std::int64_t>{42});
  EXPECT_TRUE(rig.store->hits.empty());
  EXPECT_EQ(rig.launcher->launched, (std::vector<Config>{"old", "x"}));
  ASSERT_EQ(rig.store->persisted.size(), 1u);
  const Trail& trail = rig.store->persisted[0].second;
  ASSERT_EQ(trail.size(), 2u);
  EXPECT_EQ(trail[0]["phase"], "cache");
  // Cache and plan attempts are numbered separately, so both entries carry attempt 0 and only the
  // phase tells them apart.
  EXPECT_EQ(trail[0]["attempt"], 0);
  EXPECT_EQ(trail[0]["result"], "FAIL");  // the cache entry never carries a backoff
  EXPECT_EQ(trail[1]["phase"], "plan");
  EXPECT_EQ(trail[1]["attempt"], 0);
}

TEST(Engine, StaleCacheStaysStaleWhenThePlanFailsToo) {
  Rig rig;
  rig.store->remembered = StoreEntry<Config>{1, "old", 0};
  // Nothing is scripted to boot, so both "old" and the single permitted plan attempt fail.
  auto out = rig.engine(true, 1).run("x");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(to_string(out.cache), "stale");
  EXPECT_FALSE(out.handle.has_value());
}

TEST(Engine, LaterAxisAnswersWhenEarlierIsExhaustedAndLaterOnesAreNotAsked) {
  Rig rig;
  rig.launcher->boots["xab"] = 1;
  auto out = rig.engine(false).run("xa");  // axis 'a' is exhausted from the start
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.config, "xab");
  EXPECT_EQ(out.trail[0]["result"], "FAIL; backoff: xa => xab");

  Rig first_wins;
  first_wins.launcher->boots["xa"] = 1;
  first_wins.engine(false).run("x");
  // Axis 'a' turns "x" into "xa", so the engine has its answer without reaching 'b'.
  EXPECT_EQ(first_wins.a->asked, 1);
  EXPECT_EQ(first_wins.b->asked, 0);
}

TEST(Engine, FloorAfterFirstFailureReturnsTheGivenConfiguration) {
  Rig rig;
  // With 'a' as the sole axis and "xa" already at its limit, no axis can offer a next step after
  // the first failure.
  Engine engine({}, {rig.a}, rig.launcher, nullptr);
  auto out = engine.run("xa");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.config, "xa");
  ASSERT_EQ(out.trail.size(), 1u);
  EXPECT_EQ(out.trail[0]["result"], "FAIL; backoff: floor reached");
}

TEST(Engine, MaxTriesReturnsTheNextConfigurationNeverLaunched) {
  Rig rig;
  auto out = rig.engine(false, 3).run("x");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(rig.launcher->launched, (std::vector<Config>{"x", "xa", "xab"}));
  // The third failure still produces a backoff step, so the outcome holds the configuration that
  // would have come next, one step past the last launch.
  EXPECT_EQ(out.config, "xabb");
  ASSERT_EQ(out.trail.size(), 3u);
  const char* results[] = {"FAIL; backoff: x => xa", "FAIL; backoff: xa => xab",
                           "FAIL; backoff: xab => xabb"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(out.trail[i]["attempt"], i);
    EXPECT_EQ(out.trail[i]["result"], results[i]);
  }
}

TEST(Engine, MaxTriesZeroLaunchesOnlyTheCacheAttempt) {
  Rig rig;
  auto out = rig.engine(false, 0).run("x");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.config, "x");
  EXPECT_TRUE(out.trail.empty());
  EXPECT_TRUE(rig.launcher->launched.empty());

  rig.store->remembered = StoreEntry<Config>{3, "old", 0};
  // The remembered attempt does not count against the limit of 0. After it fails, the outcome
  // holds the requested "x", not "old".
  auto with_cache = rig.engine(true, 0).run("x");
  EXPECT_EQ(with_cache.config, "x");
  ASSERT_EQ(with_cache.trail.size(), 1u);
  EXPECT_EQ(with_cache.trail[0]["phase"], "cache");
}

TEST(Engine, DetailKeysFollowTheFixedOnesAndReplaceThemInPlace) {
  Detail detail = Detail::object();
  detail["port"] = 8081;
  // Collides with a fixed key: the value is replaced but `result` stays fourth, while `port` and
  // `server_log` are appended behind it.
  detail["result"] = "overridden";
  detail["server_log"] = "/tmp/x.log";
  const TrailEntry e = make_trail_entry("plan", 2, Config("c"), "BOOTED", detail);
  EXPECT_EQ(keys_of(e),
            (std::vector<std::string>{"phase", "attempt", "config", "result", "port", "server_log"}));
  EXPECT_EQ(e["result"], "overridden");
}

TEST(Engine, FailuresOfLauncherAxisAndStorePassThrough) {
  struct Throwing : ScriptedLauncher {
    Attempt<Handle> launch(const Config&) override { throw std::runtime_error("cannot start x"); }
  };
  Engine throwing_launcher({}, {}, std::make_shared<Throwing>());
  // EXPECT_THROW checks only the type, so the inner handler compares the message and rethrows for
  // the outer check.
  EXPECT_THROW(
      {
        try {
          throwing_launcher.run("x");
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "cannot start x");
          throw;
        }
      },
      std::runtime_error);

  struct BadAxis : LetterAxis {
    BadAxis() : LetterAxis('z', 1) {}
    std::optional<Config> degrade(const Config&) const override { throw std::invalid_argument("bad value"); }
  };
  Rig rig;
  Engine bad_axis({}, {std::make_shared<BadAxis>()}, rig.launcher);
  // The launcher has nothing to boot, so "x" fails and the engine has to call degrade, which
  // throws.
  EXPECT_THROW(bad_axis.run("x"), std::invalid_argument);

  struct FailingPersist : RecordingStore {
    void persist(const Config&, const Trail&) override { throw std::runtime_error("disk full"); }
  };
  // The boot must succeed for the run to reach persist; the store remembers nothing, so this is a
  // miss.
  rig.launcher->boots["x"] = 1;
  Engine failing_store({}, {}, rig.launcher, std::make_shared<FailingPersist>());
  EXPECT_THROW(failing_store.run("x"), std::runtime_error);
}

TEST(Engine, ProbesAreKeptButNeverRead) {
  struct ExplodingProbe : Probe {
    std::string name() const override { return "boom"; }
    // Any read during run would throw out of it and fail the test.
    Measurement read() override { throw std::logic_error("read during run"); }
  };
  Rig rig;
  rig.launcher->boots["x"] = 1;
  Engine engine({std::make_shared<ExplodingProbe>()}, {}, rig.launcher);
  EXPECT_TRUE(engine.run("x").ok);
  ASSERT_EQ(engine.probes().size(), 1u);
  EXPECT_EQ(engine.probes()[0]->name(), "boom");
}

TEST(Measurement, SourceMustBeKnown) {
  for (const auto source : SOURCES) {
    EXPECT_EQ(Measurement("v", 1.0, "MiB", std::string(source)).source, source);
  }
  try {
    Measurement("v", 1.0, "MiB", "bogus");
    // FAIL records the failure and returns from the test, so a constructor that accepts the bad
    // source cannot pass unnoticed.
    FAIL() << "accepted an unknown source";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "Measurement.source must be one of ('measured', 'estimated', 'none'), got 'bogus'");
  }
}

}  // namespace
}  // namespace kelmarin
