#pragma once
// The roles the main window is made of, as the window keeps them. No role
// sees this record: each is given the peers it asks in its constructor and
// announces what happens in it by signals that the window connects. The
// tests and the screenshot gallery drive the window through it.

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
