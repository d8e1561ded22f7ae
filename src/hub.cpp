/*
 * Turns what a user typed into a file or model on the hub, and builds the URLs, headers and error
 * texts needed to fetch it. parse_model_ref splits the text into owner, repository and a path or
 * quantisation; list_repo_files reads the repository's listing page by page; repo_models then
 * gathers split files into whole models, from which select_by_quant or select_by_path takes one.
 * Names from the user and from the listing pass the same path check before they are used. Nothing
 * is kept between calls: settings and listings are passed in, and failures are thrown with a text
 * meant for the user.
 */
#include "hub.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>

#include "model_files.h"
#include "util/json.h"
#include "util/text.h"

namespace kelmarin {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t NAME_MAX_BYTES = 96;  // the hub's own limit on owner and repository names
constexpr std::size_t QUOTED_BODY_BYTES = 200;

// The allowed characters leave out '/', ':' and '%', so a name stays one path segment. "." and
// ".." consist of allowed characters and need their own test. Quantisations typed after ':' go
// through here too.
bool safe_name(std::string_view name) {
  if (name.empty() || name.size() > NAME_MAX_BYTES || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

std::string percent_encode(std::string_view text) {
  static const char* HEX = "0123456789ABCDEF";
  std::string out;
  // Taken as unsigned, because a negative char would make `c >> 4` index before HEX. Each byte is
  // encoded by itself, so the two UTF-8 bytes C3 A9 become "%C3%A9".
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

// Decodes once, left to right: "a%20b" gives "a b", and "%252F" gives "%2F", not "/". A '%'
// without two hex digits after it is kept as it stands, and '+' is not turned into a space.
std::string percent_decode(std::string_view text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Encodes part by part, because percent_encode would turn the separating '/' into "%2F" as well.
std::string encode_path(const std::string& path) {
  std::vector<std::string> parts;
  for (const auto& part : split(path, '/')) parts.push_back(percent_encode(part));
  return join(parts, "/");
}

// `text` is the whole reference as typed, so the message quotes what the user wrote and not the
// decoded piece that failed.
void check_names(const std::string& owner, const std::string& repo, const std::string& text) {
  if (!safe_name(owner) || !safe_name(repo)) {
    throw std::invalid_argument(quote_literal(text) +
                                " does not name a repository: owner and repository are letters, digits, '.', '_' "
                                "and '-'");
  }
}

bool is_sha256(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The URL of a Link header's rel="next", or "".
std::string next_link(const std::string& link) {
  // For `<A>; rel="prev", <B>; rel="next"` the first item fails the rel test and the second gives
  // B. Items without a bracketed URL are passed over.
  for (const auto& item : split(link, ',')) {
    const auto open = item.find('<');
    const auto close = item.find('>');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    // Only the parameters are lowered; the URL is cut from the item itself, since its path and
    // query can depend on case.
    const std::string params = to_lower(item.substr(close + 1));
    if (params.find("rel=\"next\"") != std::string::npos || params.find("rel=next") != std::string::npos)
      return item.substr(open + 1, close - open - 1);
  }
  return "";
}

std::string listed_models(const std::vector<RepoModel>& models) {
  if (models.empty()) return "it has no GGUF model";
  std::vector<std::string> lines;
  for (const auto& m : models) lines.push_back("  " + m.name + "  (" + format_gb(m.size()) + ")");
  return "its models:\n" + join(lines, "\n");
}

std::string file_name_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Keeps the trailing slash, so dir_of plus file_name_of gives the path back: "q/m.gguf" splits
// into "q/" and "m.gguf", and a file at the top has "".
std::string dir_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

}  // namespace

HubSettings hub_settings(const Environment& env) {
  HubSettings hub;
  // Trailing slashes go because the URL builders add their own "/" after the endpoint. A blank
  // value leaves the default endpoint in place.
  if (auto endpoint = env.get("HF_ENDPOINT")) {
    std::string e = trim(*endpoint);
    while (e.size() > 1 && e.back() == '/') e.pop_back();
    if (!e.empty()) hub.endpoint = e;
  }
  hub.token = hub_token(env);
  return hub;
}

// The first source that applies decides: a non-blank HF_TOKEN, else the file named by
// HF_TOKEN_PATH, else "token" under HF_HOME, XDG_CACHE_HOME or the home directory. Once a file is
// chosen the others are not tried, even if it cannot be read.
std::optional<std::string> hub_token(const Environment& env) {
  if (auto token = env.get("HF_TOKEN")) {
    const std::string t = trim(*token);
    if (!t.empty()) return t;
  }
  fs::path file;
  if (auto path = env.get("HF_TOKEN_PATH")) {
    file = *path;
  } else {
    fs::path home;
    if (auto hf_home = env.get("HF_HOME"))
      home = *hf_home;
    else if (auto cache = env.get("XDG_CACHE_HOME"))
      home = fs::path(*cache) / "huggingface";
    else
      home = env.home / ".cache" / "huggingface";
    file = home / "token";
  }
  std::ifstream in(file);
  std::string line;
  // A missing, unreadable or empty file means no token, not an error. Only the first line counts.
  if (!in || !std::getline(in, line)) return std::nullopt;
  line = trim(line);
  if (line.empty()) return std::nullopt;
  return line;
}

HeadersFor hub_headers(const HubSettings& hub) {
  const std::optional<std::string> origin = url_origin(hub.endpoint);
  // Copies the origin and the token, so the function may outlive `hub`. It is asked per URL, so a
  // URL on another host, such as a redirect to file storage, gets no Authorization header.
  return [origin, token = hub.token](const std::string& url) -> std::vector<std::string> {
    // The test of `origin` matters: two empty optionals compare equal, so without it a URL that
    // yields no origin would match an endpoint that yields none.
    if (!token || !origin || url_origin(url) != origin) return {};
    return {"Authorization: Bearer " + *token};
  };
}

// Keeps a path relative and inside its folder on Windows too, where '\\' separates folders and ':'
// follows a drive letter. Decoded names must be checked after decoding, as "%2E%2E" only then
// shows as "..".
bool safe_repo_path(const std::string& path) {
  if (path.empty() || path.find('\\') != std::string::npos || path.find(':') != std::string::npos) return false;
  // The cast lets UTF-8 names through: where char is signed, their bytes are negative and would
  // count as below 0x20.
  if (std::any_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return false;
  for (const auto& part : split(path, '/')) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

// Tries the forms from most to least specific: a URL with a "resolve" or "blob" segment, any other
// URL, then owner/repo with a quantisation, nothing or a path after it. Every form is checked
// before it is returned; a bad one throws std::invalid_argument quoting the text.
ModelRef parse_model_ref(const std::string& text) {
  ModelRef ref;
  // Used only to recognise the scheme in any case; everything else is cut from `text`, since names
  // and paths keep their case.
  const std::string lower = to_lower(text);
  if (lower.starts_with("http://") || lower.starts_with("https://")) {
    const std::size_t scheme_end = text.find("://") + 3;
    const std::size_t path_at = text.find('/', scheme_end);
    const std::string authority = text.substr(scheme_end, path_at == std::string::npos ? std::string::npos
                                                                                         : path_at - scheme_end);
    // An '@' here would mean a user name or password inside the URL, which is refused.
    if (authority.empty() || authority.find('@') != std::string::npos)
      throw std::invalid_argument(quote_literal(text) + " is not a URL Kelmarin can pull");
    std::string rest = path_at == std::string::npos ? "" : text.substr(path_at + 1);
    rest = rest.substr(0, rest.find_first_of("?#"));
    const auto segments = split(rest, '/');
    // Five segments are the least that name a file: "o/r/resolve/main/q/m.gguf" gives owner "o",
    // repository "r", revision "main" and path "q/m.gguf". With fewer, the text is taken as a
    // plain URL.
    if (segments.size() >= 5 && (segments[2] == "resolve" || segments[2] == "blob")) {
      ref.kind = ModelRef::Kind::File;
      ref.owner = percent_decode(segments[0]);
      ref.repo = percent_decode(segments[1]);
      check_names(ref.owner, ref.repo, text);
      // Decoding lets a revision hold slashes, as in "refs%2Fpr%2F1"; resolve_url encodes it back
      // into a single segment.
      ref.revision = percent_decode(segments[3]);
      std::vector<std::string> parts;
      for (std::size_t i = 4; i < segments.size(); ++i) parts.push_back(percent_decode(segments[i]));
      ref.path = join(parts, "/");
      // Scheme and host of the URL as given, so the reference keeps the host it named. path_at is
      // a real position here, because five segments need a path.
      ref.endpoint = text.substr(0, path_at);
      if (ref.revision.empty() || !safe_repo_path(ref.path) || !is_gguf_name(file_name_of(ref.path)))
        throw std::invalid_argument(quote_literal(text) + " does not name a GGUF file in a repository");
      return ref;
    }
    ref.kind = ModelRef::Kind::Url;
    // Kept whole, query included, since the server may need it; only the file name is taken from
    // the path without it.
    ref.url = text;
    const std::string name = percent_decode(segments.empty() ? "" : segments.back());
    if (!safe_repo_path(name) || !is_gguf_name(name))
      throw std::invalid_argument(quote_literal(text) + " does not end in the name of a GGUF file");
    return ref;
  }
  const auto slash = text.find('/');
  if (slash == std::string::npos)
    throw std::invalid_argument(quote_literal(text) +
                                " is not a model reference: give owner/repo:QUANT, owner/repo/FILE.gguf, "
                                "owner/repo or an https URL");
  ref.owner = text.substr(0, slash);
  std::string rest = text.substr(slash + 1);
  const auto next = rest.find('/');
  if (next == std::string::npos) {
    // Looked for only when no second '/' follows, so "o/r:Q4_K_M" is a quantisation, while a ':'
    // inside a file path is refused by safe_repo_path further down.
    const auto colon = rest.find(':');
    if (colon != std::string::npos) {
      ref.kind = ModelRef::Kind::Quant;
      ref.quant = rest.substr(colon + 1);
      rest = rest.substr(0, colon);
      if (ref.quant.empty() || !safe_name(ref.quant))
        throw std::invalid_argument(quote_literal(text) + ": the quantisation after ':' is missing or not a name");
    }
    ref.repo = rest;
    check_names(ref.owner, ref.repo, text);
    return ref;
  }
  ref.kind = ModelRef::Kind::File;
  ref.repo = rest.substr(0, next);
  ref.path = rest.substr(next + 1);
  check_names(ref.owner, ref.repo, text);
  if (!safe_repo_path(ref.path))
    throw std::invalid_argument(quote_literal(text) + ": " + quote_literal(ref.path) +
                                " is not a plain path inside the repository");
  if (!is_gguf_name(file_name_of(ref.path)))
    throw std::invalid_argument(quote_literal(text) + " does not name a .gguf file");
  return ref;
}

// Gives the short form for messages. A File's revision and endpoint are not part of it, so a
// reference read from a URL does not come back whole from this text.
std::string to_string(const ModelRef& ref) {
  switch (ref.kind) {
    case ModelRef::Kind::Repo:
      return ref.owner + "/" + ref.repo;
    case ModelRef::Kind::Quant:
      return ref.owner + "/" + ref.repo + ":" + ref.quant;
    case ModelRef::Kind::File:
      return ref.owner + "/" + ref.repo + "/" + ref.path;
    case ModelRef::Kind::Url:
      return ref.url;
  }
  return "";
}

std::string resolve_url(const HubSettings& hub, const std::string& owner, const std::string& repo,
                        const std::string& revision, const std::string& path) {
  return hub.endpoint + "/" + percent_encode(owner) + "/" + percent_encode(repo) + "/resolve/" +
         percent_encode(revision) + "/" + encode_path(path);
}

// `token_sent` changes the advice: a 401 with a token means the token was refused, and without one
// that a token may be needed. Statuses other than 401, 403 and 404 quote the hub's own words.
std::string hub_http_error(long status, const std::string& what, const std::string& body, bool token_sent) {
  if (status == 401) {
    return "the hub refused " + what + " (HTTP 401): " +
           (token_sent ? std::string("it did not accept the token of HF_TOKEN (or of the hub's token file) for it")
                       : std::string("it does not exist, or it is gated or private and needs a token: set "
                                     "HF_TOKEN to a token with access (and accept a gated model's terms on the "
                                     "hub)"));
  }
  if (status == 403) {
    return "the hub refused " + what +
           " (HTTP 403): the token of HF_TOKEN has no access to it; if the model is gated, accept its terms "
           "on the hub with that token's account";
  }
  if (status == 404) {
    return what + " was not found on the hub (HTTP 404)" +
           (token_sent ? std::string() : std::string("; a private repository answers so too without HF_TOKEN"));
  }
  // A JSON body gives its "error" string, or nothing if it has none; a body that is not JSON is
  // quoted itself. Control characters become spaces below, so the message stays on one line.
  std::string said;
  try {
    const Json doc = parse_json(body);
    if (doc.is_object() && doc.contains("error") && doc["error"].is_string()) said = doc["error"].get<std::string>();
  } catch (const std::exception&) {
    said = body;
  }
  said = cut_text(sanitize_utf8(trim(said)), QUOTED_BODY_BYTES);
  for (char& c : said)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return "the hub answered HTTP " + std::to_string(status) + " for " + what + (said.empty() ? "" : ": " + said);
}

// Gives the whole listing or throws: one bad page or entry discards everything read so far, so a
// caller never picks from a partial list.
std::vector<RepoFile> list_repo_files(const HubSettings& hub, const std::string& owner, const std::string& repo,
                                      const std::string& revision, const TransferLimits& limits) {
  const std::string repo_id = owner + "/" + repo;
  const auto origin = url_origin(hub.endpoint);
  const HeadersFor headers = hub_headers(hub);
  std::string url = hub.endpoint + "/api/models/" + percent_encode(owner) + "/" + percent_encode(repo) + "/tree/" +
                    percent_encode(revision) + "?recursive=true";
  std::vector<RepoFile> files;
  // `url` is both cursor and end mark: each page clears it and sets it again only if a next page
  // is linked. The page limit is tested before the fetch, so a hub that keeps linking pages cannot
  // hold the loop forever.
  for (int page = 0; !url.empty(); ++page) {
    if (page >= HUB_LISTING_MAX_PAGES)
      throw std::runtime_error("the hub's listing of " + repo_id + " runs past " +
                               std::to_string(HUB_LISTING_MAX_PAGES) + " pages");
    FetchedText answer;
    try {
      answer = fetch_text(url, headers, HUB_LISTING_MAX_BYTES, limits);
    } catch (const std::exception& e) {
      throw std::runtime_error("cannot list " + repo_id + " on the hub at " + hub.endpoint + ": " + e.what());
    }
    if (answer.status != 200) {
      // The headers are worked out again for the answer's own URL, which tells whether the token
      // applied there and so which advice fits.
      throw std::runtime_error(hub_http_error(answer.status, repo_id, answer.body, !headers(answer.url).empty()));
    }
    Json doc;
    try {
      doc = parse_json(answer.body);
    } catch (const std::exception& e) {
      throw std::runtime_error("the hub's listing of " + repo_id + " is not JSON: " + e.what());
    }
    if (!doc.is_array()) throw std::runtime_error("the hub's listing of " + repo_id + " is not a list of files");
    for (const auto& entry : doc) {
      if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string()) {
        throw std::runtime_error("the hub's listing of " + repo_id + " holds an entry without a path");
      }
      const std::string path = entry["path"].get<std::string>();
      // Checked before folders are skipped, so a folder with such a name also stops the listing.
      if (!safe_repo_path(path)) {
        throw std::runtime_error("the hub's listing of " + repo_id + " holds the unsafe file name " +
                                 quote_literal(path) + " \u2014 refusing it");
      }
      if (entry.value("type", std::string("file")) != "file") continue;
      RepoFile file;
      file.path = path;
      // The plain size is the fallback, and an lfs size replaces it when there is one. The
      // checksum comes from lfs alone, so a file without a valid one keeps sha256 unset.
      const Json* size = entry.contains("size") ? &entry["size"] : nullptr;
      if (entry.contains("lfs") && entry["lfs"].is_object()) {
        const Json& lfs = entry["lfs"];
        if (lfs.contains("oid") && lfs["oid"].is_string() && is_sha256(lfs["oid"].get<std::string>()))
          file.sha256 = to_lower(lfs["oid"].get<std::string>());
        if (lfs.contains("size")) size = &lfs["size"];
      }
      // Refuses a missing, negative, fractional or textual size; zero is accepted.
      if (!size || !size->is_number_unsigned()) {
        throw std::runtime_error("the hub's listing of " + repo_id + " gives " + quote_literal(path) +
                                 " no size");
      }
      file.size = size->get<std::uint64_t>();
      files.push_back(std::move(file));
    }
    url.clear();
    if (const auto link = answer.headers.find("link"); link != answer.headers.end()) {
      url = next_link(link->second);
      if (!url.empty() && url_origin(url) != origin)
        throw std::runtime_error("the hub's listing of " + repo_id + " links its next page to another host");
    }
  }
  std::sort(files.begin(), files.end(), [](const RepoFile& a, const RepoFile& b) { return a.path < b.path; });
  return files;
}

std::uint64_t RepoModel::size() const {
  std::uint64_t total = 0;
  for (const auto& p : parts) total += p.size;
  return total;
}

// Projectors are left out here and offered by repo_projectors, so they never show up as models to
// choose.
std::vector<RepoModel> repo_models(const std::vector<RepoFile>& files) {
  std::map<std::string, RepoModel> models;
  std::map<std::string, SplitParts<RepoFile>> splits;
  for (const auto& f : files) {
    const std::string name = file_name_of(f.path);
    if (!is_gguf_name(name) || is_projector_name(name)) continue;
    if (const auto split = split_name(name)) {
      // The parts of one model share their folder, prefix and count.
      const std::string key = dir_of(f.path) + split_part_name(*split, 1, name.substr(name.size() - 5)) + "#" +
                              std::to_string(split->count);
      splits[key].count = split->count;
      splits[key].found[split->index] = f;
      auto& m = models[key];
      m.name = dir_of(f.path) + split->prefix + name.substr(name.size() - 5);
    } else {
      models[f.path] = RepoModel{f.path, {f}, {}};
    }
  }
  // Done after all files are seen, since only then is it known which parts are missing.
  for (const auto& [key, split] : splits) {
    RepoModel& m = models[key];
    split.order(m.parts, m.missing_parts);
  }
  std::vector<RepoModel> out;
  for (auto& [key, m] : models) out.push_back(std::move(m));
  // The map is ordered by key, which for a split model differs from its name, so the result is
  // sorted again.
  std::sort(out.begin(), out.end(), [](const RepoModel& a, const RepoModel& b) { return a.name < b.name; });
  return out;
}

std::vector<RepoFile> repo_projectors(const std::vector<RepoFile>& files) {
  std::vector<RepoFile> out;
  for (const auto& f : files)
    if (is_projector_name(file_name_of(f.path))) out.push_back(f);
  std::sort(out.begin(), out.end(), [](const RepoFile& a, const RepoFile& b) { return a.path < b.path; });
  return out;
}

namespace {

// Selection ends here, so a split model with a gap is refused before any of it is fetched.
RepoModel complete(RepoModel model, const std::string& repo_id) {
  if (!model.missing_parts.empty()) {
    std::vector<std::string> numbers;
    for (int i : model.missing_parts) numbers.push_back(std::to_string(i));
    throw std::runtime_error(model.name + " in " + repo_id + " is split into parts, and the hub lists no part " +
                             join(numbers, ", "));
  }
  return model;
}

}  // namespace

// Exactly one match is accepted. With none the message lists every model, with several only the
// matching ones, so the user can name a path instead.
RepoModel select_by_quant(const std::vector<RepoFile>& files, const std::string& quant, const std::string& repo_id) {
  const auto models = repo_models(files);
  std::vector<RepoModel> hits;
  for (const auto& m : models)
    if (names_quant(m.name, quant)) hits.push_back(m);
  if (hits.size() == 1) return complete(hits.front(), repo_id);
  if (hits.empty()) {
    throw std::runtime_error("no model in " + repo_id + " is named for the quantisation " + quant + "; " +
                             listed_models(models));
  }
  throw std::runtime_error("several models in " + repo_id + " are named for " + quant + "; name one as " + repo_id +
                           "/PATH; " + listed_models(hits));
}

// Any part's path selects the whole split model. Projectors are searched only afterwards, to say
// why such a path is refused instead of reporting it as not found.
RepoModel select_by_path(const std::vector<RepoFile>& files, const std::string& path, const std::string& repo_id) {
  const auto models = repo_models(files);
  for (const auto& m : models) {
    for (const auto& p : m.parts)
      if (p.path == path) return complete(m, repo_id);
  }
  for (const auto& p : repo_projectors(files)) {
    if (p.path == path)
      throw std::runtime_error(path + " in " + repo_id + " is a projector, not a model: pull its model with --mmproj");
  }
  throw std::runtime_error(repo_id + " has no file " + path + "; " + listed_models(models));
}

// A sole projector is taken whatever its name. Among several, one in the model's folder with the
// model's quantisation wins, then the first named F16 in any folder, then the first in the list.
std::optional<RepoFile> pick_projector(const std::vector<RepoFile>& projectors, const RepoModel& model) {
  if (projectors.empty()) return std::nullopt;
  if (projectors.size() == 1) return projectors.front();
  const std::string dir = dir_of(model.name);
  if (const auto quant = quant_in_name(file_name_of(model.name))) {
    for (const auto& p : projectors)
      if (dir_of(p.path) == dir && names_quant(file_name_of(p.path), *quant)) return p;
  }
  for (const auto& p : projectors)
    if (names_quant(file_name_of(p.path), "F16")) return p;
  return projectors.front();
}

std::string format_gb(std::uint64_t bytes) {
  char text[64];
  // Counts decimal gigabytes, so 4683000000 bytes give "4.68 GB". The largest 64-bit size needs
  // far fewer than 64 characters.
  std::snprintf(text, sizeof text, "%.2f GB", static_cast<double>(bytes) / 1e9);
  return text;
}

}  // namespace kelmarin
