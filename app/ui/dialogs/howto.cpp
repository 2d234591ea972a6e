/*
 * Assembles the in-app guide as one HTML string and shows it in a modal dialog. show_howto calls
 * build_howto_dialog, which copies the palette's colours into GuideColors, picks the German or
 * English page by the current language and hands the result to a text browser. The page functions
 * fill cards with Body's paragraphs and lists and join them through page. Colours, the runtime
 * text and the values from GuideFacts are written into the string while it is built, so a page
 * does not follow later changes. The helpers insert text as raw HTML, so what comes from outside
 * must be escaped first.
 */
#include "ui/dialogs/howto.h"

#include "services/i18n.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QPushButton>
#include <QStringList>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace vandrell {

namespace {

// Shared by both themes: the red of the editor's delete button and the green
// the canvas uses for exempted persons.
constexpr const char* DELETE_RED = "#d64545";
constexpr const char* EXEMPT_GREEN = "#3fbf6f";

// With char8_t a u8 literal has a type of its own that does not pass as const char*, hence the
// cast; the bytes are UTF-8 already. In the two page functions, text beyond ASCII goes through
// here and the plain literals are pure ASCII.
QString u(const char8_t* s) { return QString::fromUtf8(reinterpret_cast<const char*>(s)); }

// Builders for card bodies; every body is in the page's text colour.
struct Body {
  // Colour of the paragraphs and of a whole list. Body is an aggregate, so the page functions set
  // this with Body b{...}; a field added before it would take that value instead.
  QString text;

  // Wraps every part in its own paragraph element, so one entry is one paragraph. The first has no
  // top margin and later ones have 8px, so the body sits flush under the card's title. A non-empty
  // last_color replaces the text colour for the final part, also when that part is the only one;
  // an empty list gives an empty string.
  QString paragraphs(const QStringList& parts, const QString& last_color = {}) const {
    QString out;
    for (qsizetype i = 0; i < parts.size(); ++i) {
      const QString margin = i == 0 ? "margin:0;" : "margin:8px 0 0 0;";
      const QString color = (i == parts.size() - 1 && !last_color.isEmpty()) ? last_color : text;
      out += "<p style=\"" + margin + " color:" + color + ";\">" + parts[i] + "</p>";
    }
    return out;
  }

  // Makes a list from a tag name, "ol" for numbered steps or "ul" for bullets, used for both the
  // opening and the closing tag. The placeholders are filled first and the items are appended
  // afterwards by plain concatenation, so a percent sign in an item cannot be taken for a
  // placeholder.
  QString list(const char* tag, const QStringList& items) const {
    QString out = QString("<%1 style=\"margin:0; color:%2;\">").arg(QLatin1String(tag), text);
    for (const auto& item : items) out += "<li>" + item + "</li>";
    return out + QString("</%1>").arg(QLatin1String(tag));
  }
};

// The arrow keys' jump as the guide says it.
QString seconds_de(int n) { return n == 1 ? u(u8"eine Sekunde") : QString::number(n) + u(u8" Sekunden"); }
// One is written out as a word, other numbers as digits: 1 gives "one second", 5 gives "5 seconds"
// and, in the German twin, "eine Sekunde" and "5 Sekunden".
QString seconds_en(int n) { return n == 1 ? u(u8"one second") : QString::number(n) + u(u8" seconds"); }

// The inner span's colour wins over that of the paragraph around it, so coloured words can stand
// in the middle of a body. The words go in as HTML, unescaped.
QString colored_bold(const QString& color, const QString& words) {
  return "<span style=\"color:" + color + ";\"><b>" + words + "</b></span>";
}

// Puts heading and introduction above the cards. The promise follows the introduction in the same
// paragraph after one space, bold and in the "ok" colour, so intro should end in a way that leads
// into it, as the colon of both callers does.
QString page(const detail::GuideColors& c, const QString& heading, const QString& intro,
             const QString& promise, const QStringList& cards) {
  QString out = "<h2 style=\"color:" + c.value("text") + ";\">" + heading + "</h2>";
  out += "<p style=\"color:" + c.value("muted") + ";\">" + intro + " " + colored_bold(c.value("ok"), promise) +
         "</p>";
  for (const auto& card : cards) out += card;
  return out;
}

}  // namespace

