// A static file server on 127.0.0.1 for download tests: serves the files of one
// directory over HTTP, or over HTTPS with a self-signed certificate made at
// start-up, and can misbehave on request.
//
//   http-file-server --root DIR [--tls] [--stall-after N] [--cut-after N]
//                    [--misbehave-on NAME]
//
// It prints "port N" on standard output once it listens. GET /NAME answers
// ROOT/NAME (404 when missing); GET /redirect/NAME answers 302 to /NAME. With
// --stall-after N a body stops after N bytes and the connection stays open;
// with --cut-after N the connection closes after N bytes. Either way the
// announced length is the whole file's. With --misbehave-on NAME only the file
// NAME does so; the others are served whole. One connection at a time.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr std::chrono::minutes kStallFor{10};
// A test that dies before it can stop us must not leave us running: we end when
// our parent goes, and after this long in any case.
constexpr std::chrono::minutes kMaxLifetime{10};
constexpr std::chrono::milliseconds kParentCheckInterval{200};

void end_with_parent() {
  const auto parent = ::getppid();
  const auto deadline = std::chrono::steady_clock::now() + kMaxLifetime;
  while (::getppid() == parent && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kParentCheckInterval);
  }
  std::_Exit(0);
}

struct Options {
  std::filesystem::path root = ".";
  bool tls = false;
  std::optional<std::size_t> stall_after;
  std::optional<std::size_t> cut_after;
  std::optional<std::string> misbehave_on;  // nothing: every file
};

// A fresh key and a certificate for 127.0.0.1 signed by itself: no client
// trusts it, which is the point.
void use_self_signed(ssl::context& ctx) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                             -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX_use_certificate(ctx.native_handle(), cert);
  SSL_CTX_use_PrivateKey(ctx.native_handle(), key);
  X509_free(cert);
  EVP_PKEY_free(key);
}

template <class Stream>
void serve(Stream& stream, const Options& opt) {
  asio::streambuf request;
  asio::read_until(stream, request, "\r\n\r\n");
  std::istream in(&request);
  std::string method, target;
  in >> method >> target;
  std::ostringstream head;
  std::string body;
  if (target.rfind("/redirect/", 0) == 0) {
    head << "HTTP/1.1 302 Found\r\nLocation: /" << target.substr(10) << "\r\nContent-Length: 0\r\n";
  } else {
    const auto path = opt.root / target.substr(1);
    std::ifstream file(path, std::ios::binary);
    if (target.find("..") != std::string::npos || !file || std::filesystem::is_directory(path)) {
      body = "not found\n";
      head << "HTTP/1.1 404 Not Found\r\nContent-Length: " << body.size() << "\r\n";
    } else {
      std::ostringstream bytes;
      bytes << file.rdbuf();
      body = bytes.str();
      head << "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " << body.size()
           << "\r\n";
    }
  }
  head << "Connection: close\r\n\r\n";
  asio::write(stream, asio::buffer(head.str()));
  const bool misbehave = !opt.misbehave_on || target.substr(1) == *opt.misbehave_on;
  const std::size_t limit =
      misbehave ? std::min(body.size(), opt.stall_after.value_or(opt.cut_after.value_or(body.size())))
                : body.size();
  asio::write(stream, asio::buffer(body.data(), limit));
  if (limit < body.size() && opt.stall_after) std::this_thread::sleep_for(kStallFor);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << arg << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--root")
      opt.root = value();
    else if (arg == "--tls")
      opt.tls = true;
    else if (arg == "--stall-after")
      opt.stall_after = std::stoul(value());
    else if (arg == "--cut-after")
      opt.cut_after = std::stoul(value());
    else if (arg == "--misbehave-on")
      opt.misbehave_on = value();
    else {
      std::cerr << "unknown option " << arg << "\n";
      return 2;
    }
  }
  std::thread(end_with_parent).detach();
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ssl::context ctx(ssl::context::tls_server);
  if (opt.tls) use_self_signed(ctx);
  std::cout << "port " << acceptor.local_endpoint().port() << std::endl;
  for (;;) {
    tcp::socket socket(io);
    acceptor.accept(socket);
    try {
      if (opt.tls) {
        ssl::stream<tcp::socket&> tls(socket, ctx);
        tls.handshake(ssl::stream_base::server);
        serve(tls, opt);
        boost::system::error_code ignored;
        tls.shutdown(ignored);
      } else {
        serve(socket, opt);
      }
    } catch (const std::exception& e) {
      std::cerr << "connection: " << e.what() << "\n";
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }
}
