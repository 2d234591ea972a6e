#pragma once
// The Help menu: the guide, the web site and the contact address, the legal
// texts, the manual update check, the about box and the licence notices.

#include "ui/common/role_context.h"
#include "ui/common/window_values.h"
#include "ui/shell/update_worker.h"

#include <QObject>
#include <QString>

#include <vector>

class QAction;
class QMenu;

namespace vandrell {

// The support address of the Help menu's contact entry.
QString contact_email();

namespace detail {
// The legal folder: app/legal beside the program.
QString legal_dir();
// A legal text of the Help menu: entry, viewer title (both German, shown
// through tr), file in the legal folder, whether an English twin is looked for.
struct LegalDocument {
  const char* menu_text;
  const char* title;
  const char* file;
  bool translatable;
};
// The Help menu's legal texts, in menu order.
const std::vector<LegalDocument>& legal_documents();
// The file show_legal reads for `filename` (the English twin when asked for and present).
QString legal_file(const QString& dir, const QString& filename, bool translatable, const QString& language);
// The whole text of the legal file, or the not-found text.
QString legal_text(const QString& dir, const QString& filename, bool translatable, const QString& language);
// The text of the question box that offers a newer version.
QString update_question(const UpdateInfo& info);
}  // namespace detail

class EngineHost;
class SettingsPanel;

class HelpMenu : public QObject {
  Q_OBJECT

 public:
  // Names the network `engine` runs; the update check reads `panel`'s settings.
  HelpMenu(const RoleContext& context, SettingsPanel& panel, const EngineHost& engine, QObject* parent);

  // Fills `menu` with the Help entries; a `packaged` installation updates
  // itself and has no update check of its own.
  void build(QMenu* menu, bool packaged);
  QAction* update_action() const { return _act_update; }

  void show_about();
  void show_licenses();
  void show_legal(const QString& title, const QString& filename, bool translatable = true);
  void check_updates();
  void update_result(const OptionalUpdate& info, const QString& error);

 private:
  RoleContext _ctx;
  SettingsPanel& _panel;
  const EngineHost& _engine;
  QAction* _act_update = nullptr;
  UpdateWorker* _update_worker = nullptr;
};

}  // namespace vandrell