namespace detail {

// The builders look colours up by these six names: card reads "surface" and "accent", page reads
// "text", "muted" and "ok", and the two page functions read "text" and "warn". A key renamed here
// must be renamed there too, since the compiler does not check string keys.
GuideColors guide_colors(const Palette& palette) {
  return {{"surface", palette.surface}, {"accent", palette.accent}, {"text", palette.text},
          {"muted", palette.text_muted}, {"ok", palette.ok},         {"warn", palette.warn}};
}

// A table with one cell serves as the box, because Qt's rich text pads table cells but not
// paragraphs; bgcolor and cellpadding give the coloured area and its inner margin. Title and body
// are put in as HTML, so an ampersand in either must be written as an entity, and the body brings
// its own block elements.
QString card(const GuideColors& colors, const QString& title, const QString& body) {
  return "<table width=\"100%\" bgcolor=\"" + colors.value("surface") +
         "\" cellpadding=\"14\" cellspacing=\"0\" style=\"margin-bottom: 12px;\"><tr><td>"
         "<p style=\"margin:0 0 8px 0;\"><b><span style=\"color:" + colors.value("accent") +
         "; font-size:15px;\">" + title + "</span></b></p>" + body + "</td></tr></table>";
}

// Holds the German guide in full instead of sending single sentences through tr. html_en has the
// same eight cards in the same order, so a change of content belongs in both.
QString html_de(const GuideColors& c, const QString& runtime, const GuideFacts& facts) {
  const Body b{c.value("text")};
  const QString x = colored_bold(DELETE_RED, u(u8"✕"));
  const QString green = colored_bold(EXEMPT_GREEN, u(u8"Grüner Rahmen"));
  QStringList cards;
  // The steps are numbered by the ol tag, so one can be added or moved without touching numbers,
  // but the card's title says three. Button names are quoted as plain text with no tie to the
  // buttons themselves; a renamed button has to be renamed here as well.
  cards << card(c, u(u8"Schnellstart in 3 Schritten"),
                b.list("ol", {
                    u(u8"<b>Dateien hineinziehen</b> – Fotos, Videos oder ganze Ordner ins Fenster ziehen "
                      u8"oder „Dateien hinzufügen“ verwenden."),
                    u(u8"<b>„KI-Erkennung starten“</b> klicken – Vandrell findet Personen, Fahrzeuge und "
                      u8"Zweiräder und macht sie unkenntlich."),
                    u(u8"<b>„Alle exportieren“</b> – die fertigen Dateien werden in Originalqualität "
                      u8"gespeichert, Videos mit ihrem Originalton."),
                }));
  // The adjacent literals are one string to the compiler, so a continued line must carry its own
  // space before the break.
  cards << card(c, u(u8"Der Vorher/Nachher-Trenner"),
                b.paragraphs({u(u8"Nach der Vorschau siehst du links das Original und rechts das Ergebnis. "
                                u8"Zieh den blauen Griff nach links oder rechts, um beide zu vergleichen. "
                                u8"Blaue Markierungen und Erkennungsrahmen erscheinen nur auf der Seite des "
                                u8"Originals.")}));
  // runtime is text from the caller and the one piece here that is escaped: a "<" in it becomes an
  // entity and cannot open a tag. The fixed texts are markup themselves, so their ampersand is
  // already an entity, and the non-breaking space keeps "z. B." on one line. The literal after
  // runtime begins with the full stop that closes its sentence, so runtime should not end in one.
  cards << card(c, u(u8"Die automatische Erkennung"),
                b.list("ul", {
                    u(u8"<b>Haken oben links:</b> was unkenntlich gemacht werden soll. Motorrad-Kennzeichen "
                      u8"zählen zu den „Zweirädern“!"),
                    u(u8"<b>Erkennungsmodell (Standard/Hoch):</b> „Hoch“ nutzt ein größeres KI-Modell und "
                      u8"findet mehr, auch kleinere oder weiter entfernte Personen und Fahrzeuge, braucht aber "
                      u8"etwas mehr Rechenzeit. Das gilt für Fotos und Videos."),
                    u(u8"<b>Im Einsatz:</b> ") + runtime.toHtmlEscaped() +
                        u(u8". Mitgeliefert ist YOLOX-Nano; legst du yolox_s.onnx („Standard“) oder yolox_m.onnx "
                          u8"(„Hoch“) in den Ordner models/yolox, nutzt Vandrell dieses Modell."),
                    u(u8"<b>Methode &amp; Stärke:</b> verpixeln oder weichzeichnen, die Intensität stellst du "
                      u8"mit dem Schieberegler ein."),
                    u(u8"<b>Rand um Objekte:</b> eine Sicherheitszone um jede Erkennung, damit z.&nbsp;B. "
                      u8"Haare oder Schuhe nicht scharf bleiben. Die Rahmen in der Vorschau zeigen den Bereich "
                      u8"samt Rand."),
                    u(u8"<b>Empfindlichkeit:</b> wie streng die KI erkennt. Höher heißt: Es wird mehr erkannt, "
                      u8"auch teilweise verdeckte oder entfernte Personen. Im Zweifel höher stellen."),
                    u(u8"<b>Qualität (Schnell/Normal/Genau):</b> wie gründlich gesucht wird. Höhere Stufen "
                      u8"finden auch kleine oder weit entfernte Personen und Fahrzeuge, in Fotos und Videos, "
                      u8"dauern aber länger."),
                }));
  // The two texts and the coloured cross are joined with + into one entry, so the cross sits
  // inside the sentence. A comma in place of a + would split it into separate paragraphs with a
  // gap between them.
  cards << card(c, u(u8"Von Hand nachbessern"),
                b.paragraphs({u(u8"Mit dem <b>Pinsel</b> malst du über einen Bereich, das Ergebnis erscheint "
                                u8"sofort. Der <b>Radierer</b> entfernt Gemaltes wieder. Ein <b>Rechteck</b> "
                                u8"ziehst du auf, änderst es an den Ecken, verschiebst es und löschst es mit dem "
                                u8"roten ") +
                              x +
                              u(u8". Manuelle Bereiche funktionieren auch ganz ohne KI. „Bereiche zurücksetzen“ "
                                u8"macht die Datei wieder unbearbeitet.")}));
  // The blank line inside this body comes from two br elements, not from a second entry, so the
  // whole text stays one paragraph.
  cards << card(c, u(u8"Ausnahmen: was scharf bleiben soll"),
                b.paragraphs({u(u8"Ein <b>Schutzbereich</b> ist ein grünes Rechteck, in dem die automatische "
                                u8"Erkennung nichts unkenntlich macht – gedacht für Dinge, die immer an derselben Stelle "
                                u8"im Bild liegen und fälschlich erkannt werden: das eigene Fahrzeug unter einer "
                                u8"360°-Kamera, ein Logo, ein Plakat. <b>Einzelne Erkennung abwählen:</b> ohne "
                                u8"aktives Werkzeug auf einen Erkennungsrahmen klicken – er wird grau und "
                                u8"gestrichelt, ein zweiter Klick wählt ihn wieder an.<br><br>Beides ist an den "
                                u8"<b>Ort im Bild</b> gebunden, nicht an die Person oder das Fahrzeug. In einem "
                                u8"Video gilt es in jedem Bild an derselben Stelle: Wer durch einen Schutzbereich "
                                u8"läuft, ist dort sichtbar. Die Statuszeile nennt jede Ausnahme. Was du mit "
                                u8"Pinsel oder Rechteck markierst, wird auch in einem Schutzbereich unkenntlich "
                                u8"gemacht.")}));
  // Five pieces form one paragraph: text, the green wording, text, a sentence chosen by facts.blur
  // and a closing text. With blur set it says that doubtful cases are blurred, otherwise that they
  // are pixelated, so the flag should match the method in use. The brackets around the choice are
  // needed, because + binds more tightly than ?: and would otherwise pull the text before it into
  // the condition.
  cards << card(c, u(u8"Person ausnehmen (experimentell, nur Videos)"),
                b.paragraphs({u(u8"Um eine Person in einem Video sichtbar zu lassen, klickst du nach "
                                u8"„KI-Erkennung starten“ ohne aktives Werkzeug auf ihren Rahmen. Vandrell "
                                u8"analysiert das Video einmal und folgt der Person dann, auch wenn sie das Bild "
                                u8"verlässt und zurückkommt.<br><br><b>Vor dem Export prüfen:</b> Geh mit der "
                                u8"Zeitleiste durch das Video. Ein ") +
                              green +
                              u(u8" bedeutet: Die Person bleibt sichtbar; die grünen Abschnitte über der "
                                u8"Zeitleiste zeigen, wo das gilt. Hat die Person wieder einen normalen Rahmen, "
                                u8"hat die Verfolgung sie verloren – klick sie dort erneut an. Ein Klick auf einen "
                                u8"grünen Rahmen nimmt die Ausnahme zurück.<br><br>") +
                              (facts.blur ? u(u8"Im Zweifel zeichnet Vandrell weich. ")
                                          : u(u8"Im Zweifel verpixelt Vandrell. ")) +
                              u(u8"Sehr ähnlich gekleidete Personen können verwechselt werden, deshalb sollte "
                                u8"kein Grün auf einer anderen Person liegen. Fahrzeuge und Zweiräder lassen sich "
                                u8"nicht verfolgen; ein Klick wählt sie nur an dieser Stelle ab. Mit „Nur "
                                u8"Kopf/Gesicht“ klickst du auf den Kopf: Verfolgt wird trotzdem die ganze "
                                u8"Person, und ihr Kopf bleibt sichtbar.")}));
  // facts.seek_seconds is written into the key list, so 5 reads "5 Sekunden vor / zurück" and 1
  // reads "eine Sekunde vor / zurück". The order of the words matters: the up arrow is named first
  // and belongs to forward, whereas in the pair before it the left arrow comes first and means
  // back.
  cards << card(c, u(u8"Videos"),
                b.paragraphs({
                    u(u8"Mit der Zeitleiste springst du an jede Stelle, um das Ergebnis zu prüfen; <b>▶</b> "
                      u8"spielt die anonymisierte Vorschau ab. Manuelle Bereiche gelten für das ganze Video "
                      u8"(praktisch für ein Schild oder das Nachbargrundstück). Der Export übernimmt den "
                      u8"Originalton."),
                    u(u8"<b>Tasten:</b> <b>←</b> / <b>→</b> ein Bild zurück / vor, <b>↑</b> / <b>↓</b> ") + seconds_de(facts.seek_seconds) +
                        u(u8" vor / zurück, die <b>Leertaste</b> startet und pausiert die Wiedergabe. Die "
                      u8"Sprungweite stellst du unter <i>Einstellungen → Sprungweite der Pfeiltasten</i> ein. "
                      u8"Solange ein Video angezeigt wird, steuern diese Tasten das Video, außer in Textfeldern. "
                      u8"Die Leertaste lässt außerdem eine Schaltfläche, ein Kästchen oder eine Liste bedienen, "
                      u8"die du mit der Tab-Taste angewählt hast; nach einem Mausklick steuert sie das Video."),
                    u(u8"<b>Nur einen Abschnitt exportieren:</b> Zieh die beiden kleinen Dreiecke über der "
                      u8"Zeitleiste an Anfang und Ende, oder drück am aktuellen Bild <b>I</b> (Anfang) und "
                      u8"<b>O</b> (Ende); <b>X</b> hebt den Abschnitt auf (auch im Menü <i>Video</i>). "
                      u8"Exportiert wird dann nur dieser Abschnitt, als eigenes kürzeres Video, und Erkennung "
                      u8"und Analyse laufen nur dort – bei langen Videos spart das den größten Teil der "
                      u8"Rechenzeit."),
                    u(u8"<b>Werden Personen übersehen?</b> Stell die <b>Empfindlichkeit</b> höher; dann werden "
                      u8"auch teilweise verdeckte oder entfernte Personen eher erkannt."),
                }));
  // The warn colour passed as last_color falls on the fourth and final entry, the caution about
  // GPS coordinates. A paragraph appended after it would take over the colour and leave the
  // caution in the plain text colour, so new ones belong before it.
  cards << card(c, u(u8"Export – was gilt?"),
                b.paragraphs(
                    {
                        u(u8"Jede Datei wird <b>exakt so exportiert, wie ihre Vorschau aussieht</b>. Dateien, "
                          u8"die du nicht angefasst hast, bekommen beim Stapel-Export die KI-Erkennung nach den "
                          u8"Haken."),
                        u(u8"Beim Export fragt Vandrell nach dem Zielordner und schlägt den <b>Ordner der "
                          u8"Originale</b> vor – sollen die Ergebnisse dorthin, genügt ein Klick auf „Ordner "
                          u8"auswählen“. <b>„Zielordner öffnen“</b> unten links führt jederzeit zu den fertigen "
                          u8"Dateien."),
                        u(u8"<b>„Aufnahmedaten übernehmen (GPS, Datum)“</b>: der Haken neben den Export-Knöpfen. Fotos und "
                          u8"Videos tragen unsichtbare Zusatzinformationen: Ort, Datum, Kamera- oder "
                          u8"Handymodell. Mit Haken gehen sie in den Export, ohne Haken bleiben sie draußen. Der "
                          u8"Haken wird gespeichert. Was das Bild selbst beschreibt, bleibt immer erhalten: die "
                          u8"360°-Werte, damit Rundum-Fotos und -Videos weiter rundum angezeigt werden, und das "
                          u8"Farbprofil."),
                        u(u8"<b>Achtung:</b> GPS-Koordinaten verraten, wo eine Datei aufgenommen wurde, zum "
                          u8"Beispiel deine Wohnadresse. Personen unkenntlich zu machen schützt davor nicht. Wer "
                          u8"Dateien ins Internet stellt, lässt den Haken besser weg."),
                    },
                    c.value("warn")));
  return page(c, u(u8"Erste Schritte mit Vandrell"),
              u(u8"Vandrell macht Personen, Fahrzeuge und Zweiräder in Fotos und Videos unkenntlich – "
                u8"automatisch per KI oder von Hand. Alles passiert direkt auf deinem PC:"),
              u(u8"Deine Dateien verlassen niemals dein Gerät."), cards);
}

// Takes the same arguments as html_de, so build_howto_dialog can choose between them with one
// condition. Its texts are written out here and not looked up from the German ones: an edit there
// has no effect here.
QString html_en(const GuideColors& c, const QString& runtime, const GuideFacts& facts) {
  const Body b{c.value("text")};
  const QString x = colored_bold(DELETE_RED, u(u8"✕"));
  const QString green = colored_bold(EXEMPT_GREEN, "Green frame");
  QStringList cards;
  cards << card(c, "Quick start in 3 steps",
                b.list("ol", {
                    u(u8"<b>Drop your files</b> – drag photos, videos or whole folders into the window, or use "
                      u8"“Add files”."),
                    u(u8"Click <b>“Start AI detection”</b> – Vandrell finds people, vehicles and two-wheelers "
                      u8"and makes them unrecognizable."),
                    u(u8"<b>“Export all”</b> – the finished files are saved in original quality, videos "
                      u8"with their original sound."),
                }));
  cards << card(c, "The before/after divider",
                b.paragraphs({"After the preview, the original is on the left and the result on the right. "
                              "Drag the blue handle left or right to compare them. Blue markings and detection "
                              "frames are shown only on the original side."}));
  // Seven entries, in the order of the German list. Commas separate them, while plain literals
  // without a comma between them run together into one, so a forgotten comma there would merge two
  // bullets without a compile error.
  cards << card(c, "Automatic detection",
                b.list("ul", {
                    u(u8"<b>Checkboxes top left:</b> what is to be made unrecognizable. Motorcycle license "
                      u8"plates count as “two-wheelers”!"),
                    u(u8"<b>Detection model (Standard/High):</b> “High” uses a larger AI model and finds more, "
                      u8"including smaller or more distant people and vehicles, but needs somewhat more "
                      u8"computing time. It works for photos and videos."),
                    u(u8"<b>In use:</b> ") + runtime.toHtmlEscaped() +
                        u(u8". YOLOX-Nano comes with the program; put yolox_s.onnx (“Standard”) or yolox_m.onnx "
                          u8"(“High”) into the models/yolox folder and Vandrell uses that model."),
                    "<b>Method &amp; strength:</b> pixelate or blur; set the intensity with the slider.",
                    "<b>Margin around objects:</b> a safety zone around every detection so that, for example, "
                    "hair or shoes do not stay sharp. The frames in the preview show the area including the "
                    "padding.",
                    "<b>Sensitivity:</b> how strictly the AI detects. Higher means more is detected, including "
                    "partly hidden or distant people. When in doubt, set it higher.",
                    "<b>Quality (Fast/Normal/Accurate):</b> how thoroughly the search runs. Higher levels also "
                    "find small or far-away people and vehicles, in photos and videos, but take longer.",
                }));
  // A plain literal can be added to x because x is a QString; two plain literals joined with +
  // would not compile.
  cards << card(c, "Manual touch-up",
                b.paragraphs({"The <b>Brush</b> paints over an area, and the result shows at once. The "
                              "<b>Eraser</b> removes what was painted. A <b>Rectangle</b> is dragged open, resized "
                              "at its corners, moved, and deleted with the red " +
                              x +
                              u(u8". Manual areas also work entirely without AI. “Reset areas” makes the file "
                                u8"unedited again.")}));
  cards << card(c, "Exceptions: what should stay sharp",
                b.paragraphs({u(u8"A <b>Protected area</b> is a green rectangle in which the automatic detection "
                                u8"hides nothing – meant for things that always lie at the same place in the "
                                u8"picture and are detected by mistake: your own vehicle below a 360° camera, a "
                                u8"logo, a poster. <b>Switch off a single detection:</b> with no tool active, "
                                u8"click a detection frame – it turns gray and dashed, and a second click selects "
                                u8"it again.<br><br>Both are bound to the <b>position in the image</b>, not to the "
                                u8"person or the vehicle. In a video they apply to every frame at the same place, "
                                u8"so whoever walks through a protected area is visible there. The status line "
                                u8"names every exception. What you mark with the brush or a rectangle is made "
                                u8"unrecognizable inside a protected area too.")}));
  // The pieces add no spaces of their own, so the blanks around the green wording and after the
  // blur or pixelate sentence must stay in the literals.
  cards << card(c, "Keep a person visible (experimental, videos only)",
                b.paragraphs({u(u8"To keep a person visible in a video, click their frame after “Start AI "
                                u8"detection”, with no tool active. Vandrell analyzes the video once and then "
                                u8"follows the person, even when they leave the picture and come back.<br><br>"
                                u8"<b>Check before exporting:</b> go through the video with the timeline. A ") +
                              green +
                              u(u8" means the person stays visible; the green stretches above the timeline show "
                                u8"where that holds. If the person has a normal frame again, the tracking has lost "
                                u8"them – click them again there. A click on a green frame withdraws the "
                                u8"exemption.<br><br>") +
                              (facts.blur ? u(u8"When in doubt, Vandrell blurs. ") : u(u8"When in doubt, Vandrell pixelates. ")) +
                              u(u8"Very similarly dressed "
                                u8"people can be mixed up, so no green should lie on another person. Vehicles and "
                                u8"two-wheelers cannot be followed; a click only deselects them at that place. "
                                u8"With “Head/face only”, click the head: the whole person is still what is "
                                u8"followed, and their head stays visible.")}));
  cards << card(c, "Videos",
                b.paragraphs({
                    u(u8"The timeline jumps to any place so you can check the result, and <b>▶</b> plays the "
                      u8"anonymized preview. Manual areas apply to the whole video (handy for a sign or the "
                      u8"neighboring property). The export carries the original sound."),
                    u(u8"<b>Keys:</b> <b>←</b> / <b>→</b> one frame back / forward, <b>↑</b> / <b>↓</b> ") + seconds_en(facts.seek_seconds) +
                        u(u8" forward / back, the <b>space bar</b> starts and pauses playback. Set the jump "
                      u8"distance under <i>Settings → Jump distance of the arrow keys</i>. While a video is "
                      u8"shown, these keys control the video, except in text fields. The space bar also operates "
                      u8"a button, checkbox or list that you selected with the Tab key; after a mouse click it "
                      u8"controls the video."),
                    u(u8"<b>Export only a section:</b> drag the two small triangles above the timeline to the "
                      u8"start and the end, or press <b>I</b> (start) and <b>O</b> (end) at the current frame; "
                      u8"<b>X</b> clears the range (also in the <i>Video</i> menu). Only this section is then "
                      u8"exported, as its own shorter video, and detection and analysis run only there – for "
                      u8"long videos this saves most of the computing time."),
                    "<b>People missed?</b> Set the <b>sensitivity</b> higher; then partly hidden or distant "
                    "people are detected more readily.",
                }));
  // Four entries like the German card, with the note on GPS last so that it gets the warn colour.
  cards << card(c, u(u8"Export – what applies?"),
                b.paragraphs(
                    {
                        "Every file is exported <b>exactly as its preview looks</b>. Files you have not touched "
                        "get the AI detection according to the checkboxes in the batch export.",
                        u(u8"On export, Vandrell asks for the target folder and proposes the <b>folder of the "
                          u8"originals</b>, so one click on “Select folder” is enough when the results are to go "
                          u8"there. <b>“Open target folder”</b> at the bottom left leads to the finished files "
                          u8"at any time."),
                        u(u8"<b>“Keep capture data (GPS, date)”</b>: the checkbox beside the export buttons. Photos "
                          u8"and videos carry invisible extra information: place, date, camera or phone model. "
                          u8"Checked, it goes into the export; unchecked, it stays out. The checkbox is "
                          u8"remembered. What describes the image itself is always kept: the 360° values, so "
                          u8"that all-round photos and videos are still shown all round, and the color "
                          u8"profile."),
                        "<b>Note:</b> GPS coordinates reveal where a file was taken, for example your home "
                        "address. Making people unrecognizable does not protect against that. If you put files on the "
                        "internet, better leave the checkbox unticked.",
                    },
                    c.value("warn")));
  // The promise begins in lower case: it completes the sentence the introduction leaves open with
  // its colon.
  return page(c, "Getting started with Vandrell",
              u(u8"Vandrell anonymizes people, vehicles and two-wheelers in photos and videos – automatically "
                u8"via AI or by hand. Everything happens directly on your PC:"),
              "your files never leave your device.", cards);
}

// Builds the dialog without showing it; the caller decides when to run it. The unique_ptr owns it
// although it also has a parent: deleting the dialog takes it off the parent's child list, so the
// pointer must go before the parent does.
std::unique_ptr<QDialog> build_howto_dialog(QWidget* parent, const Palette& palette, const QString& runtime,
                                           const GuideFacts& facts) {
  const GuideColors colors = guide_colors(palette);
  // Language code "en" gets the English page; every other language gets German, the language of
  // the source texts.
  const QString html = current_language() == QLatin1String("en") ? html_en(colors, runtime, facts)
                                                                  : html_de(colors, runtime, facts);

  auto dialog = std::make_unique<QDialog>(parent);
  dialog->setWindowTitle(vandrell::tr("Anleitung"));
  dialog->resize(720, 640);

  auto* browser = new QTextBrowser(dialog.get());
  browser->setOpenExternalLinks(true);
  browser->setHtml(html);
  // Gives the browser the window's background, while the cards bring their own, "surface". Text
  // colours are not set here, since the HTML carries them itself.
  browser->setStyleSheet("QTextBrowser { background: " + palette.window + "; border: none; padding: 8px; }");

  auto* close = new QPushButton(vandrell::tr("Schließen"), dialog.get());
  close->setObjectName("primary");
  // accept ends the event loop that exec runs in show_howto; its result is not read there.
  QObject::connect(close, &QPushButton::clicked, dialog.get(), &QDialog::accept);

  auto* row = new QHBoxLayout;
  row->addStretch(1);
  row->addWidget(close);

  // Passing the dialog installs this layout on it; row was made without a parent and becomes this
  // layout's property through addLayout.
  auto* layout = new QVBoxLayout(dialog.get());
  layout->addWidget(browser);
  layout->addLayout(row);

  apply_titlebar(dialog.get(), palette);
  return dialog;
}

}  // namespace detail

// Blocks until the user closes the guide: exec runs an event loop of its own and the dialog is
// modal meanwhile. The local unique_ptr then deletes it on return, so every call builds a new page
// with the language, colours and facts of that moment.
void show_howto(QWidget* parent, const Palette& palette, const QString& runtime, const GuideFacts& facts) {
  const auto dialog = detail::build_howto_dialog(parent, palette, runtime, facts);
  dialog->exec();
}

}  // namespace vandrell
