#include "model_host.h"

#include <stdexcept>
#include <utility>

#include "util/mutex.h"

namespace kelmarin {

namespace {

constexpr std::string_view KIND_CRITICAL = "critical";
constexpr std::string_view KIND_RECOVERED = "recovered";
constexpr std::string_view KIND_DEAD = "dead";

HostRuntime complete(HostRuntime rt) {
  if (!rt.launch) rt.launch = [](const GovernedRequest& r) { return launch_governed(r); };
  return rt;
}

}  // namespace

// The watchdog's thread tells the host of its events through this, and may
// outlive the host by a little (a relaunch it cannot be pulled out of), so it
// holds it by a weak reference.
struct ModelHost::Shared {
  explicit Shared(std::shared_ptr<HostObserver> observer_in) : observer(std::move(observer_in)) {}

  const std::shared_ptr<HostObserver> observer;

  mutable Mutex mu;
  ModelState state GUARDED_BY(mu) = ModelState::Loading;
  bool launched GUARDED_BY(mu) = false;  // launch() was called
  bool ended GUARDED_BY(mu) = false;     // stop() or cancel() ran: nothing new is served
  std::optional<LaunchResult> result GUARDED_BY(mu);
  std::shared_ptr<ServedModel> served GUARDED_BY(mu);

  std::shared_ptr<ServedModel> served_now() const {
    MutexLock lock(&mu);
    return served;
  }

  // The state as it is this moment: a server that ended since the last
  // change is seen at once.
  HostState now() const {
    ModelState s;
    std::shared_ptr<ServedModel> model;
    {
      MutexLock lock(&mu);
      s = state;
      model = served;
    }
    HostState out;
    out.state = s;
    if (s != ModelState::Ready && s != ModelState::Restarting) return out;
    if (!model || !model->running()) {
      out.state = ModelState::Stopped;
      return out;
    }
    if (s == ModelState::Ready) {
      const ServerProcess current = model->proc();
      if (current && current->poll()) {
        // It died; a watchdog brings a replacement up, nothing else does.
        out.state = model->watched() ? ModelState::Restarting : ModelState::Stopped;
        return out;
      }
      out.port = model->port();
      out.flags = model->flags();
    }
    return out;
  }

  // Moves to `next` (a stopped host stays stopped) and tells the observer.
  void move_to(ModelState next) {
    {
      MutexLock lock(&mu);
      if (state == ModelState::Stopped || state == next) return;
      if (ended && next != ModelState::Stopped) return;
      state = next;
    }
    if (observer) observer->state(now());
  }

