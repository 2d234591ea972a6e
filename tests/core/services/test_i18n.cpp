#include "services/i18n.h"

#include "support/scoped_globals.h"

#include "services/app_identity.h"

#include <gtest/gtest.h>

#include <QLocale>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace vandrell {
namespace {

QString u(const char8_t* s) { return QString::fromUtf8(s); }

// gtest prints std::string readably, QString only as bytes.
std::string s8(const QString& s) { return s.toStdString(); }

// Every test leaves the run in the language it found.
class I18nTest : public ::testing::Test {
 protected:
  testing::ScopedLanguage language_;
};

QSet<QString> placeholders(const QString& s) {
  static const QRegularExpression re(QStringLiteral(R"(\{(\w+)\})"));
  QSet<QString> names;
  for (const auto& m : re.globalMatch(s)) names.insert(m.captured(1));
  return names;
}

qsizetype count_word(const QString& s, const QString& word) {
  const QRegularExpression re(
      QStringLiteral(R"((?<!\w))") + QRegularExpression::escape(word) + QStringLiteral(R"((?!\w))"),
      QRegularExpression::UseUnicodePropertiesOption);
  qsizetype n = 0;
  for (auto it = re.globalMatch(s); it.hasNext(); it.next()) ++n;
  return n;
}

// Quotation marks of one language: every opening mark is closed before the
// next one opens, and none is left open.
bool quotes_paired(const QString& s, QChar open, QChar close) {
  bool inside = false;
  for (QChar c : s) {
    if (c == open) {
      if (inside) return false;
      inside = true;
    } else if (c == close) {
      if (!inside) return false;
      inside = false;
    }
  }
  return !inside;
}

// The rules every English text follows, checked over the whole table.
TEST_F(I18nTest, EveryEntryKeepsTheMarkupOfItsGermanText) {
  const auto& table = detail::en_table();
  // The 217 texts of the interface, the failed clipboard save, the first-page
  // note, three video refusals, the two notes of a video export, the two
  // reasons a picked person is refused, the three refusals that name where
  // the person would be taken and the engine choice held over an export, the
  // reset button's tooltip and status text, the note on detections a
  // protection area uncovers in part, and the missing model of the graphics
  // card, the unticked classes and the reason of skipped files, the words of
  // the licence list, the failed photo save, the three causes of a failed
  // write, the sound an export lost, an FFmpeg run out of time, the ten
  // that name the folder an export cannot write into; the window's eight
  // counted class labels, its status of a file not detected yet, the folder
  // dialog's button, the unreadable mark with its status and eight reasons,
  // and the note on files exported with manual areas only; the five refusals
  // of a video file (a format not read, an open too slow, a picture too large
  // for the memory, more frames declared than held, frame tables that cannot
  // be read as the demuxer reads them); the two folders that are
  // no folder, the two on a read-only drive and that drive's cause, the file
  // name too long, and the stop that came after the export was finished; the
  // automatic language of macOS and of other systems, the about box's
  // description with its four detection runtimes, and the five texts that
  // name the blur; the two refusals of a time range; the target folder that
  // cannot be opened (two), the question before the list is cleared during an
  // export, the two statuses of a file not detected while a job runs, the tag
  // of a kept person covered in a frame, the file being read and the end of an
  // analysis of a video not shown; the two that say which network stands in
  // for the chosen model; the question before an export with nothing to
  // anonymise (two), its summary line, the unchanged mark and its tooltip,
  // the two refusals to add files while a job runs, the analysis' own line and
  // its hint, the status that names the video being analysed, the count of
  // kept persons with those seen nowhere, those covered in the frame shown or
  // both (three texts), and the notice on the first pick in six
  // parts (two of them for each effect) in place of the one whole text, and
  // the short tag of a kept person covered, and the refusal of a file of
  // too many sound tracks.
  ASSERT_EQ(table.size(), 337u);

  const QSet<QString> allowed_placeholders = {
      "n",   "current", "total", "start", "end",     "seconds", "added", "skipped",
      "name", "count",  "ok",    "failed", "version", "new",    "filename", "suffix",
      "message", "time",  "folder", "free",   "needed", "runtime", "first", "last",
      "network", "model", "file", "video", "covered", "nowhere", "here"};
  const QSet<QString> self_mapped = {"Person", "Normal", "OK",   "Standard",
                                     "ORIGINAL", "Bike", "Bikes", "&Video"};
  const QStringList symbols = {u(u8"•"), u(u8"–"), u(u8"—"), u(u8"…"), u(u8"↑"), u(u8"↓"),
                               u(u8"←"), u(u8"→"), u(u8"▶"), u(u8"°"), "&", "\""};
  const QStringList kept_words = {"Vandrell", "models/yunet", "THIRD_PARTY_NOTICES", "README",
                                  "Bike",     "Bikes",        "GPS",                 "CPU"};
  const QChar de_open = u'„', de_close = u'“', en_open = u'“', en_close = u'”';
  static const QRegularExpression german_letters(u(u8"[äöüÄÖÜß]"));

  QSet<QString> seen;
  for (const auto& [de, en] : table) {
    SCOPED_TRACE(s8(de));
    EXPECT_FALSE(seen.contains(de)) << "duplicate key";
    seen.insert(de);

    EXPECT_FALSE(en.isEmpty());
    EXPECT_EQ(de, de.trimmed());
    EXPECT_EQ(en, en.trimmed());
    EXPECT_EQ(de == en, self_mapped.contains(de)) << s8(en);
    EXPECT_FALSE(en.contains(german_letters)) << s8(en);

    const auto names = placeholders(de);
    EXPECT_EQ(names, placeholders(en)) << s8(en);
    EXPECT_TRUE(allowed_placeholders.contains(names)) << s8(de);

    for (const auto& sym : symbols) EXPECT_EQ(de.count(sym), en.count(sym)) << s8(sym);
    EXPECT_EQ(de.count(QStringLiteral("\n\n")), en.count(QStringLiteral("\n\n")))
        << "paragraph breaks";
    for (const auto& word : kept_words) {
      EXPECT_EQ(count_word(de, word), count_word(en, word)) << s8(word);
    }

    // „…“ becomes “…”: German “ closes, English “ opens.
    EXPECT_TRUE(quotes_paired(de, de_open, de_close));
    EXPECT_TRUE(quotes_paired(en, en_open, en_close)) << s8(en);
    EXPECT_FALSE(de.contains(en_close));
    EXPECT_FALSE(en.contains(de_open)) << s8(en);
    EXPECT_EQ(de.count(de_open), en.count(en_open)) << s8(en);
  }
}

// Every English text whose wording is fixed, word for word: the translations
// named with the table, those other windows rely on, and the corner labels,
// drop hint, guide title and notices texts of the canvas and the dialogs.
std::vector<std::pair<QString, QString>> fixed_texts() {
  const QString domain = QString::fromUtf8(WEBSITE_DOMAIN);
  return {
      {"&Datei", "&File"},
      {"&Einstellungen", "&Settings"},
      {"&Hilfe", "&Help"},
      {"&Video", "&Video"},
      {"Webseite (" + domain + ")", "Website (" + domain + ")"},
      {u(u8"Über Vandrell"), "About Vandrell"},
      {u(u8"Sprache gespeichert. Bitte schließe Vandrell und starte es neu, damit die neue "
         u8"Sprache angezeigt wird."),
       "Language saved. Please close Vandrell and start it again for the new language to be "
       "shown."},
      {"Weichzeichnen (Blur)", "Blur"},
      {"Verpixeln (Pixelate)", "Pixelate"},
      {"fertig", "done"},
      {"Fehler", "error"},
      {"Ziehe den Trenner", "Drag the divider"},
      {u(u8"Zeitleiste oder ▶ Play"), u(u8"use the timeline or ▶ play")},
      {"Datenschutz", "Privacy policy"},
      {u(u8"Datenschutzerklärung"), "Privacy policy"},
      {"Personen", "People"},
      {"Menschen", "People"},
      {"Person", "Person"},
      {"Mensch", "Person"},
      {"Normal", "Normal"},
      {"OK", "OK"},
      {"Standard", "Standard"},
      {"ORIGINAL", "ORIGINAL"},
      {"Bike", "Bike"},
      {"Bikes", "Bikes"},
      {u(u8"Exportierte Dateien heißen „Originalname“ plus Zusatz,\nzum Beispiel "
         u8"„Foto_anonymisiert.jpg“.\n\nZusatz (leer lassen für den reinen Originalnamen):"),
       u(u8"Exported files are named “original name” plus a suffix, for example "
         u8"“photo_anonymisiert.jpg”.\n\nSuffix (leave empty to keep the plain original name):")},
      {u(u8"In der Video-Vorschau springen die Pfeiltasten ↑ und ↓\num diese Zeit vor und zurück. "
         u8"← und → gehen immer genau\nein Bild, die Leertaste startet und stoppt.\n\nSprungweite "
         u8"in Sekunden:"),
       u(u8"In the video preview the ↑ and ↓ keys jump forward and\nback by this time. ← and → "
         u8"always move exactly one\nframe, the space bar starts and stops playback.\n\nJump "
         u8"distance in seconds:")},
      {"{n} ausgenommen (bleibt sichtbar)", "{n} excluded (stays visible)"},
      {u(u8"{n} Person(en) ausgenommen (experimentell) – bitte in der Zeitleiste prüfen"),
       u(u8"{n} person(s) kept visible (experimental) – please check on the timeline")},
      {"Auswahl exportieren ({n})", "Export selection ({n})"},
      {u(u8"Exportierte Dateien heißen jetzt „Name{suffix}“."),
       u(u8"Exported files are now named “name{suffix}”.")},
      {u(u8"Die Pfeiltasten ↑ und ↓ springen jetzt {n} Sekunde(n)."),
       u(u8"The ↑ and ↓ keys now jump {n} second(s).")},
      {"Bild {current} / {total}", "Frame {current} / {total}"},
      {u(u8"Zeitbereich {start} – {end} ({seconds} s, {n} Bilder): Nur dieser Abschnitt wird "
         u8"analysiert und exportiert."),
       u(u8"Time range {start} – {end} ({seconds} s, {n} frames): only this section is analyzed "
         u8"and exported.")},
      {u(u8"{added} Datei(en) hinzugefügt."), "{added} file(s) added."},
      {u(u8"{added} Datei(en) hinzugefügt. {skipped} übersprungen:"),
       "{added} file(s) added. {skipped} skipped:"},
      {"Verarbeite {current}/{total}: {name}", "Processing {current}/{total}: {name}"},
      {"{count} Datei(en) exportiert.", "{count} file(s) exported."},
      {"{ok} erfolgreich, {failed} mit Fehlern.", "{ok} succeeded, {failed} with errors."},
      {"{ok} Datei(en) exportiert, {failed} fehlgeschlagen.\nDen Grund zeigt der Tooltip der Datei in der Dateiliste.",
       "{ok} file(s) exported, {failed} failed.\nThe file's tooltip in the file list shows the reason."},
      {"{n} davon nur mit manuellen Bereichen, ohne automatische Erkennung.",
       "{n} of them with manual areas only, without automatic detection."},
      {"{n} Person", "{n} person"},
      {"{n} Personen", "{n} people"},
      {"{n} Fahrzeuge", "{n} vehicles"},
      {u(u8"{n} Zweiräder"), "{n} two-wheelers"},
      {u(u8"{n} Köpfe"), "{n} heads"},
      {"nicht lesbar", "unreadable"},
      {u(u8"Ordner auswählen"), "Select folder"},
      {u(u8"{name}: noch nicht erkannt – „KI-Erkennung starten“ zeigt, was verpixelt wird."),
       u(u8"{name}: not detected yet – “Start AI detection” shows what gets pixelated.")},
      {u(u8"Die Datei ist beschädigt oder unvollständig."), "The file is damaged or incomplete."},
      {"Die Datei ist leer.", "The file is empty."},
      {"1 von {total} Dateien fertig", "1 of {total} files done"},
      {"Du bist auf dem neuesten Stand (Version {version}).",
       "You are up to date (version {version})."},
      {u(u8"Version {new} ist verfügbar (installiert: {current})."),
       "Version {new} is available (installed: {current})."},
      {"Die Datei {filename} wurde nicht gefunden.", "The file {filename} was not found."},
      {"Anleitung", "Getting started"},
      {u(u8"Schließen"), "Close"},
      {"Schutzbereich", "Protected area"},
      {"bleibt sichtbar", "stays visible"},
      {"Fahrzeug", "Vehicle"},
      {"Zweirad", "Two-wheeler"},
      {"Kopf", "Head"},
      {"ANONYMISIERT", "ANONYMIZED"},
      {"Ziehe Fotos oder Videos hierher", "Drop photos or videos here"},
      {u(u8"Lizenzen – Drittkomponenten"), u(u8"Licenses – third-party components")},
      {u(u8"Vandrell verwendet folgende Open-Source-Komponenten. Wähle links einen Eintrag, um "
         u8"die zugehörige Lizenz zu lesen."),
       "Vandrell uses the following open-source components. Select an entry on the left to read "
       "its license."},
      {u(u8"Übersicht (THIRD_PARTY_NOTICES)"), "Overview (THIRD_PARTY_NOTICES)"},
      {u(u8"Der Update-Server ist gerade nicht erreichbar. Bitte versuche es später erneut."),
       "The update server is currently unreachable. Please try again later."},
      {"Die Update-Informationen konnten nicht gelesen werden.",
       "The update information could not be read."},
      // The guide's name for the button is the button's own.
      {u(u8"Zielordner öffnen"), "Open target folder"},
  };
}

TEST_F(I18nTest, FixedEnglishTexts) {
  set_language("en");
  for (const auto& [de, en] : fixed_texts()) {
    SCOPED_TRACE(s8(de));
    EXPECT_EQ(s8(tr(de)), s8(en));
  }
}

// The wording left free is spelled as the fixed texts are, American; two
// fixed texts keep the British forms they were given.
TEST_F(I18nTest, FreeEnglishTextsUseAmericanSpelling) {
  static const QRegularExpression british(
      QStringLiteral(R"(recognis|licence|analys(e|ed|es|ing)\b|colour|anonymis|finalis|cancell|)"
                     R"(organis|behaviour|centre|grey|neighbour|favour|utilis|optimis|minimis)"),
      QRegularExpression::CaseInsensitiveOption);
  QSet<QString> fixed;
  for (const auto& [de, en] : fixed_texts()) fixed.insert(de);
  for (const auto& [de, en] : detail::en_table()) {
    if (fixed.contains(de)) continue;
    SCOPED_TRACE(s8(de));
    const auto m = british.match(en);
    EXPECT_FALSE(m.hasMatch()) << s8(m.captured(0)) << " in " << s8(en);
  }
}

TEST_F(I18nTest, LookupFollowsTheLanguageOfTheRun) {
  const auto& table = detail::en_table();

  set_language("de");
  EXPECT_EQ(s8(current_language()), "de");
  for (const auto& [de, en] : table) EXPECT_EQ(s8(tr(de)), s8(de));

  set_language("en");
  EXPECT_EQ(s8(current_language()), "en");
  for (const auto& [de, en] : table) EXPECT_EQ(s8(tr(de)), s8(en)) << s8(de);
}

// Keys match exactly; anything else is shown in German, also in an English run.
TEST_F(I18nTest, TextsWithoutAnEntryPassThrough) {
  const QStringList texts = {
      u(u8"Ein Text, den es in der Tabelle nicht gibt"),
      "",
      "&Datei ",  // trailing blank
      " &Datei",
      "&datei",
      "Datei",
      "Lizenzen - Drittkomponenten",      // hyphen instead of en dash
      u(u8"Lizenzen — Drittkomponenten"),  // em dash instead of en dash
      u(u8"Keine Objekte erkannt. Tipp: Qualität auf \"Genau\" stellen."),
      u(u8"Keine Objekte erkannt. Tipp: Qualität auf “Genau” stellen."),
      "Modell wird geladen...",
      "{ok} Datei(en) exportiert, {failed} fehlgeschlagen. Den Grund zeigt der Tooltip der Datei in der Dateiliste.",
      "{ok} Datei(en) exportiert, {failed} fehlgeschlagen.\r\nDen Grund zeigt der Tooltip der Datei in der Dateiliste.",
      "7 Personen",  // a count filled in, not its placeholder
      "Bild 3 / 10",  // a filled-in text is never a key
      "File",         // nor is an English text
  };
  set_language("en");
  for (const auto& text : texts) EXPECT_EQ(s8(tr(text)), s8(text));
}

TEST_F(I18nTest, OnlyExactlyEnSelectsEnglish) {
  const std::vector<std::pair<QString, QString>> cases = {
      {"en", "en"}, {"de", "de"},  {"EN", "de"},  {"auto", "de"},   {"", "de"},
      {"En", "de"}, {"en ", "de"}, {"en_US", "de"}, {"english", "de"}, {"fr", "de"},
  };
  for (const auto& [lang, expected] : cases) {
    SCOPED_TRACE(s8(lang));
    set_language("en");  // each choice must also replace an earlier English one
    set_language(lang);
    EXPECT_EQ(s8(current_language()), s8(expected));
    EXPECT_EQ(s8(tr("&Datei")), expected == "en" ? "&File" : "&Datei");
  }
}

TEST_F(I18nTest, TrfTranslatesTheTemplateThenFillsIt) {
  struct Case {
    const char* label;
    const char* lang;
    QString text;
    std::vector<TrArg> values;
    QString expected;
  };
  const QString time_range =
      u(u8"Zeitbereich {start} – {end} ({seconds} s, {n} Bilder): Nur dieser Abschnitt wird "
        u8"analysiert und exportiert.");
  const std::vector<Case> cases = {
      {"frame, English", "en", "Bild {current} / {total}", {{"current", 3}, {"total", 10}},
       "Frame 3 / 10"},
      {"frame, German", "de", "Bild {current} / {total}", {{"current", 3}, {"total", 10}},
       "Bild 3 / 10"},
      {"English order of placeholders", "en",
       u(u8"Version {new} ist verfügbar (installiert: {current})."),
       {{"current", "1.3.5"}, {"new", QStringLiteral("1.4.0")}},
       "Version 1.4.0 is available (installed: 1.3.5)."},
      {"decimal and whole doubles", "en", time_range,
       {{"start", "0:01"}, {"end", "0:04"}, {"seconds", 2.5}, {"n", 75}},
       u(u8"Time range 0:01 – 0:04 (2.5 s, 75 frames): only this section is analyzed and "
         u8"exported.")},
      {"whole double without fraction", "de", time_range,
       {{"start", "a"}, {"end", "b"}, {"seconds", 3.0}, {"n", 0}},
       u(u8"Zeitbereich a – b (3 s, 0 Bilder): Nur dieser Abschnitt wird analysiert und "
         u8"exportiert.")},
      {"extra values ignored", "en", "{count} Datei(en) exportiert.",
       {{"count", 2}, {"total", 9}, {"name", "x"}}, "2 file(s) exported."},
      {"values never filled a second time", "en", "Verarbeite {current}/{total}: {name}",
       {{"current", 1}, {"total", 2}, {"name", "{total}{missing}.jpg"}},
       "Processing 1/2: {total}{missing}.jpg"},
      {"text without entry still filled", "en", "Noch {n} von {n}", {{"n", 4}}, "Noch 4 von 4"},
      {"braces that are no placeholder", "en", "{ n } {} {n", {}, "{ n } {} {n"},
      {"value with umlauts", "de", "Die Datei {filename} wurde nicht gefunden.",
       {{"filename", u(u8"Übersicht.txt")}}, u(u8"Die Datei Übersicht.txt wurde nicht gefunden.")},
      {"integer types", "de", "{a} {b} {c} {d} {e}",
       {{"a", -7},
        {"b", 1LL << 40},
        {"c", std::size_t{12}},
        {"d", qsizetype{-3}},
        {"e", 4000000000u}},
       "-7 1099511627776 12 -3 4000000000"},
      {"doubles in plain decimal form", "de", "{a} {b} {c} {d} {e}",
       {{"a", 0.1}, {"b", -1.25}, {"c", 1e21}, {"d", -0.0}, {"e", 2.0f}},
       "0.1 -1.25 1000000000000000000000 0 2"},
  };

  {
    // A German default locale must not turn 2.5 into "2,5".
    const testing::ScopedDefaultLocale german(QLocale(QLocale::German, QLocale::Germany));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      set_language(c.lang);
      EXPECT_EQ(s8(trf(c.text, c.values)), s8(c.expected));
    }
  }

