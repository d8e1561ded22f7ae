#include "user_flags.h"

#include "cli.h"
#include "governed.h"
#include "ladder.h"
#include "llama_server.h"
#include "plan_machine.h"
#include "store.h"
#include "support/fake_gpu.h"
#include "support/gguf_writer.h"
#include "support/ports.h"
#include "util/host.h"
#include "util/process.h"
#include "util/text.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <fstream>

namespace kelmarin {
namespace {

namespace fs = std::filesystem;
using testing::FakeGpuTools;
using testing::GgufWriter;
using testing::ScopedEnv;
using testing::TempDir;

TEST(UserFlags, SplitsWordsAsAShellDoesWithoutRunningOne) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"  --jinja   -np 2 ", {"--jinja", "-np", "2"}},
      {"--alias 'my model'", {"--alias", "my model"}},
      {R"(--chat-template "a \"b\" \\ $HOME")", {"--chat-template", R"(a "b" \ $HOME)"}},
      {R"(--alias my\ model)", {"--alias", "my model"}},
      {"--alias ''", {"--alias", ""}},
      {"a'b'\"c\"", {"abc"}},
      {"$(rm -rf ~) `x` *", {"$(rm", "-rf", "~)", "`x`", "*"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_words(c.text), c.words) << c.text;
  EXPECT_THROW(split_words("--alias 'open"), std::invalid_argument);
  EXPECT_THROW(split_words("--alias \"open"), std::invalid_argument);
}

TEST(UserFlags, TheModelAndThePortAreKelmarinsAndTheErrorNamesItsOption) {
  struct Case {
    FlagList tokens;
    std::string names;  // the Kelmarin option the message points to
  };
  const std::vector<Case> refused = {
      {{"-m", "x.gguf"}, "model argument"},
      {{"--model", "x.gguf"}, "model argument"},
      {{"--model=x.gguf"}, "model argument"},
      {{"--jinja", "--port", "9000"}, "kelmarin's --port"},
      {{"--port=9000"}, "kelmarin's --port"},
      // The model fetched in place of the one Kelmarin gives.
      {{"-hf", "org/model-GGUF:Q4_K_M"}, "model argument"},
      {{"-hfr", "org/model-GGUF"}, "model argument"},
      {{"--hf-repo=org/model-GGUF"}, "model argument"},
      {{"-hff", "model-Q4_K_M.gguf"}, "model argument"},
      {{"--hf-file", "model-Q4_K_M.gguf"}, "model argument"},
      {{"-mu", "https://example.com/m.gguf"}, "model argument"},
      {{"--model-url=https://example.com/m.gguf"}, "model argument"},
      {{"-dr", "gemma3"}, "model argument"},
  };
  for (const auto& c : refused) {
    try {
      check_user_flags(c.tokens, "after --");
      ADD_FAILURE() << "accepted " << join(c.tokens, " ");
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("after --"), std::string::npos) << e.what();
    }
  }
  EXPECT_NO_THROW(check_user_flags({"--host", "0.0.0.0", "-md", "d.gguf", "-mm", "p.gguf", "--alias", "m"}, "x"));
  for (const char* name :
       {"LLAMA_ARG_HF_REPO", "LLAMA_ARG_HF_FILE", "LLAMA_ARG_MODEL_URL", "LLAMA_ARG_MODEL"}) {
    try {
      make_user_flags({}, {{name, "x"}});
      ADD_FAILURE() << "accepted " << name;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("from ") + name + ": "), std::string::npos)
          << e.what();
    }
  }

  // Through the command line they are usage errors; the flags after -- are kept.
  EXPECT_THROW(parse_options({"m.gguf", "--", "-m", "other.gguf"}), UsageError);
  EXPECT_THROW(parse_options({"m.gguf", "--", "--port", "9"}), UsageError);
  const Options o = parse_options({"m.gguf", "--ctx", "4096", "--", "--jinja", "--ctx", "5"});
  EXPECT_EQ(o.model, "m.gguf");
  EXPECT_EQ(o.ctx, 4096);
  EXPECT_EQ(o.server_flags, (FlagList{"--jinja", "--ctx", "5"}));
}

