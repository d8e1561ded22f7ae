#include "instances.h"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <thread>

#include "secrets.h"
#include "util/http_client.h"
#include "util/peer_process.h"
#include "util/private_files.h"
#include "util/process.h"
#include "util/text.h"

namespace kelmarin {

namespace fs = std::filesystem;

namespace {

fs::path dir_or_default(const fs::path& dir) {
  return dir.empty() ? kelmarin_runtime_dir() : dir;
}

std::optional<InstanceRecord> parse_record(const std::string& text) {
  const Json j = Json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  try {
    InstanceRecord r;
    r.pid = j.at("pid").get<int>();
    r.start = j.value("start", "");
    r.address = j.at("address").get<std::string>();
    r.port = j.at("port").get<int>();
    r.endpoint = j.value("endpoint", "");
    r.model = j.value("model", "");
    r.token = j.at("token").get<std::string>();
    r.started_at = j.value("started_at", 0.0);
    r.on_demand = j.value("on_demand", false);
    return r;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The address a client of this machine reaches the door on.
std::string control_base(const InstanceRecord& r) {
  std::string host = r.address;
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(r.port);
}

// Whether the record's process still runs: its id is alive and, where the
// system says, it is the same process that wrote the record.
bool still_running(const InstanceRecord& r) {
  if (!process_alive(r.pid) || process_is_zombie(r.pid)) return false;
  if (r.start.empty()) return true;
  const std::string now = process_start_mark(r.pid);
  return now.empty() || now == r.start;
}

std::string duration_text(double seconds) {
  const auto s = static_cast<long long>(seconds);
  char buf[32];
  if (s < 60)
    std::snprintf(buf, sizeof buf, "%llds", s);
  else if (s < 3600)
    std::snprintf(buf, sizeof buf, "%lldm%02llds", s / 60, s % 60);
  else if (s < 86400)
    std::snprintf(buf, sizeof buf, "%lldh%02lldm", s / 3600, s / 60 % 60);
  else
    std::snprintf(buf, sizeof buf, "%lldd%02lldh", s / 86400, s / 3600 % 24);
  return buf;
}

bool wait_gone(const InstanceRecord& r, std::chrono::milliseconds limit, std::chrono::milliseconds check) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (!still_running(r)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(check);
  }
}

}  // namespace

Json to_json(const InstanceRecord& r) {
  Json j = Json::object();
  j["pid"] = r.pid;
  j["start"] = r.start;
  j["address"] = r.address;
  j["port"] = r.port;
  j["endpoint"] = r.endpoint;
  j["model"] = r.model;
  j["token"] = r.token;
  j["started_at"] = r.started_at;
  j["on_demand"] = r.on_demand;
  return j;
}

InstanceRegistration::InstanceRegistration(InstanceRecord record, const fs::path& dir) : record_(std::move(record)) {
  record_.pid = current_process_id();
  record_.start = process_start_mark(record_.pid);
  record_.file = dir_or_default(dir) / (std::to_string(record_.pid) + ".json");
  write_private_file(record_.file, dump_json(to_json(record_)) + "\n");
}

InstanceRegistration::~InstanceRegistration() {
  std::error_code ignored;
  fs::remove(record_.file, ignored);
}

std::vector<InstanceRecord> list_instances(const fs::path& dir_in) {
  fs::path dir;
  try {
    dir = dir_or_default(dir_in);
  } catch (const std::exception&) {
    return {};
  }
  std::vector<InstanceRecord> out;
  for (const fs::path& file : files_in(dir, ".json")) {
    const auto text = read_own_file(file);
    if (!text) continue;  // another user's, or gone meanwhile
    auto record = parse_record(*text);
    if (!record || file.filename() != std::to_string(record->pid) + ".json") continue;
    if (!still_running(*record)) {
      std::error_code ignored;
      fs::remove(file, ignored);
      continue;
    }
    record->file = file;
    out.push_back(std::move(*record));
  }
  std::sort(out.begin(), out.end(), [](const InstanceRecord& a, const InstanceRecord& b) { return a.pid < b.pid; });
  return out;
}

InstanceStatus query_instance(const InstanceRecord& record, std::chrono::milliseconds timeout) {
  InstanceStatus s;
  s.record = record;
  const auto res = http_get(control_base(record) + "/kelmarin/status", timeout, {"Authorization: Bearer " + record.token});
  if (res.status != 200) {
    s.error = res.status == 0 ? res.error : "status " + std::to_string(res.status);
    return s;
  }
  const Json j = Json::parse(res.body, nullptr, false);
  if (!j.is_object() || !j.contains("models") || !j["models"].is_array()) {
    s.error = "an answer that is not its status";
    return s;
  }
  s.answered = true;
  s.uptime_s = j.value("uptime_s", 0.0);
  for (const auto& m : j["models"]) {
    if (!m.is_object()) continue;
    InstanceStatus::Model model;
    model.name = m.value("name", "");
    model.state = m.value("state", "");
    if (m.contains("rung") && m["rung"].is_number_integer()) model.rung = m["rung"].get<int>();
    model.restarts = m.value("restarts", std::int64_t{0});
    if (const auto f = m.find("footprint_mib"); f != m.end() && f->is_number()) model.footprint_mib = f->get<double>();
    model.footprint_measured = m.value("footprint_measured", false);
    if (const auto n = m.find("in_flight"); n != m.end() && n->is_number_integer())
      model.in_flight = n->get<std::int64_t>();
    if (const auto i = m.find("idle_s"); i != m.end() && i->is_number()) model.idle_s = i->get<double>();
    s.models.push_back(std::move(model));
  }
  return s;
}

std::vector<std::string> format_instances(const std::vector<InstanceStatus>& statuses) {
  if (statuses.empty()) return {"(no Kelmarin is running)"};
  const bool on_demand = std::any_of(statuses.begin(), statuses.end(),
                                     [](const InstanceStatus& s) { return s.record.on_demand; });
  std::vector<std::vector<std::string>> rows = {{"PID", "ENDPOINT", "MODEL", "STATE", "UPTIME", "RUNG", "RESTARTS"}};
  if (on_demand) rows.front().insert(rows.front().end(), {"FOOTPRINT", "IN FLIGHT", "IDLE"});
  const auto add = [&](std::vector<std::string> row, std::vector<std::string> more = {"-", "-", "-"}) {
    if (on_demand) row.insert(row.end(), more.begin(), more.end());
    rows.push_back(std::move(row));
  };
  for (const auto& s : statuses) {
    const std::string pid = std::to_string(s.record.pid);
    if (s.record.on_demand) {
      // The process, then what it has loaded, under it.
      add({pid, s.record.endpoint, "kelmarin serve", s.answered ? "serving" : "unreachable",
           s.answered ? duration_text(s.uptime_s) : "-", "-", "-"});
      for (const auto& m : s.models) {
        const std::string footprint =
            m.footprint_mib ? std::to_string(static_cast<long long>(*m.footprint_mib + 0.5)) + " MiB " +
                                  (m.footprint_measured ? "measured" : "estimated")
                            : "-";
        add({"", "", "  " + m.name, m.state, "-", m.rung ? std::to_string(*m.rung) : "-", std::to_string(m.restarts)},
            {footprint, m.in_flight ? std::to_string(*m.in_flight) : "-", m.idle_s ? duration_text(*m.idle_s) : "-"});
      }
      continue;
    }
    if (!s.answered) {
      add({pid, s.record.endpoint, s.record.model.empty() ? "-" : s.record.model, "unreachable", "-", "-", "-"});
      continue;
    }
    if (s.models.empty()) add({pid, s.record.endpoint, "-", "-", duration_text(s.uptime_s), "-", "-"});
    for (const auto& m : s.models)
      add({pid, s.record.endpoint, m.name, m.state, duration_text(s.uptime_s), m.rung ? std::to_string(*m.rung) : "-",
           std::to_string(m.restarts)});
  }
  std::vector<std::size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows)
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  std::vector<std::string> lines;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    lines.push_back(line);
  }
  return lines;
}

