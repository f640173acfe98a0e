#include "../support/TestApplication.h"

#include <QApplication>

// The application object lives on main's stack, so it is gone before the library's own statics
// are torn down at exit (a static one outlived the input devices Qt registers as windows show).
int main(int argc, char** argv)
{
    return ombrix::test::runAllTests<QApplication>(argc, argv);
}
