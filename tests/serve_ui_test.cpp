// The API of kelmarin serve's page, over a real catalogue folder and a
// backend that reports what a test sets: the catalogue's entries as the page
// reads them, and loads that answer at once, refuse what cannot load, and say
// when a load failed.
#include "serve_ui.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/fake_gpu.h"
#include "support/gguf_writer.h"
#include "support/process_table.h"
#include "util/json.h"
#include "util/mutex.h"

namespace kelmarin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stands in for the server pool behind the page: the test writes statuses, models() hands them
// out, and acquire() records who was asked for. Nothing here changes a status after a load, so an
// entry's later error has to come from ServeUi. The mutex guards both vectors because a load may
// reach acquire() from another thread than the test's.
class ReportingBackend : public Backend {
 public:
  std::vector<ModelStatus> models() const override {
    MutexLock lock(&mu);
    return statuses;
  }
  bool routes_by_model() const override { return true; }
  // Every load fails here whatever the model, deadline or cancel check. The name is recorded
  // before the result is returned, so a caller that has seen the failure can count on finding it
  // in acquired.
  AcquireResult acquire(const std::string& model, std::chrono::steady_clock::time_point,
                        const std::function<bool()>&, std::uint64_t) override {
    MutexLock lock(&mu);
    acquired.push_back(model);
    AcquireResult r;
    r.kind = AcquireResult::Kind::Stopped;  // its server did not come up
    return r;
  }
  // Fixed answer for any model, which is what makes the unload row below expect "draining".
  UnloadResult unload(const std::string&) override { return UnloadResult::Draining; }

  // Mutable so that the const models() can lock it.
  mutable Mutex mu;
  std::vector<ModelStatus> statuses GUARDED_BY(mu);
  std::vector<std::string> acquired GUARDED_BY(mu);
};

TEST(ServeUi, TheCatalogueLoadAndUnloadAnswerAsThePageReadsThem) {
  testing::TempDir dir;
  const fs::path models = dir.path() / "models";
  fs::create_directories(models);
  // The catalogue name comes from the file's stem, not the title written inside: this one is
  // looked up as "busy", and the status set below must use the same name to be joined to it.
  testing::GgufWriter::llama("Busy").write(models / "busy.gguf");
  testing::GgufWriter::llama("Idle").write(models / "idle.gguf");
  // Stays listed though it cannot be parsed, and gets no status from the backend, hence the null
  // residency checked later.
  std::ofstream(models / "broken.gguf") << "not a model";
  CatalogueOptions co;
  co.folders = {{models, "models-dir", true}};
  auto catalogue = std::make_shared<Catalogue>(co);
  catalogue->rescan();
  auto backend = std::make_shared<ReportingBackend>();
  {
    // Held only for this block, since models() takes the same mutex once the page is asked for its
    // catalogue.
    MutexLock lock(&backend->mu);
    ModelStatus busy;
    busy.name = "busy";
    busy.state = ModelState::Ready;
    busy.residency = "loaded";
    busy.context = 4096;
    // 1536 shifted by 20 is 1536 MiB in bytes, which the page reports as footprint_mib 1536.0.
    busy.footprint_bytes = std::int64_t{1536} << 20;
    busy.footprint_measured = true;
    busy.in_flight = 2;
    ModelStatus idle;
    idle.name = "idle";
    idle.state = ModelState::Stopped;
    idle.residency = "available";
    backend->statuses = {busy, idle};
  }
  ServeUi ui({catalogue, backend, 1s, std::nullopt});
  const auto get = [&](const std::string& target) {
    return ui.handle(HttpRequest{"GET", target, std::nullopt, std::nullopt, ""});
  };
  const auto post = [&](const std::string& target, const std::string& body) {
    return ui.handle(HttpRequest{"POST", target, std::nullopt, std::nullopt, body});
  };
  // Uses EXPECT because ASSERT cannot be used in a lambda that returns a value.
  const auto entries = [&] {
    const HttpAnswer a = get("/api/catalogue");
    EXPECT_EQ(a.status, 200);
    std::map<std::string, Json> out;
    // Kept in a named variable so that the loop does not iterate over part of a destroyed
    // temporary.
    const Json answer = Json::parse(a.body);
    for (const auto& m : answer["models"]) out[m["name"].get<std::string>()] = m;
    return out;
  };

  auto listed = entries();
  ASSERT_EQ(listed.size(), 3u);
  // The size check above matters here: indexing a missing name would quietly insert a null entry.
  const Json& busy = listed["busy"];
  EXPECT_EQ(busy["path"], (models / "busy.gguf").string());
  EXPECT_EQ(busy["usable"], true);
  EXPECT_EQ(busy["residency"], "loaded");
  EXPECT_EQ(busy["context"], 4096);
  EXPECT_EQ(busy["footprint_mib"], 1536.0);
  EXPECT_EQ(busy["footprint_measured"], true);
  EXPECT_EQ(busy["in_flight"], 2);
  EXPECT_TRUE(busy["idle_s"].is_null());  // a request is in flight
  EXPECT_EQ(listed["idle"]["residency"], "available");
  EXPECT_TRUE(listed["idle"]["footprint_mib"].is_null());
  EXPECT_EQ(listed["idle"]["footprint_measured"], false);
  const Json& broken = listed["broken"];
  EXPECT_EQ(broken["usable"], false);
  EXPECT_TRUE(broken["unusable"].is_string() && !broken["unusable"].get<std::string>().empty()) << broken.dump();
  EXPECT_TRUE(broken["residency"].is_null());

  struct Case {
    std::string target, body;
    int status;
    std::string key;  // of the answer's one member
  };
  // An unknown name gives 404, a known but unusable file 409, and a body without a usable "model"
  // 400. The last row gets 202 even though its load is bound to fail, because the answer does not
  // wait for the outcome.
  const Case cases[] = {
      {"/api/load", R"({"model": "nothing-like-it"})", 404, "error"},
      {"/api/load", R"({"model": "broken"})", 409, "error"},
      {"/api/load", R"({"name": "idle"})", 400, "error"},
      {"/api/load", "not json", 400, "error"},
      {"/api/unload", R"({"model": "busy"})", 202, "draining"},
      {"/api/chat", R"({"messages": []})", 400, "error"},
      {"/api/load", R"({"model": "idle"})", 202, "loading"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    const HttpAnswer a = post(c.target, c.body);
    EXPECT_EQ(a.status, c.status);
    const Json j = Json::parse(a.body);
    EXPECT_TRUE(j.is_object() && j.size() == 1 && j.contains(c.key)) << a.body;
  }
  // Only the well-formed load reached the backend; its failure is shown on
  // the model's entry.
  EXPECT_TRUE(testing::eventually([&] { return entries()["idle"]["error"].is_string(); })) << entries()["idle"].dump();
  {
    MutexLock lock(&backend->mu);
    EXPECT_EQ(backend->acquired, std::vector<std::string>{"idle"});
  }
  EXPECT_EQ(serve_ui_url("http://127.0.0.1:8080/v1", "T"), "http://127.0.0.1:8080/?token=T");
  // An rfind from position 0 tests for a prefix, so a charset after the type is accepted.
  EXPECT_EQ(get("/").content_type.rfind("text/html", 0), 0u);
  EXPECT_EQ(get("/api/nothing").status, 404);
}

}  // namespace
}  // namespace kelmarin
