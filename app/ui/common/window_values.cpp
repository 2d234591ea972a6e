/*
 * Turns a German UTF-8 literal into the text vandrell::tr returns.
 */
#include "ui/common/window_values.h"

#include "services/i18n.h"

namespace vandrell {

QString T(const char* german) { return vandrell::tr(QString::fromUtf8(german)); }

}  // namespace vandrell
