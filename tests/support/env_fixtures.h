#pragma once
// A temporary folder of a test's own that TMPDIR names, put back when the
// scope ends, so a case leaves the process as it found it whatever order the
// cases run in.

#include "support/scoped_globals.h"

#include <QTemporaryDir>

namespace vandrell::testing {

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
