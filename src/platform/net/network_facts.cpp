/*
 * Gathers per-interface facts from three sources: the getifaddrs list for addresses and link
 * state, an rtnetlink route dump for IPv4 default gateways, and NetworkManager's client cache for
 * kind, Wi-Fi identity and metering. interfaces() reads them afresh and joins them by interface
 * name and index. Change signals from GNetworkMonitor, the NMClient and its devices all end in
 * announce(), which says only that something may differ, so listeners have to query again. The
 * NMClient arrives asynchronously; until then, the manager's facts are empty and the kind comes
 * from the interface name.
 */
#include "platform/net/network_facts.h"

#include <NetworkManager.h>
#include <arpa/inet.h>
#include <gio/gio.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>

namespace vexa::platform::net {

// A bad message length makes the whole result empty, while a bad attribute only ends the reading
// of its own route, which still counts if its gateway and interface were read before. Bytes after
// the end marker are not looked at.
std::map<unsigned, std::vector<std::string>> parseDefaultRoutes(std::span<const std::uint8_t> dump) {
    std::map<unsigned, std::vector<std::string>> routers;
    std::size_t offset = 0;
    while (dump.size() - offset >= sizeof(nlmsghdr)) {
        nlmsghdr header{};
        std::memcpy(&header, dump.data() + offset, sizeof header);
        const std::size_t remaining = dump.size() - offset;
        if (header.nlmsg_len < sizeof header || header.nlmsg_len > remaining) return {};
        if (header.nlmsg_type == NLMSG_DONE) break;
        if (header.nlmsg_type == RTM_NEWROUTE && header.nlmsg_len >= NLMSG_LENGTH(sizeof(rtmsg))) {
            rtmsg route{};
            std::memcpy(&route, dump.data() + offset + NLMSG_HDRLEN, sizeof route);
            std::optional<std::string> gateway;
            std::optional<unsigned> oif;
            // Attributes follow the fixed rtmsg: 16 bytes of netlink header and 12 of rtmsg put
            // the first one 28 bytes into the message.
            std::size_t at = offset + NLMSG_ALIGN(NLMSG_LENGTH(sizeof(rtmsg)));
            const std::size_t end = offset + header.nlmsg_len;
            while (at + sizeof(rtattr) <= end) {
                rtattr attribute{};
                std::memcpy(&attribute, dump.data() + at, sizeof attribute);
                if (attribute.rta_len < sizeof(rtattr) || at + attribute.rta_len > end) break;
                const auto* payload = dump.data() + at + RTA_LENGTH(0);
                const auto length = attribute.rta_len - RTA_LENGTH(0);
                // Only four-byte gateways are taken, so a route whose next hop is not given this
                // way, such as a point-to-point link without a gateway, yields no router.
                if (attribute.rta_type == RTA_GATEWAY && length == 4) {
                    std::array<char, INET_ADDRSTRLEN> text{};
                    if (inet_ntop(AF_INET, payload, text.data(), text.size())) gateway = text.data();
                }
                if (attribute.rta_type == RTA_OIF && length == 4) {
                    std::uint32_t index = 0;
                    std::memcpy(&index, payload, 4);
                    oif = index;
                }
                at += RTA_ALIGN(attribute.rta_len);
            }
            // A default route has destination prefix length 0. The type check leaves out routes
            // that reject or drop traffic, such as unreachable or blackhole ones.
            const bool isDefault =
                route.rtm_family == AF_INET && route.rtm_dst_len == 0 && route.rtm_type == RTN_UNICAST;
            if (isDefault && gateway && oif) {
                auto& list = routers[*oif];
                // The same gateway can appear in several routes, for example with different
                // metrics or in different tables. Each is listed once, in the order of the dump.
                if (std::find(list.begin(), list.end(), *gateway) == list.end()) list.push_back(*gateway);
            }
        }
        offset += std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), remaining);
    }
    return routers;
}

