/*
 * Replaces Qt's accessible interface for non-editable combo boxes so that a given name is
 * announced as the name and the current text as the value. The factory is asked as each list's
 * interface is made; it declines anything else, leaving Qt's default.
 */
#include "ui/LabelledListAccessible.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QComboBox>

namespace ombrix {

namespace {

class LabelledListAccessible final : public QAccessibleWidget {
public:
    explicit LabelledListAccessible(QComboBox* list)
        : QAccessibleWidget(list, QAccessible::ComboBox)
    {
    }

    QString text(QAccessible::Text t) const override
    {
        // With no accessible name, the current text stands in as the name.
        if (t == QAccessible::Name)
            return list()->accessibleName().isEmpty() ? list()->currentText() : list()->accessibleName();
        if (t == QAccessible::Value)
            return list()->currentText();
        return QAccessibleWidget::text(t);
    }

    QStringList actionNames() const override { return {showMenuAction(), pressAction()}; }
    // Both offered actions open the popup; any other action name does nothing.
    void doAction(const QString& action) override
    {
        if (action == showMenuAction() || action == pressAction())
            list()->showPopup();
    }

private:
    QComboBox* list() const { return static_cast<QComboBox*>(widget()); }
};

QAccessibleInterface* labelledListFactory(const QString& className, QObject* object)
{
    auto* list = qobject_cast<QComboBox*>(object);
    // Made when the list is created, before it has a name: the name is read when asked for.
    if (className != QLatin1String("QComboBox") || !list || list->isEditable())
        return nullptr;
    return new LabelledListAccessible(list);
}

} // namespace

void installLabelledListAccessibility()
{
    // The static's initialiser runs once, so repeated calls register the factory only once.
    static const bool installed = (QAccessible::installFactory(labelledListFactory), true);
    (void)installed;
}

} // namespace ombrix
