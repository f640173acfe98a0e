#include "../support/TestApplication.h"

#include <QCoreApplication>

// These tests need an application object for Qt's event loop.
int main(int argc, char** argv)
{
    return ombrix::test::runAllTests<QCoreApplication>(argc, argv);
}
