#pragma once
// Whether the network is usable, from GNetworkMonitor: "satisfied" while a default route exists. Updates
// come on the main loop, the first one at start; destroying the monitor stops them.
#include <functional>
#include <memory>

namespace vexa::platform::net {

class NetworkPathMonitor {
public:
    static std::shared_ptr<NetworkPathMonitor> start(std::function<void(bool satisfied)> update);
    ~NetworkPathMonitor();
    NetworkPathMonitor(const NetworkPathMonitor&) = delete;
    NetworkPathMonitor& operator=(const NetworkPathMonitor&) = delete;

    bool isSatisfied() const;

private:
    NetworkPathMonitor() = default;
    static void onChanged(void* monitor, int available, void* self);
    void* monitor_ = nullptr;
    unsigned long handler_ = 0;
    unsigned initial_ = 0;
    std::function<void(bool)> update_;
};

}  // namespace vexa::platform::net
