// The model host: one object that does the whole job of running one model.
// It takes a launch request, plans and launches it down the ladder (the
// cache-aware launch of governed.h), and serves what booted under the
// watchdog (serving.h) until it is stopped. Every front end runs its models
// through hosts; one process may hold several at once, each with its own
// server, watchdog and port.
//
// State: a host is Loading from its construction until launch() returns, then
// Ready on the port the server booted on, or Stopped when nothing booted.
// While it serves, a watchdog restart makes it Restarting until the
// replacement answers (Ready again, perhaps on another port) or the watchdog
// gives up (Stopped). A server that ends with nothing watching it, a stop and
// a cancel also make it Stopped. state() is safe from any thread and reads
// the truth of that moment: a server that just died unwatched reads Stopped
// even before anyone has been told.
//
// Progress goes to one HostObserver, the only way a host reports: the phase
// and the end of every boot attempt and the launch's result on the launching
// thread, the watchdog's events on the watchdog's thread, and every change of
// state on whichever of those threads made it. A host never prints. The
// observer is shared with the watchdog's thread; keep its calls short.
//
// Stopping: stop() ends the watchdog and every server of the host with its
// whole tree, with the grace periods of ServingOptions, and returns once they
// are gone (see ServedModel::stop()). cancel() stops a launch that runs, from
// any thread, wherever it is: launch() then throws LaunchStopped, with no
// server of it left running and no new row written. The destructor stops.
//
// Errors: launch() throws what the launch throws (an unreadable model, a
// server program that cannot be started, a store that cannot be opened) and
// LaunchStopped after cancel(); a launch in which nothing booted is not an
// error (the result has no proc). Nothing else throws.
//
// Threads: launch() and wait() belong to one thread at a time; everything
// else is safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "governed.h"
#include "serving.h"
#include "upstream.h"
#include "util/interrupt.h"

namespace kelmarin {

// What to run, and how.
struct HostRequest {
  // The cache-aware launch: the server program, the model, the context, the
  // first port, the user's flags, no-cache and the store (governed.h). Its
  // attempt and phase callbacks and its cancel token are the host's: they
  // reach the observer and cancel().
  GovernedRequest launch;
  // The watchdog (on or off, its settings) and the stop's grace periods. Its
  // on_event is the host's: events reach the observer.
  ServingOptions serving;
};

// A host's state, as any thread reads it.
struct HostState {
  ModelState state = ModelState::Loading;
  std::optional<int> port;  // while Ready: the port the server answers on
  FlagList flags;           // while Ready: the configuration it runs (planned flags)
};

// Told of a host's progress (see the note at the top for the threads).
class HostObserver {
 public:
  virtual ~HostObserver() = default;
  // An attempt entered a phase ("starting", "loading", ...).
  virtual void phase(std::string_view phase) { (void)phase; }
  // An attempt ended.
  virtual void attempt(const ServerTrailEntry& entry) { (void)entry; }
  // The launch ended: booted (result.proc) or not; before the host serves.
  virtual void launched(const LaunchResult& result) { (void)result; }
  // A watchdog event: (kind, message), as WatchdogCallback.
  virtual void event(const std::string& kind, const std::string& message) {
    (void)kind;
    (void)message;
  }
  // The state changed to `state`.
  virtual void state(const HostState& state) { (void)state; }
  // The watchdog measured the free VRAM (MiB), on its thread, once each
  // check cycle where it is measured (an NVIDIA GPU).
  virtual void free_vram(std::int64_t mib) { (void)mib; }
};

// What the host needs of the outside world; tests replace it.
struct HostRuntime {
  // The cache-aware launch of the request (with the host's callbacks and
  // token); empty: launch_governed.
  std::function<LaunchResult(const GovernedRequest& request)> launch;
};

class ModelHost {
 public:
  // Nothing runs until launch(). `observer` may be null.
  ModelHost(HostRequest request, std::shared_ptr<HostObserver> observer = nullptr, HostRuntime runtime = {});
  ~ModelHost();
  ModelHost(const ModelHost&) = delete;
  ModelHost& operator=(const ModelHost&) = delete;

  // Launches (on this thread) and, when a server booted, serves it under the
  // watchdog. Returns the launch's result, which the host keeps. Throws
  // std::logic_error when called a second time.
  const LaunchResult& launch();

  HostState state() const;
  const HostRequest& request() const { return request_; }
  // The launch's result once launch() returned; null before.
  const LaunchResult* result() const;

  // Whether a server of the host runs, or the watchdog is bringing one up.
  bool running() const;
  // The server that serves now, its configuration, and the headers of a
  // request to it (its API key). Null / empty until a server booted.
  ServerProcess proc() const;
  // The port it serves on now (after a watchdog restart, the new one); 0
  // until a server booted.
  int port() const;
  FlagList flags() const;
  HttpHeaders request_headers() const;
  bool watched() const;
  bool vram_armed() const;
  std::optional<std::string> watchdog_failure() const;

  // Waits until serving ends or `interrupt` is raised (ServedModel::wait()).
  // REQUIRES: launch() booted a server.
  ServedModel::End wait(const InterruptEvent& interrupt, const std::function<void(int port)>& on_port = nullptr);

  // See the note at the top. cancel() returns at once; stop() returns false
  // when the watchdog's thread did not end in time (ServedModel::stop()).
  void cancel();
  bool stop();

  struct Shared;  // what the watchdog's thread shares with the host

 private:
  const HostRequest request_;
  const HostRuntime runtime_;
  std::shared_ptr<Shared> shared_;
  CancelToken cancel_;
};

}  // namespace kelmarin
