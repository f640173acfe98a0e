#pragma once

#include "core/MainLoop.h"

#include <QString>

namespace ombrix {

class ExternalImageModule;
class SerialCommunicator;

// The user's picture request: releases the link's port to the maker's external download module,
// waits for it on the main loop, reports the picture it leaves through the link and takes the
// port back afterwards, unless the link was closed on purpose meanwhile.
class ExternalImageRequest {
public:
    // module is not owned and must outlive the request; null when no module is configured.
    ExternalImageRequest(MainLoop& loop, SerialCommunicator& link, ExternalImageModule* module);
    ~ExternalImageRequest();
    ExternalImageRequest(const ExternalImageRequest&) = delete;
    ExternalImageRequest& operator=(const ExternalImageRequest&) = delete;

    void requestImage();
    // A picture is being fetched, by the external module or received in-band.
    bool isDownloadingImage() const;
    // At shutdown: ends a module that still runs and takes nothing back.
    void endExternalImageModule();

private:
    void downloadImageUsingExternalModule();
    void runExternalModule();
    void externalModuleFinished(bool started, const QString& error);
    void processExternalImageData();
    void reopenAfterImageModule();

    MainLoop& loop;
    SerialCommunicator& link;
    ExternalImageModule* imageModule_;
    bool externalImageDownload_ = false;
    Timer imageModuleTimer;   // the pause before the module, then the wait before reopening
    QString imageModulePort_; // the port to take back after the module; empty: none
    bool imageModuleAutoReconnect_ = false;
    quint64 releasedAt_ = 0;  // the link's disconnect count once the port was released
    LifetimeGuard lifetime;   // last member: tasks of a destroyed request do nothing
};

} // namespace ombrix