  set_language("en");
  EXPECT_EQ(s8(trf("Bild {current} / {total}", {{"total", 10}, {"current", 3}})), "Frame 3 / 10");
}

TEST_F(I18nTest, TrfFailsWhenAPlaceholderHasNoValue) {
  const QString time_range =
      u(u8"Zeitbereich {start} – {end} ({seconds} s, {n} Bilder): Nur dieser Abschnitt wird "
        u8"analysiert und exportiert.");
  for (const char* lang : {"en", "de"}) {
    SCOPED_TRACE(lang);
    set_language(lang);
    EXPECT_THROW(trf(time_range, {{"start", "0:01"}, {"end", "0:04"}, {"n", 75}}),
                 TranslationError);
    EXPECT_THROW(trf("Bild {current} / {total}", {}), TranslationError);
    EXPECT_THROW(trf("Bild {current} / {total}", {{"Current", 1}, {"total", 2}}),
                 TranslationError);
  }
}

// Workers translate their messages while the interface does the same.
TEST_F(I18nTest, ConcurrentLookupsAgree) {
  set_language("en");
  const auto& table = detail::en_table();
  std::vector<int> wrong(8, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&table, &wrong, t] {
      for (int round = 0; round < 20; ++round) {
        for (const auto& [de, en] : table) {
          if (tr(de) != en) ++wrong[t];
        }
        if (trf("Bild {current} / {total}", {{"current", round}, {"total", 20}}) !=
            QStringLiteral("Frame %1 / 20").arg(round)) {
          ++wrong[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int w : wrong) EXPECT_EQ(w, 0);
}

}  // namespace
}  // namespace vandrell
