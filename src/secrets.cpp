#include "secrets.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <system_error>

#include "door_guard.h"
#include "util/host.h"
#include "util/private_files.h"
#include "util/process.h"
#include "util/sha256.h"
#include "util/text.h"

namespace kelmarin {

namespace fs = std::filesystem;

std::string random_secret() {
  unsigned char bytes[SECRET_BYTES];
  const bool made = RAND_bytes(bytes, static_cast<int>(sizeof bytes)) == 1;
  // The generator keeps state for each thread that asks, freed only when the
  // thread ends. Secrets are made on request threads of a server's pool,
  // which may still be alive when the program ends: free it now, so nothing
  // of it is left behind (the next call makes it again).
  OPENSSL_thread_stop();
  if (!made) throw std::runtime_error("the system's random generator failed");
  const std::string secret = to_hex(bytes, sizeof bytes);
  OPENSSL_cleanse(bytes, sizeof bytes);
  return secret;
}

fs::path kelmarin_config_dir() {
  return user_config_dir() / "kelmarin";
}

fs::path kelmarin_runtime_dir() {
  fs::path dir;
  if (const auto run = user_runtime_dir()) {
    dir = *run / "kelmarin";
  } else {
    // The state folder's parents may be readable by others; the folder
    // itself is not.
    dir = user_state_dir() / "kelmarin" / "run";
  }
  make_private_dir(dir);
  return dir;
}

RunFolder::RunFolder() {
  try {
    path_ = kelmarin_runtime_dir();
    return;
  } catch (const std::exception& e) {
    warning_ = std::string(e.what()) +
               "; this run's files go to a private temporary folder instead, and `kelmarin ps` will not list it";
  }
  path_ = fs::temp_directory_path() /
          ("kelmarin-run-" + std::to_string(current_process_id()) + "-" + random_secret().substr(0, 16));
  make_private_dir(path_);
  temporary_ = true;
}

RunFolder::~RunFolder() {
  if (!temporary_) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

fs::path api_key_path() {
  return kelmarin_config_dir() / "api-key";
}

ListenKey listen_key(std::string_view address, const std::optional<std::string>& configured, const fs::path& path) {
  ListenKey out;
  if (configured && !configured->empty()) {
    out.key = configured;
    return out;
  }
  if (is_loopback_address(address)) return out;
  out.path = path;
  std::error_code ec;
  const bool exists = fs::exists(fs::symlink_status(path, ec));
  if (exists) {
    const auto text = read_own_file(path);
    if (!text) throw std::runtime_error("cannot use the API key kept in " + path.string() +
                                        ": it cannot be read, or it belongs to another user");
    const std::string kept = trim(split_lines(*text).empty() ? "" : split_lines(*text).front());
    if (!kept.empty()) {
      out.key = kept;
      return out;
    }
  }
  make_private_dir(path.parent_path());
  out.key = random_secret();
  write_private_file(path, *out.key + "\n");
  out.created = true;
  return out;
}

std::vector<std::string> listen_key_lines(const ListenKey& key, bool terminal) {
  std::vector<std::string> lines;
  if (!key.key || key.path.empty()) return lines;
  lines.push_back(std::string(key.created ? "made an API key for clients beyond this machine; it is kept in "
                                          : "clients beyond this machine need the API key kept in ") +
                  key.path.string());
  if (key.created && terminal)
    lines.push_back("API key (shown this once): " + *key.key);
  return lines;
}

UpstreamKeyFile::UpstreamKeyFile(std::string_view key, const fs::path& dir) {
  const fs::path where = dir.empty() ? kelmarin_runtime_dir() : dir;
  path_ = where / ("server-key-" + std::to_string(current_process_id()) + "-" + random_secret().substr(0, 16));
  write_private_file(path_, std::string(key) + "\n");
}

UpstreamKeyFile::~UpstreamKeyFile() {
  std::error_code ignored;
  fs::remove(path_, ignored);
}

}  // namespace kelmarin
