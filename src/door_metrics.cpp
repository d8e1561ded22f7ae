#include "door_metrics.h"

#include <algorithm>
#include <set>

#include "util/prometheus.h"

namespace kelmarin {

void DoorMetrics::Histogram::observe(double value) {
  const auto at = std::lower_bound(bounds.begin(), bounds.end(), value);
  ++counts[static_cast<std::size_t>(at - bounds.begin())];
  sum += value;
  ++count;
}

DoorMetrics::DoorMetrics() = default;

DoorMetrics::PerModel& DoorMetrics::of(const std::string& model) {
  auto it = models_.find(model);
  if (it != models_.end()) return it->second;
  PerModel m;
  m.first_token.bounds.assign(FIRST_TOKEN_BUCKETS_S.begin(), FIRST_TOKEN_BUCKETS_S.end());
  m.first_token.counts.assign(FIRST_TOKEN_BUCKETS_S.size() + 1, 0);
  m.token_rate.bounds.assign(TOKEN_RATE_BUCKETS.begin(), TOKEN_RATE_BUCKETS.end());
  m.token_rate.counts.assign(TOKEN_RATE_BUCKETS.size() + 1, 0);
  return models_.emplace(model, std::move(m)).first->second;
}

void DoorMetrics::count_request(const std::string& model, std::string_view route, int status) {
  MutexLock lock(&mu_);
  ++of(model).requests[{std::string(route), status}];
}

void DoorMetrics::count_tokens(const std::string& model, std::int64_t prompt, std::int64_t generated) {
  MutexLock lock(&mu_);
  auto& m = of(model);
  m.prompt_tokens += static_cast<std::uint64_t>(std::max<std::int64_t>(prompt, 0));
  m.generated_tokens += static_cast<std::uint64_t>(std::max<std::int64_t>(generated, 0));
}

void DoorMetrics::observe_first_token(const std::string& model, double seconds) {
  MutexLock lock(&mu_);
  of(model).first_token.observe(seconds);
}

void DoorMetrics::observe_token_rate(const std::string& model, double per_second) {
  MutexLock lock(&mu_);
  of(model).token_rate.observe(per_second);
}

namespace {

void write_histogram(PrometheusWriter& w, const std::string& name, const std::string& model,
                     const std::vector<double>& bounds, const std::vector<std::uint64_t>& counts, double sum,
                     std::uint64_t count) {
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    cumulative += counts[i];
    const std::string le = i < bounds.size() ? prometheus_number(bounds[i]) : "+Inf";
    w.sample(name + "_bucket", {{"model", model}, {"le", le}}, static_cast<double>(cumulative));
  }
  w.sample(name + "_sum", {{"model", model}}, sum);
  w.sample(name + "_count", {{"model", model}}, static_cast<double>(count));
}

}  // namespace

