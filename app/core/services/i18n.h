#pragma once

#include <QString>

#include <initializer_list>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vandrell {

// German is the source language: every visible text is written in German at
// its call site and looked up as a key when the run is English. Inside QObject
// subclasses call these qualified (vandrell::tr), or QObject::tr wins lookup.

// "en" exactly selects English; anything else, "EN" and "auto" included,
// selects German. Called once by start-up, before other threads exist.
void set_language(const QString& lang);

// "de" or "en".
QString current_language();

// The language of a run: the setting when it is exactly "de" or "en", else
// German for a locale name beginning with "de" and English otherwise.
QString resolve_language(const QString& preference, const QString& locale_name);

// The English text of `text` in an English run when the table has one,
// otherwise `text` itself.
QString tr(const QString& text);

// One named value for trf. Numbers are rendered in plain decimal form,
// independent of the locale; doubles use the shortest form that reads back
// to the same value (2.5 -> "2.5", 3.0 -> "3").
struct TrArg {
  TrArg(QString name, QString v);
  TrArg(QString name, const char* v);  // UTF-8
  TrArg(QString name, int v);
  TrArg(QString name, long long v);
  TrArg(QString name, double v);
  // Without these, qsizetype, size_t and unsigned counts would be ambiguous
  // between int, long long and double.
  TrArg(QString name, long v);
  TrArg(QString name, unsigned v);
  TrArg(QString name, unsigned long v);
  TrArg(QString name, unsigned long long v);
  // A flag would silently print as 1 or 0; say what it means instead.
  TrArg(QString name, bool v) = delete;

  QString name;
  QString value;
};

// A placeholder in the text has no value: a fault of the caller.
class TranslationError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// tr(text), then every {name} replaced by the value given under that name.
// The lookup uses the template, so table keys keep their placeholders.
// Values not named in the text are ignored; values are inserted verbatim and
// never scanned for placeholders themselves. Throws TranslationError when a
// placeholder has no value.
QString trf(const QString& text, std::initializer_list<TrArg> values);
QString trf(const QString& text, const std::vector<TrArg>& values);

namespace detail {
// German key -> English text, in table order.
const std::vector<std::pair<QString, QString>>& en_table();
}  // namespace detail

}  // namespace vandrell
