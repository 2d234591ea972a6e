#pragma once
// What every role of the window shares, as distinct from its peers: the
// window (the parent of dialogs and of the roles' workers), whether long work
// runs, the status line with its progress bar, and the files' state.

class QProgressBar;
class QWidget;

namespace vandrell {

class FileSession;
class StatusLabel;
class WorkState;

struct RoleContext {
  QWidget* window = nullptr;
  const WorkState* work = nullptr;
  StatusLabel* status = nullptr;
  QProgressBar* progress = nullptr;
  FileSession* session = nullptr;
};

}  // namespace vandrell
