/*
 * Checks the application icon images. Sizes in kApplicationIconSizes must be whole-number
 * enlargements of the 16 × 16 source picture, other sizes are centred or scaled down, and size 0
 * gives a null image. The window icon must hold one entry per listed size, in list order.
 */
#include "ui/ApplicationIcon.h"

#include <gtest/gtest.h>

#include <QImage>

namespace ombrix {
namespace {

QImage sourceImage()
{
    // Registers the resources before the resource path is read; without it the image would load as
    // null.
    initUiResources();
    return QImage(QStringLiteral(":/ombrix/icons/OmbrixIcon.png")).convertToFormat(QImage::Format_ARGB32);
}

// Every enlarged pixel is the source pixel it covers: no blur between the squares.
TEST(ApplicationIcon, EnlargesThePictureByWholePixelsAtEverySize)
{
    const QImage source = sourceImage();
    ASSERT_EQ(source.size(), QSize(16, 16));
    for (int size : kApplicationIconSizes) {
        const QImage image = applicationIconImage(size);
        ASSERT_EQ(image.size(), QSize(size, size)) << size;
        // Assumes each listed size is a multiple of 16: at 48 the factor is 3, so target pixel (5,
        // 7) must equal source pixel (1, 2).
        const int factor = size / 16;
        int mismatches = 0;
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x)
                mismatches += image.pixel(x, y) != source.pixel(x / factor, y / factor);
        EXPECT_EQ(mismatches, 0) << size;
    }
}

TEST(ApplicationIcon, OtherSizesAreCentredOrScaledDown)
{
    const QImage source = sourceImage();
    const QImage panel = applicationIconImage(24);
    ASSERT_EQ(panel.size(), QSize(24, 24));
    // 16 pixels of picture, 4 transparent pixels on each side.
    EXPECT_EQ(qAlpha(panel.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(panel.pixel(23, 12)), 0);
    EXPECT_EQ(panel.pixel(4 + 1, 4 + 1), source.pixel(1, 1));
    EXPECT_EQ(applicationIconImage(8).size(), QSize(8, 8));
    EXPECT_TRUE(applicationIconImage(0).isNull());
}

TEST(ApplicationIcon, TheWindowIconHoldsEverySize)
{
    const QIcon icon = applicationIcon();
    QList<QSize> expected;
    for (int size : kApplicationIconSizes)
        expected.append(QSize(size, size));
    // QList equality also compares order, so the icon's sizes must come back in the order of
    // kApplicationIconSizes.
    EXPECT_EQ(icon.availableSizes(), expected);
}

} // namespace
} // namespace ombrix
