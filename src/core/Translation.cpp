/*
 * Decides from a locale whether the English translation applies, loads it from the share folder
 * and installs it into the application. The translator object is owned here, and the destructor
 * removes it while the application still exists.
 */
#include "core/Translation.h"

#include <QCoreApplication>
#include <QTranslator>

namespace ombrix {

Translation::Translation() = default;

Translation::~Translation()
{
    // The application may already be destroyed when this object goes, and then there is nothing to
    // remove it from.
    if (translator_ && QCoreApplication::instance())
        QCoreApplication::removeTranslator(translator_.get());
}

bool Translation::wantsEnglish(const QLocale& locale)
{
    // French, C and AnyLanguage all keep the French source texts.
    return locale.language() != QLocale::French && locale.language() != QLocale::C &&
           locale.language() != QLocale::AnyLanguage;
}

QString Translation::directory()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/../share/ombrix-monitor/translations");
}

bool Translation::install(const QLocale& locale)
{
    if (!QCoreApplication::instance() || !wantsEnglish(locale))
        return false;
    auto translator = std::make_unique<QTranslator>();
    // A missing or unreadable file installs nothing and returns false, so French stays.
    if (!translator->load(QStringLiteral("ombrix_en"), directory()))
        return false;
    QCoreApplication::installTranslator(translator.get());
    translator_ = std::move(translator);
    return true;
}

} // namespace ombrix
