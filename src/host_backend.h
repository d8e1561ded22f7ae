// The front door's view of one model host: a Backend whose one model is the
// one the host runs, behind a private key. The host tells the backend of its
// state through observer(), which moves the model's UpstreamGate (requests
// wait while the host loads or restarts, and are leased the server once it is
// ready), and the backend fills in what the door shows beside the gate's
// counts: the context booted, the ladder's rung and the free GPU memory (the
// launch's reading, then the watchdog's latest sample).
//
// The rung is the number of steps down the ladder from the plan: the planned
// attempt that booted (unknown for a remembered configuration, whose own
// history the launch does not know), plus one for every watchdog restart that
// came back with another configuration (a restart changes it only to step
// down).
//
// LatestBackend is the door's view of a front end that launches one model
// after another (the web UI): it stands for the host launched last, and is
// told each new one with replace(). A request that finds no model yet, or
// arrives while the next one is on its way, waits for it instead of failing.
//
// Threads: safe from any thread; the observer is called on the host's
// threads, and passes every call on to the observer it wraps.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model_host.h"
#include "upstream.h"
#include "util/mutex.h"

namespace kelmarin {

// The id clients name a model by: the user's --alias, else the file's stem.
std::string served_name(const std::filesystem::path& model, const UserFlags& user);

class HostBackend final : public Backend {
 public:
  // `name` is the id clients see; `key` the server's private key, which the
  // door sends on every relayed request.
  HostBackend(std::string name, std::string key);
  ~HostBackend() override;

  // The observer to give the host: it feeds this backend, then tells `next`
  // (may be null) the same. REQUIRES: called once, before the host launches.
  std::shared_ptr<HostObserver> observer(std::shared_ptr<HostObserver> next = nullptr);

  std::vector<ModelStatus> models() const override;
  AcquireResult acquire(const std::string& model, std::chrono::steady_clock::time_point deadline,
                        const std::function<bool()>& cancelled, std::uint64_t min_generation) override;

  struct Feed;  // the observer's side

 private:
  const std::string name_;
  const std::string key_;
  std::shared_ptr<Feed> feed_;
};

// The backend of the model launched last. Until the first replace(), and
// after replace(nullptr) (a launch under way that has no host yet), there is
// no model: models() is empty and acquire() waits. Once a backend is given,
// everything goes to it, a model that stopped answering Stopped; a request
// waiting on a backend that is replaced waits on the new one. Requests in
// flight on the old one end as its gate says when its host stops.
class LatestBackend final : public Backend {
 public:
  LatestBackend();
  ~LatestBackend() override;

  // `next` serves from now on (null: the next model is on its way).
  void replace(std::shared_ptr<Backend> next);

  std::vector<ModelStatus> models() const override;
  AcquireResult acquire(const std::string& model, std::chrono::steady_clock::time_point deadline,
                        const std::function<bool()>& cancelled, std::uint64_t min_generation) override;
  void unreachable(const UpstreamLease& lease) override;

 private:
  struct Current {
    std::shared_ptr<Backend> backend;
    std::uint64_t version = 0;  // counts replace() calls
  };
  Current current() const;

  mutable Mutex mu_;
  CondVar changed_;
  std::shared_ptr<Backend> backend_ GUARDED_BY(mu_);
  std::uint64_t version_ GUARDED_BY(mu_) = 0;
};

}  // namespace kelmarin
