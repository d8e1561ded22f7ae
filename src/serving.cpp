#include "serving.h"

#include <stdexcept>
#include <utility>

namespace kelmarin {

namespace fs = std::filesystem;

ServedModel::ServedModel(fs::path server_bin, fs::path model, const LaunchResult& launched,
                         ServingOptions options)
    : options_(std::move(options)),
      launched_(launched.proc),
      launched_port_(launched.port.value_or(0)),
      launched_flags_(launched.working),
      request_headers_(server_request_headers(launched.user)) {
  if (!launched_) throw std::invalid_argument("ServedModel: the launch booted no server");
  if (!options_.watch) return;
  try {
    WatchdogOptions wo = options_.watchdog;
    if (!wo.store_key) wo.store_key = launched.store_key;
    if (wo.user.changes_nothing()) wo.user = launched.user;
    if (!wo.server_log) wo.server_log = booted_server_log(launched.trail);
    watchdog_ = std::make_unique<Watchdog>(std::move(server_bin), std::move(model), launched.meta, launched.gpu,
                                           launched_, launched_flags_, launched_port_, std::move(wo));
    watchdog_->start();
  } catch (...) {
    stop();
    throw;
  }
}

ServedModel::~ServedModel() { stop(); }

ServerProcess ServedModel::proc() const { return watchdog_ ? watchdog_->proc() : launched_; }

int ServedModel::port() const { return watchdog_ ? watchdog_->port() : launched_port_; }

FlagList ServedModel::flags() const { return watchdog_ ? watchdog_->flags() : launched_flags_; }

bool ServedModel::vram_armed() const { return watchdog_ && watchdog_->vram_armed(); }

bool ServedModel::running() const {
  if (watchdog_ && !watchdog_->stopped()) return true;  // serving, or bringing a replacement up
  const ServerProcess current = proc();
  return current && current->tree_alive();
}

std::optional<std::string> ServedModel::watchdog_failure() const {
  return watchdog_ ? watchdog_->failure() : std::nullopt;
}

ServedModel::End ServedModel::why_watchdog_stopped() const {
  return watchdog_->failure() ? End::WatchdogFailed : End::WatchdogGaveUp;
}

ServedModel::End ServedModel::wait(const InterruptEvent& interrupt, const std::function<void(int)>& on_port) {
  int told_port = port();
  for (;;) {
    const ServerProcess current = proc();
    if (const int now = port(); now != told_port) {
      told_port = now;
      if (on_port) on_port(now);
    }
    if (!watchdog_) {
      current->wait_or(interrupt);
      if (interrupt.raised()) return End::Interrupted;
      return End::ServerEnded;
    }
    // The server's end and the interrupt wake this wait at once; the
    // watchdog's own end (a failure, or it gave up while the server runs) is
    // looked at every check.
    current->wait_or(interrupt, options_.check);
    if (interrupt.raised()) return End::Interrupted;
    if (watchdog_->stopped()) return why_watchdog_stopped();
    if (!current->poll()) continue;
    // The server ended: the watchdog notices within its interval and brings a
    // replacement up, or gives up.
    while (watchdog_->proc() == current) {
      if (watchdog_->stopped()) return why_watchdog_stopped();
      if (interrupt.wait_for(options_.check)) return End::Interrupted;
    }
  }
}

bool ServedModel::stop() {
  MutexLock lock(&stop_mu_);
  if (stopped_) return joined_;
  stopped_ = true;
  ServerProcess current = launched_;
  if (watchdog_) {
    watchdog_->stop();
    joined_ = watchdog_->join(options_.join_limit);
    current = watchdog_->proc();
  }
  // The server that serves now, then the one the launch booted (after a
  // restart it has ended already; stopping an ended tree does nothing).
  if (current) current->stop(options_.stop_grace);
  if (launched_ && launched_ != current) launched_->stop(options_.stop_grace);
  return joined_;
}

}  // namespace kelmarin
