#pragma once

#include "image/ExternalImageRequest.h"
#include "image/ExternalModuleRunner.h"
#include "image/ImageUploader.h"
#include "image/InBandImageReception.h"
#include "input/KeyboardSimulator.h"
#include "logging/LogManager.h"
#include "serial/SerialCommunicator.h"
#include "settings/ConfigurationManager.h"
#include "ui/ImageWindowPresenter.h"
#include "ui/MenuBarController.h"
#include "update/UpdateFlows.h"

namespace ombrix {

class AppDelegate;
struct AppServices;
class ReaderSession;

// Every component of a running monitor, created together and wired to the controller once the
// single-instance lock is held; they live until the controller goes. Declared in the order they
// are created, so they go in reverse: what writes to the link stops before the link goes.
struct AppComponents {
    AppComponents(AppDelegate& controller, const AppServices& services, ReaderSession& session);
    AppComponents(const AppComponents&) = delete;
    AppComponents& operator=(const AppComponents&) = delete;

    LogManager logManager;
    ConfigurationManager configurationManager;
    KeyboardSimulator keyboardSimulator;
    SerialCommunicator serialCommunicator;
    UpdateFlows updateFlows;
    InBandImageReception imageReception;
    ExternalModuleRunner externalImageModule;
    ExternalImageRequest imageRequest;
    ImageUploader imageUploader;
    ImageWindowPresenter imageWindowPresenter;
    MenuBarController menuBarController;
};

} // namespace ombrix