StopSelector parse_stop_selector(std::string_view argument) {
  StopSelector s;
  if (argument.empty() || argument == "--all") return s;
  if (const auto port = parse_int(argument); port && *port > 0 && *port <= 65535 && argument.front() != '-' &&
                                             argument.front() != '+') {
    s.kind = StopSelector::Kind::Port;
    s.port = static_cast<int>(*port);
    return s;
  }
  s.kind = StopSelector::Kind::Model;
  s.model = std::string(argument);
  return s;
}

namespace {

// Asks a process serving several models to unload `model`; nothing when it
// cannot (it does not load models on demand, and is to be ended instead).
std::optional<StopOutcome> unload_from(const InstanceRecord& r, const std::string& model) {
  const auto asked = http_post_json(control_base(r) + "/kelmarin/unload", dump_json(Json{{"model", model}}),
                                    INSTANCE_QUERY_TIMEOUT, {"Authorization: Bearer " + r.token});
  if (asked.status == 409) return std::nullopt;
  StopOutcome o;
  o.record = r;
  if (asked.status == 200) {
    o.how = StopOutcome::How::Unloaded;
    o.message = "unloaded " + model + " from kelmarin serve on " + r.endpoint;
  } else if (asked.status == 202) {
    o.how = StopOutcome::How::Draining;
    o.message = model + " has requests in flight on " + r.endpoint + "; it is unloaded once they end";
  } else if (asked.status == 404) {
    // Unloaded since its status was read: nothing is left to do.
    o.how = StopOutcome::How::Unloaded;
    o.message = model + " is no longer loaded on " + r.endpoint;
  } else {
    o.how = StopOutcome::How::Failed;
    o.message = "could not unload " + model + " from " + r.endpoint + ": " +
                (asked.status == 0 ? asked.error : "status " + std::to_string(asked.status));
  }
  return o;
}

}  // namespace

