/*
 * Tests the image window and its presenter on a virtual main loop with scripted alerts and a
 * recording upload. The fixed window layout is checked first, then fitting on small and real
 * screens. Serial and version labels, progress text, pictures arriving in-band or from a module
 * file, failures, incomplete pictures, cancelling and uploads follow. Updates from the presenter
 * are posted, so each test runs loop.runPending() before it checks what they change. Each
 * showImageWindow replaces the window, so tests fetch it again through window() rather than keep a
 * reference.
 */
#include "core/VirtualMainLoop.h"
#include "image/ImageFiles.h"
#include "image/RawImage.h"
#include "ui/ImageWindow.h"
#include "ui/ImageWindowPresenter.h"

#include "../support/ConsoleCapture.h"
#include "../support/ScriptedAlerts.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>

namespace ombrix {
namespace {

using test::ScriptedAlerts;
using testsupport::ConsoleCapture;

// A picture whose neighbouring pixels differ, so that a shifted or scaled drawing shows.
QByteArray picture()
{
    // Byte value is (x × 3 + y × 5) mod 256 with x = i % kImageWidth and y = i / kImageWidth, e.g.
    // pixel (1, 0) is 3 and (0, 1) is 5, so any shift by one pixel changes the value read.
    QByteArray bytes(kImageSize, Qt::Uninitialized);
    for (qsizetype i = 0; i < kImageSize; ++i)
        bytes[i] = static_cast<char>((i % kImageWidth) * 3 + (i / kImageWidth) * 5);
    return bytes;
}

// The presenter with a recording upload: each upload waits until the test completes it.
class ImageWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Points OMBRIX_SCRATCH_DIR at this test's temporary directory, so whatever reads that
        // variable works inside it.
        qputenv("OMBRIX_SCRATCH_DIR", QFile::encodeName(scratch.path()));
        // A fixed 1920 × 1200 area keeps the window geometry independent of the real screen; one
        // test passes an empty QRect to use the real one.
        presenter->setScreenArea(QRect(0, 0, 1920, 1200));
    }
    // Unset so the temporary path does not leak into later tests once the directory is gone.
    void TearDown() override { qunsetenv("OMBRIX_SCRATCH_DIR"); }

    // Fetched on every call because each showImageWindow puts a new window in place and deletes
    // the old one.
    ImageWindow& window() const { return *presenter->window(); }
    QString progressText() const { return window().progressLabel()->text(); }
    bool sendEnabled() const { return window().sendButton()->isEnabled(); }

    // Members are built in declaration order and destroyed in reverse, so the loop, the alerts and
    // the two vectors exist before the presenter that uses them and outlive it.
    QTemporaryDir scratch;
    VirtualMainLoop loop;
    ScriptedAlerts alerts;
    std::vector<QByteArray> uploaded;
    std::vector<ImageWindowPresenter::UploadCompletion> pendingUploads;
    std::unique_ptr<ImageWindowPresenter> presenter = std::make_unique<ImageWindowPresenter>(
        loop, alerts, [this](const QByteArray& image, ImageWindowPresenter::UploadCompletion completion) {
            uploaded.push_back(image);
            pendingUploads.push_back(std::move(completion));
        });
};

