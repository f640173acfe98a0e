#include "../support/TestApplication.h"
#include "testkit/TemporaryHome.h"

#include <QCoreApplication>

// Update tests run in a temporary home: the Documents folder, the settings and the logs are
// its own. The variables are set before anything reads them.
int main(int argc, char** argv)
{
    const ombrix::test::TemporaryHome home(ombrix::test::TemporaryHome::forThisProcess);
    if (!home.isValid())
        return 2;
    return ombrix::test::runAllTests<QCoreApplication>(argc, argv);
}