std::string DoorMetrics::text(const std::vector<ModelStatus>& models) const {
  std::map<std::string, PerModel> counted;
  {
    MutexLock lock(&mu_);
    counted = models_;
  }
  // Every model the backend lists shows, counted or not; one counted but no
  // longer listed keeps its counters.
  std::set<std::string> names;
  for (const auto& [name, m] : counted) names.insert(name);
  for (const auto& s : models) names.insert(s.name);
  PerModel empty;
  empty.first_token.bounds.assign(FIRST_TOKEN_BUCKETS_S.begin(), FIRST_TOKEN_BUCKETS_S.end());
  empty.first_token.counts.assign(FIRST_TOKEN_BUCKETS_S.size() + 1, 0);
  empty.token_rate.bounds.assign(TOKEN_RATE_BUCKETS.begin(), TOKEN_RATE_BUCKETS.end());
  empty.token_rate.counts.assign(TOKEN_RATE_BUCKETS.size() + 1, 0);
  const auto per = [&](const std::string& name) -> const PerModel& {
    const auto it = counted.find(name);
    return it == counted.end() ? empty : it->second;
  };

  PrometheusWriter w;
  w.family("kelmarin_requests_total", "counter", "Requests answered, by route and status.");
  for (const auto& name : names) {
    for (const auto& [key, n] : per(name).requests)
      w.sample("kelmarin_requests_total", {{"model", name}, {"route", key.first}, {"status", std::to_string(key.second)}},
               static_cast<double>(n));
  }
  w.family("kelmarin_prompt_tokens_total", "counter", "Prompt tokens, as the answers' usage counts them.");
  for (const auto& name : names)
    w.sample("kelmarin_prompt_tokens_total", {{"model", name}}, static_cast<double>(per(name).prompt_tokens));
  w.family("kelmarin_generated_tokens_total", "counter", "Generated tokens, as the answers' usage counts them.");
  for (const auto& name : names)
    w.sample("kelmarin_generated_tokens_total", {{"model", name}}, static_cast<double>(per(name).generated_tokens));
  w.family("kelmarin_time_to_first_token_seconds", "histogram",
           "Time from a streamed request to its first generated piece.");
  for (const auto& name : names) {
    const auto& h = per(name).first_token;
    write_histogram(w, "kelmarin_time_to_first_token_seconds", name, h.bounds, h.counts, h.sum, h.count);
  }
  w.family("kelmarin_generated_tokens_per_second", "histogram", "Generation speed of each answer.");
  for (const auto& name : names) {
    const auto& h = per(name).token_rate;
    write_histogram(w, "kelmarin_generated_tokens_per_second", name, h.bounds, h.counts, h.sum, h.count);
  }
  w.family("kelmarin_boots_total", "counter", "Servers that came up for the model, restarts included.");
  for (const auto& s : models) w.sample("kelmarin_boots_total", {{"model", s.name}}, static_cast<double>(s.boots));
  w.family("kelmarin_restarts_total", "counter", "Servers that came up in place of one that died or hung.");
  for (const auto& s : models) w.sample("kelmarin_restarts_total", {{"model", s.name}}, static_cast<double>(s.restarts));
  w.family("kelmarin_ladder_rung", "gauge", "The degradation ladder's rung in use (0: as planned).");
  for (const auto& s : models)
    if (s.rung) w.sample("kelmarin_ladder_rung", {{"model", s.name}}, *s.rung);
  w.family("kelmarin_free_vram_bytes", "gauge", "Free GPU memory, as last measured.");
  for (const auto& s : models)
    if (s.free_vram_mib) w.sample("kelmarin_free_vram_bytes", {{"model", s.name}}, *s.free_vram_mib * 1024 * 1024);
  w.family("kelmarin_requests_waiting", "gauge", "Requests held until the model's server is ready.");
  for (const auto& s : models) w.sample("kelmarin_requests_waiting", {{"model", s.name}}, static_cast<double>(s.waiting));
  w.family("kelmarin_requests_in_flight", "gauge", "Requests the model's server is answering.");
  for (const auto& s : models)
    w.sample("kelmarin_requests_in_flight", {{"model", s.name}}, static_cast<double>(s.in_flight));
  w.family("kelmarin_model_state", "gauge", "1 for the state the model is in.");
  for (const auto& s : models) {
    for (ModelState st : {ModelState::Loading, ModelState::Ready, ModelState::Restarting, ModelState::Stopped})
      w.sample("kelmarin_model_state", {{"model", s.name}, {"state", std::string(state_name(st))}}, st == s.state ? 1 : 0);
  }
  // Where models are loaded on demand: what the backend counted of each.
  w.family("kelmarin_loads_total", "counter", "Loads of the model begun.");
  for (const auto& s : models)
    if (s.counted) w.sample("kelmarin_loads_total", {{"model", s.name}}, static_cast<double>(s.counted->loads));
  w.family("kelmarin_unloads_total", "counter", "Unloads of the model, by cause (idle, room, user).");
  for (const auto& s : models) {
    if (!s.counted) continue;
    for (const auto& [cause, n] : {std::pair<std::string, std::int64_t>{"idle", s.counted->unloads_idle},
                                   {"room", s.counted->unloads_room},
                                   {"user", s.counted->unloads_user}})
      w.sample("kelmarin_unloads_total", {{"model", s.name}, {"cause", cause}}, static_cast<double>(n));
  }
  w.family("kelmarin_load_seconds_total", "counter", "Time spent loading the model.");
  for (const auto& s : models)
    if (s.counted) w.sample("kelmarin_load_seconds_total", {{"model", s.name}}, s.counted->load_seconds);
  w.family("kelmarin_request_wait_seconds", "summary", "Time requests waited for their model before they were sent.");
  for (const auto& s : models) {
    if (!s.counted) continue;
    w.sample("kelmarin_request_wait_seconds_sum", {{"model", s.name}}, s.counted->wait_seconds);
    w.sample("kelmarin_request_wait_seconds_count", {{"model", s.name}}, static_cast<double>(s.counted->waits));
  }
  w.family("kelmarin_queue_length", "gauge", "Requests waiting for the model to be loaded or ready.");
  for (const auto& s : models)
    if (s.counted) w.sample("kelmarin_queue_length", {{"model", s.name}}, static_cast<double>(s.counted->queue_length));
  return w.text();
}

}  // namespace kelmarin
