#pragma once

#include <QCoreApplication>

#include <memory>

namespace ombrix::e2e {

// The Qt application object a test suite needs for its own D-Bus services and event handling:
// created once per suite (unless another is alive) and ended with the suite.
class SuiteApplication {
public:
    static void start()
    {
        static int argc = 1;
        static char name[] = "e2e_tests";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            owned() = std::make_unique<QCoreApplication>(argc, argv);
    }
    static void stop() { owned().reset(); }

private:
    static std::unique_ptr<QCoreApplication>& owned()
    {
        static std::unique_ptr<QCoreApplication> app;
        return app;
    }
};

} // namespace ombrix::e2e