TEST_F(ImageWindowTest, TheWindowHasItsTitleSizeAndFiveViewsInPlace)
{
    {
        // On a screen with room for it: 888 × 920 and the frames given from the bottom-left
        // corner, in the window's top-left coordinates.
        ImageWindow large(QRect(0, 0, 1920, 1200));
        // The third argument is left empty here.
        large.setupImageWindowContent(QStringLiteral("S/N: A123"), QStringLiteral("Version: 1.05"), {});
        EXPECT_EQ(large.size(), QSize(888, 920));
        // The 848-pixel-wide view starts 20 pixels from the left edge. The progress line, the send
        // button and the two labels sit below it in a strip.
        EXPECT_EQ(large.imageView()->geometry(), QRect(20, 32, 848, 768));
        EXPECT_EQ(large.progressLabel()->geometry(), QRect(20, 810, 600, 20));
        EXPECT_EQ(large.sendButton()->geometry(), QRect(20, 845, 200, 25));
        EXPECT_EQ(large.serialLabel()->geometry(), QRect(250, 845, 300, 20));
        EXPECT_EQ(large.versionLabel()->geometry(), QRect(250, 870, 300, 20));
        // The cancel button stays hidden until setCancellable(true) is called.
        EXPECT_FALSE(large.cancelButton()->isVisibleTo(&large));
    }
    // The settings line "S/N: A123 - V1.05" becomes "S/N: A123" on the serial label: the " - V…"
    // part is dropped because the version has a label of its own.
    presenter->showImageWindow(QStringLiteral("S/N: A123 - V1.05"), QStringLiteral("1.05"));
    ImageWindow& w = window();
    EXPECT_EQ(w.windowTitle(), "OMBRIX Monitor - Image");
    // Equal minimum and maximum sizes make the window fixed-size.
    EXPECT_EQ(w.minimumSize(), w.maximumSize());
    EXPECT_TRUE(w.isVisible());
    EXPECT_FALSE(w.windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(progressText(), QString::fromUtf8("Téléchargement de l'image..."));
    EXPECT_EQ(w.sendButton()->text(), QString::fromUtf8("Envoyer à Tavelle"));
    EXPECT_FALSE(sendEnabled());
    EXPECT_EQ(w.serialLabel()->text(), "S/N: A123");
    EXPECT_EQ(w.versionLabel()->text(), "Version: 1.05");
    EXPECT_EQ(w.progressLabel()->font().pointSize(), 12);
    for (QWidget* view : {static_cast<QWidget*>(w.progressLabel()), static_cast<QWidget*>(w.sendButton())}) {
        // Each widget must be at least as tall as a line of its font, or its text would be
        // clipped.
        EXPECT_LE(view->fontMetrics().height(), view->height()) << view->objectName().toStdString();
    }
}

// A 1366 × 768 screen (its panel takes 32 pixels): the window fits in the free area with its
// buttons on screen, the picture scaled down whole; the strip under it keeps its layout.
TEST_F(ImageWindowTest, TheWindowFitsASmallScreenAndScalesThePictureDown)
{
    // The screen is 768 pixels high and its panel takes 32, leaving a free area 736 pixels high
    // that starts at y = 32.
    const QRect available(0, 32, 1366, 736);
    presenter->setScreenArea(available);
    presenter->showImageWindow(std::nullopt, "");
    ImageWindow& w = window();
    // The window must leave at least 48 of the 736 free pixels unused.
    EXPECT_LE(w.height() + 48, available.height());
    EXPECT_EQ(w.width(), 888);
    EXPECT_GE(w.y(), available.top());
    EXPECT_LE(w.y() + w.height(), available.bottom());
    EXPECT_TRUE(w.rect().contains(w.sendButton()->geometry()));
    EXPECT_TRUE(w.rect().contains(w.cancelButton()->geometry()));
    // geometry().bottom() is y + height − 1, so this puts the send button's last row exactly 50
    // pixels above the window's bottom edge.
    EXPECT_EQ(w.sendButton()->geometry().bottom(), w.height() - 50 - 1);
    w.imageView()->setImage(greyImage(picture()));
    const QRect drawn = w.imageView()->imageRect();
    // The picture is still drawn square but shorter than 768, filling the view's height.
    EXPECT_EQ(drawn.width(), drawn.height());
    EXPECT_LT(drawn.height(), 768);
    EXPECT_EQ(drawn.height(), w.imageView()->height());
}

// On the screen it really opens on (run it under Xvfb at 1366 × 768 too): inside the free area,
// buttons included.
TEST_F(ImageWindowTest, TheWindowFitsTheScreenItOpensOn)
{
    // An empty area makes the presenter use the screen it really opens on, which is read back
    // below to check the fit.
    presenter->setScreenArea(QRect());
    presenter->showImageWindow(std::nullopt, "");
    ImageWindow& w = window();
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_TRUE(available.contains(QRect(w.pos(), w.size()))) << available.width() << "x" << available.height();
    EXPECT_TRUE(w.rect().contains(w.sendButton()->geometry()));
    EXPECT_GE(w.imageView()->height(), 100);
}

TEST_F(ImageWindowTest, TheFirstSerialLineComesFromTheSettingsWindow)
{
    // With a "S/N … - V…" line the version part is dropped, but a line whose version is "Non
    // disponible" is shown whole when the version argument is empty. A null string and nullopt
    // both give the placeholder serial.
    const struct {
        std::optional<QString> settingsLine;
        QString version;
        QString serialText;
        QString versionText;
    } cases[] = {
        {QStringLiteral("S/N: A123 - V1.05"), "1.05", "S/N: A123", "Version: 1.05"},
        {QStringLiteral("S/N: 7001234 - VNon disponible"), "", "S/N: 7001234 - VNon disponible", "Version: Non disponible"},
        {QString(), "2.10", "Non disponible", "Version: 2.10"},
        {std::nullopt, "2.10", "Non disponible", "Version: 2.10"},
    };
    for (const auto& c : cases) {
        presenter->showImageWindow(c.settingsLine, c.version);
        EXPECT_EQ(window().serialLabel()->text(), c.serialText);
        EXPECT_EQ(window().versionLabel()->text(), c.versionText);
    }
}

TEST_F(ImageWindowTest, DeviceInfoUpdatesArePostedAndDropTheVersionFromTheSerial)
{
    ConsoleCapture console;
    // With no window yet, the update only logs that neither label exists.
    presenter->updateImageWindowDeviceInfo("A123-V1.05", "1.05"); // no window yet: nothing to change
    loop.runPending();
    EXPECT_TRUE(console.contains("🖼️ serialLabel exists: false, versionLabel exists: false"));

    presenter->showImageWindow(std::nullopt, "");
    presenter->updateImageWindowDeviceInfo("A123-V1.05", "1.05");
    // The update is posted, so the label still shows its first text until the loop runs.
    EXPECT_EQ(window().serialLabel()->text(), "Non disponible"); // posted, not yet applied
    loop.runPending();
    EXPECT_EQ(window().serialLabel()->text(), "S/N: A123");
    EXPECT_EQ(window().versionLabel()->text(), "Version: 1.05");
    // Empty serial and version both fall back to the placeholder, the serial keeping its "S/N: "
    // prefix.
    presenter->updateImageWindowDeviceInfo("", "");
    loop.runPending();
    EXPECT_EQ(window().serialLabel()->text(), "S/N: Non disponible");
    EXPECT_EQ(window().versionLabel()->text(), "Version: Non disponible");
    EXPECT_TRUE(console.contains("🖼️ updateImageWindowDeviceInfo called - Serial: 'A123-V1.05', Version: '1.05'"));
    EXPECT_TRUE(console.contains("🖼️ Labels updated on main thread"));
}

TEST_F(ImageWindowTest, ADownloadShowsItsProgressThenThePicturePixelForPixel)
{
    ConsoleCapture console;
    presenter->showImageWindow(std::nullopt, "2.10");
    // The expected text says 57%, not 58%: the percentage from 0.58 is not rounded up.
    presenter->updateImageWindowProgress(0.58, 684000);
    EXPECT_EQ(progressText(), QString::fromUtf8("Téléchargement de l'image...")); // posted
    loop.runPending();
    EXPECT_EQ(progressText(), QString::fromUtf8("Téléchargement de l'image... 57% (684000 bytes)"));
    EXPECT_TRUE(console.contains("🔄 UpdateImageWindowProgress called: 57% (684000 bytes)"));

    // Delivered twice, as the link does: the bytes are held at once, the window follows.
    const QByteArray image = picture();
    // A 1000-byte part first, then the whole picture: currentImageData holds the last bytes given
    // at once, while the window's text and send button change only when the loop runs.
    presenter->displayImageInWindow(image.left(1000));
    presenter->displayImageInWindow(image);
    EXPECT_EQ(presenter->currentImageData(), image);
    EXPECT_FALSE(sendEnabled());
    loop.runPending();
    // 589824 bytes is the full picture, 768 × 768 here.
    EXPECT_EQ(progressText(), QString::fromUtf8("Image téléchargée avec succès (589824 bytes)"));
    EXPECT_TRUE(sendEnabled());

    // The picture fits the view's height exactly: drawn 1:1, centred, inside the grey border.
    ImageView& view = *window().imageView();
    // The picture is 768 wide in an 848-wide view: (848 − 768) / 2 = 40 pixels on each side, with
    // no vertical offset.
    EXPECT_EQ(view.imageRect(), QRect(40, 0, 768, 768));
    const QImage shown = view.grab().toImage();
    // Each sampled point's grey level must equal the byte at y × kImageWidth + x, shifted 40
    // pixels right on screen.
    for (const QPoint p : {QPoint(0, 1), QPoint(767, 1), QPoint(5, 300), QPoint(383, 766), QPoint(767, 766)}) {
        const int expected = uchar(image[p.y() * kImageWidth + p.x()]);
        EXPECT_EQ(qGray(shown.pixel(p + QPoint(40, 0))), expected) << p.x() << "," << p.y();
    }
    // Column 0 lies in the 40-pixel margin left of the picture, which is drawn plain grey.
    EXPECT_EQ(shown.pixelColor(0, 400), QColor(Qt::gray));
}

TEST_F(ImageWindowTest, APictureFileFromTheModuleIsShownOrReported)
{
    presenter->showImageWindow(std::nullopt, "");
    const QString png = scratch.filePath("received_image.png");
    // Writes the same bytes as a PNG and a BMP in the scratch directory; only the PNG is loaded
    // below.
    createImageFiles(picture(), png, scratch.filePath("received_image.bmp"));
    presenter->displayImageFromURL(png);
    loop.runPending();
    EXPECT_EQ(progressText(), "Image téléchargée avec le module externe");
    EXPECT_TRUE(sendEnabled());
    EXPECT_EQ(window().imageView()->image().size(), QSize(768, 768));
    // The module's picture is the current one: what is sent is what is on screen.
    ASSERT_TRUE(presenter->currentImageData().has_value());
    // The decoded PNG must give back exactly the bytes that were written, so the module's file
    // round-trips losslessly.
    EXPECT_EQ(*presenter->currentImageData(), picture());
    window().sendButton()->click();
    ASSERT_EQ(uploaded.size(), 1u);
    EXPECT_EQ(uploaded[0], picture());
    // The upload is completed so nothing is left pending when the window is replaced below.
    pendingUploads[0](true, QStringLiteral("Image envoyée avec succès!"));
    loop.runPending();

    presenter->showImageWindow(std::nullopt, "");
    // An unreadable file shows the error text and leaves send disabled.
    presenter->displayImageFromURL(scratch.filePath("missing.png"));
    loop.runPending();
    EXPECT_EQ(progressText(), "Erreur: Impossible de charger l'image");
    EXPECT_FALSE(sendEnabled());
}

// Failures and incomplete pictures are told as they are; the cancel button shows while the
// module runs and hides at its end.
TEST_F(ImageWindowTest, FailuresAndIncompletePicturesAreToldAsTheyAre)
{
    int cancels = 0;
    // Counts cancel button clicks; the handler only records them and does not end the download.
    presenter->setCancelHandler([&] { ++cancels; });
    presenter->showImageWindow(std::nullopt, "");
    presenter->setCancellable(true);
    ASSERT_TRUE(window().cancelButton()->isVisible());
    window().cancelButton()->click();
    EXPECT_EQ(cancels, 1);
    // A failure message replaces the progress text, hides the cancel button and keeps send
    // disabled.
    presenter->showImageFailure(QStringLiteral("Téléchargement de l'image annulé"));
    EXPECT_EQ(progressText(), "Téléchargement de l'image annulé");
    EXPECT_FALSE(window().cancelButton()->isVisible());
    EXPECT_FALSE(sendEnabled());

    // An in-band picture of 2 bytes: shown and sent alike (white, completed with its last byte).
    presenter->displayImageInWindow(QByteArray("\xff\xff", 2));
    loop.runPending();
    EXPECT_EQ(progressText(), "Image incomplète : 2 octets reçus sur 589824 (la fin est complétée)");
    ASSERT_TRUE(presenter->currentImageData().has_value());
    EXPECT_EQ(*presenter->currentImageData(), QByteArray(kImageSize, '\xff'));
    EXPECT_EQ(qGray(window().imageView()->image().pixel(767, 767)), 255);

    // A short picture from the module.
    presenter->showImageWindow(std::nullopt, "");
    const QString png = scratch.filePath("received_image.png");
    createImageFiles(picture().left(50002), png, scratch.filePath("received_image.bmp"));
    // The decoded byte count is given before the file is loaded, and the progress text reports
    // those 50002 bytes as incomplete.
    presenter->externalPictureDecoded(50002);
    presenter->displayImageFromURL(png);
    loop.runPending();
    EXPECT_EQ(progressText(), "Image incomplète : 50002 octets reçus sur 589824 (la fin est complétée)");
    // What will be sent is the short picture completed by normalizedImageData, not the raw 50002
    // bytes.
    EXPECT_EQ(*presenter->currentImageData(), normalizedImageData(picture().left(50002)));
}

TEST_F(ImageWindowTest, SendingDisablesTheButtonUntilTheUploadEndsAndReportsTheOutcome)
{
    presenter->showImageWindow(std::nullopt, "");
    // Send is forced on with no picture held, to reach the "Aucune image à envoyer" alert path; no
    // upload starts.
    window().sendButton()->setEnabled(true);
    window().sendButton()->click();
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.last().message, "Erreur");
    EXPECT_EQ(alerts.last().informative, QString::fromUtf8("Aucune image à envoyer"));
    EXPECT_EQ(alerts.last().buttons, QStringList{"OK"});
    EXPECT_TRUE(uploaded.empty());

    presenter->displayImageInWindow(picture());
    loop.runPending();
    const struct {
        bool success;
        QString message;
        QString label;
    } outcomes[] = {
        {true, QString::fromUtf8("Image envoyée avec succès!"), QString::fromUtf8("Image envoyée avec succès!")},
        {false, "Erreur serveur: 500", "Erreur lors de l'envoi"},
    };
    for (const auto& outcome : outcomes) {
        window().sendButton()->click();
        EXPECT_FALSE(sendEnabled());
        EXPECT_EQ(progressText(), "Envoi en cours...");
        ASSERT_EQ(pendingUploads.size(), 1u);
        EXPECT_EQ(uploaded.back(), picture());
        // The completion is moved out and the list cleared, so the next round's check for exactly
        // one pending upload holds.
        auto completion = std::move(pendingUploads.back());
        pendingUploads.clear();
        completion(outcome.success, outcome.message);
        // The outcome is posted, so send stays disabled until the loop runs.
        EXPECT_FALSE(sendEnabled()); // the outcome is posted to the main loop
        loop.runPending();
        EXPECT_TRUE(sendEnabled());
        EXPECT_EQ(progressText(), outcome.label);
        // Both success and failure are also reported in an alert titled with the application name,
        // carrying the upload's own message.
        EXPECT_EQ(alerts.last().message, "OMBRIX Monitor");
        EXPECT_EQ(alerts.last().informative, outcome.message);
    }
}

