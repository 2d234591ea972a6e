#pragma once
// Environment variables a test changes, put back when the scope ends, so a
// case leaves the process as it found it whatever order the cases run in.

#include <QTemporaryDir>

#include <cstdlib>
#include <optional>
#include <string>

namespace vandrell::testing {

// Sets (or, for nullopt, removes) one variable; the old value, or its absence,
// comes back on destruction.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    set(value);
  }
  ~ScopedEnv() { set(saved_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::optional<std::string>& value) const {
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// A fresh temporary folder that TMPDIR names while the object lives, so the
// working files of the code under test land where the test can look.
class OwnTempDir {
 public:
  OwnTempDir() : env_("TMPDIR", dir_.path().toStdString()) {}
  QString path() const { return dir_.path(); }

 private:
  QTemporaryDir dir_;  // made before env_ names it, removed after env_ is put back
  ScopedEnv env_;
};

}  // namespace vandrell::testing
