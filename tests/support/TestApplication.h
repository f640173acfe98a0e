#pragma once

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <memory>

namespace ombrix::test {

// The Qt application object a test needs for its event handling, D-Bus services or windows:
// start() makes one of the given kind unless one is alive, stop() ends the one start() made (a
// suite that brings its own display ends it before the display goes).
class SuiteApplication {
public:
    template <class Application = QCoreApplication>
    static void start()
    {
        static int argc = 1;
        static char name[] = "ombrix_tests";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            owned() = std::make_unique<Application>(argc, argv);
    }
    static void stop() { owned().reset(); }

    // The live application as the given kind, made first when there is none.
    template <class Application>
    static Application& instance()
    {
        start<Application>();
        return *qobject_cast<Application*>(QCoreApplication::instance());
    }

private:
    static std::unique_ptr<QCoreApplication>& owned()
    {
        static std::unique_ptr<QCoreApplication> app;
        return app;
    }
};

// The main of a test program whose tests share one application object of the given kind, made
// before the first test and ended after the last, before the library's statics are torn down.
template <class Application>
int runAllTests(int argc, char** argv)
{
    Application app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

} // namespace ombrix::test
