#include <gtest/gtest.h>

#include <QApplication>

// The application object lives on main's stack, so it is gone before the library's own statics
// are torn down at exit (a static one outlived the input devices Qt registers as windows show).
int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
