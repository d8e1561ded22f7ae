// What the front door counts, and its /metrics answer in Prometheus's text
// format. Every series carries the model it concerns (label "model"; "" for
// requests refused before a model was known), so a door in front of several
// models needs nothing new.
//
// Series (all prefixed "kelmarin_"):
//   requests_total{model,route,status}      counter
//   prompt_tokens_total{model}              counter, from answers' "usage"
//   generated_tokens_total{model}           counter, from answers' "usage"
//   time_to_first_token_seconds{model}      histogram, streamed answers
//   generated_tokens_per_second{model}      histogram
//   boots_total, restarts_total{model}      counters, from the backend
//   ladder_rung{model}                      gauge, when known
//   free_vram_bytes{model}                  gauge, when measured
//   requests_waiting, requests_in_flight{model}  gauges
//   model_state{model,state}                gauge, 1 for the model's state
// and, where models are loaded on demand (ModelStatus::counted):
//   loads_total{model}                      counter
//   unloads_total{model,cause}              counter; cause idle, room or user
//   load_seconds_total{model}               counter, time spent loading
//   request_wait_seconds{model}             summary (_sum, _count), time
//                                           requests waited for their model
//   queue_length{model}                     gauge
//
// Threads: every member is safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "upstream.h"
#include "util/mutex.h"

namespace kelmarin {

// Upper bounds of the histograms' buckets (+Inf is added).
inline constexpr std::array<double, 10> FIRST_TOKEN_BUCKETS_S = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
inline constexpr std::array<double, 10> TOKEN_RATE_BUCKETS = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000};

class DoorMetrics {
 public:
  DoorMetrics();

  void count_request(const std::string& model, std::string_view route, int status);
  void count_tokens(const std::string& model, std::int64_t prompt, std::int64_t generated);
  void observe_first_token(const std::string& model, double seconds);
  void observe_token_rate(const std::string& model, double per_second);

  // The whole text, the backend's figures for `models` included.
  std::string text(const std::vector<ModelStatus>& models) const;

 private:
  struct Histogram {
    std::vector<double> bounds;
    std::vector<std::uint64_t> counts;  // per bucket, not cumulative; the last is +Inf
    double sum = 0;
    std::uint64_t count = 0;
    void observe(double value);
  };
  struct PerModel {
    std::map<std::pair<std::string, int>, std::uint64_t> requests;  // (route, status)
    std::uint64_t prompt_tokens = 0;
    std::uint64_t generated_tokens = 0;
    Histogram first_token;
    Histogram token_rate;
  };
  PerModel& of(const std::string& model) REQUIRES(mu_);

  mutable Mutex mu_;
  std::map<std::string, PerModel> models_ GUARDED_BY(mu_);
};

}  // namespace kelmarin