namespace {

// NetworkManager's view, read from the client's cache once it has finished initialising.
struct ManagerFacts {
    // Empty means NetworkManager has no answer and the name decides; InterfaceKind::other is an
    // answer, and removes the interface from the result.
    std::optional<InterfaceKind> kind;
    std::optional<Bytes> ssid;
    std::optional<std::string> bssid;
    bool metered = false;
};

class SystemNetworkFacts : public NetworkFacts, public std::enable_shared_from_this<SystemNetworkFacts> {
public:
    // Separate from construction because weak_from_this() yields a usable pointer only once a
    // shared_ptr owns the object. NetworkFacts::system() calls it right after make_shared, and it
    // must run just once, as a second call would overwrite the handles held here.
    void begin() {
        monitor_ = g_network_monitor_get_default();
        if (monitor_) {
            // The default monitor is returned without a reference of our own, so one is taken here
            // and given back in the destructor.
            g_object_ref(monitor_);
            networkChanged_ = g_signal_connect(monitor_, "network-changed",
                                               G_CALLBACK(+[](GNetworkMonitor*, gboolean, gpointer self) {
                                                   static_cast<SystemNetworkFacts*>(self)->announce();
                                               }),
                                               this);
        }
        cancellable_ = g_cancellable_new();
        // The start can outlast this object, so the callback gets a heap-allocated weak pointer
        // instead of this; clientReady takes ownership and frees it.
        nm_client_new_async(cancellable_, &SystemNetworkFacts::clientReady,
                            new std::weak_ptr<SystemNetworkFacts>(weak_from_this()));
    }

    // The signal handlers hold a plain this, and the GObjects may live on through other
    // references, so each handler is disconnected before its reference is released. Cancelling
    // does not suppress clientReady: it still runs later, finds the weak pointer expired and frees
    // what it was given.
    ~SystemNetworkFacts() override {
        if (cancellable_) {
            g_cancellable_cancel(cancellable_);
            g_object_unref(cancellable_);
        }
        if (monitor_) {
            g_signal_handler_disconnect(monitor_, networkChanged_);
            g_object_unref(monitor_);
        }
        if (client_) {
            g_signal_handlers_disconnect_by_data(client_, this);
            for (auto* device : watchedDevices_) {
                g_signal_handlers_disconnect_by_data(device, this);
                g_object_unref(device);
            }
            g_object_unref(client_);
        }
    }

    std::vector<InterfaceFacts> interfaces() override {
        std::map<std::string, InterfaceFacts> byName;
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) == 0 && list) {
            // getifaddrs gives one entry per address, so an interface with an IPv4 and an IPv6
            // address appears more than once and is merged by name. The map also provides the name
            // order of the result.
            for (auto* e = list; e; e = e->ifa_next) {
                if (!e->ifa_name || (e->ifa_flags & IFF_LOOPBACK)) continue;
                auto& facts = byName[e->ifa_name];
                facts.interface.name = e->ifa_name;
                facts.broadcast = facts.broadcast || (e->ifa_flags & IFF_BROADCAST);
                facts.up = (e->ifa_flags & IFF_UP) && (e->ifa_flags & IFF_RUNNING);
                // An entry without an IP address has already created its record above, so an
                // interface with no addresses is still reported.
                if (!e->ifa_addr || (e->ifa_addr->sa_family != AF_INET && e->ifa_addr->sa_family != AF_INET6)) continue;
                std::array<char, NI_MAXHOST> host{};
                const socklen_t length = e->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
                if (getnameinfo(e->ifa_addr, length, host.data(), host.size(), nullptr, 0, NI_NUMERICHOST) == 0) {
                    std::string text = host.data();
                    // Strips the zone: "fe80::1%eth0" becomes "fe80::1". Without a "%", find gives
                    // npos and substr keeps the whole text.
                    facts.addresses.push_back(text.substr(0, text.find('%')));
                }
            }
            freeifaddrs(list);
        }
        const auto routes = netlinkDump(RTM_GETROUTE, AF_INET, sizeof(rtmsg));
        // A failed route dump costs only the routers; the interfaces are still reported.
        const auto routers = routes ? parseDefaultRoutes(*routes) : std::map<unsigned, std::vector<std::string>>{};
        std::vector<InterfaceFacts> out;
        for (auto& [name, facts] : byName) {
            facts.interface.index = if_nametoindex(name.c_str());
            // Index 0 means the name no longer exists: the interface went away after the list was
            // read.
            if (facts.interface.index == 0) continue;
            const auto manager = managerFacts(name);
            facts.interface.kind = manager.kind.value_or(interfaceKind(name));
            if (facts.interface.kind == InterfaceKind::other) continue;
            facts.ssid = manager.ssid;
            facts.bssid = manager.bssid;
            facts.metered = manager.metered;
            if (auto r = routers.find(facts.interface.index); r != routers.end()) facts.ipv4Routers = r->second;
            out.push_back(std::move(facts));
        }
        return out;
    }

    std::vector<Neighbour> neighbours(const std::set<std::string>& routers, unsigned index) override {
        return readNeighbours(routers, index);
    }

