// The Kelmarin processes of this user, for control from another terminal:
// each serving process leaves a record in the private runtime folder
// (kelmarin_runtime_dir(), secrets.h), and `kelmarin ps` and `kelmarin stop`
// read them.
//
// A record is one file, "{pid}.json", mode 0600 in a folder only its user may
// enter: {"pid", "start", "address", "port", "endpoint", "model", "token",
// "started_at", "on_demand"}. "start" tells the process apart from a later one with the same
// id (peer_process.h); "token" is the process's admin token, which its front
// door asks for on the owner's routes. A file that is not the user's own is
// never read. Records of processes that ended are removed when found.
//
// Stopping is graceful, as Ctrl-C is: the process is asked over its front
// door's /kelmarin/stop (it stops its watchdog, then its servers, with their
// grace), then, if it is still there after `grace`, sent a termination request,
// and after another `grace` killed (its servers end with it: the process
// layer's guardian sees to that).
//
// Errors: reading and listing never throw (an unreadable record is skipped);
// InstanceRegistration throws std::runtime_error when the record cannot be
// written. Threads: safe from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace kelmarin {

// How long a query of a process's status may take.
inline constexpr std::chrono::seconds INSTANCE_QUERY_TIMEOUT{3};
// How long `stop` waits after each step (the request, the termination
// request) before it takes the next.
inline constexpr std::chrono::seconds INSTANCE_STOP_GRACE{15};
// How often it looks whether the process has ended.
inline constexpr std::chrono::milliseconds INSTANCE_STOP_CHECK{100};

struct InstanceRecord {
  int pid = 0;
  std::string start;     // process_start_mark() of pid; "" when unknown
  std::string address;   // where its front door listens
  int port = 0;
  std::string endpoint;  // the OpenAI base address it printed
  std::string model;     // the model it was started with ("" for several)
  std::string token;     // its admin token
  double started_at = 0; // seconds since the Unix epoch
  // `kelmarin serve`: its models are loaded on demand, and one may be
  // unloaded by itself (its door's /kelmarin/unload).
  bool on_demand = false;
  std::filesystem::path file;  // where the record was read from
};

Json to_json(const InstanceRecord& r);

// Writes this process's record on construction and removes it on
// destruction. `record.pid` and `record.start` are filled in here.
class InstanceRegistration {
 public:
  // `dir`: kelmarin_runtime_dir() when empty.
  explicit InstanceRegistration(InstanceRecord record, const std::filesystem::path& dir = {});
  ~InstanceRegistration();
  InstanceRegistration(const InstanceRegistration&) = delete;
  InstanceRegistration& operator=(const InstanceRegistration&) = delete;

  const InstanceRecord& record() const { return record_; }

 private:
  InstanceRecord record_;
};

// The records of this user's running processes, by pid; the records of those
// that ended are removed. `dir`: kelmarin_runtime_dir() when empty; nothing
// when it cannot be made or read.
std::vector<InstanceRecord> list_instances(const std::filesystem::path& dir = {});

// What a running process says of itself (its /kelmarin/status).
struct InstanceStatus {
  InstanceRecord record;
  bool answered = false;  // false: it did not answer (see error)
  std::string error;
  double uptime_s = 0;
  struct Model {
    std::string name;
    std::string state;
    std::optional<int> rung;
    std::int64_t restarts = 0;
    // Where models load on demand (each nothing when the status has none):
    std::optional<double> footprint_mib;
    bool footprint_measured = false;  // by a boot on this machine, else estimated
    std::optional<std::int64_t> in_flight;
    std::optional<double> idle_s;  // nothing while a request is in flight
  };
  std::vector<Model> models;
};

InstanceStatus query_instance(const InstanceRecord& record,
                              std::chrono::milliseconds timeout = INSTANCE_QUERY_TIMEOUT);

// `kelmarin ps`: a heading and one line per model of each process (PID,
// ENDPOINT, MODEL, STATE, UPTIME, RUNG, RESTARTS); a process that did not
// answer shows "unreachable". "(no Kelmarin is running)" when there is none.
// A process whose models load on demand (`kelmarin serve`) has a line of its
// own (MODEL "kelmarin serve", STATE "serving"), and under it one line per
// model loaded or loading, its name indented; the table then has three more
// columns, FOOTPRINT ("1234 MiB measured" or "... estimated"), IN FLIGHT and
// IDLE ("-" while a request is in flight), "-" where a figure is not known.
std::vector<std::string> format_instances(const std::vector<InstanceStatus>& statuses);

// Which processes `kelmarin stop` ends: "--all", a port (digits), or a
// model's name.
struct StopSelector {
  enum class Kind { All, Port, Model } kind = Kind::All;
  int port = 0;
  std::string model;
};
StopSelector parse_stop_selector(std::string_view argument);

struct StopOptions {
  std::chrono::milliseconds grace = INSTANCE_STOP_GRACE;
  std::chrono::milliseconds check = INSTANCE_STOP_CHECK;
  std::filesystem::path dir;  // kelmarin_runtime_dir() when empty
};

struct StopOutcome {
  InstanceRecord record;
  enum class How {
    Stopped,     // it ended when asked
    Terminated,  // it ended on the termination request
    Killed,      // it had to be killed
    Failed,      // it could not be ended (see message)
    Unloaded,    // the model named was unloaded from it; it runs on
    Draining,    // the model named has requests in flight there: it is unloaded once they end
  } how = How::Failed;
  std::string message;  // one line for the user
};

// Ends the matching processes, one after another (see the note at the top).
// A model's name matches a process started with that model, which is ended;
// and a process serving several that has it loaded: one that loads models on
// demand unloads it and runs on (Unloaded, Draining; "unloaded MODEL from
// kelmarin serve on ENDPOINT", "MODEL has requests in flight on ENDPOINT; it
// is unloaded once they end"), any other is ended as before. None matching
// gives an empty list.
std::vector<StopOutcome> stop_instances(const StopSelector& selector, const StopOptions& options = {});

}  // namespace kelmarin
