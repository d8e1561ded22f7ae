#include "util/http_client.h"

#include <curl/curl.h>

#include <exception>
#include <functional>
#include <memory>
#include <string_view>
#include <mutex>

namespace kelmarin {

namespace {

struct BodySink {
  std::string* body = nullptr;
  std::size_t max = 0;
  bool over = false;
  // Streaming: 2xx pieces go here instead of into body.
  const std::function<bool(std::string_view)>* on_data = nullptr;
  CURL* curl = nullptr;
  bool stopped = false;
  std::string failure;
};

size_t append_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  if (sink->on_data) {
    long status = 0;
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status < 300) {
      try {
        if ((*sink->on_data)(std::string_view(data, n))) return n;
        sink->stopped = true;
      } catch (const std::exception& e) {
        sink->failure = e.what();
      }
      return 0;
    }
  }
  if (n > sink->max - sink->body->size()) {
    sink->over = true;
    return 0;  // curl ends the transfer
  }
  sink->body->append(data, n);
  return n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

HttpResponse perform(const std::string& url, const std::string* post_body, std::chrono::milliseconds timeout,
                     const HttpHeaders& extra,
                     std::size_t max_body = std::numeric_limits<std::size_t>::max(),
                     const std::function<bool(std::string_view)>* on_data = nullptr) {
  ensure_curl_initialized();
  HttpResponse resp;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    resp.error = "cannot initialise the HTTP client";
    return resp;
  }
  CURL* c = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
  BodySink sink;
  sink.body = &resp.body;
  sink.max = max_body;
  sink.on_data = on_data;
  sink.curl = c;
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown) {
      (void)headers.release();
      headers.reset(grown);
    }
  };
  if (post_body) add_header("Content-Type: application/json");
  for (const auto& line : extra) add_header(line);
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (post_body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post_body->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
  }
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    resp.error = sink.stopped          ? std::string("stopped")
                 : !sink.failure.empty() ? sink.failure
                 : sink.over             ? "the answer is larger than " + std::to_string(max_body) + " bytes"
                                         : std::string(errbuf[0] ? errbuf : curl_easy_strerror(rc));
    resp.body.clear();
    resp.status = 0;
    return resp;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

}  // namespace

void ensure_curl_initialized() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpResponse http_get(const std::string& url, std::chrono::milliseconds timeout, const HttpHeaders& headers) {
  return perform(url, nullptr, timeout, headers);
}

HttpResponse http_post_json(const std::string& url, const std::string& body, std::chrono::milliseconds timeout,
                            const HttpHeaders& headers, std::size_t max_body) {
  return perform(url, &body, timeout, headers, max_body);
}


HttpResponse http_post_json_stream(const std::string& url, const std::string& body,
                                   std::chrono::milliseconds timeout, const HttpHeaders& headers,
                                   const std::function<bool(std::string_view)>& on_data,
                                   std::size_t max_error_body) {
  return perform(url, &body, timeout, headers, max_error_body, &on_data);
}

}  // namespace kelmarin