private:
    // Runs on success, failure and cancellation alike. If the facts object is gone by now, a
    // client that did arrive has to be released here, as nobody else owns it; otherwise client_
    // takes over that reference.
    static void clientReady(GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::weak_ptr<SystemNetworkFacts>> weak(static_cast<std::weak_ptr<SystemNetworkFacts>*>(data));
        GError* error = nullptr;
        NMClient* client = nm_client_new_finish(result, &error);
        if (error) g_error_free(error);
        auto self = weak->lock();
        if (!self || !client) {
            if (client) g_object_unref(client);
            return;
        }
        self->client_ = client;
        auto changed =
            G_CALLBACK(+[](GObject*, GParamSpec*, gpointer s) { static_cast<SystemNetworkFacts*>(s)->rewatch(); });
        g_signal_connect(client, "notify::devices", changed, self.get());
        g_signal_connect(client, "notify::active-connections", changed, self.get());
        // Devices already in the cache raise no notification for the handlers just connected, so
        // they are picked up by hand; this also announces that the manager's facts are now
        // available.
        self->rewatch();
    }

    // Follows every device's access point, state and metered flag.
    void rewatch() {
        // All old handlers go first, so a device that stays in the list is not connected twice and
        // does not announce each change several times.
        for (auto* device : watchedDevices_) {
            g_signal_handlers_disconnect_by_data(device, this);
            g_object_unref(device);
        }
        watchedDevices_.clear();
        if (client_) {
            const GPtrArray* devices = nm_client_get_devices(client_);
            for (guint i = 0; devices && i < devices->len; ++i) {
                auto* device = static_cast<NMDevice*>(g_ptr_array_index(devices, i));
                // The reference keeps the device valid for the later disconnect, even if the
                // client has dropped it by then.
                g_object_ref(device);
                watchedDevices_.push_back(device);
                auto changed = G_CALLBACK(
                    +[](GObject*, GParamSpec*, gpointer s) { static_cast<SystemNetworkFacts*>(s)->announce(); });
                g_signal_connect(device, "notify::state", changed, this);
                g_signal_connect(device, "notify::metered", changed, this);
                if (NM_IS_DEVICE_WIFI(device)) g_signal_connect(device, "notify::active-access-point", changed, this);
            }
        }
        announce();
    }

    ManagerFacts managerFacts(const std::string& name) const {
        ManagerFacts facts;
        if (!client_) return facts;
        NMDevice* device = nm_client_get_device_by_iface(client_, name.c_str());
        if (!device) return facts;
        switch (nm_device_get_device_type(device)) {
            case NM_DEVICE_TYPE_WIFI:
                facts.kind = InterfaceKind::wifi;
                break;
            case NM_DEVICE_TYPE_ETHERNET:
            case NM_DEVICE_TYPE_VETH:
                facts.kind = InterfaceKind::wired;
                break;
            default:
                facts.kind = InterfaceKind::other;
        }
        const auto metered = nm_device_get_metered(device);
        // NetworkManager's guess counts as metered too, so the flag can be set without anyone
        // having configured it.
        facts.metered = metered == NM_METERED_YES || metered == NM_METERED_GUESS_YES;
        if (NM_IS_DEVICE_WIFI(device)) {
            if (NMAccessPoint* ap = nm_device_wifi_get_active_access_point(NM_DEVICE_WIFI(device))) {
                if (GBytes* ssid = nm_access_point_get_ssid(ap)) {
                    gsize size = 0;
                    const auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(ssid, &size));
                    // Copied as raw bytes, because an SSID need not be valid text and the GBytes
                    // belongs to the access point.
                    facts.ssid = Bytes(data, data + size);
                }
                if (const char* bssid = nm_access_point_get_bssid(ap)) facts.bssid = bssid;
            }
        }
        return facts;
    }

    void announce() { changed.emit(); }

    GNetworkMonitor* monitor_ = nullptr;
    gulong networkChanged_ = 0;
    GCancellable* cancellable_ = nullptr;
    NMClient* client_ = nullptr;
    std::vector<NMDevice*> watchedDevices_;
};

}  // namespace

std::shared_ptr<NetworkFacts> NetworkFacts::system() {
    auto facts = std::make_shared<SystemNetworkFacts>();
    facts->begin();
    return facts;
}

}  // namespace vexa::platform::net
