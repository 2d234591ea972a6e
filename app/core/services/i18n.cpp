/*
 * Turns the program's German texts into the language of the session and fills values into them.
 * The German sentence itself is the lookup key: a flag picks the language, and in English a hash
 * built once from the table of pairs supplies the translation, while German returns the key
 * untouched. Templates are translated first and filled afterwards, so the table holds them with
 * their {name} placeholders. Values become text as soon as a TrArg is built, which leaves the
 * filling with plain strings. Set the flag before fetching texts, because a string already handed
 * out keeps its language.
 */
#include "services/i18n.h"

#include "services/app_identity.h"

#include <QHash>

#include <atomic>
#include <charconv>
#include <span>
#include <string>

namespace vandrell {

namespace {

// Written by start-up before any worker exists; atomic only so that a late
// write is not a data race for readers on other threads.
std::atomic<bool> _english{false};

// Builds the pairs, German first and English second. en_table runs this once and keeps the result,
// and _index hashes it. A German text here must match the one given to tr or trf character for
// character, including line breaks and quotation marks; after a change on one side alone the
// lookup misses and English sessions show the German text. No text may be fetched through tr while
// the table is being built: in an English session that would enter the initialisation of a static
// that is still running.
std::vector<std::pair<QString, QString>> _build_table() {
  std::vector<std::pair<QString, QString>> t;
  // A capacity hint, not a limit: the vector grows beyond it by itself, so a new entry needs no
  // change here.
  t.reserve(260);
  // Both texts are read as UTF-8 up to their terminating zero, so umlauts, dashes and typographic
  // quotes arrive intact whatever code page the system uses. Taking char8_t pointers makes the
  // compiler turn down a literal without the u8 prefix. The two parameters have the same type, so
  // swapped arguments would still compile; German has to come first.
  const auto add = [&t](const char8_t* de, const char8_t* en) {
    t.emplace_back(QString::fromUtf8(de), QString::fromUtf8(en));
  };

  // Menus and the restart notice.
  add(u8"&Datei", u8"&File");
  // This text and the one without the ellipsis further down are separate keys, since the lookup
  // compares whole strings. The ellipsis is a single character; a caller that writes three dots
  // instead gets the German text back in an English session.
  add(u8"Dateien hinzufügen…", u8"Add files…");
  add(u8"Liste leeren", u8"Clear list");
  add(u8"Beenden", u8"Quit");
  // In a Qt menu title the ampersand marks the next letter as the keyboard shortcut. It belongs to
  // the key, so the caller has to pass it along. The letters differ within each language: D, E, H
  // and V for &Datei, &Einstellungen, &Hilfe and &Video, and F, S, H and V in English. Two titles
  // with the same letter in one menu bar would make the shortcut ambiguous.
  add(u8"&Einstellungen", u8"&Settings");
  add(u8"Erscheinungsbild", u8"Appearance");
  add(u8"Dunkel", u8"Dark");
  add(u8"Hell", u8"Light");
  add(u8"System folgen", u8"Follow system");
  add(u8"Sprache", u8"Language");
  add(u8"Automatisch (Windows-Sprache)", u8"Automatic (Windows language)");
  add(u8"Automatisch (macOS-Sprache)", u8"Automatic (macOS language)");
  add(u8"Automatisch (Systemsprache)", u8"Automatic (system language)");
  // The about box's description and the detection runtime it names.
  add(u8"Anonymisiert Fotos, 360°-Fotos und Videos – vollständig lokal auf deinem Gerät. Es werden keine Daten hochgeladen, keine Cloud genutzt und keine Telemetrie gesendet.<br><br>Erkennung: {runtime}.<br>Drittkomponenten: siehe Hilfe → Lizenzen.",
      u8"Anonymizes photos, 360° photos and videos – entirely locally on your device. No data is uploaded, no cloud is used and no telemetry is sent.<br><br>Detection: {runtime}.<br>Third-party components: see Help → Licenses.");
  add(u8"{network} über ONNX Runtime mit DirectML (Grafikkarte)", u8"{network} via ONNX Runtime with DirectML (graphics card)");
  add(u8"{network} über ONNX Runtime (Prozessor)", u8"{network} via ONNX Runtime (processor)");
  // The engine line when another network stands in for the chosen one.
  add(u8"Das Modell „{model}“ ({file}) ist nicht installiert – stattdessen läuft {network}.",
      u8"The model “{model}” ({file}) is not installed – {network} runs instead.");
  add(u8"Das Modell „{model}“ ({file}) konnte nicht geladen werden – stattdessen läuft {network}.",
      u8"The model “{model}” ({file}) could not be loaded – {network} runs instead.");
  add(u8"OpenVINO™ (Open-Model-Zoo-Modell person-vehicle-bike-detection-crossroad-0078) auf dem Prozessor",
      u8"OpenVINO™ (Open Model Zoo model person-vehicle-bike-detection-crossroad-0078) on the processor");
  add(u8"noch kein Erkennungsmodell geladen", u8"no detection model loaded yet");
  add(u8"Standardeinstellungen wiederherstellen", u8"Restore default settings");
  add(u8"&Hilfe", u8"&Help");
  // This pair bypasses add because its texts are put together at run time from the words,
  // WEBSITE_DOMAIN and a closing bracket. The key therefore changes with the constant, and a
  // caller has to arrive at the same German text, or the lookup finds nothing. The bracket is a
  // char16_t, which QString appends as one character.
  t.emplace_back(QString::fromUtf8(u8"Webseite (") + QString::fromUtf8(WEBSITE_DOMAIN) + u')',
                 QString::fromUtf8(u8"Website (") + QString::fromUtf8(WEBSITE_DOMAIN) + u')');
  add(u8"Kontakt", u8"Contact");
  add(u8"Impressum", u8"Legal notice");
  // Two German texts share one English text here, and Personen and Menschen below both become
  // People. The index allows this, as it is keyed by the German side alone. It also means that an
  // English text cannot be traced back to its German key.
  add(u8"Datenschutz", u8"Privacy policy");
  add(u8"Datenschutzerklärung", u8"Privacy policy");
  add(u8"Lizenzbedingungen", u8"License terms");
  add(u8"Lizenzbedingungen (EULA)", u8"License terms (EULA)");
  add(u8"Nach Updates suchen…", u8"Check for updates…");
  add(u8"Über Vandrell", u8"About Vandrell");
  add(u8"Lizenzen", u8"Licenses");
  add(u8"Sprache gespeichert. Bitte schließe Vandrell und starte es neu, damit die neue Sprache angezeigt wird.", u8"Language saved. Please close Vandrell and start it again for the new language to be shown.");

  // Anonymisation panel: classes, method, detection options.
  add(u8"ANONYMISIEREN", u8"ANONYMIZE");
  add(u8"Personen", u8"People");
  add(u8"Person", u8"Person");
  add(u8"Menschen", u8"People");
  add(u8"Fahrzeuge", u8"Vehicles");
  add(u8"Fahrzeug", u8"Vehicle");
  add(u8"Zweiräder (Fahrrad/Motorrad)", u8"Two-wheelers (bike/motorbike)");
  add(u8"Zweiräder", u8"Two-wheelers");
  add(u8"Zweirad", u8"Two-wheeler");
  add(u8"Köpfe", u8"Heads");
  add(u8"Kopf", u8"Head");
  add(u8"Bei Personen", u8"For people");
  // This label and the next are quoted in the longer explanations below, in both languages.
  // Whoever renames one has to change those texts as well, or they send the user to a choice that
  // no longer exists. The same holds for the quality levels, the detection models and the button
  // that starts the detection.
  add(u8"Ganze Person", u8"Full person");
  add(u8"Nur Kopf/Gesicht", u8"Head/face only");
  // The compiler joins neighbouring literals that have no comma between them, so the whole
  // paragraph is a single key with its line breaks and bullets. The comma after the last German
  // line separates the two languages; without it everything would become one text and add would
  // lack its second argument, which does not compile.
  add(u8"Wie viel von einer Person unkenntlich gemacht wird:\n"
      u8"\n"
      u8"• Ganze Person – die komplette Silhouette wird unkenntlich gemacht. Sicherste Variante, weil Personen auch an Kleidung, Statur oder Haltung wiedererkennbar sind.\n"
      u8"• Nur Kopf/Gesicht – es wird nur der Kopf unkenntlich gemacht. Das Bild bleibt ansehnlicher, aber die Person kann unter Umständen weiterhin identifizierbar sein.\n"
      u8"\n"
      u8"Achtung: Für eine DSGVO-konforme Veröffentlichung ist „Ganze Person“ die sichere Wahl. „Nur Kopf/Gesicht“ bitte nur verwenden, wenn das im Einzelfall geprüft wurde.\n"
      u8"\n"
      u8"Wird kein Gesicht gefunden (abgewandter Kopf, Helm, Unschärfe), macht Vandrell trotzdem den geschätzten Kopfbereich unkenntlich – es bleibt also keine erkannte Person offen.",
      u8"How much of a person is made unrecognizable:\n"
      u8"\n"
      u8"• Full person – the complete silhouette is made unrecognizable. The safest option, because people can also be recognized by their clothing, build or posture.\n"
      u8"• Head/face only – only the head is made unrecognizable. The image stays more pleasant to look at, but the person may still be identifiable.\n"
      u8"\n"
      u8"Caution: for GDPR-compliant publication, “Full person” is the safe choice. Please use “Head/face only” only after checking it case by case.\n"
      u8"\n"
      u8"If no face is found (head turned away, helmet, blur), Vandrell still makes the estimated head area unrecognizable – so no detected person is left uncovered.");
  // This warning and the next differ in the effect they name, pixelating or blurring, and the
  // caller picks one. They are full sentences because the German verb for blurring splits around
  // its object (zeichnet ... weich) while the one for pixelating does not, so a word filled into
  // one gap could not serve both. The same pairing returns in several texts below, so a change to
  // one half usually belongs in the other too.
  add(u8"„Nur Kopf/Gesicht“ verpixelt deutlich weniger Fläche. Personen bleiben dadurch an Kleidung, Statur oder Umgebung unter Umständen wiedererkennbar.\n"
      u8"\n"
      u8"Für eine DSGVO-konforme Veröffentlichung ist „Ganze Person“ die sichere Wahl. Bitte im Einzelfall prüfen.",
      u8"“Head/face only” pixelates a much smaller area. People may therefore still be recognizable by their clothing, build or surroundings.\n"
      u8"\n"
      u8"For GDPR-compliant publication, “Full person” is the safe choice. Please check case by case.");
  add(u8"„Nur Kopf/Gesicht“ zeichnet deutlich weniger Fläche weich. Personen bleiben dadurch an Kleidung, Statur oder Umgebung unter Umständen wiedererkennbar.\n"
      u8"\n"
      u8"Für eine DSGVO-konforme Veröffentlichung ist „Ganze Person“ die sichere Wahl. Bitte im Einzelfall prüfen.",
      u8"“Head/face only” blurs a much smaller area. People may therefore still be recognizable by their clothing, build or surroundings.\n"
      u8"\n"
      u8"For GDPR-compliant publication, “Full person” is the safe choice. Please check case by case.");
  add(u8"Das Modell zur Gesichtserkennung wurde nicht gefunden (models/yunet). Vandrell zeichnet stattdessen den geschätzten Kopfbereich der erkannten Personen weich – etwas gröber, aber lückenlos.", u8"The face detection model was not found (models/yunet). Vandrell blurs the estimated head area of the detected people instead – somewhat coarser, but without gaps.");
  add(u8"Das Modell zur Gesichtserkennung wurde nicht gefunden (models/yunet). Vandrell verpixelt stattdessen den geschätzten Kopfbereich der erkannten Personen – etwas gröber, aber lückenlos.", u8"The face detection model was not found (models/yunet). Vandrell pixelates the estimated head area of the detected people instead – somewhat coarser, but without gaps.");
  add(u8"METHODE", u8"METHOD");
  add(u8"Weichzeichnen (Blur)", u8"Blur");
  add(u8"Verpixeln (Pixelate)", u8"Pixelate");
  add(u8"Stärke", u8"Strength");
  add(u8"Rand um Objekte", u8"Margin around objects");
  add(u8"Qualität", u8"Quality");
  add(u8"Schnell", u8"Fast");
  add(u8"Normal", u8"Normal");
  add(u8"Genau", u8"Accurate");
  add(u8"Beschleunigung", u8"Acceleration");
  add(u8"Automatisch", u8"Automatic");
  add(u8"Grafikkarte (schneller)", u8"Graphics card (faster)");
  add(u8"Prozessor (CPU)", u8"Processor (CPU)");
  add(u8"360°-Foto-Modus", u8"360° photo mode");
  add(u8"Für sehr breite Rundum-Fotos: analysiert das Bild in überlappenden Ausschnitten.", u8"For very wide panoramic photos: analyzes the image in overlapping sections.");
  add(u8"Methode", u8"Method");
  // A text that reads the same in both languages still gets its pair. On screen it makes no
  // difference, since tr returns the key when nothing is found, but it lets a check of the table
  // tell a text that needs no translation from one that was forgotten.
  add(u8"OK", u8"OK");
  add(u8"Verstanden", u8"Got it");
  add(u8"(empfohlen)", u8"(recommended)");
  add(u8"Weichzeichnen macht Bereiche unscharf, Verpixeln ersetzt sie durch grobe Blöcke. Beides macht Personen und Kennzeichen unkenntlich.", u8"Blurring makes areas unsharp, pixelating replaces them with coarse blocks. Both make people and license plates unrecognizable.");
  add(u8"Wie stark unscharf bzw. wie grob verpixelt wird. Höher = stärker unkenntlich.", u8"How strongly areas are blurred or how coarsely they are pixelated. Higher = harder to recognize.");
  add(u8"Sicherheitszone rund um jede Erkennung, damit z. B. Haare oder Schuhe nicht scharf bleiben. Höher = größerer unkenntlicher Bereich.", u8"Safety zone around every detection so that, for example, hair or shoes do not stay sharp. Higher = larger unrecognizable area.");
  // Nearly the same explanation stands further down, with a slash in place of the word oder and
  // without the blank line. To the lookup these are two unrelated keys, so a new wording has to be
  // entered in both if it is meant for both.
  add(u8"Wie streng die KI erkennt. Höher = mehr wird erkannt (auch teilverdeckte oder entfernte Personen), aber evtl. mehr Fehlerkennungen. Niedriger = nur klare Treffer.\n"
      u8"\n"
      u8"Im Zweifel höher stellen – lieber zu viel unkenntlich machen als eine Person übersehen.",
      u8"How strictly the AI detects. Higher = more is detected (including partly hidden or distant people), but possibly more false detections. Lower = only clear hits.\n"
      u8"\n"
      u8"If in doubt, set it higher – better to hide too much than to miss a person.");
  add(u8"Welches KI-Modell erkennt:\n"
      u8"\n"
      u8"• Standard – schnell, für die meisten Fälle ausreichend.\n"
      u8"• Hoch – findet etwas mehr (auch kleinere/entfernte Objekte), ist aber deutlich langsamer – besonders ohne Grafikkarte kann sich die Verarbeitung ungefähr verdoppeln.\n"
      u8"\n"
      u8"Tipp: Mit Grafikkarte ist der Unterschied kaum spürbar. Ohne Grafikkarte lieber bei „Standard“ bleiben.",
      u8"Which AI model detects:\n"
      u8"\n"
      u8"• Standard – fast, sufficient for most cases.\n"
      u8"• High – finds somewhat more (including smaller/distant objects), but is considerably slower – especially without a graphics card, processing can take roughly twice as long.\n"
      u8"\n"
      u8"Tip: with a graphics card the difference is hardly noticeable. Without a graphics card, better stay with “Standard”.");
  add(u8"Wie gründlich nach Personen und Fahrzeugen gesucht wird:\n"
      u8"\n"
      u8"• Schnell – am schnellsten; kleine oder entfernte Objekte werden am ehesten übersehen.\n"
      u8"• Normal – findet deutlich mehr kleine und entfernte Objekte.\n"
      u8"• Genau – findet am meisten, braucht aber spürbar länger, vor allem ohne Grafikkarte.\n"
      u8"\n"
      u8"Fotos werden ab „Normal“ zusätzlich in überlappenden Ausschnitten analysiert, Videos in höherer Auflösung.",
      u8"How thoroughly people and vehicles are searched for:\n"
      u8"\n"
      u8"• Fast – the fastest; small or distant objects are the most likely to be missed.\n"
      u8"• Normal – finds considerably more small and distant objects.\n"
      u8"• Accurate – finds the most, but takes noticeably longer, especially without a graphics card.\n"
      u8"\n"
      u8"From “Normal” upwards, photos are additionally analyzed in overlapping sections, videos at a higher resolution.");
  add(u8"Wo die Erkennung rechnet:\n"
      u8"\n"
      u8"• Automatisch – nutzt die Grafikkarte, wenn eine geeignete gefunden wird, sonst den Prozessor.\n"
      u8"• Grafikkarte – am schnellsten.\n"
      u8"• Prozessor (CPU) – funktioniert überall, ist aber deutlich langsamer.\n"
      u8"\n"
      u8"Das Erkennungsergebnis ist auf Grafikkarte und Prozessor gleich – es ändert sich nur die Geschwindigkeit.",
      u8"Where detection runs:\n"
      u8"\n"
      u8"• Automatic – uses the graphics card if a suitable one is found, otherwise the processor.\n"
      u8"• Graphics card – the fastest.\n"
      u8"• Processor (CPU) – works everywhere, but is considerably slower.\n"
      u8"\n"
      u8"The detection result is the same on graphics card and processor – only the speed changes.");
  add(u8"Für sehr breite Rundum-/360°-Fotos: analysiert das Bild in überlappenden Ausschnitten, damit auch am Rand nichts übersehen wird.", u8"For very wide panoramic/360° photos: analyzes the image in overlapping sections so that nothing is missed at the edges either.");
  add(u8"Erkennungsmodell", u8"Detection model");
  add(u8"Standard", u8"Standard");
  add(u8"Hoch", u8"High");
  add(u8"Welches KI-Modell erkennt. „Hoch“ findet mehr (auch kleinere/entfernte Personen), braucht aber mehr Rechenzeit. Wirkt bei Fotos und Videos.", u8"Which AI model detects. “High” finds more (including smaller/distant people), but needs more computing time. Applies to photos and videos.");
  add(u8"Gilt für Fotos: Höhere Stufen analysieren das Bild in überlappenden Ausschnitten und finden dadurch auch kleine oder entfernte Personen – dafür dauert die Verarbeitung etwas länger.", u8"Applies to photos: higher levels analyze the image in overlapping sections and therefore also find small or distant people – processing takes somewhat longer in return.");
  add(u8"Empfindlichkeit", u8"Sensitivity");
  add(u8"Wie streng die KI erkennt. Höher = mehr wird erkannt (auch teilverdeckte/entfernte Personen), aber evtl. mehr Fehlerkennungen. Niedriger = nur klare Treffer.\n"
      u8"Im Zweifel höher stellen – lieber zu viel unkenntlich machen als eine Person übersehen.",
      u8"How strictly the AI detects. Higher = more is detected (including partly hidden/distant people), but possibly more false detections. Lower = only clear hits.\n"
      u8"If in doubt, set it higher – better to hide too much than to miss a person.");
  add(u8"„Automatisch“ nutzt die Grafikkarte, wenn eine geeignete gefunden wird.", u8"“Automatic” uses the graphics card if a suitable one is found.");

  // Manual areas, protected area and keeping a person visible.
  add(u8"MANUELL", u8"MANUAL");
  add(u8"ANSICHT", u8"VIEW");
  add(u8"Bereiche zurücksetzen", u8"Reset areas");
  add(u8"Entfernt manuelle Bereiche und die automatische Verpixelung dieser Datei. Die Klassen-Haken oben aktivieren die Automatik wieder.", u8"Removes manual areas and the automatic pixelation of this file. The class checkboxes above turn the automatic mode back on.");
  add(u8"Erkennungsrahmen anzeigen", u8"Show detection boxes");
  add(u8"Blendet die KI-Erkennungsrahmen (Mensch/Fahrzeug/Bike) in der Vorschau ein oder aus. Deine eigenen Markierungen sind immer sichtbar.", u8"Shows or hides the AI detection boxes (person/vehicle/Bike) in the preview. Your own markings are always visible.");
  add(u8"Pinsel", u8"Brush");
  add(u8"Radierer", u8"Eraser");
  add(u8"Rechteck", u8"Rectangle");
  add(u8"Masken löschen", u8"Clear masks");
  add(u8"Pinselgröße", u8"Brush size");
  add(u8"Rechteck aufziehen – danach mit den Ecken skalieren, durch Ziehen verschieben, mit dem X löschen", u8"Drag out a rectangle – then resize it by its corners, move it by dragging, delete it with the X");
  add(u8"Entfernt gemalte Pinselbereiche", u8"Removes painted brush areas");
  add(u8"Schutzbereich", u8"Protected area");
  add(u8"Bereich aufziehen, in dem die automatische Erkennung nichts unkenntlich macht – zum Beispiel das eigene Fahrzeug unter einer 360°-Kamera.\n"
      u8"\n"
      u8"Im Video gilt der Bereich für alle Bilder an derselben Stelle: Wer hindurchläuft, bleibt dort sichtbar.\n"
      u8"\n"
      u8"Eigene Rechtecke und Pinselstriche wirken auch im Schutzbereich.\n"
      u8"\n"
      u8"Einzelne Erkennungen lassen sich auch ohne Werkzeug per Klick auf ihren Rahmen ab- und wieder anwählen.",
      u8"Drag out an area in which automatic detection hides nothing – for example your own vehicle under a 360° camera.\n"
      u8"\n"
      u8"In a video the area applies to all frames at the same position: anyone walking through it stays visible there.\n"
      u8"\n"
      u8"Your own rectangles and brush strokes apply even inside the protected area.\n"
      u8"\n"
      u8"Individual detections can also be deselected and selected again without a tool by clicking their box.");
  add(u8"bleibt sichtbar", u8"stays visible");
  add(u8"hier überdeckt, wird anonymisiert", u8"covered here, gets anonymized");
  add(u8"überdeckt", u8"covered");  // the short form, where the whole tag finds no place
  // The placeholder moves from the front of the German sentence to the end of the English one.
  // That works because _fill matches values by name and not by position: with name = a.jpg the
  // result is "a.jpg wird gelesen…" or "Reading a.jpg…". A translation may reorder placeholders,
  // repeat one or leave one out, but a name that the caller does not pass is an error.
  add(u8"{name} wird gelesen…", u8"Reading {name}…");
  add(u8"{name}: Analyse abgeschlossen.", u8"{name}: analysis finished.");
  add(u8"Nichts wird automatisch weichgezeichnet", u8"Nothing is blurred automatically");
  add(u8"Nichts wird automatisch verpixelt", u8"Nothing is pixelated automatically");
  add(u8"{n} ausgenommen (bleibt sichtbar)", u8"{n} excluded (stays visible)");
  add(u8"Das Video konnte nicht analysiert werden.", u8"The video could not be analyzed.");
  // The notice on the first pick, in parts: two of them name the chosen effect.
  add(u8"Person ausnehmen (experimentell)", u8"Keep a person visible (experimental)");
  add(u8"Vandrell verfolgt die angeklickte Person durch das Video und lässt sie unverpixelt. Dafür wird das Video einmal ganz analysiert.",
      u8"Vandrell tracks the clicked person through the video and leaves them unpixelated. For this, the whole video is analyzed once.");
  add(u8"Vandrell verfolgt die angeklickte Person durch das Video und lässt sie scharf. Dafür wird das Video einmal ganz analysiert.",
      u8"Vandrell tracks the clicked person through the video and leaves them unblurred. For this, the whole video is analyzed once.");
  add(u8"Bitte prüfe das Ergebnis vor dem Export in der Zeitleiste:\n"
      u8"• Grüner Rahmen: Die Person bleibt sichtbar.\n"
      u8"• Ist sie wieder normal umrandet, hat die Verfolgung sie verloren – dort einfach noch einmal anklicken.\n"
      u8"• Achte darauf, dass kein grüner Rahmen auf einer anderen Person liegt. Ein Klick auf einen grünen Rahmen nimmt die Ausnahme zurück.",
      u8"Please check the result on the timeline before exporting:\n"
      u8"• Green box: the person stays visible.\n"
      u8"• If they are outlined normally again, tracking has lost them – simply click them again there.\n"
      u8"• Make sure that no green box lies on a different person. Clicking a green box undoes the exception.");
  add(u8"Im Zweifel verpixelt Vandrell. Sehr ähnlich gekleidete Personen können verwechselt werden.",
      u8"If in doubt, Vandrell pixelates. People dressed very similarly can be mixed up.");
  add(u8"Im Zweifel zeichnet Vandrell weich. Sehr ähnlich gekleidete Personen können verwechselt werden.",
      u8"If in doubt, Vandrell blurs. People dressed very similarly can be mixed up.");
  add(u8"Das Video wird noch analysiert – bitte kurz warten.", u8"The video is still being analyzed – please wait a moment.");
  add(u8"Zu diesem Kopf wurde keine Person erkannt, der die Verfolgung folgen könnte. Ein weiterer Klick wählt ihn nur an dieser Stelle ab.", u8"No person was detected for this head that tracking could follow. Another click deselects it at this point only.");
  add(u8"An dieser Stelle ließ sich die Person nicht verfolgen – bitte in einem anderen Bild noch einmal anklicken.", u8"The person could not be tracked at this point – please click them again in a different frame.");
  add(u8"Hier steht eine weitere Person zu dicht an der angeklickten – bitte die Person in einem anderen Bild anklicken, in dem sie frei steht.", u8"Another person stands too close to the one clicked here – please click the person in a different frame where they stand apart.");
  add(u8"In diesem Bild ist unsicher, wer die angeklickte Person ist – bitte in einem anderen Bild noch einmal anklicken.", u8"In this frame it is uncertain who the clicked person is – please click them again in a different frame.");
  // This text and the next two repeat the three refusals above with a suggested moment. They are
  // separate texts because a placeholder without a value is an error, and an empty value would end
  // the sentence in "for example at .". A caller with no better frame to offer therefore takes the
  // version without {time}.
  add(u8"An dieser Stelle ließ sich die Person nicht verfolgen – bitte in einem anderen Bild noch einmal anklicken, zum Beispiel bei {time}.", u8"The person could not be tracked at this point – please click them again in a different frame, for example at {time}.");
  add(u8"Hier steht eine weitere Person zu dicht an der angeklickten – bitte die Person in einem anderen Bild anklicken, in dem sie frei steht, zum Beispiel bei {time}.", u8"Another person stands too close to the one clicked here – please click the person in a different frame where they stand apart, for example at {time}.");
  add(u8"In diesem Bild ist unsicher, wer die angeklickte Person ist – bitte in einem anderen Bild noch einmal anklicken, zum Beispiel bei {time}.", u8"In this frame it is uncertain who the clicked person is – please click them again in a different frame, for example at {time}.");
  add(u8"Person ausnehmen wirkt hier nicht – alles wird weichgezeichnet", u8"Keeping a person visible does not work here – everything is blurred");
  add(u8"Person ausnehmen wirkt hier nicht – alles wird verpixelt", u8"Keeping a person visible does not work here – everything is pixelated");
  add(u8"Ausnahme wird neu berechnet…", u8"Recalculating the exception…");
  // Four versions cover the cases: no restriction, some visible nowhere, some covered in this
  // frame, and both. Each clause appears just when its text is chosen, so no message has to say "0
  // of them". With n = 3, nowhere = 1 and here = 1 the last version begins "3 person(s) kept
  // visible, 1 of them visible nowhere and 1 covered in this frame".
  add(u8"{n} Person(en) ausgenommen (experimentell) – bitte in der Zeitleiste prüfen", u8"{n} person(s) kept visible (experimental) – please check on the timeline");
  add(u8"{n} Person(en) ausgenommen, davon {nowhere} nirgends sichtbar (experimentell) – bitte in der Zeitleiste prüfen", u8"{n} person(s) kept visible, {nowhere} of them visible nowhere (experimental) – please check on the timeline");
  add(u8"{n} Person(en) ausgenommen, davon {here} in diesem Bild überdeckt (experimentell) – bitte in der Zeitleiste prüfen", u8"{n} person(s) kept visible, {here} of them covered in this frame (experimental) – please check on the timeline");
  add(u8"{n} Person(en) ausgenommen, davon {nowhere} nirgends sichtbar und {here} in diesem Bild überdeckt (experimentell) – bitte in der Zeitleiste prüfen", u8"{n} person(s) kept visible, {nowhere} of them visible nowhere and {here} covered in this frame (experimental) – please check on the timeline");
  add(u8"Analysiere {name}…", u8"Analyzing {name}…");
  add(u8"Danach kannst du die Person in der Zeitleiste verfolgen.", u8"Afterwards you can track the person on the timeline.");
  add(u8"Analyse abgebrochen.", u8"Analysis canceled.");
  add(u8"Entfernt alle manuellen Bereiche dieser Datei", u8"Removes all manual areas of this file");

  // File list and export.
  add(u8"Dateien hinzufügen", u8"Add files");
  add(u8"Aus Zwischenablage einfügen", u8"Paste from clipboard");
  add(u8"Kein Bild in der Zwischenablage gefunden.", u8"No image found in the clipboard.");
  add(u8"Das Bild aus der Zwischenablage konnte nicht gespeichert werden.",
      u8"The image from the clipboard could not be saved.");
  add(u8"fertig", u8"done");
  add(u8"unverändert", u8"unchanged");
  add(u8"nicht lesbar", u8"unreadable");
  add(u8"Nicht lesbar: {name} – den Grund zeigt der Tooltip der Datei.",
      u8"Unreadable: {name} – the file's tooltip shows the reason.");
  add(u8"Die Datei lässt sich nicht lesen.", u8"The file cannot be read.");
  add(u8"Der Inhalt ist kein Foto in einem lesbaren Format.", u8"The content is not a photo in a readable format.");
  add(u8"Die Datei ist beschädigt oder unvollständig.", u8"The file is damaged or incomplete.");
  add(u8"Das Foto ist zu groß für den Arbeitsspeicher dieses Computers.",
      u8"The photo is too large for this computer's memory.");
  add(u8"Diese Art von Foto wird nicht unterstützt.", u8"This kind of photo is not supported.");
  add(u8"Das Video lässt sich nicht öffnen oder enthält kein lesbares Bild.",
      u8"The video cannot be opened or holds no readable frame.");
  add(u8"Die Datei gibt es nicht mehr.", u8"The file no longer exists.");
  add(u8"Die Datei ist leer.", u8"The file is empty.");
  add(u8"Fehler", u8"error");
  add(u8"Auswahl exportieren", u8"Export selection");
  add(u8"Auswahl exportieren ({n})", u8"Export selection ({n})");
  add(u8"Verarbeitet und exportiert die angehakten Dateien", u8"Processes and exports the checked files");
  add(u8"Alle exportieren", u8"Export all");
  add(u8"Bitte hake zuerst Dateien an.", u8"Please check some files first.");
  add(u8"Ordner auswählen", u8"Select folder");
  add(u8"Zielordner öffnen", u8"Open target folder");
  add(u8"Öffnet den Ordner, in den zuletzt exportiert wurde", u8"Opens the folder that was exported to last");
  add(u8"Es gibt noch keinen Zielordner. Exportiere zuerst eine Datei.", u8"There is no target folder yet. Export a file first.");
  add(u8"Der Zielordner konnte nicht geöffnet werden.", u8"The target folder could not be opened.");
  add(u8"Der Zielordner konnte nicht geöffnet werden. Er liegt hier:", u8"The target folder could not be opened. It is here:");
  add(u8"Ein Export läuft noch. Die Liste trotzdem leeren? Der Export läuft mit seinen Dateien weiter.", u8"An export is still running. Empty the list anyway? The export goes on with its files.");
  add(u8"{name}: noch nicht erkannt – ein Video wird gerade analysiert; danach lässt sich die KI-Erkennung starten.", u8"{name}: not detected yet – a video is being analyzed; after that the AI detection can be started.");
  add(u8"{name}: noch nicht erkannt – {video} wird gerade analysiert; danach lässt sich die KI-Erkennung starten.", u8"{name}: not detected yet – {video} is being analyzed; after that the AI detection can be started.");
  add(u8"{name}: noch nicht erkannt – der Export läuft; danach lässt sich die KI-Erkennung starten.", u8"{name}: not detected yet – the export is running; after that the AI detection can be started.");
  add(u8"Aufnahmedaten übernehmen (GPS, Datum)", u8"Keep capture data (GPS, date)");
  add(u8"Übernimmt GPS-Ort, Aufnahmedatum und Kameramodell aus der Originaldatei in den Export", u8"Copies GPS location, capture date and camera model from the original file into the export");
  // What this text promises about capture data, 360° information, colour profile and preview image
  // describes the behaviour of the export, so a change to what the export keeps or drops has to be
  // carried into both languages here.
  add(u8"Fotos und Videos tragen unsichtbare Aufnahmedaten. Mit Haken werden sie in den Export übernommen:\n"
      u8"\n"
      u8"• GPS-Koordinaten (Aufnahmeort)\n"
      u8"• Aufnahmedatum und -uhrzeit\n"
      u8"• Kamera- bzw. Handymodell und Aufnahme-Einstellungen\n"
      u8"\n"
      u8"Ohne Haken enthalten die exportierten Dateien nichts davon.\n"
      u8"\n"
      u8"Achtung: GPS-Koordinaten verraten den Aufnahmeort – zum Beispiel die eigene Wohnadresse. Unkenntlich gemachte Personen schützen davor nicht. Für Veröffentlichungen im Internet ist „ohne Haken“ die sichere Wahl.\n"
      u8"\n"
      u8"Was das Bild selbst beschreibt, bleibt immer erhalten: die 360°-Angaben von Rundum-Fotos und -Videos (ohne Kamera- und Softwarenamen) und das Farbprofil.\n"
      u8"\n"
      u8"Das in Fotos eingebettete Kamera-Vorschaubild wird immer entfernt – es würde sonst das unveränderte Original zeigen.",
      u8"Photos and videos carry invisible capture data. When checked, it is copied into the export:\n"
      u8"\n"
      u8"• GPS coordinates (capture location)\n"
      u8"• Capture date and time\n"
      u8"• Camera or phone model and capture settings\n"
      u8"\n"
      u8"When unchecked, the exported files contain none of it.\n"
      u8"\n"
      u8"Caution: GPS coordinates reveal where a picture was taken – for example your own home address. Making people unrecognizable does not protect against that. For publishing on the internet, “unchecked” is the safe choice.\n"
      u8"\n"
      u8"What describes the image itself is always kept: the 360° information of panoramic photos and videos (without camera and software names) and the color profile.\n"
      u8"\n"
      u8"The camera preview image embedded in photos is always removed – otherwise it would show the unaltered original.");
  add(u8"Bildqualität", u8"Image quality");
  add(u8"Bildqualität:", u8"Image quality:");
  add(u8"Wie Original", u8"Same as original");
  // The bracket keeps this key apart from the plain Hoch used for the detection model, so each can
  // have its own English wording.
  add(u8"Hoch (größer)", u8"High (larger)");
  add(u8"Klein (kleiner)", u8"Small (smaller)");
  add(u8"Wie stark exportierte Fotos komprimiert werden. Betrifft nur die Dateigröße, nicht die Anonymisierung.\n"
      u8"\n"
      u8"• Wie Original – speichert mit denselben Kompressions-einstellungen wie die Quelldatei. Der Export ist dann etwa so groß wie das Original. Empfohlen.\n"
      u8"• Hoch – speichert in hoher Qualität neu. Bei stark komprimierten Quellen wird die Datei dadurch deutlich größer, ohne sichtbar besser zu werden.\n"
      u8"• Klein – speichert stärker komprimiert und spart Platz, sichtbar vor allem bei Bildschirmgrößen.\n"
      u8"\n"
      u8"Videos und PNG-Dateien sind davon nicht betroffen.",
      u8"How strongly exported photos are compressed. Affects only the file size, not the anonymization.\n"
      u8"\n"
      u8"• Same as original – saves with the same compression settings as the source file. The export is then about as large as the original. Recommended.\n"
      u8"• High – saves again in high quality. With heavily compressed sources this makes the file considerably larger without looking visibly better.\n"
      u8"• Small – compresses more strongly and saves space, visible mainly at screen sizes.\n"
      u8"\n"
      u8"Videos and PNG files are not affected.");
  add(u8"Namenszusatz für Exporte…", u8"Export name suffix…");
  add(u8"Namenszusatz für Exporte", u8"Export name suffix");
  // The English example keeps the German suffix, since _anonymisiert is the default of
  // default_export_path in either language: photo.jpg becomes photo_anonymisiert.jpg. A translated
  // word here would describe a name that the default does not produce. The line breaks are set by
  // hand and fall in different places in the two languages, which works because each text is taken
  // as a whole.
  add(u8"Exportierte Dateien heißen „Originalname“ plus Zusatz,\n"
      u8"zum Beispiel „Foto_anonymisiert.jpg“.\n"
      u8"\n"
      u8"Zusatz (leer lassen für den reinen Originalnamen):",
      u8"Exported files are named “original name” plus a suffix, for example “photo_anonymisiert.jpg”.\n"
      u8"\n"
      u8"Suffix (leave empty to keep the plain original name):");
  // The placeholder may touch the word before it, because a name starts at the brace and not at a
  // space. With suffix = _web the sentence shows “name_web”; with an empty suffix it shows “name”,
  // as an empty value counts as given.
  add(u8"Exportierte Dateien heißen jetzt „Name{suffix}“.", u8"Exported files are now named “name{suffix}”.");
  add(u8"Sprungweite der Pfeiltasten ↑/↓…", u8"Jump distance of the ↑/↓ arrow keys…");
  add(u8"Sprungweite der Pfeiltasten", u8"Jump distance of the arrow keys");
  add(u8"In der Video-Vorschau springen die Pfeiltasten ↑ und ↓\n"
      u8"um diese Zeit vor und zurück. ← und → gehen immer genau\n"
      u8"ein Bild, die Leertaste startet und stoppt.\n"
      u8"\n"
      u8"Sprungweite in Sekunden:",
      u8"In the video preview the ↑ and ↓ keys jump forward and\n"
      u8"back by this time. ← and → always move exactly one\n"
      u8"frame, the space bar starts and stops playback.\n"
      u8"\n"
      u8"Jump distance in seconds:");
  add(u8"Die Pfeiltasten ↑ und ↓ springen jetzt {n} Sekunde(n).", u8"The ↑ and ↓ keys now jump {n} second(s).");
  add(u8"KI-Erkennung starten", u8"Start AI detection");
  add(u8"Erkennt die angehakten Klassen in der aktuellen Datei und zeigt das Ergebnis in der Vorschau", u8"Detects the checked classes in the current file and shows the result in the preview");
  add(u8"Manuelle Bereiche angewendet – „KI-Erkennung starten“ für die Automatik", u8"Manual areas applied – “Start AI detection” for automatic mode");
  add(u8"Entfernt manuelle Bereiche und die KI-Erkennung dieser Datei. „KI-Erkennung starten“ holt die Automatik zurück.", u8"Removes manual areas and the AI detection of this file. “Start AI detection” brings the automatic mode back.");
  add(u8"Entfernt manuelle Bereiche, Schutzbereiche und abgewählte Erkennungen dieser Datei. Danach gilt sie wieder als unbearbeitet: Der Export erkennt sie automatisch.", u8"Removes the manual areas, protected areas and deselected detections of this file. Afterwards it counts as unedited again: the export detects it automatically.");
  add(u8"Bereiche zurückgesetzt – die Datei ist wieder unbearbeitet, der Export erkennt sie automatisch.", u8"Areas reset – the file is unedited again; the export detects it automatically.");
  add(u8"{n} teilweise sichtbar (Schutzbereich)", u8"{n} partly visible (protected area)");
  add(u8"Exportieren", u8"Export");
  add(u8"Exportiert die ausgewählte Datei", u8"Exports the selected file");
  add(u8"Alle Medien exportieren", u8"Export all media");
  add(u8"Verarbeitet und exportiert alle Dateien in der Liste", u8"Processes and exports all files in the list");
  add(u8"Abbrechen", u8"Cancel");
  add(u8"Füge Fotos, Videos oder ganze Ordner hinzu — per Button oder Drag & Drop", u8"Add photos, videos or whole folders — with the button or by drag & drop");
  add(u8"Füge Fotos oder Videos hinzu – per Button oder Drag & Drop.", u8"Add photos or videos – with the button or by drag & drop.");
  add(u8"Dateien auswählen", u8"Select files");
  add(u8"Fotos und Videos", u8"Photos and videos");
  add(u8"Alle Dateien", u8"All files");
  add(u8"Ziehe Fotos oder Videos hierher", u8"Drop photos or videos here");

  // Preview.
  add(u8"ORIGINAL", u8"ORIGINAL");
  add(u8"ANONYMISIERT", u8"ANONYMIZED");
  add(u8"Mensch", u8"Person");
  add(u8"Bike", u8"Bike");
  add(u8"Bikes", u8"Bikes");
  add(u8"Modell wird geladen…", u8"Loading model…");
  add(u8"Bereit", u8"Ready");
  add(u8"Modell konnte nicht geladen werden.", u8"The model could not be loaded.");
  add(u8"FFmpeg wurde nicht gefunden.", u8"FFmpeg was not found.");
  add(u8"Diese Datei wird nicht unterstützt.", u8"This file is not supported.");
  add(u8"Export abgeschlossen.", u8"Export finished.");
  add(u8"Vorschau wird erstellt…", u8"Creating preview…");
  add(u8"Erkannt:", u8"Detected:");
  // tr knows no plural rules, so people, vehicles, two-wheelers and heads have one text for a
  // count of one and another for the rest, and the caller chooses between them. Both take the same
  // {n}: 1 gives "1 person", 4 gives "4 people". Zero belongs to the plural form in both
  // languages.
  add(u8"{n} Person", u8"{n} person");
  add(u8"{n} Personen", u8"{n} people");
  add(u8"{n} Fahrzeug", u8"{n} vehicle");
  add(u8"{n} Fahrzeuge", u8"{n} vehicles");
  add(u8"{n} Zweirad", u8"{n} two-wheeler");
  add(u8"{n} Zweiräder", u8"{n} two-wheelers");
  add(u8"{n} Kopf", u8"{n} head");
  add(u8"{n} Köpfe", u8"{n} heads");
  add(u8"{name}: noch nicht erkannt – „KI-Erkennung starten“ zeigt, was weichgezeichnet wird.",
      u8"{name}: not detected yet – “Start AI detection” shows what gets blurred.");
  add(u8"{name}: noch nicht erkannt – „KI-Erkennung starten“ zeigt, was verpixelt wird.",
      u8"{name}: not detected yet – “Start AI detection” shows what gets pixelated.");
  add(u8"Keine Objekte in diesem Bild erkannt.", u8"No objects detected in this image.");
  add(u8"Keine angehakten Objekte in diesem Bild erkannt.", u8"No checked objects detected in this image.");
  add(u8"Nicht angehakt: {name}", u8"Not checked: {name}");
  add(u8"Ziehe den Trenner", u8"Drag the divider");
  add(u8"Zeitleiste oder ▶ Play", u8"use the timeline or ▶ play");
  add(u8"Bild {current} / {total}", u8"Frame {current} / {total}");
  add(u8"&Video", u8"&Video");

  // Time range of a video.
  add(u8"Zeitbereich: Anfang am aktuellen Bild", u8"Time range: start at the current frame");
  add(u8"Zeitbereich: Ende am aktuellen Bild", u8"Time range: end at the current frame");
  add(u8"Zeitbereich aufheben (ganzes Video)", u8"Clear time range (whole video)");
  add(u8"Zeitbereich aufgehoben – das ganze Video wird exportiert.", u8"Time range cleared – the whole video is exported.");
  // All four values are required, and {start} and {end} have to arrive ready to show, as nothing
  // is formatted here. With 0:10, 0:14, a double 4.0 for {seconds} and 100 for {n} it begins "Time
  // range 0:10 – 0:14 (4 s, 100 frames)".
  add(u8"Zeitbereich {start} – {end} ({seconds} s, {n} Bilder): Nur dieser Abschnitt wird analysiert und exportiert.", u8"Time range {start} – {end} ({seconds} s, {n} frames): only this section is analyzed and exported.");
  add(u8"Dieses Bild liegt außerhalb des Zeitbereichs und wird nicht exportiert. Bitte die Person innerhalb des Bereichs anklicken.", u8"This frame lies outside the time range and is not exported. Please click the person within the range.");

  // Messages of processing and export.
  add(u8"Keine Objekte erkannt. Tipp: Qualität auf „Genau“ stellen.", u8"No objects detected. Tip: set the quality to “Accurate”.");
  add(u8"Die Vorschau konnte nicht erstellt werden.", u8"The preview could not be created.");
  add(u8"Frame konnte nicht verarbeitet werden.", u8"The frame could not be processed.");
  add(u8"Diese Datei konnte nicht geladen werden.", u8"This file could not be loaded.");
  add(u8"Diese Datei konnte nicht verarbeitet werden.", u8"This file could not be processed.");
  add(u8"Dieses Video konnte nicht geöffnet werden.", u8"This video could not be opened.");
  add(u8"Dieses Video konnte nicht gelesen werden.", u8"This video could not be read.");
  // The formats in brackets go beyond VIDEO_EXTENSIONS, which holds .mp4, .mov, .avi and .mkv: the
  // sentence is about what a file contains, not about which suffixes are accepted.
  add(u8"Der Inhalt dieser Datei ist kein Video in einem lesbaren Format (MP4, MOV, MKV, WebM, AVI, MPEG).",
      u8"The content of this file is not a video in a readable format (MP4, MOV, MKV, WebM, AVI, MPEG).");
  add(u8"Das Öffnen dieser Datei dauert zu lange; sie wird nicht gelesen.",
      u8"Opening this file takes too long; it is not read.");
  add(u8"Das Video ist zu groß für den Arbeitsspeicher dieses Computers.",
      u8"The video is too large for this computer's memory.");
  add(u8"Diese Datei gibt mehr Bilder an, als sie enthalten kann oder der Arbeitsspeicher fasst; sie wird nicht gelesen.",
      u8"This file declares more frames than it can hold or the memory can keep; it is not read.");
  add(u8"Diese Datei enthält mehr Tonspuren, als ein Video nutzen kann; sie wird nicht gelesen.",
      u8"This file holds more sound tracks than a video can use; it is not read.");
  add(u8"Die Bildtabellen dieser Datei lassen sich nicht sicher lesen; sie wird nicht gelesen.",
      u8"The frame tables of this file cannot be read safely; it is not read.");
  add(u8"Das Ausgabevideo konnte nicht erstellt werden.", u8"The output video could not be created.");
  add(u8"Aus diesem Video konnten keine Bilder gelesen werden.", u8"No frames could be read from this video.");
  add(u8"Das Video konnte nicht fertiggestellt werden.", u8"The video could not be finalized.");
  add(u8"Das Foto konnte nicht gespeichert werden.", u8"The photo could not be saved.");
  add(u8"Keine Schreibberechtigung.", u8"No permission to write.");
  add(u8"Kein Speicherplatz mehr frei.", u8"No space left on the disk.");
  add(u8"Meldung des Systems: {message}", u8"The system reports: {message}");
  // Several folder errors come twice, for the temporary folder and for the export folder. A
  // placeholder for the kind of folder could not replace the pairs: German changes article and
  // preposition with the sentence, as in "Der", "Im", "In den" and "für den", and the ending of
  // temporär changes along with them.
  add(u8"Der temporäre Ordner „{folder}“ existiert nicht.", u8"The temporary folder “{folder}” does not exist.");
  add(u8"Der Exportordner „{folder}“ existiert nicht.", u8"The export folder “{folder}” does not exist.");
  add(u8"Der temporäre Ordner „{folder}“ ist kein Ordner.", u8"The temporary folder “{folder}” is not a folder.");
  add(u8"Der Exportordner „{folder}“ ist kein Ordner.", u8"The export folder “{folder}” is not a folder.");
  add(u8"Der temporäre Ordner „{folder}“ liegt auf einem schreibgeschützten Datenträger.",
      u8"The temporary folder “{folder}” is on a read-only drive.");
  add(u8"Der Exportordner „{folder}“ liegt auf einem schreibgeschützten Datenträger.",
      u8"The export folder “{folder}” is on a read-only drive.");
  add(u8"Der Datenträger ist schreibgeschützt.", u8"The drive is read-only.");
  add(u8"Der Dateiname „{name}“ ist zu lang.", u8"The file name “{name}” is too long.");
  add(u8"Export abgebrochen; das Video war schon fertig und wurde gespeichert.",
      u8"Export canceled; the video was already finished and has been saved.");
  add(u8"Keine Schreibberechtigung für den temporären Ordner „{folder}“.",
      u8"No permission to write to the temporary folder “{folder}”.");
  add(u8"Keine Schreibberechtigung für den Exportordner „{folder}“.",
      u8"No permission to write to the export folder “{folder}”.");
  add(u8"Im temporären Ordner „{folder}“ ist kein Speicherplatz mehr frei.",
      u8"No space left in the temporary folder “{folder}”.");
  add(u8"Im Exportordner „{folder}“ ist kein Speicherplatz mehr frei.", u8"No space left in the export folder “{folder}”.");
  add(u8"In den temporären Ordner „{folder}“ lässt sich nicht schreiben.",
      u8"The temporary folder “{folder}” cannot be written to.");
  add(u8"In den Exportordner „{folder}“ lässt sich nicht schreiben.", u8"The export folder “{folder}” cannot be written to.");
  add(u8"Im temporären Ordner „{folder}“ sind nur {free} MB frei, nötig sind etwa {needed} MB.",
      u8"Only {free} MB are free in the temporary folder “{folder}”; about {needed} MB are needed.");
  add(u8"Im Exportordner „{folder}“ sind nur {free} MB frei, nötig sind etwa {needed} MB.",
      u8"Only {free} MB are free in the export folder “{folder}”; about {needed} MB are needed.");
  add(u8"Dieser Abschnitt des Videos lässt sich nicht ansteuern.", u8"This part of the video cannot be reached.");
  // A dash is neither a brace nor a name character, so it may stand directly between two
  // placeholders. With first = 300 and last = 120 the sentence says that the range 300–120 ends
  // before it starts.
  add(u8"Der Zeitbereich {first}–{last} endet vor seinem Anfang.", u8"The time range {first}–{last} ends before it starts.");
  add(u8"Der Zeitbereich {first}–{last} liegt außerhalb dieses Videos ({total} Bilder).",
      u8"The time range {first}–{last} lies outside this video ({total} frames).");
  add(u8"Der Ton dieses Videos ließ sich nicht übernehmen.", u8"The sound of this video could not be carried over.");
  add(u8"Nur {count} von {total} Bildern dieses Videos ließen sich lesen; das Video wurde nicht gespeichert.",
      u8"Only {count} of {total} frames of this video could be read; the video was not saved.");
  add(u8"FFmpeg brauchte für dieses Video zu lange und wurde beendet; das Video wurde nicht gespeichert.",
      u8"FFmpeg took too long for this video and was stopped; the video was not saved.");
  add(u8"Die Bildgröße dieses Videos ändert sich mittendrin; es lässt sich nicht verarbeiten.",
      u8"The picture size of this video changes partway through; it cannot be processed.");
  add(u8"{added} Datei(en) hinzugefügt.", u8"{added} file(s) added.");
  add(u8"{added} Datei(en) hinzugefügt. {skipped} übersprungen:", u8"{added} file(s) added. {skipped} skipped:");
  add(u8"nicht unterstützt", u8"not supported");
  add(u8"Während eines Exports lassen sich keine Dateien hinzufügen.", u8"No files can be added while an export runs.");
  add(u8"Während einer Analyse lassen sich keine Dateien hinzufügen.", u8"No files can be added while an analysis runs.");
  add(u8"Bitte füge zuerst eine Datei hinzu.", u8"Please add a file first.");
  add(u8"Bitte füge zuerst Dateien hinzu.", u8"Please add files first.");
  add(u8"Bitte wähle zuerst eine Datei aus.", u8"Please select a file first.");
  add(u8"Exportordner wählen", u8"Choose export folder");
  add(u8"Verarbeite {current}/{total}: {name}", u8"Processing {current}/{total}: {name}");
  add(u8"{count} Datei(en) exportiert.", u8"{count} file(s) exported.");
  add(u8"Export abgebrochen.", u8"Export canceled.");
  add(u8"{name}: Nur die erste Seite bzw. das erste Bild wurde anonymisiert und gespeichert.",
      u8"{name}: Only the first page or frame was anonymized and saved.");
  add(u8"{name}: {count} Bild(er) des Videos ließen sich nicht lesen; an ihrer Stelle steht jeweils ein benachbartes Bild.",
      u8"{name}: {count} frame(s) of the video could not be read; a neighboring frame stands in for each.");
  add(u8"{name}: Das Video hat {count} weitere Videospur(en); exportiert wurde nur die erste.",
      u8"{name}: The video has {count} more video track(s); only the first was exported.");
  add(u8"{ok} erfolgreich, {failed} mit Fehlern.", u8"{ok} succeeded, {failed} with errors.");
  add(u8"{ok} Datei(en) exportiert, {failed} fehlgeschlagen.\n"
      u8"Den Grund zeigt der Tooltip der Datei in der Dateiliste.",
      u8"{ok} file(s) exported, {failed} failed.\n"
      u8"The file's tooltip in the file list shows the reason.");
  // Refers back to a number with "of them", so it makes sense after a sentence that gives the
  // total. {n} is a share of that total, not a further amount.
  add(u8"{n} davon nur mit manuellen Bereichen, ohne automatische Erkennung.",
      u8"{n} of them with manual areas only, without automatic detection.");
  // An export with nothing chosen to anonymise: asked before, said after.
  add(u8"{n} Datei(en) würden unverändert kopiert: Es ist nichts zum Anonymisieren gewählt – keine Klasse wird erkannt (Personen, Fahrzeuge, Zweiräder), und es gibt keinen eigenen Bereich.\n\nTrotzdem exportieren?",
      u8"{n} file(s) would be copied unchanged: nothing is chosen to anonymize – no class is detected (people, vehicles, two-wheelers), and there is no area of your own.\n\nExport anyway?");
  add(u8"{n} von {total} Dateien würden unverändert kopiert: In ihnen ist nichts zum Anonymisieren gewählt – keine Klasse wird erkannt, und es gibt keinen eigenen Bereich.\n\nTrotzdem exportieren?",
      u8"{n} of {total} files would be copied unchanged: nothing is chosen to anonymize in them – no class is detected, and there is no area of your own.\n\nExport anyway?");
  add(u8"{n} davon unverändert – nichts zum Anonymisieren gewählt.", u8"{n} of them unchanged – nothing chosen to anonymize.");
  add(u8"Unverändert exportiert – nichts zum Anonymisieren gewählt.", u8"Exported unchanged – nothing chosen to anonymize.");
  add(u8"Wird abgebrochen…", u8"Canceling…");
  add(u8"Ein Export läuft noch. Wirklich beenden?", u8"An export is still running. Really quit?");
  add(u8"1 von {total} Dateien fertig", u8"1 of {total} files done");
  add(u8"Bitte prüfe den models/-Ordner (siehe README) und starte die App neu.", u8"Please check the models/ folder (see README) and restart the app.");
  add(u8"Bitte lege die Modelldateien in den models/-Ordner (siehe README).", u8"Please put the model files into the models/ folder (see README).");
  add(u8"Tipp: Stelle die Beschleunigung auf „Automatisch“ oder „Prozessor (CPU)“ – das wirkt sofort, ohne Neustart.", u8"Tip: set the acceleration to “Automatic” or “Processor (CPU)” – this takes effect at once, without a restart.");
  add(u8"Die neue Wahl wird nach dem Export geladen.", u8"The new choice is loaded when the export has finished.");
  add(u8"Keine geeignete Grafikkarte gefunden.", u8"No suitable graphics card found.");
  add(u8"Die GPU-Erkennung konnte nicht gestartet werden.", u8"GPU detection could not be started.");
  add(u8"Für die Grafikkarte fehlt das YOLOX-Modell {filename} im models/-Ordner.", u8"The graphics card needs the YOLOX model {filename}, which is missing from the models/ folder.");

  // Update check.
  add(u8"Suche nach Updates…", u8"Checking for updates…");
  // The version has to be passed as text: a double would lose its final zero and turn 1.10 into
  // 1.1. Strings are inserted exactly as they come.
  add(u8"Du bist auf dem neuesten Stand (Version {version}).", u8"You are up to date (version {version}).");
  // {current} means the installed version here and a frame number in the text on frames above.
  // Names are matched within one call, so the same name can stand for different things in
  // different templates.
  add(u8"Version {new} ist verfügbar (installiert: {current}).", u8"Version {new} is available (installed: {current}).");
  add(u8"Neu in dieser Version:", u8"New in this version:");
  add(u8"Download-Seite jetzt öffnen?", u8"Open the download page now?");
  add(u8"Der Update-Server ist gerade nicht erreichbar. Bitte versuche es später erneut.", u8"The update server is currently unreachable. Please try again later.");
  add(u8"Die Update-Informationen konnten nicht gelesen werden.", u8"The update information could not be read.");
  add(u8"Die Update-Prüfung ist fehlgeschlagen.", u8"The update check failed.");

  // Guide and licences.
  add(u8"Anleitung", u8"Getting started");
  add(u8"Schließen", u8"Close");
  add(u8"Lizenzen – Drittkomponenten", u8"Licenses – third-party components");
  add(u8"Vandrell verwendet folgende Open-Source-Komponenten. Wähle links einen Eintrag, um die zugehörige Lizenz zu lesen.", u8"Vandrell uses the following open-source components. Select an entry on the left to read its license.");
  add(u8"Übersicht (THIRD_PARTY_NOTICES)", u8"Overview (THIRD_PARTY_NOTICES)");
  add(u8"Open Model Zoo (Modell: person-vehicle-bike-detection-crossroad-0078)", u8"Open Model Zoo (model: person-vehicle-bike-detection-crossroad-0078)");
  add(u8"Bildbibliotheken (libjpeg-turbo, libpng, libwebp, libtiff, libheif, libexif)", u8"Image libraries (libjpeg-turbo, libpng, libwebp, libtiff, libheif, libexif)");
  add(u8"FFmpeg (LGPL-Build)", u8"FFmpeg (LGPL build)");
  add(u8"ONNX Runtime (inkl. DirectML)", u8"ONNX Runtime (incl. DirectML)");
  add(u8"YOLOX (Modelle: yolox_nano, yolox_s, yolox_m)", u8"YOLOX (models: yolox_nano, yolox_s, yolox_m)");
  add(u8"YuNet (Modell: face_detection_yunet_2023mar)", u8"YuNet (model: face_detection_yunet_2023mar)");
  add(u8"Lizenz:", u8"License:");
  add(u8"Quelle:", u8"Source:");
  add(u8"Die Datei {filename} wurde nicht gefunden.", u8"The file {filename} was not found.");
  return t;
}

// Hashes the pairs by their German text, so that tr finds a translation without walking the table.
// The local static is initialised once, on the first lookup in an English session, and C++ makes
// other threads wait until it is complete. Afterwards it is just read, so readers need no lock.
// The order of start-up does not matter either, since en_table is also built on first use and is
// called from here.
const QHash<QString, QString>& _index() {
  static const QHash<QString, QString> index = [] {
    QHash<QString, QString> h;
    const auto& table = detail::en_table();
    h.reserve(qsizetype(table.size()));
    // insert replaces the value of a key that is already there, so if a German text stood in the
    // table twice, the later English text would win without notice. One German text can thus have
    // one translation; where two are needed, the keys have to differ. Copying the strings is
    // cheap, because QString shares its data until one side changes.
    for (const auto& [de, en] : table) h.insert(de, en);
    return h;
  }();
  return index;
}

// Gives TrArg its text for a double. 2.0 becomes "2", 12.50 becomes "12.5", and 1e21 becomes a 1
// followed by 21 zeros. Infinity and NaN raise no error but come out as inf and nan. Nothing is
// rounded to a number of places, so 0.1 + 0.2 shows 0.30000000000000004; a caller that wants fewer
// decimals has to round first.
QString _format_double(double v) {
  // Negative zero compares equal to 0.0 and is caught here, whereas to_chars would keep its sign
  // and print -0.
  if (v == 0.0) return QStringLiteral("0");  // also for -0.0
  // Shortest round-trip digits in fixed notation: no exponent, no locale.
  // 330 characters hold the longest case (the smallest subnormal).
  char buf[340];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  // Reached just if the buffer were too small. 17 significant digits are still enough to read the
  // same double back, but this form may use an exponent.
  if (ec != std::errc{}) return QString::number(v, 'g', 17);
  // to_chars writes no terminating zero and reports the end of its output instead, so the length
  // has to be passed along. The characters are all ASCII, so reading them as Latin-1 loses
  // nothing.
  return QString::fromLatin1(buf, end - buf);
}

// Decides what a placeholder name may consist of: ASCII letters, digits and the underscore. A
// space, a hyphen or an umlaut ends the name, so _fill leaves {max width} in the text as it stands
// and does not report it as a placeholder without a value.
bool _is_name_char(QChar c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
         c == u'_';
}

// One pass over the template, so a value that itself contains "{...}" is
// copied as it is and never filled in a second time.
QString _fill(const QString& templ, std::span<const TrArg> values) {
  QString out;
  out.reserve(templ.size());
  qsizetype i = 0;
  // i is the first character not yet copied, and each round moves it forward, so the loop ends.
  // With "Bild {current} / {total}", current = 3 and total = 120, the first round finds open = 5
  // and close = 13, copies "Bild ", adds 3 and sets i to 14. The second finds open = 17 and close
  // = 23, copies " / ", adds 120 and sets i to 24, the length of the template. The result is "Bild
  // 3 / 120".
  while (i < templ.size()) {
    const qsizetype open = templ.indexOf(u'{', i);
    if (open < 0) break;
    qsizetype close = open + 1;
    while (close < templ.size() && _is_name_char(templ[close])) ++close;
    // Three things rule a placeholder out: no name after the brace, the end of the template, or a
    // character other than a closing brace after the name. The length has to be tested before
    // templ[close] is read: for "{abc" close equals the size, and the index would be out of range.
    // A well-formed {name} is always taken as a placeholder; there is no escape for showing one
    // literally.
    if (close == open + 1 || close >= templ.size() || templ[close] != u'}') {
      // Not a placeholder, just a brace.
      out += QStringView(templ).mid(i, open + 1 - i);
      // Goes on right behind the brace and not behind close, because the next character can open a
      // real placeholder. In "{{n}" with n = 4 the first brace is copied, the second starts the
      // name, and the result is "{4".
      i = open + 1;
      continue;
    }
    out += QStringView(templ).mid(i, open - i);
    // The length leaves out both braces: for open = 5 and close = 13 it is 7, the length of
    // "current". The view points into the template and copies nothing, which holds because templ
    // does not change during the loop.
    const QStringView name = QStringView(templ).mid(open + 1, close - open - 1);
    const TrArg* found = nullptr;
    // Values are searched in the order given and the first with a matching name wins. A second one
    // with that name is ignored, as is a value that no placeholder asks for. Case counts: {Name}
    // is not filled by name.
    for (const TrArg& v : values) {
      if (v.name == name) {
        found = &v;
        break;
      }
    }
    // A missing value stops the call instead of leaving a raw {name} on screen. The message quotes
    // the template in the language being filled, so a name misspelt in an English text alone fails
    // in English sessions, while German ones pass. An empty string is different: it counts as
    // given and inserts nothing.
    if (!found) {
      throw TranslationError("no value for placeholder {" + name.toString().toStdString() +
                             "} in \"" + templ.toStdString() + "\"");
    }
    out += found->value;
    i = close + 1;
  }
  // Takes what follows the last placeholder, or the whole text if there was none. When i equals
  // the size this adds an empty view, and an empty template gives an empty string.
  out += QStringView(templ).mid(i);
  return out;
}

}  // namespace

// Chooses English for exactly "en" and German for anything else, "EN" and an empty string
// included, so it expects a code as resolve_language returns it. The index is not built here but
// by the first English lookup. Relaxed order is enough because the flag guards no other data: a
// reader that sees it set gets the index through a static whose initialisation synchronises by
// itself.
void set_language(const QString& lang) {
  _english.store(lang == u"en", std::memory_order_relaxed);
}

// An explicit preference of de or en wins. Any other value, empty or a word such as auto, falls
// through to the locale name: de_DE and de_AT give German, en_US and fr_FR English. An empty
// locale name also gives English, whereas the flag itself stands at German until set_language has
// run. Nothing is stored here, so the result takes effect once it is passed to set_language.
QString resolve_language(const QString& preference, const QString& locale_name) {
  if (preference == "de" || preference == "en") return preference;
  // Lower case first, so that DE_AT counts as German too; comparing just the beginning leaves the
  // region after it out of account.
  return locale_name.toLower().startsWith("de") ? "de" : "en";
}

// Derived from the flag, so the answer is de or en and not the text once given to set_language:
// after set_language("fr") it is "de".
QString current_language() {
  return _english.load(std::memory_order_relaxed) ? QStringLiteral("en") : QStringLiteral("de");
}

// In German the key is already the answer, so this path touches neither the index nor the table.
// In English a text without an entry comes back in German and raises no error, so a missing
// translation shows on screen and not as a failure. Templates have to be passed unfilled: "Bild
// {current} / {total}" is a key, "Bild 3 / 120" is not.
QString tr(const QString& text) {
  if (!_english.load(std::memory_order_relaxed)) return text;
  const auto& index = _index();
  // A find on the const hash neither inserts a missing key nor detaches the data, so several
  // threads can look up at once.
  const auto it = index.constFind(text);
  return it == index.constEnd() ? text : it.value();
}

// The constructors turn their value into text at once, so _fill needs no case for each type. This
// one takes the text as it stands and does not translate it: a caller that wants a translated word
// inside a sentence has to pass it through tr first.
TrArg::TrArg(QString n, QString v) : name(std::move(n)), value(std::move(v)) {}
// Reads a plain C string as UTF-8. Text in another encoding would come out garbled, so it has to
// be converted before.
TrArg::TrArg(QString n, const char* v) : name(std::move(n)), value(QString::fromUtf8(v)) {}
// Integers appear without separators in both languages: 12000 stays 12000. int, long, long long
// and their unsigned forms each have an overload, because a long, for example, would otherwise
// convert equally well to int, long long or double and the call would be ambiguous. This also
// covers size_t, whose underlying type differs between platforms. Smaller types and bool are
// promoted to int, so true reads 1.
TrArg::TrArg(QString n, int v) : name(std::move(n)), value(QString::number(v)) {}
TrArg::TrArg(QString n, long v) : name(std::move(n)), value(QString::number(v)) {}
TrArg::TrArg(QString n, long long v) : name(std::move(n)), value(QString::number(v)) {}
TrArg::TrArg(QString n, unsigned v) : name(std::move(n)), value(QString::number(v)) {}
TrArg::TrArg(QString n, unsigned long v) : name(std::move(n)), value(QString::number(v)) {}
TrArg::TrArg(QString n, unsigned long long v) : name(std::move(n)), value(QString::number(v)) {}
// A float is widened to double first and then shows the digits of that double: 0.1f reads
// 0.10000000149011612.
TrArg::TrArg(QString n, double v) : name(std::move(n)), value(_format_double(v)) {}

// Translates first and fills second, as the table knows the template and not the finished
// sentence. The span refers to the array behind the initializer list, which a braced argument
// keeps alive until the caller's full expression ends; by then _fill has returned a string of its
// own. A placeholder without a value throws TranslationError in either language, here and in the
// overload below.
QString trf(const QString& text, std::initializer_list<TrArg> values) {
  return _fill(tr(text), std::span<const TrArg>(values.begin(), values.size()));
}

// For values collected at run time, when their number is not fixed at the call. The vector
// converts to a span by itself and its elements are just read, so the caller can use it again.
QString trf(const QString& text, const std::vector<TrArg>& values) {
  return _fill(tr(text), values);
}

namespace detail {

// Hands out the pairs as a list in the order they were added. Walking it can show a German text
// entered twice, which the index would hide by keeping one value for each key. The table is built
// on the first call, in German sessions too if something asks for it, and it stays unchanged until
// the program exits, so callers may hold on to the reference.
const std::vector<std::pair<QString, QString>>& en_table() {
  static const std::vector<std::pair<QString, QString>> table = _build_table();
  return table;
}

}  // namespace detail

}  // namespace vandrell
