/*
 * Tests how a llama-server executable is found or installed: choosing a build for the machine,
 * reading the manifest, checking and unpacking archives, downloading, and falling back to what is
 * already there. Table tests cover the pure functions, while FetchEnv redirects the environment
 * into a scratch directory for the rest. A typical whole run makes an archive, puts its digest
 * into a manifest, starts a file server, sets the base URL and only then calls the code, in this
 * process or as the built tool. The rule checked over and over is that a build is installed
 * completely or leaves nothing behind.
 */
#include "fetch_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "support/archive_writer.h"
#include "util/host.h"
#include "util/json.h"
#include "util/process.h"
#include "util/sha256.h"
#include "util/text.h"

namespace kelmarin {
namespace {

namespace fs = std::filesystem;
using testing::TestMember;
using Kind = TestMember::Kind;

const fs::path kFetchTool = fs::path(KELMARIN_BIN_DIR) / "kelmarin-fetch-server";
const fs::path kFileServer = fs::path(KELMARIN_STANDIN_DIR) / "http-file-server";

// SetUp saves these and TearDown puts them back. A test that changes a variable not listed here
// would leak it into later tests.
const char* const kEnvNames[] = {
    "LLAMA_SERVER",    "PATH", "LOCALAPPDATA", "QUINDLE_SERVER_MANIFEST", "QUINDLE_SERVER_BASE_URL",
    "QUINDLE_BACKEND", "HOME"};

// No value removes the variable, while an empty string sets it to empty. The tests need both,
// since some lookups treat the two alike and that has to be shown.
void set_env(const std::string& name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

// Gives an empty string when the file cannot be opened. start_server() relies on it while it waits
// for the server's log to fill.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates missing parent directories. The default mode has no execute bit, so a llama-server
// written this way does not count as runnable unless the caller passes other permissions.
void write_file(const fs::path& p, const std::string& bytes,
                fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  // The unnamed stream closes at the end of this statement, so the bytes are written before the
  // mode is changed.
  std::ofstream(p, std::ios::binary) << bytes;
  fs::permissions(p, perms);
}

// Describes an archive entry in memory only, which lets check_members be tested without writing an
// archive.
ArchiveMember member(std::string name, ArchiveMember::Kind kind = ArchiveMember::Kind::File,
                     std::string link_target = "") {
  ArchiveMember m;
  m.name = std::move(name);
  m.kind = kind;
  m.link_target = std::move(link_target);
  return m;
}

// Turns success into the text "(no error)", so one string comparison covers both outcomes.
// Something thrown that is not a std::exception passes through and fails the test.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Standard output of this process while it lives; released also when a test
// fails half-way, so the next capture can start.
class StdoutCapture {
 public:
  StdoutCapture() { ::testing::internal::CaptureStdout(); }
  ~StdoutCapture() {
    if (!taken_) ::testing::internal::GetCapturedStdout();
  }
  std::string take() {
    taken_ = true;
    return ::testing::internal::GetCapturedStdout();
  }

 private:
  bool taken_ = false;
};

// A scratch directory, the provisioning environment pointed into it (data
// directory, empty search path, manifest), and everything put back afterwards.
class FetchEnv : public ::testing::Test {
 protected:
  // The old values must be saved before the first change. Everything after that points into root_,
  // so a test can neither see nor alter the user's own installation.
  void SetUp() override {
    for (const char* name : kEnvNames) saved_[name] = get_env(name);
    root_ = make_temp_file("kelmarin-fetch-", "");
    // make_temp_file leaves a file at its unique name. It has to go before a directory can take
    // that name.
    fs::remove(root_);
    fs::create_directories(root_ / "empty-path");
    fs::create_directories(root_ / "www");
    set_env("LLAMA_SERVER", std::nullopt);
    set_env("QUINDLE_SERVER_BASE_URL", std::nullopt);
    set_env("QUINDLE_BACKEND", std::nullopt);
    set_env("LOCALAPPDATA", (root_ / "appdata").string());
    // With an empty search path neither a llama-server nor a curl of the machine can influence a
    // test.
    set_env("PATH", (root_ / "empty-path").string());
    set_env("QUINDLE_SERVER_MANIFEST", manifest_path().string());
    // The manifest path is decided once and then remembered, so it must be forgotten after the
    // variable has changed.
    reset_manifest_path();
  }

  // The server goes first because it serves files from the tree removed below. The environment is
  // restored before the manifest path is reset, so that the next lookup sees the original values.
  // Errors while deleting are ignored and do not fail the test.
  void TearDown() override {
    if (server_) {
      server_->kill();
      server_->wait(std::chrono::seconds(10));
    }
    for (const auto& [name, value] : saved_) set_env(name, value);
    reset_manifest_path();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path manifest_path() const { return root_ / "manifest.json"; }
  fs::path www() const { return root_ / "www"; }
  // Mirrors the layout the code under test uses below LOCALAPPDATA. Changing that layout means
  // changing this path too.
  fs::path version_dir(const std::string& version = "b1") const {
    return root_ / "appdata" / "kelmarin" / "llama" / version;
  }

  // Hidden entries beside the version directories: unfinished installs.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    std::error_code ec;
    // A missing parent directory sets ec and ends the loop at once, so the answer is then an empty
    // list.
    for (fs::directory_iterator it(version_dir().parent_path(), ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->path().filename().string().starts_with(".")) names.push_back(it->path().filename().string());
    }
    return names;
  }

  // Starts the stand-in file server over www() and returns its base URL.
  // A server started before is stopped first.
  std::string start_server(const std::vector<std::string>& extra = {}) {
    if (server_) {
      server_->kill();
      server_->wait(std::chrono::seconds(10));
    }
    Argv argv = {kFileServer.string(), "--root", www().string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // A fresh log for each start. With a shared one, the port line of an earlier server could be
    // taken for the new one.
    const fs::path log = root_ / ("server" + std::to_string(++servers_started_) + ".log");
    server_ = Process::start(argv, log);
    for (int i = 0; i < 500; ++i) {  // up to 10 s
      const std::string out = read_file(log);
      // Waits for the line end as well as the word, because a half-written line could give a port
      // number with digits missing.
      if (const auto at = out.find("port ");
          at != std::string::npos && out.find('\n', at) != std::string::npos) {
        const std::string scheme =
            std::find(extra.begin(), extra.end(), "--tls") != extra.end() ? "https" : "http";
        // The 5 is the length of "port ". In "port 49152" the number starts at position at + 5 and
        // runs up to the line end.
        return scheme + "://127.0.0.1:" + trim(out.substr(at + 5, out.find('\n', at) - at - 5)) + "/";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // ASSERT cannot be used in a function that returns a value, so this records the failure and
    // hands back a URL of the right form for the test to carry on with.
    ADD_FAILURE() << "file server did not start: " << read_file(log);
    return "http://127.0.0.1:9/";
  }

  // A server archive like the released ones: a versioned folder holding a
  // stand-in llama-server (a shell script) and a library beside it.
  std::string make_server_archive(const std::string& name, bool zip) {
    // The server gets mode 0700 on purpose: an install must end with 0755, so the tests can tell
    // the archive's mode from the one set afterwards.
    testing::write_archive(www() / name, zip,
                           {{"llama-b1/", "", Kind::Directory, "", 0755},
                            {"llama-b1/llama-server", "#!/bin/sh\necho stand-in\n", Kind::File, "", 0700},
                            {"llama-b1/libllama.so.0", "lib", Kind::File, "", 0644},
                            {"llama-b1/libllama.so", "", Kind::Symlink, "libllama.so.0", 0777}});
    // The digest of the finished file, ready to go into write_manifest().
    return sha256_file(www() / name);
  }

  // A manifest whose every target key names the same assets, so that the test
  // does not depend on the GPU of the machine it runs on.
  void write_manifest(const std::vector<std::pair<std::string, std::string>>& assets,
                      const std::string& version = "b1") {
    // The JSON is joined by hand without escaping, so names, digests and versions must not contain
    // quotes or backslashes.
    std::string list;
    for (const auto& [name, digest] : assets) {
      if (!list.empty()) list += ", ";
      list += "{\"name\": \"" + name + "\", \"sha256\": \"" + digest + "\"}";
    }
    std::string targets;
    for (const char* key :
         {"darwin-arm64", "darwin-x64", "windows-arm64-cpu", "linux-arm64-cpu", "linux-arm64-default",
          "windows-cpu", "linux-cpu", "windows-cuda", "windows-default", "linux-default"}) {
      if (!targets.empty()) targets += ", ";
      targets += std::string("\"") + key + "\": {\"assets\": [" + list + "]}";
    }
    // The base URL written here is not meant to be used. Tests that download set
    // QUINDLE_SERVER_BASE_URL, which takes its place.
    write_file(manifest_path(), "{\"version\": \"" + version +
                                    "\", \"base_url\": \"http://127.0.0.1:9/unused/\", \"targets\": {" +
                                    targets + "}}");
  }

  // A program on the search path the tests started with.
  std::optional<fs::path> find_system_program(const std::string& name) {
    // The lookup reads the process's own PATH, so the original value is put in just for the search
    // and the test's value comes back afterwards.
    const auto test_path = get_env("PATH");
    set_env("PATH", saved_["PATH"]);
    auto found = find_program(name);
    set_env("PATH", test_path);
    return found;
  }

  // The child inherits the environment as it is now, so set_env() calls must come first. It
  // decides its manifest path afresh, without a reset.
  RunResult run_tool() { return run_capture({kFetchTool.string()}, std::chrono::seconds(60)); }

  fs::path root_;
  // Null until start_server() is called, which is how TearDown knows whether there is anything to
  // stop.
  ProcessPtr server_;
  int servers_started_ = 0;
  // An empty optional marks a variable that was not set before, so that it is removed again and
  // not left empty.
  std::map<std::string, std::optional<std::string>> saved_;
};

// ---------------------------------------------------------------------------
// Target choice

TEST(FetchServerTargetTest, ChoiceTable) {
  struct Case {
    const char* os;
    const char* arch;
    const char* vendor;
    const char* backend;  // nullptr: unset
    const char* key;
    const char* why;
  };
  // The CUDA build needs three things together: Windows, an NVIDIA card and exactly "cuda".
  // Upper-case "CUDA" and cuda on Linux both end at the Vulkan build. Architecture names are
  // matched without regard to case, as AArch64 shows, and FreeBSD is treated like Linux.
  const Case cases[] = {
      {"Darwin", "arm64", "Apple", nullptr, "darwin-arm64", "macOS -> Metal build"},
      {"Darwin", "x86_64", "AMD", nullptr, "darwin-x64", "macOS -> Metal build"},
      {"Windows", "ARM64", "NVIDIA", "cuda", "windows-arm64-cpu",
       "Windows ARM64: upstream ships only a CPU build (pinned, untested on real ARM hardware)"},
      {"Linux", "aarch64", "CPU", nullptr, "linux-arm64-cpu",
       "Linux ARM64, CPU -> pinned build (untested on real ARM hardware)"},
      {"Linux", "AArch64", "Vulkan", nullptr, "linux-arm64-default",
       "Linux ARM64, Vulkan -> pinned build (untested on real ARM hardware)"},
      {"Windows", "AMD64", "CPU", "cuda", "windows-cpu", "no GPU detected -> CPU build"},
      {"Linux", "x86_64", "CPU", nullptr, "linux-cpu", "no GPU detected -> CPU build"},
      {"FreeBSD", "amd64", "CPU", nullptr, "linux-cpu", "no GPU detected -> CPU build"},
      {"Windows", "AMD64", "NVIDIA", "cuda", "windows-cuda", "QUINDLE_BACKEND=cuda on NVIDIA -> CUDA build"},
      {"Windows", "AMD64", "NVIDIA", "CUDA", "windows-default",
       "NVIDIA GPU -> Vulkan build (one binary, any vendor)"},
      {"Windows", "AMD64", "NVIDIA", nullptr, "windows-default",
       "NVIDIA GPU -> Vulkan build (one binary, any vendor)"},
      {"Windows", "AMD64", "AMD", "cuda", "windows-default",
       "AMD GPU -> Vulkan build (one binary, any vendor)"},
      {"Linux", "x86_64", "NVIDIA", "cuda", "linux-default",
       "NVIDIA GPU -> Vulkan build (one binary, any vendor)"},
  };
  // This test runs without the FetchEnv fixture, so it has to save and restore the variable
  // itself.
  const auto saved = get_env("QUINDLE_BACKEND");
  for (const auto& c : cases) {
    set_env("QUINDLE_BACKEND", c.backend ? std::optional<std::string>(c.backend) : std::nullopt);
    int detections = 0;
    // Counts the calls, because vendor detection is to be skipped on Darwin, where the choice does
    // not depend on it, and to happen once elsewhere.
    const auto [key, why] = pick_target(c.os, c.arch, [&] {
      ++detections;
      return std::string(c.vendor);
    });
    EXPECT_EQ(key, c.key) << c.os << " " << c.arch << " " << c.vendor;
    EXPECT_EQ(why, c.why) << c.os << " " << c.arch << " " << c.vendor;
    EXPECT_EQ(detections, std::string(c.os) == "Darwin" ? 0 : 1) << c.os;
  }
  set_env("QUINDLE_BACKEND", saved);
}

// ---------------------------------------------------------------------------
// Member names and extraction

TEST(FetchServerMembersTest, NameRules) {
  struct Case {
    const char* name;
    bool ok;
  };
  // A name is refused when a whole path part is "..", with either kind of slash. Dots inside a
  // longer part, as in "a..b" or "...", are fine. A leading slash or backslash and a colon in any
  // place are refused too, the latter because of Windows drive names.
  const Case cases[] = {
      {"llama-b1/llama-server", true},
      {"a..b/", true},
      {"...", true},
      {"..a/b..", true},
      {"dir/", true},
      {"./x", true},
      {"../x", false},
      {"a/../b", false},
      {"a\\..\\b", false},
      {"a/..", false},
      {"..", false},
      {"/etc/passwd", false},
      {"\\windows\\x", false},
      {"C:\\x", false},
      {"C:x", false},
      {"a/b:c", false},
  };
  for (const auto& c : cases) {
    const std::string error = message_of([&] { check_members({member(c.name)}); });
    if (c.ok) {
      EXPECT_EQ(error, "(no error)") << c.name;
    } else {
      EXPECT_EQ(error,
                "archive member escapes the target dir: " + quote_literal(c.name) + " — refusing to extract")
          << c.name;
    }
  }
}

// "/abs" is also bad but is not mentioned, since checking stops at the first offender. Its name
// has a single quote and no double quote, so the message puts it in double quotes.
TEST(FetchServerMembersTest, FirstBadMemberIsQuotedLikeALiteral) {
  EXPECT_EQ(message_of([] {
              check_members({member("ok"), member("it's/../x"), member("/abs")});
            }),
            "archive member escapes the target dir: \"it's/../x\" — refusing to extract");
  const std::pair<std::string, std::string> quotes[] = {
      {"a\\..\\b", "'a\\\\..\\\\b'"},     {"it's \"q\"", "'it\\'s \"q\"'"},
      {"tab\there\n", "'tab\\there\\n'"}, {std::string("nul\0\x7f", 5), "'nul\\x00\\x7f'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},   {"bad\xff", "'bad\\udcff'"},
  };
  for (const auto& [raw, literal] : quotes) EXPECT_EQ(quote_literal(raw), literal) << literal;
}

// Names that look harmless can still lead outside once an earlier member has created a link, so
// the check must remember links in archive order. It compares whole path parts:
// libllama.so.0.dir/x starts with the same letters as the link libllama.so but does not pass
// through it, and is accepted.
TEST(FetchServerMembersTest, LinksPlantedByEarlierMembersAreNotFollowed) {
  using K = ArchiveMember::Kind;
  // Covers a file directly below a link, one several levels below, a hard link whose target runs
  // through a link, and a hard link whose target climbs out by itself.
  const std::vector<std::vector<ArchiveMember>> refused = {
      {member("lib", K::Symlink), member("lib/evil")},
      {member("d/", K::Directory), member("d/up", K::Symlink), member("d/up/x/y")},
      {member("lib", K::Symlink), member("x", K::Hardlink, "lib/passwd")},
      {member("x", K::Hardlink, "../outside")},
  };
  for (const auto& members : refused) {
    EXPECT_NE(message_of([&] { check_members(members); }).find("escapes the target dir"), std::string::npos)
        << members.back().name;
  }
  // A link that nothing is written through is fine, as in the real builds.
  EXPECT_NO_THROW(check_members(
      {member("libllama.so", K::Symlink), member("libllama.so.0"), member("libllama.so.0.dir/x")}));
}

TEST(FetchServerMembersTest, ServerMemberMustNotBeASymbolicLink) {
  using K = ArchiveMember::Kind;
  // The rule looks at the last part of the name, after either kind of slash, so a server inside a
  // folder is covered as well.
  const std::vector<std::vector<ArchiveMember>> refused = {
      {member("llama-server", K::Symlink)},
      {member("llama-b1/", K::Directory), member("llama-b1/llama-server", K::Symlink)},
      {member("bin\\llama-server", K::Symlink)},
      // A hard link to a link becomes a second link on disk.
      {member("evil", K::Symlink), member("llama-b1/llama-server", K::Hardlink, "evil")},
  };
  for (const auto& members : refused) {
    EXPECT_EQ(message_of([&] { check_members(members); }),
              "archive member " + quote_literal(members.back().name) +
                  " is a symbolic link in place of the server executable — refusing to install")
        << members.back().name;
  }
  // Other links are allowed, and so is a hard link to a real file. In the last case a regular
  // "evil" replaces the earlier link of that name, so what counts is the latest member, not the
  // first.
  const std::vector<std::vector<ArchiveMember>> accepted = {
      {member("llama-server.d", K::Symlink), member("libllama.so", K::Symlink)},
      {member("real"), member("llama-b1/llama-server", K::Hardlink, "real")},
      {member("evil", K::Symlink), member("evil"), member("llama-server", K::Hardlink, "evil")},
  };
  for (const auto& members : accepted) {
    EXPECT_EQ(message_of([&] { check_members(members); }), "(no error)") << members.back().name;
  }
}

// Adds nothing to the fixture; it only gives these tests their own suite name.
class FetchServerExtractTest : public FetchEnv {};

TEST_F(FetchServerExtractTest, UnsafeArchivesWriteNothing) {
  // Each archive starts with a harmless file. It would be on disk if members were checked one at a
  // time during unpacking, so an empty destination shows that the whole list is checked first.
  const std::vector<std::vector<TestMember>> archives = {
      {{"good.txt", "x"}, {"../escaped.txt", "x"}},
      {{"good.txt", "x"}, {"/tmp/kelmarin-abs.txt", "x"}},
      {{"good.txt", "x"}, {"C:evil.txt", "x"}},
      {{"good.txt", "x"}, {"up", "", Kind::Symlink, ".."}, {"up/escaped.txt", "x"}},
  };
  int n = 0;
  for (bool zip : {false, true}) {
    for (const auto& members : archives) {
      // The number keeps archive names apart, while the destination is shared: it must still be
      // empty when the next archive comes.
      const fs::path archive = root_ / ("bad" + std::to_string(n++) + (zip ? ".zip" : ".tar.gz"));
      testing::write_archive(archive, zip, members);
      const fs::path dest = root_ / "dest";
      fs::create_directories(dest);
      const std::string error =
          message_of([&] { extract_archive(archive, zip ? ArchiveType::Zip : ArchiveType::TarGz, dest); });
      EXPECT_EQ(error, "archive member escapes the target dir: " + quote_literal(members.back().name) +
                           " — refusing to extract");
      EXPECT_TRUE(fs::is_empty(dest)) << archive;
      // root_ is the parent of dest, the place where "../escaped.txt" and the link to ".." would
      // both lead.
      EXPECT_FALSE(fs::exists(root_ / "escaped.txt"));
    }
  }
}

TEST_F(FetchServerExtractTest, KeepsModesLinksAndRefusesLinksOnDisk) {
  make_server_archive("s.tar.gz", false);
  const fs::path dest = root_ / "dest";
  fs::create_directories(dest);
  // The working directory belongs to the whole process, so unpacking has to leave it as it was or
  // later relative paths would change meaning.
  const fs::path cwd = fs::current_path();
  extract_archive(www() / "s.tar.gz", ArchiveType::TarGz, dest);
  EXPECT_EQ(fs::current_path(), cwd);
  EXPECT_EQ(read_file(dest / "llama-b1" / "llama-server"), "#!/bin/sh\necho stand-in\n");
  // Unpacking keeps the archive's 0700. Widening it to 0755 belongs to the install step, not to
  // this function.
  EXPECT_EQ(fs::status(dest / "llama-b1" / "llama-server").permissions() & fs::perms::all,
            fs::perms::owner_all);
  ASSERT_TRUE(fs::is_symlink(dest / "llama-b1" / "libllama.so"));
  EXPECT_EQ(fs::read_symlink(dest / "llama-b1" / "libllama.so"), "libllama.so.0");

  // A link already on disk (left by anything) is not written through either.
  const fs::path other = root_ / "other";
  fs::create_directories(other);
  fs::create_directory_symlink(other, dest / "planted");
  // The member name is acceptable and the archive holds no link, so only a check against the disk
  // during unpacking can refuse it.
  testing::write_archive(root_ / "p.zip", true, {{"planted/x.txt", "x"}});
  EXPECT_THROW(extract_archive(root_ / "p.zip", ArchiveType::Zip, dest), std::runtime_error);
  EXPECT_FALSE(fs::exists(other / "x.txt"));
}

// ---------------------------------------------------------------------------
// Manifest and data directory

TEST_F(FetchEnv, ManifestPathIsDecidedOnce) {
  // The digest "00" is far too short, but reading a manifest does not check digests; only a
  // download does.
  write_manifest({{"a.zip", "00"}}, "v-one");
  EXPECT_EQ(MANIFEST_PATH(), manifest_path());
  // Changing the variable after the first lookup has no effect until reset_manifest_path() is
  // called.
  set_env("QUINDLE_SERVER_MANIFEST", (root_ / "elsewhere.json").string());
  EXPECT_EQ(MANIFEST_PATH(), manifest_path());
  const ServerManifest m = manifest();
  EXPECT_EQ(m.version, "v-one");
  ASSERT_TRUE(m.targets && m.targets->count("linux-cpu"));
  EXPECT_EQ(m.targets->at("linux-cpu").assets.at(0).name, "a.zip");

  // An empty variable counts as unset, which leads to the manifest shipped in share/kelmarin next
  // to the bin directory.
  set_env("QUINDLE_SERVER_MANIFEST", "");
  reset_manifest_path();
  EXPECT_EQ(MANIFEST_PATH(),
            fs::path(KELMARIN_BIN_DIR).parent_path() / "share" / "kelmarin" / "server_manifest.json");
  const ServerManifest shipped = manifest();
  EXPECT_FALSE(shipped.version.empty());
  // One for each of the ten keys that write_manifest() lists. A new target has to be added in both
  // places.
  EXPECT_EQ(shipped.targets->size(), 10u);
}

TEST_F(FetchEnv, BadManifestsFailEvenWithAServerAtHand) {
  // Not executable, yet accepted below, because LLAMA_SERVER is only asked to exist.
  write_file(root_ / "mine" / "llama-server", "x");
  set_env("LLAMA_SERVER", (root_ / "mine" / "llama-server").string());
  // The manifest is read before the override is considered, so a missing one stops even a user
  // with a server of their own.
  EXPECT_NE(message_of([] { find_or_fetch_server(); }).find("manifest.json"), std::string::npos);  // missing
  // In turn: not JSON, JSON but not an object, no version, and a version that is not a string.
  for (const std::string text : {"{not json", "[1]", "{\"targets\": {}}", "{\"version\": 5}"}) {
    write_file(manifest_path(), text);
    EXPECT_NE(message_of([] { find_or_fetch_server(); }), "(no error)") << text;
  }
  write_file(manifest_path(), "{\"version\": \"b1\"}");  // enough while nothing must be downloaded
  {
    StdoutCapture capture;
    EXPECT_EQ(find_or_fetch_server(), (root_ / "mine" / "llama-server").string());
    EXPECT_EQ(capture.take(), "using $LLAMA_SERVER override (not the pinned, SHA256-verified build): " +
                                  (root_ / "mine" / "llama-server").string() + "\n");
  }
  set_env("LLAMA_SERVER", std::nullopt);
  // Without the override nothing is at hand, so a download is needed, and only now does the
  // missing part matter.
  EXPECT_EQ(message_of([] { find_or_fetch_server(); }), "server manifest has no \"targets\"");
  EXPECT_TRUE(fs::is_directory(version_dir()));  // looked into, so created
}

// A record only the download of its own target reads: a broken one for some
// other machine, or a broken download base, must not stop a server at hand.
TEST_F(FetchEnv, MisshapenRecordsFailOnlyTheDownloadThatReadsThem) {
  // Both arguments are pasted in as raw JSON, so a test can pass a value of the wrong type, such
  // as 7 for the base URL.
  const auto manifest_with = [&](const std::string& base_url, const std::string& record) {
    std::string targets = "\"spare\": {\"note\": 1}";
    for (const char* key :
         {"darwin-arm64", "darwin-x64", "windows-arm64-cpu", "linux-arm64-cpu", "linux-arm64-default",
          "windows-cpu", "linux-cpu", "windows-cuda", "windows-default", "linux-default"}) {
      targets += std::string(", \"") + key + "\": " + record;
    }
    write_file(manifest_path(),
               "{\"version\": \"b1\", \"base_url\": " + base_url + ", \"targets\": {" + targets + "}}");
  };
  const std::string good = "{\"assets\": [{\"name\": \"a.zip\", \"sha256\": \"00\"}]}";
  write_file(root_ / "mine" / "llama-server", "x");
  set_env("LLAMA_SERVER", (root_ / "mine" / "llama-server").string());
  // Two base URLs times four records make eight manifests. Apart from the good record with a
  // proper URL they are broken somewhere, and the server at hand must be returned for each.
  for (const std::string& base_url : {std::string("7"), std::string("\"http://127.0.0.1:9/\"")}) {
    for (const std::string& record : {good, std::string("{\"assets\": [{\"name\": \"a.zip\"}]}"),
                                      std::string("{\"assets\": 3}"), std::string("[]")}) {
      manifest_with(base_url, record);
      StdoutCapture capture;
      EXPECT_EQ(find_or_fetch_server(), (root_ / "mine" / "llama-server").string()) << base_url << record;
    }
  }
  write_file(manifest_path(), "{\"version\": \"b1\", \"targets\": []}");
  {
    StdoutCapture capture;
    EXPECT_EQ(find_or_fetch_server(), (root_ / "mine" / "llama-server").string());
  }

  // The download that needs the broken part still fails, naming it.
  set_env("LLAMA_SERVER", std::nullopt);
  manifest_with("\"http://127.0.0.1:9/\"", "{\"assets\": [{\"name\": \"a.zip\"}]}");
  // The target depends on the machine running the test, so the expected message is built from it.
  const std::string target = pick_target().first;
  EXPECT_NE(message_of([] { find_or_fetch_server(); }).find("target " + target + " has no \"sha256\""),
            std::string::npos);
  manifest_with("\"http://127.0.0.1:9/\"", "{\"assets\": 3}");
  EXPECT_NE(message_of([] { find_or_fetch_server(); }).find(" has no \"assets\" list"), std::string::npos);
  {
    StdoutCapture capture;  // the target line comes before the base is needed
    // The good record passes, which leaves the base URL as the only thing to fail. SetUp has unset
    // QUINDLE_SERVER_BASE_URL, so the manifest's value is really the one in use.
    manifest_with("7", good);
    EXPECT_NE(message_of([] { find_or_fetch_server(); }).find("\"base_url\" is not a string"),
              std::string::npos);
  }
  write_file(manifest_path(), "{\"version\": \"b1\", \"targets\": []}");
  EXPECT_NE(message_of([] { find_or_fetch_server(); }).find("\"targets\" is not an object"),
            std::string::npos);
}

// Only a runnable regular file counts: a file an unfinished install left without
// its mode, or a link that could point anywhere, is not a server.
TEST_F(FetchEnv, FindInTakesOnlyARunnableFileTopFirstThenDepthFirstSkippingDotDirs) {
  const fs::path d = root_ / "tree";
  const fs::perms runnable = fs::perms::owner_all;
  // Four decoys are set up before the first search: a runnable file in a dot directory, a
  // directory of the right name, a file without the execute bit, and a link to a runnable file
  // elsewhere. The search must pass over them and find nothing.
  write_file(d / ".hidden" / "llama-server", "x", runnable);
  fs::create_directories(d / "llama-server.d" / "llama-server");  // a directory of that name is no match
  write_file(d / "llama-server", "half", fs::perms::owner_read | fs::perms::owner_write);
  write_file(root_ / "elsewhere" / "llama-server", "x", runnable);
  fs::create_directories(d / "a");
  fs::create_symlink(root_ / "elsewhere" / "llama-server", d / "a" / "llama-server");
  EXPECT_EQ(find_in(d), std::nullopt);
  write_file(d / "a" / "b" / "llama-server", "x", runnable);
  EXPECT_EQ(find_in(d), d / "a" / "b" / "llama-server");
  // Once it is runnable, the file at the top wins over the deeper one that was found a moment ago.
  fs::permissions(d / "llama-server", fs::perms::owner_exec, fs::perm_options::add);
  EXPECT_EQ(find_in(d), d / "llama-server");
  // A directory that does not exist is simply a search without a result.
  EXPECT_EQ(find_in(root_ / "missing"), std::nullopt);
}

// Each DLL shows a different outcome: one is already beside the server and stays untouched, one is
// in System32 and needs no copy, one is copied, and one is found nowhere and is reported.
TEST_F(FetchEnv, RuntimeDllsAreCopiedOrReported) {
  const fs::path exe = root_ / "srv" / "llama-server.exe";
  write_file(exe, "x");
  write_file(root_ / "srv" / "vcruntime140.dll", "here");
  write_file(root_ / "System32" / "msvcp140.dll", "sys");
  write_file(root_ / "bundled" / "vcruntime140_1.dll", "bundled");
  write_file(root_ / "install" / "vcruntime140_1.dll", "install");
  StdoutCapture capture;
  // Both source directories hold vcruntime140_1.dll with different contents, so the check below
  // shows that the earlier directory wins.
  ensure_vc_runtime(exe, root_ / "System32", {root_ / "bundled", root_ / "install"});
  const std::string out = capture.take();
  EXPECT_EQ(
      out,
      "  runtime: copied 1 DLL(s) next to the server (vcruntime140_1.dll) — a fresh Windows lacks them\n"
      "WARNING: missing runtime DLL(s) ['libomp140.x86_64.dll'] and no bundled copy — llama-server may fail "
      "to start (STATUS_DLL_NOT_FOUND).\n");
  EXPECT_EQ(read_file(root_ / "srv" / "vcruntime140_1.dll"), "bundled");
  // The copy keeps the source's modification time, not the time of copying.
  EXPECT_EQ(fs::last_write_time(root_ / "srv" / "vcruntime140_1.dll"),
            fs::last_write_time(root_ / "bundled" / "vcruntime140_1.dll"));
  EXPECT_FALSE(fs::exists(root_ / "srv" / "msvcp140.dll"));
  EXPECT_EQ(read_file(root_ / "srv" / "vcruntime140.dll"), "here");
}

// ---------------------------------------------------------------------------
// Whole runs against the stand-in file server (a separate process)

class FetchServerProcessTest : public FetchEnv {};

TEST_F(FetchServerProcessTest, DownloadsOnceThenUsesTheCache) {
  const std::string digest = make_server_archive("llama-b1-bin.tar.gz", false);
  write_manifest({{"llama-b1-bin.tar.gz", digest}});
  // The archive lies directly in www(), not below redirect/, so the download works only if the
  // client follows the server to the real address.
  set_env("QUINDLE_SERVER_BASE_URL", start_server() + "redirect/");
  const std::string target = pick_target().first;
  const fs::path exe = version_dir() / "llama-b1" / "llama-server";

  const RunResult first = run_tool();
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // Compares the whole output. The path comes last on a line of its own, after the progress lines,
  // and the digest is shortened to its first 16 digits.
  EXPECT_EQ(first.out, "target: " + target + " (" + pick_target().second + "); pinned llama.cpp b1\n" +
                           "downloading llama-b1-bin.tar.gz ...\n" + "  sha256 OK: " + digest.substr(0, 16) +
                           "...\n" + exe.string() + "\n");
  // The archive said 0700, so this mode was set by the install.
  EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_FALSE(fs::exists(version_dir() / "llama-b1-bin.tar.gz"));
  EXPECT_FALSE(fs::exists(version_dir() / "llama-b1-bin.tar.gz.part"));
  EXPECT_TRUE(fs::is_symlink(version_dir() / "llama-b1" / "libllama.so"));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  const RunResult second = run_tool();
  ASSERT_EQ(second.exit_code, 0) << second.err;
  // Only the path and no progress lines, which shows that nothing was downloaded again.
  EXPECT_EQ(second.out, exe.string() + "\n");

  // A cache of another version is neither used nor touched.
  write_manifest({{"llama-b1-bin.tar.gz", digest}}, "b2");
  // With the archive gone, version b2 cannot be fetched. The run has to fail with the 404 and must
  // not offer the b1 build still in the cache.
  fs::remove(www() / "llama-b1-bin.tar.gz");
  const RunResult other = run_tool();
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_NE(other.err.find("404"), std::string::npos) << other.err;
  EXPECT_TRUE(fs::exists(exe));
}

TEST_F(FetchServerProcessTest, UserSuppliedServersComeFirstInOrder) {
  // Names an archive that does not exist and starts no server, so a run that tried to download
  // could only fail.
  write_manifest({{"never.zip", "00"}});
  const fs::path on_path = root_ / "bin" / "llama-server";
  write_file(on_path, "#!/bin/sh\n", fs::perms::owner_all);
  const fs::path cached = version_dir() / "llama-server";
  write_file(cached, "x", fs::perms::owner_all);
  const fs::path mine = root_ / "mine";
  fs::create_directories(mine);

  // All three sources are now present at once, and they are taken away one by one to show their
  // order: variable, search path, cache.
  set_env("PATH", (root_ / "bin").string());
  set_env("LLAMA_SERVER", mine.string());  // any existing entry will do
  // The path appears twice, first in the notice and then as the result. The cached build gets no
  // notice, as the last check of this test shows.
  EXPECT_EQ(run_tool().out, "using $LLAMA_SERVER override (not the pinned, SHA256-verified build): " +
                                mine.string() + "\n" + mine.string() + "\n");
  // An empty value and a path that does not exist are passed over without an error, and the search
  // path is tried next.
  for (const std::string& ignored : std::vector<std::string>{"", (root_ / "absent").string()}) {
    set_env("LLAMA_SERVER", ignored);
    EXPECT_EQ(run_tool().out, "using llama-server found on PATH (not the pinned, SHA256-verified build): " +
                                  on_path.string() + "\n" + on_path.string() + "\n");
  }
  set_env("PATH", (root_ / "empty-path").string());
  EXPECT_EQ(run_tool().out, cached.string() + "\n");
}

TEST_F(FetchServerProcessTest, DigestMismatchDeletesTheArchive) {
  const std::string digest = make_server_archive("s.zip", true);
  // Has the length of a real digest, so it is the comparison that fails and not a check of the
  // format.
  const std::string wrong(64, 'a');
  write_manifest({{"s.zip", wrong}});
  set_env("QUINDLE_SERVER_BASE_URL", start_server());
  std::string error;
  {
    StdoutCapture capture;
    error = message_of([] { find_or_fetch_server(); });
  }
  EXPECT_EQ(error, "SHA256 MISMATCH for s.zip: expected " + wrong + ", got " + digest +
                       ". Download deleted; refusing to run an unverified binary.");
  EXPECT_FALSE(fs::exists(version_dir() / "s.zip"));
  // Nothing was unpacked, because the digest is checked before the archive is opened.
  EXPECT_FALSE(fs::exists(version_dir() / "llama-b1"));

  // Hex digits may be written in either case in the manifest. The cast to unsigned char is needed
  // because toupper is undefined for negative values.
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  write_manifest({{"s.zip", upper}});
  std::string path;
  {
    StdoutCapture capture;
    path = find_or_fetch_server();
  }
  EXPECT_EQ(path, (version_dir() / "llama-b1" / "llama-server").string());
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            static_cast<fs::perms>(0755));  // zip kept no mode
}

TEST_F(FetchServerProcessTest, DownloadFailuresCarryTheirMessages) {
  const std::string digest = make_server_archive("s.tar.gz", false);
  // A copy of a tar.gz under another name, so its digest is right and only the name can cause the
  // failure. The type is taken from the ending, and an upper-case ".ZIP" is not recognised.
  std::filesystem::copy_file(www() / "s.tar.gz", www() / "s.ZIP");
  testing::write_archive(www() / "empty.tgz", false, {{"llama-b1/README", "no server here"}});
  const std::string empty_digest = sha256_file(www() / "empty.tgz");
  set_env("QUINDLE_SERVER_BASE_URL", start_server());
  const std::string target = pick_target().first;

  struct Case {
    std::string manifest;
    std::string error;
  };
  // The first manifest holds only targets that match no machine, written in reverse order to show
  // that the message sorts them. The other two get as far as a verified archive before they fail.
  const std::vector<Case> cases = {
      {"{\"version\": \"b1\", \"targets\": {\"zz-top\": {\"assets\": []}, \"aa-first\": {\"assets\": []}}}",
       "no pinned build for target " + target + " (available: ['aa-first', 'zz-top'])"},
      {"{\"version\": \"b1\", \"targets\": {\"" + target +
           "\": {\"assets\": [{\"name\": \"s.ZIP\", \"sha256\": \"" + digest + "\"}]}}}",
       "unknown archive type: s.ZIP"},
      {"{\"version\": \"b1\", \"targets\": {\"" + target +
           "\": {\"assets\": [{\"name\": \"empty.tgz\", \"sha256\": \"" + empty_digest + "\"}]}}}",
       "downloaded archives contained no llama-server binary"},
  };
  for (const auto& c : cases) {
    write_file(manifest_path(), c.manifest);
    StdoutCapture capture;
    EXPECT_EQ(message_of([] { find_or_fetch_server(); }), c.error);
  }
  // Neither the verified archive nor what was unpacked stays: a build is
  // installed whole or not at all.
  EXPECT_TRUE(fs::is_empty(version_dir()));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A run killed while it unpacks leaves a build that may be cut short anywhere;
// the next run must not take it for the server.
TEST_F(FetchServerProcessTest, KilledInstallIsNotTakenAsInstalled) {
  // A server big enough that unpacking it takes a moment, and a second asset
  // whose transfer never ends, so the run cannot finish before it is killed.
  const std::string big = "#!/bin/sh\necho stand-in\n" + std::string(32 << 20, '#');
  // With 32 MiB of filler the file stays incomplete long enough for the polling below to notice it
  // while it is being written.
  testing::write_archive(
      www() / "llama-b1-bin.tar.gz", false,
      {{"llama-b1/", "", Kind::Directory, "", 0755}, {"llama-b1/llama-server", big, Kind::File, "", 0755}});
  testing::write_archive(www() / "extra.zip", true, {{"llama-b1/extra.txt", std::string(10000, 'e')}});
  write_manifest({{"llama-b1-bin.tar.gz", sha256_file(www() / "llama-b1-bin.tar.gz")},
                  {"extra.zip", sha256_file(www() / "extra.zip")}});
  // Only extra.zip stalls. The first archive arrives at full speed, so the run reaches unpacking
  // and then hangs in the second transfer.
  set_env("QUINDLE_SERVER_BASE_URL", start_server({"--stall-after", "100", "--misbehave-on", "extra.zip"}));

  // Started in the background with its own log, because run_tool() would wait for a run that
  // cannot finish.
  const ProcessPtr run = Process::start({kFetchTool.string()}, root_ / "killed-run.log");
  // As soon as the server's file appears in the unfinished build, however much
  // of it is written.
  bool seen = false;
  // Also stops when the tool exits by itself, which would otherwise cost the full wait. The log
  // printed by the assertion below then tells why.
  for (int i = 0; i < 60000 && !seen && !run->poll(); ++i) {  // gives up after a minute or more
    // The name of the unfinished build is not known in advance, so each hidden entry is searched.
    for (const std::string& name : leftovers()) {
      if (fs::exists(version_dir().parent_path() / name / "llama-b1" / "llama-server")) seen = true;
    }
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  run->terminate();
  ASSERT_TRUE(seen) << read_file(root_ / "killed-run.log");
  // A process ended by a signal reports the negative signal number. A normal exit code here would
  // mean that the tool was not interrupted at all.
  EXPECT_EQ(run->wait(std::chrono::seconds(10)), -SIGTERM) << read_file(root_ / "killed-run.log");
  EXPECT_EQ(leftovers().size(), 1u);
  // The build is unpacked beside the version directory and not inside it, so an interrupted run
  // leaves the place that is searched for servers empty.
  EXPECT_TRUE(fs::is_empty(version_dir()));

  // The next run downloads again, installs the whole build and clears away
  // what the killed one left; the one after finds it.
  set_env("QUINDLE_SERVER_BASE_URL", start_server());
  const fs::path exe = version_dir() / "llama-b1" / "llama-server";
  const RunResult second = run_tool();
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_NE(second.out.find("downloading llama-b1-bin.tar.gz ...\n"), std::string::npos) << second.out;
  EXPECT_TRUE(second.out.ends_with(
      "downloading extra.zip ...\n  sha256 OK: " + sha256_file(www() / "extra.zip").substr(0, 16) + "...\n" +
      exe.string() + "\n"))
      << second.out;
  // The full size shows that the server comes from a complete unpacking and not from the truncated
  // leftover.
  EXPECT_EQ(fs::file_size(exe), big.size());
  EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_TRUE(fs::exists(version_dir() / "llama-b1" / "extra.txt"));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(run_tool().out, exe.string() + "\n");
}

// The CUDA build on Windows comes in two archives and needs the runtime DLLs
// beside the server: a failure at any of those steps installs nothing, though
// the first archive held the server.
TEST_F(FetchServerProcessTest, FailedWindowsCudaInstallLeavesNothingForTheNextRun) {
  set_env("QUINDLE_BACKEND", "cuda");
  // Passing the system, architecture and vendor explicitly lets the Windows steps run on any
  // machine.
  const auto choice = pick_target("Windows", "AMD64", [] { return std::string("NVIDIA"); });
  ASSERT_EQ(choice.first, "windows-cuda");
  const std::string server = "llama-b1-bin-win-cuda-x64.zip";
  const std::string cudart = "cudart-llama-bin-win-cuda-x64.zip";
  const std::string server_digest = make_server_archive(server, true);
  testing::write_archive(www() / cudart, true, {{"cudart64_12.dll", "cudart"}});
  const std::string cudart_digest = sha256_file(www() / cudart);
  write_file(root_ / "bundled" / "vcruntime140.dll", "bundled");
  fs::create_directories(root_ / "broken" / "vcruntime140.dll");  // a directory: the copy fails
  // Returns the step that download() runs on the unpacked server. The source directory is captured
  // by value because the parameter is gone by the time the step runs. The System32 path does not
  // exist in this test, so no DLL counts as provided by the system.
  const auto runtime_from = [&](const fs::path& source) {
    return [this, source](const fs::path& exe) { ensure_vc_runtime(exe, root_ / "System32", {source}); };
  };
  set_env("QUINDLE_SERVER_BASE_URL", start_server());
  const std::string zeros(64, '0');

  struct Case {
    std::string second;
    std::string digest;
    fs::path dll_source;
    std::string error;  // a part of the message
  };
  // The cases fail at successively later steps: fetching the second archive, checking its digest,
  // and copying the DLL after both archives are in place.
  const Case cases[] = {
      {"missing.zip", zeros, root_ / "bundled", "404"},
      {cudart, zeros, root_ / "bundled",
       "SHA256 MISMATCH for " + cudart + ": expected " + zeros + ", got " + cudart_digest + "."},
      {cudart, cudart_digest, root_ / "broken", "vcruntime140.dll"},
  };
  for (const auto& c : cases) {
    // The first archive is correct in each case, so a usable server has already been unpacked when
    // the failure comes.
    write_manifest({{server, server_digest}, {c.second, c.digest}});
    const ServerManifest m = manifest();
    std::string error;
    {
      StdoutCapture capture;
      error = message_of([&] { download(m, choice, runtime_from(c.dll_source)); });
    }
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    // The decisive check: a later run must not find the server from the first archive and use it
    // without its companions.
    EXPECT_EQ(find_existing(m), std::nullopt) << c.error;
    EXPECT_TRUE(fs::is_empty(version_dir())) << c.error;
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << c.error;
  }

  // The same version directory now gets a good install, so the failed attempts have left nothing
  // that stands in its way.
  write_manifest({{server, server_digest}, {cudart, cudart_digest}});
  const ServerManifest m = manifest();
  StdoutCapture capture;
  const std::string path = download(m, choice, runtime_from(root_ / "bundled"));
  const std::string out = capture.take();
  const fs::path exe = version_dir() / "llama-b1" / "llama-server";
  EXPECT_EQ(path, exe.string());
  EXPECT_TRUE(out.starts_with(
      "target: windows-cuda (QUINDLE_BACKEND=cuda on NVIDIA -> CUDA build); pinned llama.cpp b1\n"))
      << out;
  EXPECT_NE(out.find("  runtime: copied 1 DLL(s) next to the server (vcruntime140.dll)"), std::string::npos)
      << out;
  EXPECT_EQ(read_file(exe.parent_path() / "vcruntime140.dll"), "bundled");
  // This archive has no folder of its own, so the file lands at the top of the version directory,
  // while the runtime DLL above sits beside the server.
  EXPECT_EQ(read_file(version_dir() / "cudart64_12.dll"), "cudart");
  EXPECT_EQ(find_existing(m), exe.string());
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A verified archive may still carry a link where the server belongs; making
// "the server" executable would then change a file anywhere.
TEST_F(FetchServerProcessTest, LinkedServerIsRefusedAndNothingOutsideChangesMode) {
  const fs::path outside = root_ / "outside" / "secret";
  // Mode 0600 differs from the 0755 that an install sets, so a change made through a link would
  // show.
  write_file(outside, "secret", fs::perms::owner_read | fs::perms::owner_write);
  set_env("QUINDLE_SERVER_BASE_URL", start_server());
  const std::string refused =
      "archive member 'llama-b1/llama-server' is a symbolic link in place of the server "
      "executable — refusing to install";
  struct Case {
    std::string archive;
    std::vector<TestMember> members;
    std::string error;
  };
  // The relative link sits in llama-b1 inside the unfinished build. Five steps up pass that build,
  // llama, kelmarin and appdata and arrive at root_, so it really does reach the outside file. The
  // FIFO is no link and gets past the member check; it is refused after unpacking, hence the other
  // message.
  const std::vector<Case> cases = {
      {"abs.tar.gz", {{"llama-b1/llama-server", "", Kind::Symlink, outside.string(), 0777}}, refused},
      {"abs.zip", {{"llama-b1/llama-server", "", Kind::Symlink, outside.string(), 0777}}, refused},
      // Relative to the unfinished build beside the version directory.
      {"rel.tar.gz",
       {{"llama-b1/", "", Kind::Directory, "", 0755},
        {"llama-b1/llama-server", "", Kind::Symlink, "../../../../../outside/secret", 0777}},
       refused},
      {"hard.tar.gz",
       {{"evil", "", Kind::Symlink, outside.string(), 0777},
        {"llama-b1/llama-server", "", Kind::Hardlink, "evil"}},
       refused},
      {"fifo.tar.gz",
       {{"llama-b1/llama-server", "", Kind::Fifo, "", 0644}},
       "downloaded 'llama-b1/llama-server' is not a regular file — refusing to install"},
  };
  for (const auto& c : cases) {
    testing::write_archive(www() / c.archive, c.archive.ends_with(".zip"), c.members);
    write_manifest({{c.archive, sha256_file(www() / c.archive)}});
    std::string error;
    {
      StdoutCapture capture;
      error = message_of([] { find_or_fetch_server(); });
    }
    EXPECT_EQ(error, c.error) << c.archive;
    // status() would follow a link, but the path is the outside file itself, so this reads its
    // real mode.
    EXPECT_EQ(fs::status(outside).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << c.archive;
    EXPECT_TRUE(fs::is_empty(version_dir())) << c.archive;
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << c.archive;
  }
}

TEST_F(FetchServerProcessTest, UntrustedCertificateFallsBackToCurl) {
  make_server_archive("s.zip", true);
  write_manifest({{"s.zip", sha256_file(www() / "s.zip")}});
  // The returned URL starts with https because the extra arguments contain --tls.
  const std::string base = start_server({"--tls"});
  set_env("QUINDLE_SERVER_BASE_URL", base);

  // No curl on the search path: the transport's own error is kept.
  RunResult r = run_tool();
  EXPECT_EQ(r.exit_code, 1);
  // SetUp emptied the search path, so no curl can be found. The message keeps the original reason
  // and adds that the fallback was not possible.
  EXPECT_TRUE(r.err.starts_with("TLS trust store not ready and no curl fallback available: ")) << r.err;
  EXPECT_NE(r.err.find("certificate"), std::string::npos) << r.err;

  // The system's curl does not trust the certificate either, and says so.
  const auto curl = find_system_program("curl");
  ASSERT_TRUE(curl) << "curl is one of the packages scripts/setup.sh installs";
  fs::create_directories(root_ / "curl-bin");
  // Linked into a directory of its own, so the search path gains curl and nothing else from the
  // system.
  fs::create_symlink(*curl, root_ / "curl-bin" / "curl");
  set_env("PATH", (root_ / "curl-bin").string());
  r = run_tool();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(
      r.out.find("downloading s.zip ...\n  (TLS root store not ready on this fresh OS — falling back to "
                 "system curl; the pinned SHA256 below is the actual security)\n"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("curl: (60)"), std::string::npos) << r.err;  // curl's own words, on our stderr
  // 60 is curl's exit code for a certificate it cannot verify. The message passes it on together
  // with the full URL.
  EXPECT_NE(r.err.find("curl fallback failed (exit 60) for " + base + "s.zip"), std::string::npos) << r.err;
}

TEST_F(FetchServerProcessTest, StalledTransferFails) {
  write_file(www() / "big.bin", std::string(100000, 'x'));
  const std::string base = start_server({"--stall-after", "1000"});
  TransferLimits limits;
  // Shortened so that the test does not have to sit through the default limit. The server sends
  // 1000 of 100000 bytes and then falls silent with the connection open.
  limits.stall_time = std::chrono::seconds(1);
  const std::string error = message_of([&] { download_file(base + "big.bin", root_ / "big.bin", limits); });
  EXPECT_NE(error.find("too slow"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(root_ / "big.bin"));
}

TEST_F(FetchServerProcessTest, TransferErrorsAreTheTransportsOwn) {
  write_file(www() / "big.bin", std::string(100000, 'x'));
  const std::string base = start_server({"--cut-after", "1000"});
  const std::string cut = message_of([&] { download_file(base + "big.bin", root_ / "big.bin"); });
  // The server announces 100000 bytes and closes after 1000, which leaves 99000. A short transfer
  // is an error and not a smaller file.
  EXPECT_NE(cut.find("transfer closed with 99000 bytes remaining"), std::string::npos) << cut;
  EXPECT_NE(message_of([&] { download_file(base + "missing.bin", root_ / "m.bin"); }).find("404"),
            std::string::npos);
  // The target's directory is not created on demand, so a wrong path is reported.
  EXPECT_NE(message_of([&] { download_file(base + "big.bin", root_ / "no-such-dir" / "big.bin"); }),
            "(no error)");
  EXPECT_FALSE(fs::exists(root_ / "big.bin"));
  // The partial file is removed as well, so a failed transfer cannot be mistaken for a finished
  // one later.
  EXPECT_FALSE(fs::exists(root_ / "big.bin.part"));
}

// ---------------------------------------------------------------------------
// An installed tree finds its own data files

TEST_F(FetchServerProcessTest, InstalledTreeFindsItsManifest) {
  // Installs the build tree under a new prefix, then runs the tool from there, away from the
  // directory it was built in.
  const fs::path prefix = root_ / "prefix";
  const RunResult install =
      run_capture({KELMARIN_CMAKE_COMMAND, "--install", fs::path(KELMARIN_BIN_DIR).parent_path().string(),
                   "--prefix", prefix.string()},
                  std::chrono::seconds(120));
  ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
  const fs::path shipped = prefix / "share" / "kelmarin" / "server_manifest.json";
  const std::string version = parse_json(read_file(shipped)).at("version").get<std::string>();
  // Without the variable, the tool has to find the manifest from its own location.
  set_env("QUINDLE_SERVER_MANIFEST", std::nullopt);
  const fs::path cached = version_dir(version) / "llama-server";
  // Puts a runnable file into the cache under the shipped version. The tool can return it only
  // after reading that version from a manifest, and this also spares the test a real download.
  write_file(cached, "x", fs::perms::owner_all);
  const RunResult r =
      run_capture({(prefix / "bin" / "kelmarin-fetch-server").string()}, std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, cached.string() + "\n");
}

}  // namespace
}  // namespace kelmarin
