#include "recording_core.hpp"

#include <cstdlib>
#include <cstring>
#include <chrono>
#include <fstream>
#include <thread>

#include "larkspire_desktop.h"

namespace quorvel::test {

namespace {

char* copyText(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

void append(const std::string& file, const std::string& line) {
  if (file.empty()) return;
  std::ofstream out(file, std::ios::app);
  out << line << "\n";
}

}  // namespace

void RecordingCore::record(const std::string& line) {
  calls_.push_back(line);
  append(file_, line);
}

char* RecordingCore::start(const char* config, lk_desktop_request_fn, lk_desktop_free_fn) {
  int delay = 0;
  {
    std::lock_guard lk(m_);
    delay = startDelayMs_;
    ++startsBegun_;
  }
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  std::lock_guard lk(m_);
  record(std::string("lk_start ") + config);
  if (!startError_.empty()) return copyText(startError_);
  started_ = true;
  return nullptr;
}

char* RecordingCore::status() {
  std::lock_guard lk(m_);
  record("lk_status");
  if (started_ && !runningStatus_.empty()) return copyText(runningStatus_);
  return copyText(started_ ? R"({"authRequired":true,"connected":false,"lan":false,"port":8787,"running":true,"tlsPort":8443})"
                           : R"({"connected":false,"running":false})");
}

void RecordingCore::stop() {
  std::lock_guard lk(m_);
  record("lk_stop");
  started_ = false;
}

int RecordingCore::frpSupported() {
  std::lock_guard lk(m_);
  return frp_ ? 1 : 0;
}

void RecordingCore::stringFree(char* text) { std::free(text); }

std::vector<std::string> RecordingCore::calls() {
  std::lock_guard lk(m_);
  return calls_;
}

int RecordingCore::count(const std::string& prefix) {
  std::lock_guard lk(m_);
  int n = 0;
  for (const auto& c : calls_)
    if (c.rfind(prefix, 0) == 0) ++n;
  return n;
}

void RecordingCore::setStartError(std::string error) {
  std::lock_guard lk(m_);
  startError_ = std::move(error);
}

void RecordingCore::setRunningStatus(std::string status) {
  std::lock_guard lk(m_);
  runningStatus_ = std::move(status);
}

void RecordingCore::setStartDelay(int ms) {
  std::lock_guard lk(m_);
  startDelayMs_ = ms;
}

int RecordingCore::startsBegun() {
  std::lock_guard lk(m_);
  return startsBegun_;
}

bool RecordingCore::serverRunning() {
  std::lock_guard lk(m_);
  return started_;
}

void RecordingCore::setFrpSupported(bool supported) {
  std::lock_guard lk(m_);
  frp_ = supported;
}

void RecordingEngine::record(const std::string& line) {
  std::lock_guard lk(m_);
  calls_.push_back(line);
  append(file_, line);
}

void RecordingEngine::startSharing(larkspire::desktop::DisplayId display, int maxWidth, double jpegQuality, int fps) {
  record("engine.startSharing display=" + std::to_string(display) + " width=" + std::to_string(maxWidth) +
         " quality=" + std::to_string(int(jpegQuality * 100 + 0.5)) + " fps=" + std::to_string(fps));
}

void RecordingEngine::stopSharing() { record("engine.stopSharing"); }

lk_desktop_request_fn RecordingEngine::requestCallback() { return &desktopRequestCallback; }
lk_desktop_free_fn RecordingEngine::freeCallback() { return &desktopReplyFree; }

std::vector<std::string> RecordingEngine::calls() {
  std::lock_guard lk(m_);
  return calls_;
}

PasswordRead MemoryPasswordStore::readAccessPassword() {
  ++reads;
  PasswordRead r;
  if (failReads) {
    r.failed = true;
    return r;
  }
  r.password = stored;
  return r;
}

bool MemoryPasswordStore::saveAccessPassword(const std::string& password) {
  ++saves;
  if (failWrites) return false;
  stored = password;
  return true;
}

bool MemoryPasswordStore::deleteAccessPassword() {
  ++deletes;
  if (failWrites) return false;
  stored.reset();
  return true;
}

}  // namespace quorvel::test
