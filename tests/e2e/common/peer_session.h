#pragma once
// The peer's session model in the two-process tests: a Mac signalling through a private cloud folder and
// connecting over loopback on the real WebRTC engine.
#include <chrono>
#include <memory>
#include <string>

#include "base/user_defaults.h"
#include "pairing/pairing_identity.h"
#include "session/session_model.h"
#include "signaling/cloud_signal_store.h"

namespace vexa::e2e {

// In-memory settings of the folder backend at `folder`, signed in as `account`.
std::shared_ptr<UserDefaults> cloudFolderSettings(const std::string& folder, const std::string& account);

// The signal store of `container` on those settings.
std::shared_ptr<CloudSignalStore> cloudSignalStore(std::shared_ptr<UserDefaults> settings,
                                                   const std::string& container);

// Connections from `address`: loopback, or a benchmark's own address on a path to another namespace.
session::SessionModel::Configuration loopbackConfiguration(std::shared_ptr<pairing::PairingIdentity> identity,
                                                           std::shared_ptr<CloudSignalStore> store,
                                                           std::shared_ptr<UserDefaults> settings,
                                                           std::chrono::milliseconds cloudPollInterval,
                                                           std::string address = "127.0.0.1");

}  // namespace vexa::e2e
