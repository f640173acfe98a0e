#pragma once

#include <QWidget>

#include <memory>

namespace ombrix {

class SettingsViewController;

// Answers for the settings window's close button; the application controller implements it.
class SettingsWindowDelegate {
public:
    virtual ~SettingsWindowDelegate() = default;

    // Asked when the user clicks the close button; false keeps the window (it may hide it).
    virtual bool windowShouldClose(QWidget& window) = 0;
    // The window is really closing (it was closed other than through its close button).
    virtual void windowWillClose(QWidget& window) = 0;
};

// The top-level settings window: fixed 680 x 340, titled with the program's version, holding a
// SettingsViewController as its whole content.
class SettingsWindow final : public QWidget {
    Q_OBJECT

public:
    // Takes ownership of content (it becomes a child widget).
    explicit SettingsWindow(std::unique_ptr<SettingsViewController> content,
                            SettingsWindowDelegate* delegate = nullptr);

    static QString windowTitleText();

    SettingsViewController& content() const { return *content_; }
    void setDelegate(SettingsWindowDelegate* delegate) { delegate_ = delegate; }

    // Shows the window in front with the keyboard focus: a hidden window is shown, a minimised
    // one is restored.
    void bringToFront();
    // Shows the window (a minimised one restored) without taking the keyboard focus from the
    // application the user is typing in.
    void showInBackground();

    // Closes the window without asking the delegate whether it may (it is still told).
    void closeWithoutAsking();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    // Escape closes the window like its close button (the delegate decides what closing means).
    void keyPressEvent(QKeyEvent* event) override;

private:
    SettingsViewController* content_;
    SettingsWindowDelegate* delegate_;
    bool closingWithoutAsking_ = false;
};

} // namespace ombrix
