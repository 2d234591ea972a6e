#pragma once
// The roles the main window is made of, as each of them reaches the others.
// The window builds every role, fills this record once and hands it to each;
// a role keeps its own state and workers, asks another role for its part, and
// announces what happens in it by signals that the window connects.

class QProgressBar;
class QWidget;

namespace vandrell {

class EngineHost;
class ExportPanel;
class FileSession;
class FileStrip;
class PersonPicker;
class PreviewPane;
class SettingsPanel;
class StatusLabel;
class VideoPlayer;
class WorkState;

struct WindowParts {
  QWidget* window = nullptr;  // parent of dialogs and of the roles' workers
  const WorkState* work = nullptr;  // whether an export or an analysis runs
  StatusLabel* status = nullptr;
  QProgressBar* progress = nullptr;
  SettingsPanel* panel = nullptr;
  EngineHost* engine = nullptr;
  FileSession* session = nullptr;
  FileStrip* strip = nullptr;
  PreviewPane* pane = nullptr;
  VideoPlayer* player = nullptr;
  PersonPicker* persons = nullptr;
  ExportPanel* exporter = nullptr;
};

}  // namespace vandrell