// A context, GPU layers or expert offload of the user's is checked as
// kelmarin's own --ctx is: llama-server would assert on -c -1 and dump a
// backtrace, or refuse the value after minutes of nothing.
TEST(UserFlags, PlannedNumbersOfTheUsersAreCheckedAsKelmarinsOwn) {
  struct Case {
    FlagList tokens;
    std::string error;  // "" when accepted
  };
  const std::vector<Case> cases = {
      {{"-c", "-1"}, "argument -c after --: must be 0 (the model's training context) or more, got -1"},
      {{"--ctx-size=-8"},
       "argument --ctx-size after --: must be 0 (the model's training context) or more, got -8"},
      {{"-c", "4k"}, "argument -c after --: invalid int value: '4k'"},
      {{"--jinja", "-c"}, "argument -c after --: expected one argument"},
      {{"-ncmoe", "-2"}, "argument -ncmoe after --: must be 0 or more, got -2"},
      {{"-ngl", "most"}, "argument -ngl after --: invalid int value: 'most'"},
      {{"-c", "0"}, ""},
      {{"-c", "4096", "-ncmoe", "0"}, ""},
      {{"-ngl", "auto"}, ""},
      {{"--gpu-layers=all"}, ""},
      {{"-ngl", "-1"}, ""},  // llama-server's "auto"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(join(c.tokens, " "));
    try {
      check_user_flags(c.tokens, "after --");
      EXPECT_EQ(c.error, "");
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
  EXPECT_THROW(parse_options({"m.gguf", "--", "-c", "-1"}), UsageError);
  try {
    make_user_flags({}, {{"LLAMA_ARG_CTX_SIZE", "-1"}});
    ADD_FAILURE() << "a negative context from the environment was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()),
              "argument --ctx-size from LLAMA_ARG_CTX_SIZE: must be 0 (the model's training context) or "
              "more, got -1");
  }
}

// A key is passed on as given and used for our own requests, but shown and
// stored only masked; two keys make one store key.
TEST(UserFlags, AnApiKeyIsSentButNeverShownOrStored) {
  TempDir dir;
  const fs::path key_file = dir.path() / "keys.txt";
  std::ofstream(key_file) << "# the team's keys\n\nfile-key\nsecond-key\n";
  const fs::path commented = dir.path() / "comments.txt";
  std::ofstream(commented) << "# nothing here\n";
  struct Case {
    FlagList tokens;
    std::optional<std::string> key;
    FlagList shown;
  };
  const std::vector<Case> cases = {
      {{"--api-key", "s3cret", "--jinja"}, "s3cret", {"--api-key", "***", "--jinja"}},
      {{"--api-key=s3cret"}, "s3cret", {"--api-key=***"}},
      {{"--api-key", ",\"a,b\",c"}, "a,b", {"--api-key", "***"}},
      {{"--api-key", "-starts-with-a-dash", "-c", "4096"},
       "-starts-with-a-dash",
       {"--api-key", "***", "-c", "4096"}},
      {{"--api-key-file", key_file.string()}, "file-key", {"--api-key-file", key_file.string()}},
      {{"--api-key-file", commented.string()}, std::nullopt, {"--api-key-file", commented.string()}},
      {{"--api-key-file", (dir.path() / "missing").string()},
       std::nullopt,
       {"--api-key-file", (dir.path() / "missing").string()}},
      {{"-hft", "hf_token", "--jinja"}, std::nullopt, {"-hft", "***", "--jinja"}},
      {{"--jinja"}, std::nullopt, {"--jinja"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(join(c.tokens, " "));
    EXPECT_EQ(UserFlags(c.tokens).api_key(), c.key);
    EXPECT_EQ(masked(c.tokens), c.shown);
    EXPECT_EQ(UserFlags(c.tokens).shown(), c.shown);
  }

  const FlagList one = {"--api-key", "first-key", "-c", "4096"};
  const FlagList other = {"--api-key", "other-key", "-c", "4096"};
  EXPECT_EQ(UserFlags(one).key(), UserFlags(other).key());
  EXPECT_EQ(UserFlags(one).key(), R"(["--api-key", "***", "--ctx-size", "4096"])");
  EXPECT_NE(UserFlags(one).key(), UserFlags(FlagList{"-c", "4096"}).key()) << "that a key is set stays in the key";
  EXPECT_EQ(flags_with_yours({"-ngl", "99"}, UserFlags(one)), "-ngl 99 --api-key *** -c 4096 (yours)");
  // Given as "--option=value", the key is masked the same way.
  EXPECT_EQ(UserFlags(FlagList{"--api-key=first-key", "-c", "4096"}).key(), UserFlags(one).key());
  EXPECT_EQ(flags_with_yours({}, UserFlags({"--hf-token=hf_x", "--ctx-size=512"})),
            "--hf-token *** --ctx-size 512 (yours)");
  const UserFlags from_env = make_user_flags({}, {{"LLAMA_ARG_HF_TOKEN", "hf_secret"}});
  EXPECT_EQ(from_env.from_env(), (std::vector<std::string>{"LLAMA_ARG_HF_TOKEN=*** -> --hf-token ***"}));

  // The user's key first; LLAMA_API_KEY, which the server inherits, else.
  ScopedEnv env;
  env.set("LLAMA_API_KEY", "env-key");
  const UserFlags user(one);
  EXPECT_EQ(server_request_headers(user), HttpHeaders{"Authorization: Bearer first-key"});
  EXPECT_EQ(server_request_headers(), HttpHeaders{"Authorization: Bearer env-key"});
  env.set("LLAMA_API_KEY", std::nullopt);
  EXPECT_EQ(server_request_headers(), HttpHeaders{});
  EXPECT_EQ(host_warning(UserFlags(FlagList{"--host", "0.0.0.0", "--api-key", "k"})), "")
      << "the key the user gave guards the host";
}

TEST(UserFlags, LlamaArgVariablesBecomeFlagsAndAreNamed) {
  struct Case {
    std::string name, value;
    FlagList tokens;
  };
  const std::vector<Case> cases = {
      {"LLAMA_ARG_N_PARALLEL", "4", {"--parallel", "4"}},
      {"LLAMA_ARG_FLASH_ATTN", "off", {"--flash-attn", "off"}},
      {"LLAMA_ARG_CTX_SIZE", "4096", {"--ctx-size", "4096"}},
      {"LLAMA_ARG_N_GPU_LAYERS", "20", {"--n-gpu-layers", "20"}},
      {"LLAMA_ARG_JINJA", "true", {"--jinja"}},
      {"LLAMA_ARG_NO_MMAP", "0", {}},
      {"LLAMA_ARG_ALIAS", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(env_tokens(c.name, c.value), c.tokens) << c.name;

  const UserFlags u = make_user_flags({"--jinja"}, {{"LLAMA_API_KEY", "k"},
                                                   {"LLAMA_ARG_API_KEY", "secret"},
                                                   {"LLAMA_ARG_FLASH_ATTN", "off"},
                                                   {"LLAMA_ARG_N_PARALLEL", "4"}});
  EXPECT_EQ(u.tokens(), (FlagList{"--jinja", "--flash-attn", "off", "--parallel", "4"}));
  EXPECT_EQ(u.env_names(), (std::vector<std::string>{"LLAMA_ARG_FLASH_ATTN", "LLAMA_ARG_N_PARALLEL"}))
      << "an API key never goes on a command line";
  ASSERT_EQ(u.from_env().size(), 2u);
  EXPECT_EQ(u.from_env()[1], "LLAMA_ARG_N_PARALLEL=4 -> --parallel 4");
  EXPECT_THROW(make_user_flags({}, {{"LLAMA_ARG_PORT", "9000"}}), std::invalid_argument);
}

TEST(UserFlags, CanonicalKeyIgnoresSpellingAndOrderButNotValues) {
  const std::string a = UserFlags(FlagList{"-c", "4096", "--jinja", "-np", "2"}).key();
  EXPECT_EQ(a, UserFlags(FlagList{"--parallel=2", "--jinja", "--ctx-size", "4096"}).key());
  EXPECT_NE(a, UserFlags(FlagList{"-c", "4096", "--jinja", "-np", "4"}).key());
  EXPECT_NE(a, UserFlags(FlagList{"-c", "4096", "-np", "2"}).key());
  EXPECT_EQ(UserFlags(FlagList{}).key(), "") << "no flags key as the rows stored before flags were keyed";
  // Repeated options keep their order: llama-server takes the last.
  EXPECT_NE(UserFlags(FlagList{"--alias", "a", "--alias", "b"}).key(), UserFlags(FlagList{"--alias", "b", "--alias", "a"}).key());
  EXPECT_EQ(UserFlags(FlagList{"--temp", "-1", "--jinja"}).key(), R"(["--jinja", "--temp", "-1"])");
}

TEST(UserFlags, PinnedSettingsLeaveThePlanAndTheLadder) {
  ModelMeta dense;
  dense.n_layers = 32;
  dense.n_head_kv = 8;
  dense.head_dim = 128;
  dense.size_gb = 4.92;
  ModelMeta moe = dense;
  moe.is_moe = true;
  moe.n_layers = 48;
  moe.n_head_kv = 4;
  moe.size_gb = 17.3;

  struct Case {
    FlagList user;
    std::set<LadderAxis> axes;   // the ladder axes pinned
    FlagList planned;            // what the plan keeps for a MoE model on 6.8 GB
  };
  const std::vector<Case> cases = {
      {{}, {}, {"-c", "8192", "-ctk", "q8_0", "-ctv", "q8_0", "-ngl", "99", "-ncmoe", "34", "--no-mmap"}},
      // At the user's context an f16 cache fits.
      {{"--ctx-size", "4096"}, {LadderAxis::Context}, {"-ngl", "99", "-ncmoe", "34", "--no-mmap"}},
      {{"-ngl", "20"}, {LadderAxis::GpuLayers}, {"-c", "8192", "-ctk", "q8_0", "-ctv", "q8_0", "-ncmoe", "34", "--no-mmap"}},
      {{"-ctv", "q4_0"}, {LadderAxis::KvQuant}, {"-c", "8192", "-ngl", "99", "-ncmoe", "34", "--no-mmap"}},
      {{"-fa", "off"}, {LadderAxis::KvQuant}, {"-c", "8192", "-ctk", "q8_0", "-ctv", "q8_0", "-ngl", "99", "-ncmoe", "34", "--no-mmap"}},
      {{"-fa", "on"}, {}, {"-c", "8192", "-ctk", "q8_0", "-ctv", "q8_0", "-ngl", "99", "-ncmoe", "34", "--no-mmap"}},
      {{"--n-cpu-moe=40"}, {LadderAxis::MoeOffload}, {"-c", "8192", "-ctk", "q8_0", "-ctv", "q8_0", "-ngl", "99", "--no-mmap"}},
      {{"-ot", "exps=CPU"}, {LadderAxis::MoeOffload}, {"-c", "8192", "-ctk", "q8_0", "-ctv", "q8_0", "-ngl", "99", "--no-mmap"}},
      {{"--mmap"}, {}, {"-c", "8192", "-ctk", "q8_0", "-ctv", "q8_0", "-ngl", "99", "-ncmoe", "34"}},
      {{"--jinja", "--alias", "x"}, {}, {"-c", "8192", "-ctk", "q8_0", "-ctv", "q8_0", "-ngl", "99", "-ncmoe", "34", "--no-mmap"}},
  };
  for (const auto& c : cases) {
    const UserFlags u(c.user);
    const Pins& pins = u.pins();
    EXPECT_EQ(pins.axes, c.axes) << join(c.user, " ");
    const auto [flags, why] = plan_with_user(moe, 6.8, 8192, u);
    EXPECT_EQ(flags, c.planned) << join(c.user, " ");
    std::vector<std::string> ladder;
    for (const auto& axis : default_axes(moe, pins)) ladder.push_back(axis->name());
    for (const auto& axis : c.axes) {
      EXPECT_EQ(std::count(ladder.begin(), ladder.end(), axis_name(axis)), 0) << axis_name(axis);
    }
    EXPECT_EQ(ladder.size() + c.axes.size(), 4u);
  }

  // The user's context and cache type are what the plan sizes the cache with.
  const UserFlags small({"-c", "2048", "-ctk", "q4_0"});
  const auto [flags, why] = plan_with_user(dense, 6.8, 32768, small);
  EXPECT_EQ(why.requested_ctx, 2048);
  EXPECT_EQ(why.kv_cache.precision, "q4_0");
  EXPECT_DOUBLE_EQ(why.kv_cache.gb, round_to(kv_gb(dense, 2048, 4), 2));
  EXPECT_EQ(flags, (FlagList{"-ngl", "99"}));

  // With -fa of the user's the KV step changes types only, never -fa.
  const auto axes = default_axes(dense, UserFlags(FlagList{"-fa", "on"}).pins());
  EXPECT_EQ(axes.front()->degrade({"-c", "8192", "-ngl", "99"}),
            (FlagList{"-c", "8192", "-ngl", "99", "-ctk", "q8_0", "-ctv", "q8_0"}));

  // The trail's note, and a ladder with nothing left.
  EXPECT_EQ(skipped_axes(UserFlags(FlagList{"-ngl", "20", "-c", "4096"}).pins()),
            (std::vector<std::string>{"skips context: -c 4096 is yours", "skips gpu-layers: -ngl 20 is yours"}));
  const Pins three = UserFlags(FlagList{"-c", "4096", "-ngl", "20", "-ctk", "q8_0"}).pins();
  EXPECT_TRUE(every_axis_pinned(three, dense, {"-ngl", "99"}));
  EXPECT_FALSE(every_axis_pinned(three, moe, {"-ngl", "99", "-ncmoe", "4"}));
  const UserFlags all({"-c", "4096", "-ngl", "20", "-ctk", "q8_0"});
  EXPECT_EQ(backoff({"-ngl", "99"}, dense, all).second, "floor reached");
}

TEST(UserFlags, ReportMarksYoursAndWarnsOfAnOpenHost) {
  ScopedEnv env;
  env.set("LLAMA_API_KEY", std::nullopt);
  EXPECT_EQ(flags_with_yours({"-c", "8192", "-ngl", "99"}, UserFlags({"-ngl", "20", "--jinja", "--alias", "m"})),
            "-c 8192 -ngl 99 -ngl 20 (yours) --jinja --alias m");
  EXPECT_NE(host_warning(UserFlags(FlagList{"--host", "0.0.0.0"})).find("open to the network"), std::string::npos);
  EXPECT_EQ(host_warning(UserFlags(FlagList{"--jinja"})), "");
  env.set("LLAMA_API_KEY", "k");
  EXPECT_EQ(host_warning(UserFlags(FlagList{"--host", "0.0.0.0"})), "");
}

TEST(UserFlags, LauncherPutsTheUsersFlagsLastAndKeepsTheirVariablesFromTheServer) {
  ServerRuntime rt = ServerRuntime::real();
  Argv started;
  StartOptions options;
  rt.start = [&](const Argv& argv, const fs::path&, const StartOptions& o) -> ServerProcess {
    started = argv;
    options = o;
    throw std::runtime_error("not started");
  };
  rt.port_in_use = [](int) { return false; };
  LauncherOptions settings;
  settings.server_bin = "/opt/llama-server";
  settings.model = "/m/model.gguf";
  settings.boot_timeout = std::chrono::seconds(1);
  LlamaServerLauncher launcher(settings, rt);
  launcher.set_user_flags(make_user_flags({"--jinja"}, {{"LLAMA_ARG_N_PARALLEL", "4"}}));
  EXPECT_THROW(launcher.launch({"-c", "8192", "-ngl", "99"}), std::runtime_error);
  // The verbosity at which the server logs its buffers comes before the user's flags.
  EXPECT_EQ(started, (Argv{"/opt/llama-server", "-m", "/m/model.gguf", "--host", "127.0.0.1", "--port", "8080",
                           "-c", "8192", "-ngl", "99", "-lv", "4", "--jinja", "--parallel", "4"}));
  EXPECT_EQ(options.drop_env, (std::vector<std::string>{"LLAMA_ARG_N_PARALLEL"}));

  // A verbosity of the user's, in any spelling or from its variable, is the
  // only one: none is added.
  for (const auto& user : {make_user_flags({"--log-verbosity=2"}, {}), make_user_flags({"-v"}, {}),
                           make_user_flags({"--log-verbose"}, {}), make_user_flags({}, {{"LLAMA_ARG_LOG_VERBOSITY", "5"}})}) {
    SCOPED_TRACE(join(user.tokens(), " "));
    launcher.set_user_flags(user);
    EXPECT_THROW(launcher.launch({"-c", "8192"}), std::runtime_error);
    EXPECT_EQ(std::count(started.begin(), started.end(), "-lv"), 0);
    EXPECT_EQ(Argv(started.end() - static_cast<std::ptrdiff_t>(user.tokens().size()), started.end()), user.tokens());
  }
}

TEST(UserFlags, AChildStartsWithoutTheDroppedVariables) {
  ScopedEnv env;
  env.set("LLAMA_ARG_N_PARALLEL", "4");
  env.set("LLAMA_API_KEY", "kept");
  TempDir dir;
  const fs::path out = dir.path() / "env.txt";
  auto proc = Process::start({"/bin/sh", "-c", "echo \"[${LLAMA_ARG_N_PARALLEL-unset}] [$LLAMA_API_KEY]\""}, out,
                             StartOptions{{"LLAMA_ARG_N_PARALLEL"}});
  ASSERT_TRUE(proc->wait(std::chrono::seconds(30)));
  std::ifstream in(out);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "[unset] [kept]");
}

TEST(UserFlags, StoreKeysRowsByFlagsAndReadsOldDatabasesAsRowsWithNone) {
  TempDir dir;
  const fs::path db = dir.path() / "old.db";
  {
    // A database as it was before flags were keyed.
    SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    conn.exec("CREATE TABLE configs (id INTEGER PRIMARY KEY AUTOINCREMENT, machine_fingerprint TEXT NOT NULL,"
              " model_hash TEXT NOT NULL, model_name TEXT, want_ctx INTEGER NOT NULL, flags TEXT NOT NULL,"
              " trail TEXT NOT NULL, server_version TEXT, created_at TEXT NOT NULL,"
              " status TEXT NOT NULL DEFAULT 'active', hits INTEGER NOT NULL DEFAULT 0)");
    conn.exec("INSERT INTO configs (machine_fingerprint, model_hash, model_name, want_ctx, flags, trail,"
              " server_version, created_at) VALUES ('f', 'h', 'old', 8192, '[\"-c\", \"8192\"]', '[]', 'v',"
              " '2025-01-01T00:00:00')");
  }
  const std::string jinja = UserFlags(FlagList{"--jinja"}).key();
  const ConfigStore store = ConfigStore::open(db);
  ASSERT_TRUE(store.lookup({"f", "h", 8192}).has_value()) << "an old row is a row with no flags of the user's";
  EXPECT_FALSE(store.lookup({"f", "h", 8192, jinja}).has_value());
  store.record_success({"f", "h", 8192, jinja}, {{"-c", "4096"}, {}, "v", "new"});
  const auto with = store.lookup({"f", "h", 8192, jinja});
  ASSERT_TRUE(with.has_value());
  EXPECT_EQ(with->flags, (FlagList{"-c", "4096"}));
  EXPECT_EQ(store.lookup({"f", "h", 8192})->flags, (FlagList{"-c", "8192"})) << "another set is never replayed";
  const auto rows = store.list_configs();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].user_flags, jinja);
  EXPECT_EQ(rows[1].user_flags, "");
}

TEST(Additions, WhatTheUserAddsIsCountedAndSaid) {
  TempDir dir;
  const fs::path projector = dir.path() / "mmproj.gguf";
  { std::ofstream(projector, std::ios::binary); }
  fs::resize_file(projector, 1'500'000'000);  // sparse
  const std::string mm = projector.string();

  struct Case {
    FlagList user;
    double gb;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {{"--mmproj", mm}, 2.0, {"vision projector: 2.00 GB counted"}},
      {{"-mm", mm, "--no-mmproj-offload"}, 0.0, {}},
      {{"-np", "4"}, 0.0, {"parallel slots: 4, sharing one cache of 8192 tokens (a request may use it all; all requests together too)"}},
      {{"-np", "4", "--no-kv-unified"}, 0.0, {"parallel slots: 4, each with a context of 2048"}},
      {{"-mm", (dir.path() / "missing.gguf").string()}, 0.0, {}},
      {{"--jinja"}, 0.0, {}},
      {{"--rpc", "10.0.0.2:50052,10.0.0.3:50052"},
       0.0,
       {"--rpc 10.0.0.2:50052,10.0.0.3:50052: the memory of the remote servers is not counted; recovery relies on "
        "the ladder"}},
  };
  for (const auto& c : cases) {
    const Additions a = UserFlags(c.user).additions(8192);
    EXPECT_NEAR(a.gb, c.gb, 1e-9) << join(c.user, " ");
    EXPECT_EQ(a.lines, c.lines) << join(c.user, " ");
  }

  // A model that fit whole is partly offloaded once its projector counts.
  ModelMeta dense;
  dense.n_layers = 32;
  dense.n_head_kv = 8;
  dense.head_dim = 128;
  dense.size_gb = 2.0;
  const UserFlags vision({"--mmproj", mm});
  EXPECT_EQ(plan(dense, 5.0, 8192).first, (FlagList{"-c", "8192", "-ngl", "99"}));
  const auto [flags, why] = plan_with_user(dense, 5.0, 8192, vision);
  EXPECT_EQ(flags, (FlagList{"-c", "8192", "-ctk", "q4_0", "-ctv", "q4_0", "-ngl", "22"}));
  EXPECT_EQ(why.notes, (std::vector<std::string>{"vision projector: 2.00 GB counted"}));
}

// End to end: the stand-in server and the fake nvidia-smi, a real database.
class UserFlagsLaunch : public ::testing::Test {
 protected:
  UserFlagsLaunch() : gpu_(fs::path(KELMARIN_STANDIN_DIR) / "fake-gpu-tool", {"nvidia-smi"}) {}

  void SetUp() override {
    server_ = fs::path(KELMARIN_STANDIN_DIR) / "llama-server";
    model_ = dir_.path() / "model.gguf";
    GgufWriter::llama("Flags Test 7B", 32, 8, 32768).write(model_, 2'000'000'000);
    db_ = dir_.path() / "configs.db";
    args_ = dir_.path() / "args.jsonl";
    for (const auto& [name, value] : gpu_.env()) env_.set(name, value);
    env_.set("FAKE_LLAMA_ARGS_FILE", args_.string());
  }

  void TearDown() override {
    for (auto& proc : servers_) proc->stop(std::chrono::seconds(10));
  }

  void set_free_mib(int mib) {
    gpu_.set_state(Json{{"name", "Fake RTX"}, {"total_mib", 12288}, {"free_mib", mib}, {"driver_version", "1"}});
  }

  LaunchResult launch(const UserFlags& user) {
    GovernedRequest request;
    request.server_bin = server_;
    request.model_path = model_;
    request.want_ctx = 8192;
    request.base_port = testing::free_port_block(12);
    request.db = db_;
    request.user = user;
    LaunchResult r = launch_governed(request);
    if (r.proc) servers_.push_back(r.proc);
    return r;
  }

  std::vector<Argv> started() const {
    std::vector<Argv> out;
    std::ifstream in(args_);
    for (std::string line; std::getline(in, line);) out.push_back(parse_json(line).get<Argv>());
    return out;
  }

  TempDir dir_;
  FakeGpuTools gpu_;
  ScopedEnv env_;
  fs::path server_, model_, db_, args_;
  std::vector<ServerProcess> servers_;
};

TEST_F(UserFlagsLaunch, APinnedKvCacheIsSkippedByTheLadderAndKeptOnEveryAttempt) {
  // nvidia-smi says the full offload at f16 fits; the server finds room for
  // it only once the context is halved (a KV step would have been first).
  set_free_mib(8192);
  env_.set("FAKE_GPU_FREE_MIB", "2700");
  const LaunchResult r = launch(make_user_flags({"-ctk", "f16", "-ctv", "f16", "--jinja"}, {}));
  ASSERT_TRUE(r.proc);
  EXPECT_EQ(r.skipped, (std::vector<std::string>{"skips kv-quant: -ctk f16 -ctv f16 are yours"}));
  ASSERT_GE(r.trail.size(), 2u);
  EXPECT_NE(r.trail[0].result.find("backoff: ctx 8192 -> 4096"), std::string::npos) << r.trail[0].result;
  for (const auto& e : r.trail) EXPECT_EQ(std::count(e.flags.begin(), e.flags.end(), "-ctk"), 0);
  const auto argvs = started();
  ASSERT_EQ(argvs.size(), r.trail.size());
  for (const auto& argv : argvs) {
    const FlagList tail(argv.end() - 5, argv.end());
    EXPECT_EQ(tail, (FlagList{"-ctk", "f16", "-ctv", "f16", "--jinja"})) << "the user's flags come last";
  }
  EXPECT_EQ(r.store_key.user_flags, UserFlags(FlagList{"-ctk", "f16", "-ctv", "f16", "--jinja"}).key());
  EXPECT_EQ(ConfigStore::open_read_only(db_).list_configs().at(0).user_flags, r.store_key.user_flags);
}

// A server given a key refuses every generation without it: each rung would
// read "boot-but-cannot-generate" and give up precision and context for
// nothing. The key goes with the checks; it never reaches the store.
TEST_F(UserFlagsLaunch, AKeyAmongTheFlagsBootsAtTheFirstAttemptAndIsNotStored) {
  set_free_mib(8192);
  env_.set("LLAMA_API_KEY", std::nullopt);
  const fs::path key_file = dir_.path() / "keys";
  std::ofstream(key_file) << "# ours\nfile-s3cret\n";
  for (const FlagList& tokens : {FlagList{"--api-key", "flag-s3cret"}, FlagList{"--api-key", "a,flag-s3cret"},
                                 FlagList{"--api-key-file", key_file.string()}}) {
    SCOPED_TRACE(join(tokens, " "));
    const LaunchResult r = launch(make_user_flags(tokens, {}));
    ASSERT_TRUE(r.proc);
    ASSERT_EQ(r.trail.size(), 1u);
    EXPECT_EQ(r.trail[0].result, "BOOTED");
  }
  SQLite::Database conn(db_.string(), SQLite::OPEN_READONLY);
  SQLite::Statement rows(conn, "SELECT * FROM configs");
  int stored = 0;
  for (; rows.executeStep(); ++stored) {
    for (int col = 0; col < rows.getColumnCount(); ++col) {
      const std::string cell = rows.getColumn(col).getString();
      EXPECT_EQ(cell.find("s3cret"), std::string::npos) << rows.getColumnName(col) << ": " << cell;
    }
  }
  EXPECT_EQ(stored, 2) << "two keys make one configuration";
}

TEST_F(UserFlagsLaunch, OutOfMemoryWithEveryAxisPinnedIsSaid) {
  set_free_mib(8192);
  env_.set("FAKE_GPU_FREE_MIB", "1000");
  const LaunchResult r = launch(make_user_flags({"-c", "8192", "-ngl", "99", "-ctk", "f16"}, {}));
  EXPECT_FALSE(r.proc);
  EXPECT_TRUE(r.all_pinned);
  ASSERT_EQ(r.trail.size(), 1u);
  EXPECT_NE(r.trail[0].result.find("floor reached"), std::string::npos) << r.trail[0].result;
}

TEST_F(UserFlagsLaunch, AProjectorThatWouldRunOutOfMemoryIsCountedAndBoots) {
  const fs::path projector = dir_.path() / "mmproj.gguf";
  { std::ofstream(projector, std::ios::binary); }
  fs::resize_file(projector, 1'500'000'000);  // sparse
  set_free_mib(5120);
  const UserFlags vision = make_user_flags({"--mmproj", projector.string()}, {});

  // Planned as if the projector took nothing, the first attempt runs out of memory.
  const ModelMeta meta = read_meta(model_.string());
  const FlagList uncounted = plan(meta, detect().free_gb, 8192).first;
  EXPECT_EQ(uncounted, (FlagList{"-c", "8192", "-ngl", "99"}));
  RecoveryResult blind = launch_with_recovery(server_, model_, uncounted, meta, testing::free_port_block(4), 1,
                                              std::nullopt, vision);
  if (blind.proc) servers_.push_back(blind.proc);
  EXPECT_FALSE(blind.proc);
  ASSERT_EQ(blind.trail.size(), 1u);
  EXPECT_EQ(blind.trail[0].result.rfind("OOM", 0), 0u) << blind.trail[0].result;

  // Counted, the plan boots at its first attempt.
  const LaunchResult r = launch(vision);
  ASSERT_TRUE(r.proc);
  ASSERT_EQ(r.trail.size(), 1u);
  EXPECT_EQ(r.trail[0].result, "BOOTED");
  EXPECT_EQ(r.why.notes, (std::vector<std::string>{"vision projector: 2.00 GB counted"}));
}

}  // namespace
}  // namespace kelmarin
