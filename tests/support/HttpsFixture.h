#pragma once

#include "testkit/HttpsTestServer.h"
#include "testkit/TestCertificates.h"

#include <QFile>

#include <gtest/gtest.h>

#include <memory>

namespace ombrix::test {

// Tests against a real HTTPS server on 127.0.0.1 whose authority the program trusts through
// OMBRIX_EXTRA_CA_FILE. The certificates are made once per suite; each test gets a fresh server.
class HttpsFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { certificates = new TestCertificates(); }
    static void TearDownTestSuite()
    {
        delete certificates;
        certificates = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(certificates->ok()) << certificates->error().toStdString();
        qputenv("OMBRIX_EXTRA_CA_FILE", QFile::encodeName(certificates->authorityFile()));
        server = std::make_unique<HttpsTestServer>(certificates->serverCertificate(), certificates->serverKey());
        ASSERT_TRUE(server->listening()) << server->error().toStdString();
    }
    void TearDown() override { qunsetenv("OMBRIX_EXTRA_CA_FILE"); }

    static inline TestCertificates* certificates = nullptr;
    std::unique_ptr<HttpsTestServer> server;
};

} // namespace ombrix::test
