#pragma once

#include <QLocale>
#include <QString>

#include <memory>

class QTranslator;

namespace ombrix {

// The language of what people read in the windows: the French source texts, or the English
// translation when the interface language is any other (no language set, C or POSIX, keeps French).
// The translation is looked for in share/ombrix-monitor/translations beside the program's bin folder.
class Translation {
public:
    // Installs the translator the locale asks for into the application; false when French stays.
    bool install(const QLocale& locale = QLocale());
    Translation();
    ~Translation();
    Translation(const Translation&) = delete;
    Translation& operator=(const Translation&) = delete;

    static bool wantsEnglish(const QLocale& locale);
    static QString directory();

private:
    std::unique_ptr<QTranslator> translator_;
};

// A text composed elsewhere, translated when it is shown (its source is listed for the translators):
// a known text of the context or of the shared "Texts" context, or a known composed pattern whose
// values are translated in turn; any other text is returned as it is.
QString translatedText(const char* context, const QString& text);

} // namespace ombrix
