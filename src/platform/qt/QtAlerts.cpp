#include "platform/qt/QtAlerts.h"

#include "core/Translation.h"

#include <QPushButton>
#include <QMessageBox>

#include <vector>

namespace ombrix {

namespace {

QMessageBox::Icon iconFor(AlertStyle style)
{
    switch (style) {
    case AlertStyle::informational: return QMessageBox::Information;
    case AlertStyle::warning: return QMessageBox::Warning;
    case AlertStyle::critical: return QMessageBox::Critical;
    }
    return QMessageBox::NoIcon;
}

} // namespace

int QtAlerts::runModal(AlertStyle style, const QString& message, const QString& informativeText,
                       const QStringList& buttons)
{
    QMessageBox box;
    // The texts come in French; they are shown in the interface's language.
    box.setWindowTitle(translatedText("Alerts", QStringLiteral("OMBRIX Monitor")));
    box.setIcon(iconFor(style));
    box.setText(translatedText("Alerts", message));
    box.setInformativeText(translatedText("Alerts", informativeText));
    std::vector<QPushButton*> added; // owned by the box
    for (qsizetype i = 0; i < buttons.size(); ++i)
        added.push_back(box.addButton(translatedText("Alerts", buttons.at(i)), i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
    if (added.empty())
        added.push_back(box.addButton(QMessageBox::Ok));
    box.setDefaultButton(added.front());
    box.exec();
    for (std::size_t i = 0; i < added.size(); ++i) {
        if (box.clickedButton() == added[i])
            return static_cast<int>(i);
    }
    return buttons.size() > 1 ? 1 : 0;
}

std::unique_ptr<Alerts> createAlerts()
{
    return std::make_unique<QtAlerts>();
}

} // namespace ombrix