std::vector<StopOutcome> stop_instances(const StopSelector& selector, const StopOptions& options) {
  std::vector<StopOutcome> out;
  for (const InstanceRecord& r : list_instances(options.dir)) {
    bool match = selector.kind == StopSelector::Kind::All ||
                 (selector.kind == StopSelector::Kind::Port && r.port == selector.port);
    if (selector.kind == StopSelector::Kind::Model) {
      match = r.model == selector.model;
      if (!match) {
        const auto status = query_instance(r);
        match = std::any_of(status.models.begin(), status.models.end(),
                            [&](const InstanceStatus::Model& m) { return m.name == selector.model; });
        // One model of several: where models load on demand, only it goes.
        if (match && r.model.empty()) {
          if (auto unloaded = unload_from(r, selector.model)) {
            out.push_back(std::move(*unloaded));
            continue;
          }
        }
      }
    }
    if (!match) continue;
    StopOutcome o;
    o.record = r;
    const std::string who = "pid " + std::to_string(r.pid) + " (" + r.endpoint + ")";
    const auto asked = http_post_json(control_base(r) + "/kelmarin/stop", "{}", INSTANCE_QUERY_TIMEOUT,
                                      {"Authorization: Bearer " + r.token});
    if (asked.status == 202 && wait_gone(r, options.grace, options.check)) {
      o.how = StopOutcome::How::Stopped;
      o.message = "stopped " + who;
    } else if (still_running(r) && request_process_end(r.pid) && wait_gone(r, options.grace, options.check)) {
      o.how = StopOutcome::How::Terminated;
      o.message = "stopped " + who + " with a termination request";
    } else if (!still_running(r)) {
      o.how = StopOutcome::How::Stopped;
      o.message = "stopped " + who;
    } else if (kill_process_now(r.pid) && wait_gone(r, options.grace, options.check)) {
      o.how = StopOutcome::How::Killed;
      o.message = "killed " + who + ": it did not end when asked";
    } else {
      o.how = StopOutcome::How::Failed;
      o.message = "could not stop " + who;
    }
    if (o.how == StopOutcome::How::Killed) {
      std::error_code ignored;
      fs::remove(r.file, ignored);
    }
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace kelmarin
