#pragma once
// Whether long work runs in the window: the export, the person analysis. The
// roles that wait for such work, or hold a control while it runs, ask here
// instead of asking the role that runs it. The window builds it over the
// roles that own the work; it is read-only to everyone else.

#include <functional>
#include <utility>

namespace vandrell {

class WorkState {
 public:
  using Query = std::function<bool()>;

  WorkState(Query exporting, Query analysing) : _exporting(std::move(exporting)), _analysing(std::move(analysing)) {}

  // An export runs (from its start until its end is handled).
  bool exporting() const { return _exporting && _exporting(); }
  // A person analysis runs.
  bool analysing() const { return _analysing && _analysing(); }
  bool busy() const { return exporting() || analysing(); }

 private:
  Query _exporting;
  Query _analysing;
};

}  // namespace vandrell
