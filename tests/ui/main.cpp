#include "../support/TestApplication.h"
#include "testkit/TemporaryHome.h"

#include <QApplication>

// Widget tests run in a temporary home: settings, autostart entries and logs never touch the
// real user's files. The variables are set before anything reads them.
int main(int argc, char** argv)
{
    const ombrix::test::TemporaryHome home(ombrix::test::TemporaryHome::forThisProcess);
    if (!home.isValid())
        return 2;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    return ombrix::test::runAllTests<QApplication>(argc, argv);
}