  void watchdog_event(const std::string& kind, const std::string& message) {
    if (kind == KIND_CRITICAL) move_to(ModelState::Restarting);
    if (observer) observer->event(kind, message);
    if (kind == KIND_RECOVERED) move_to(ModelState::Ready);
    if (kind == KIND_DEAD) move_to(ModelState::Stopped);
  }
};

ModelHost::ModelHost(HostRequest request, std::shared_ptr<HostObserver> observer, HostRuntime runtime)
    : request_(std::move(request)),
      runtime_(complete(std::move(runtime))),
      shared_(std::make_shared<Shared>(std::move(observer))) {}

ModelHost::~ModelHost() { stop(); }

const LaunchResult& ModelHost::launch() {
  {
    MutexLock lock(&shared_->mu);
    if (shared_->launched) throw std::logic_error("a model host launches once");
    shared_->launched = true;
  }
  const auto& observer = shared_->observer;
  if (observer) observer->state(HostState{});
  LaunchResult result;
  try {
    if (cancel_.cancelled()) throw LaunchStopped();
    GovernedRequest request = request_.launch;
    request.on_attempt = [&observer](const ServerTrailEntry& e) {
      if (observer) observer->attempt(e);
    };
    request.on_phase = [&observer](std::string_view phase) {
      if (observer) observer->phase(phase);
    };
    request.cancel = &cancel_;
    result = runtime_.launch(request);
  } catch (...) {
    shared_->move_to(ModelState::Stopped);
    throw;
  }
  if (observer) observer->launched(result);

  // The owner of what booted, with its running watchdog, is made before it
  // is recorded, so a stop that comes in between finds either nothing or all
  // of it.
  std::shared_ptr<ServedModel> served;
  if (result.proc) {
    ServingOptions options = request_.serving;
    const WatchdogCallback theirs = options.watchdog.on_event;
    options.watchdog.on_event = [weak = std::weak_ptr<Shared>(shared_), theirs](const std::string& kind,
                                                                                const std::string& msg) {
      if (theirs) theirs(kind, msg);
      if (const auto shared = weak.lock()) shared->watchdog_event(kind, msg);
    };
    const auto their_sample = options.watchdog.on_vram_sample;
    options.watchdog.on_vram_sample = [weak = std::weak_ptr<Shared>(shared_), their_sample](std::int64_t mib) {
      if (their_sample) their_sample(mib);
      if (const auto shared = weak.lock(); shared && shared->observer) shared->observer->free_vram(mib);
    };
    try {
      // A watchdog that cannot start stops its server and fails the launch.
      served = std::make_shared<ServedModel>(request_.launch.server_bin, request_.launch.model_path, result,
                                             std::move(options));
    } catch (...) {
      shared_->move_to(ModelState::Stopped);
      throw;
    }
  }
  bool stopped = false;
  {
    MutexLock lock(&shared_->mu);
    // Checked where cancel() looks: it either finds this model recorded, or
    // raised the token before.
    stopped = shared_->ended || cancel_.cancelled();
    shared_->result = result;
    if (!stopped) shared_->served = served;
  }
  if (stopped) {
    // Nobody would ever stop this server.
    if (served) served->stop();
    shared_->move_to(ModelState::Stopped);
    throw LaunchStopped();
  }
  shared_->move_to(served ? ModelState::Ready : ModelState::Stopped);
  MutexLock lock(&shared_->mu);
  return *shared_->result;
}

HostState ModelHost::state() const { return shared_->now(); }

const LaunchResult* ModelHost::result() const {
  MutexLock lock(&shared_->mu);
  // The result is set once and never replaced, so the pointer stays good.
  return shared_->result ? &*shared_->result : nullptr;
}

bool ModelHost::running() const {
  const auto served = shared_->served_now();
  return served && served->running();
}

ServerProcess ModelHost::proc() const {
  const auto served = shared_->served_now();
  return served ? served->proc() : nullptr;
}

int ModelHost::port() const {
  const auto served = shared_->served_now();
  return served ? served->port() : 0;
}

FlagList ModelHost::flags() const {
  const auto served = shared_->served_now();
  return served ? served->flags() : FlagList{};
}

HttpHeaders ModelHost::request_headers() const {
  const auto served = shared_->served_now();
  return served ? served->request_headers() : server_request_headers(request_.launch.user);
}

bool ModelHost::watched() const {
  const auto served = shared_->served_now();
  return served && served->watched();
}

bool ModelHost::vram_armed() const {
  const auto served = shared_->served_now();
  return served && served->vram_armed();
}

std::optional<std::string> ModelHost::watchdog_failure() const {
  const auto served = shared_->served_now();
  return served ? served->watchdog_failure() : std::nullopt;
}

ServedModel::End ModelHost::wait(const InterruptEvent& interrupt, const std::function<void(int)>& on_port) {
  const auto served = shared_->served_now();
  if (!served) throw std::logic_error("the model host serves nothing");
  const ServedModel::End end = served->wait(interrupt, on_port);
  if (end != ServedModel::End::Interrupted) shared_->move_to(ModelState::Stopped);
  return end;
}

void ModelHost::cancel() {
  cancel_.cancel();
  {
    MutexLock lock(&shared_->mu);
    shared_->ended = true;
  }
}

bool ModelHost::stop() {
  std::shared_ptr<ServedModel> served;
  {
    MutexLock lock(&shared_->mu);
    shared_->ended = true;
    served = shared_->served;
  }
  // A launch still running must not boot anything that nobody stops.
  cancel_.cancel();
  const bool joined = served ? served->stop() : true;
  shared_->move_to(ModelState::Stopped);
  return joined;
}

}  // namespace kelmarin
