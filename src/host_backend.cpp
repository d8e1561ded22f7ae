#include "host_backend.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "flag_list.h"

namespace kelmarin {

namespace {

// The context a configuration runs with: its -c, when it has a number.
std::optional<std::int64_t> context_of(const FlagList& flags, const UserFlags& user) {
  if (user.pins().ctx) return user.pins().ctx;
  try {
    const std::int64_t c = flag_int(flags, "-c", -1);
    if (c >= 0) return c;
  } catch (const std::invalid_argument&) {
  }
  return std::nullopt;
}

}  // namespace

std::string served_name(const std::filesystem::path& model, const UserFlags& user) {
  for (const auto& [option, value] : user.options()) {
    if ((option == "--alias" || option == "-a") && value && !value->empty()) return *value;
  }
  return model.stem().string();
}

struct HostBackend::Feed final : public HostObserver {
  Feed(std::string name, std::string key_in) : gate(std::move(name)), key(std::move(key_in)) {}

  UpstreamGate gate;
  const std::string key;
  std::shared_ptr<HostObserver> next;

  mutable Mutex mu;
  std::optional<int> rung GUARDED_BY(mu);
  UserFlags user GUARDED_BY(mu);
  FlagList flags GUARDED_BY(mu);  // what the server ran with when last ready
  std::optional<double> free_vram_mib GUARDED_BY(mu);

  void phase(std::string_view p) override {
    if (next) next->phase(p);
  }
  void attempt(const ServerTrailEntry& entry) override {
    if (next) next->attempt(entry);
  }
  void launched(const LaunchResult& result) override {
    {
      MutexLock lock(&mu);
      user = result.user;
      if (result.proc && !result.trail.empty() && result.trail.back().phase == "plan")
        rung = static_cast<int>(result.trail.back().attempt);
      if (result.gpu.source == "measured" && result.gpu.free_gb >= 0) free_vram_mib = result.gpu.free_gb * 1024.0;
    }
    if (next) next->launched(result);
  }
  void event(const std::string& kind, const std::string& message) override {
    if (next) next->event(kind, message);
  }
  void free_vram(std::int64_t mib) override {
    {
      MutexLock lock(&mu);
      free_vram_mib = static_cast<double>(mib);
    }
    if (next) next->free_vram(mib);
  }
  void state(const HostState& s) override {
    switch (s.state) {
      case ModelState::Loading:
        gate.loading();
        break;
      case ModelState::Ready: {
        std::optional<std::int64_t> ctx;
        {
          MutexLock lock(&mu);
          // A restart changes the configuration only when it steps down.
          if (!flags.empty() && s.flags != flags && rung) ++*rung;
          flags = s.flags;
          ctx = context_of(flags, user);
        }
        if (s.port) gate.ready(*s.port, key, ctx);
        break;
      }
      case ModelState::Restarting:
        gate.restarting();
        break;
      case ModelState::Stopped:
        gate.stopped();
        break;
    }
    if (next) next->state(s);
  }
};

HostBackend::HostBackend(std::string name, std::string key)
    : name_(name), key_(key), feed_(std::make_shared<Feed>(std::move(name), std::move(key))) {}

HostBackend::~HostBackend() { feed_->gate.stopped(); }

std::shared_ptr<HostObserver> HostBackend::observer(std::shared_ptr<HostObserver> next) {
  feed_->next = std::move(next);
  return feed_;
}

std::vector<ModelStatus> HostBackend::models() const {
  ModelStatus s = feed_->gate.status();
  MutexLock lock(&feed_->mu);
  s.rung = feed_->rung;
  s.free_vram_mib = feed_->free_vram_mib;
  return {s};
}

AcquireResult HostBackend::acquire(const std::string&, std::chrono::steady_clock::time_point deadline,
                                   const std::function<bool()>& cancelled, std::uint64_t min_generation) {
  return feed_->gate.acquire(deadline, cancelled, min_generation);
}

// ---- LatestBackend ------------------------------------------------------------

LatestBackend::LatestBackend() = default;
LatestBackend::~LatestBackend() = default;

void LatestBackend::replace(std::shared_ptr<Backend> next) {
  {
    MutexLock lock(&mu_);
    backend_ = std::move(next);
    ++version_;
  }
  changed_.notify_all();
}

LatestBackend::Current LatestBackend::current() const {
  MutexLock lock(&mu_);
  return {backend_, version_};
}

std::vector<ModelStatus> LatestBackend::models() const {
  const Current now = current();
  return now.backend ? now.backend->models() : std::vector<ModelStatus>{};
}

AcquireResult LatestBackend::acquire(const std::string& model, std::chrono::steady_clock::time_point deadline,
                                     const std::function<bool()>& cancelled, std::uint64_t min_generation) {
  for (;;) {
    if (cancelled && cancelled()) return {AcquireResult::Kind::Cancelled, std::nullopt, ModelState::Loading, {}};
    const Current now = current();
    if (!now.backend) {
      // No model: wait for one, looking at the client now and then.
      for (;;) {
        {
          MutexLock lock(&mu_);
          if (version_ != now.version) break;
          const auto t = std::chrono::steady_clock::now();
          if (t >= deadline) return {AcquireResult::Kind::TimedOut, std::nullopt, ModelState::Loading, {}};
          changed_.wait_until(mu_, std::min(deadline, t + CANCEL_CHECK));
          if (version_ != now.version) break;
        }
        if (cancelled && cancelled()) return {AcquireResult::Kind::Cancelled, std::nullopt, ModelState::Loading, {}};
      }
      continue;
    }
    // A wait on a backend that is replaced meanwhile goes on with the new one.
    const auto replaced = [this, version = now.version] { return current().version != version; };
    AcquireResult r = now.backend->acquire(
        model, deadline, [&] { return replaced() || (cancelled && cancelled()); }, min_generation);
    const bool moved_on = replaced();
    if (moved_on && (r.kind == AcquireResult::Kind::Cancelled || r.kind == AcquireResult::Kind::Stopped)) continue;
    return r;
  }
}

void LatestBackend::unreachable(const UpstreamLease& lease) {
  if (const auto backend = current().backend) backend->unreachable(lease);
}

}  // namespace kelmarin