TEST_F(ImageWindowTest, AnUploadEndingAfterThePresenterIsGoneChangesNothing)
{
    // The picture arrives before any window exists and still becomes the data the send path
    // uploads.
    presenter->displayImageInWindow(picture());
    presenter->showImageWindow(std::nullopt, "");
    loop.runPending();
    presenter->sendImageButtonClicked();
    ASSERT_EQ(pendingUploads.size(), 1u);
    // The presenter is destroyed while its upload is pending; completing the upload afterwards
    // must show no alert.
    presenter.reset();
    pendingUploads.front()(true, "Image envoyée avec succès!");
    loop.runPending();
    EXPECT_TRUE(alerts.shown.empty());
}

TEST_F(ImageWindowTest, EachRequestOpensAFreshWindowAndUpdatesGoToIt)
{
    presenter->showImageWindow(std::nullopt, "");
    presenter->displayImageInWindow(picture());
    loop.runPending();
    // QPointer turns null once the window it tracks is deleted, which the next showImageWindow
    // does.
    QPointer<ImageWindow> first = presenter->window();
    presenter->showImageWindow(std::nullopt, "");
    EXPECT_TRUE(first.isNull());
    EXPECT_EQ(progressText(), QString::fromUtf8("Téléchargement de l'image..."));
    EXPECT_FALSE(sendEnabled());
    EXPECT_TRUE(window().imageView()->image().isNull());
    // The new window starts empty, but the last picture's bytes are kept and are what a send would
    // upload.
    EXPECT_TRUE(presenter->currentImageData().has_value()); // the last picture is still the one sent

    // A closed window keeps receiving updates until the next one opens.
    window().close();
    presenter->updateImageWindowProgress(1.0, 589824);
    loop.runPending();
    EXPECT_EQ(progressText(), QString::fromUtf8("Téléchargement de l'image... 100% (589824 bytes)"));

    // Only when OMBRIX_SCREENSHOT_DIR is set, a grab of the window with the picture shown is saved
    // there.
    const QString shots = qEnvironmentVariable("OMBRIX_SCREENSHOT_DIR");
    if (!shots.isEmpty()) {
        presenter->displayImageInWindow(picture());
        loop.runPending();
        EXPECT_TRUE(window().grab().save(QDir(shots).filePath(QStringLiteral("image-window.png"))));
    }
}

} // namespace
} // namespace ombrix
