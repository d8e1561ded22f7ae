// Kelmarin's secrets and where they are kept: random keys and tokens, the API
// key that guards a front door listening beyond loopback, and the per-run key
// of a private llama-server, handed over in a file rather than on its command
// line (where every user can read it in /proc).
//
// Folders: kelmarin_config_dir() ($XDG_CONFIG_HOME/kelmarin) keeps the API
// key; kelmarin_runtime_dir() ($XDG_RUNTIME_DIR/kelmarin, else the state
// directory's kelmarin/run, made mode 0700) keeps what lives as long as a
// process: its record with its admin token, and its servers' key files.
//
// Nothing here prints or logs a secret; error texts name files, never their
// content. Errors are std::runtime_error with the user-facing message.
// Threads: every function is safe from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmarin {

// Random bytes in a secret: 256 bits.
inline constexpr std::size_t SECRET_BYTES = 32;

// SECRET_BYTES from the system's cryptographic generator, as lower-case
// hexadecimal text (64 characters). Throws when the generator fails.
std::string random_secret();

// $XDG_CONFIG_HOME/kelmarin (see util/private_files.h); not created here.
std::filesystem::path kelmarin_config_dir();

// The private folder for what lives as long as a process (see the note at
// the top), created and closed to other users on first use. Throws when it
// cannot be made private.
std::filesystem::path kelmarin_runtime_dir();

// Where this process keeps what lives as long as it does: the runtime
// folder, or, when that cannot be made, a private temporary folder (mode
// 0700, in the temporary directory) that goes with the object; warning()
// then says why, and that other terminals (`kelmarin ps`) will not find the
// process. Throws only when neither can be made.
class RunFolder {
 public:
  RunFolder();
  ~RunFolder();
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // True for the runtime folder, where other processes look.
  bool shared() const { return !temporary_; }
  const std::optional<std::string>& warning() const { return warning_; }

 private:
  std::filesystem::path path_;
  bool temporary_ = false;
  std::optional<std::string> warning_;
};

// Where a key made for a door beyond loopback is kept.
std::filesystem::path api_key_path();

// The API key a front door needs.
struct ListenKey {
  std::optional<std::string> key;  // nothing: the door is open (loopback, no key set)
  std::filesystem::path path;      // the file it came from or went to, when it is a kept one
  bool created = false;            // made just now
};

// The key for a door listening on `address`: `configured` (the user's
// LLAMA_API_KEY or --api-key) when given; else, beyond loopback, the key kept
// at `path`, made there (0600) when there is none yet; else none. Throws when
// the kept key cannot be read (another user's file) or written.
ListenKey listen_key(std::string_view address, const std::optional<std::string>& configured,
                     const std::filesystem::path& path = api_key_path());

// What to tell the user of a kept key: where it is, and, only when it was
// made just now and the output is a terminal, the key itself (once).
std::vector<std::string> listen_key_lines(const ListenKey& key, bool terminal);

// A server's per-run key in a file only this user can read, for
// llama-server's --api-key-file. The file goes with the object.
class UpstreamKeyFile {
 public:
  // Writes `key` to a new file in `dir` (kelmarin_runtime_dir() when empty).
  explicit UpstreamKeyFile(std::string_view key, const std::filesystem::path& dir = {});
  ~UpstreamKeyFile();
  UpstreamKeyFile(const UpstreamKeyFile&) = delete;
  UpstreamKeyFile& operator=(const UpstreamKeyFile&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kelmarin
