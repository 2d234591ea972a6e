#pragma once
// Guards for process-wide state a test changes: each keeps the value it
// found and puts it back when the scope ends, also when an assertion ends
// the test early. A whole test program runs in one process (shuffled in CI),
// so a value left behind would reach the next test.

#include "services/i18n.h"

#include <QLocale>
#include <QString>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace vandrell::testing {

// The language of the run. Without an argument it only keeps the current
// one, and the test may call set_language freely meanwhile.
class ScopedLanguage {
 public:
  ScopedLanguage() : saved_(current_language()) {}
  explicit ScopedLanguage(const QString& language) : ScopedLanguage() { set_language(language); }
  ~ScopedLanguage() { set_language(saved_); }
  ScopedLanguage(const ScopedLanguage&) = delete;
  ScopedLanguage& operator=(const ScopedLanguage&) = delete;

 private:
  QString saved_;
};

// One environment variable, set or unset as it was (an empty value stays
// distinct from none). Without a value it only keeps the current one.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::string name) : name_(std::move(name)) {
    if (const char* v = std::getenv(name_.c_str())) saved_ = v;
  }
  ScopedEnv(std::string name, const std::string& value) : ScopedEnv(std::move(name)) { set(value); }
  ~ScopedEnv() { restore(); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& value) const { ::setenv(name_.c_str(), value.c_str(), 1); }
  void unset() const { ::unsetenv(name_.c_str()); }
  // Back to the value found, before the scope ends.
  void restore() const {
    if (saved_) {
      ::setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  // The value found when the guard was made.
  const std::optional<std::string>& saved() const { return saved_; }

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// Qt's default locale, which number formatting and QLocale() follow.
class ScopedDefaultLocale {
 public:
  explicit ScopedDefaultLocale(const QLocale& locale) { QLocale::setDefault(locale); }
  ~ScopedDefaultLocale() { QLocale::setDefault(saved_); }
  ScopedDefaultLocale(const ScopedDefaultLocale&) = delete;
  ScopedDefaultLocale& operator=(const ScopedDefaultLocale&) = delete;

 private:
  QLocale saved_;
};

// The disposition of one signal.
class ScopedSignalHandler {
 public:
  ScopedSignalHandler(int signal, void (*handler)(int)) : signal_(signal), saved_(std::signal(signal, handler)) {}
  ~ScopedSignalHandler() { std::signal(signal_, saved_); }
  ScopedSignalHandler(const ScopedSignalHandler&) = delete;
  ScopedSignalHandler& operator=(const ScopedSignalHandler&) = delete;

 private:
  int signal_;
  void (*saved_)(int);
};

// Runs `restore` when the scope ends: for the library's test hooks, whose
// setters take an empty value back as their default but have no getter.
class AtScopeEnd {
 public:
  explicit AtScopeEnd(std::function<void()> restore) : restore_(std::move(restore)) {}
  ~AtScopeEnd() { restore_(); }
  AtScopeEnd(const AtScopeEnd&) = delete;
  AtScopeEnd& operator=(const AtScopeEnd&) = delete;

 private:
  std::function<void()> restore_;
};

}  // namespace vandrell::testing
