#include "platform/webrtc/native_link.h"

#include <arpa/inet.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <glib.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <nice/agent.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <usrsctp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/stage_trace.h"
#include "platform/webrtc/native_checksum.h"
#include "platform/webrtc/native_dtls.h"
#include "platform/webrtc/native_ice_answer.h"
#include "platform/webrtc/native_path_probe.h"
#include "platform/webrtc/stage_marks.h"

namespace vexa::platform::webrtc::native {

namespace {

// Payload protocol identifiers of RFC 8831.
constexpr std::uint32_t ppidControl = 50, ppidString = 51, ppidBinary = 53, ppidStringEmpty = 56, ppidBinaryEmpty = 57;
// Data channel establishment messages of RFC 8832.
constexpr std::uint8_t dcepOpen = 0x03, dcepAck = 0x02;
constexpr std::uint8_t channelReliable = 0x00, channelUnorderedRetransmits = 0x81;

constexpr int sctpBufferBytes = 4 << 20;
constexpr std::uint16_t sctpStreams = 1024;
constexpr std::uint32_t maximumBurstPackets = 128;
// usrsctp holds a message's pieces until it ends or this much of it has come, half the receive buffer
// by default; what it holds counts against the window it advertises. A message we drop for its size and
// that never ends kept that half, with its chunk overhead about 2.5 of the 4 MiB, for the rest of the
// association. A little past the largest file frame: those still arrive whole.
constexpr std::uint32_t partialDeliveryBytes = 64 << 10;
// Datagrams on a path that has proven nothing larger: what every path carries, IPv6's 1,280-byte
// minimum included, after IP and UDP headers.
constexpr std::size_t baseDatagram = 1200;
constexpr std::size_t sctpCommonHeader = 12;  // usrsctp's path MTU leaves it out
// The largest datagram a path may prove, whatever its MTU (loopback's is 64 KiB): standard peers read a
// DTLS record into a buffer of about 1,500 bytes (aiortc 1,500), and the rest of a longer one spoils their
// next reads, so no larger record is ever sent, probes included.
constexpr std::size_t largestDatagram = PathMtuSearch::ethernetDatagram;
constexpr auto routeCheckEvery = std::chrono::milliseconds(100);
constexpr guint timerMilliseconds = 10;

// The one thread that runs every link, with its own main context.
struct NetworkThread {
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::thread thread;

    NetworkThread() {
        thread = std::thread([this] {
            pthread_setname_np(pthread_self(), "vexa-network");
            g_main_context_push_thread_default(context);
            g_main_loop_run(loop);
        });
        thread.detach();  // lives as long as the process
    }
    static NetworkThread& shared() {
        static auto* network = new NetworkThread();
        return *network;
    }
};

void invoke(std::function<void()> work) {
    auto* heap = new std::function<void()>(std::move(work));
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, NetworkThread::shared().context);
    g_source_unref(source);
}

std::string candidateType(NiceCandidateType type) {
    switch (type) {
        case NICE_CANDIDATE_TYPE_HOST:
            return "host";
        case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE:
            return "srflx";
        case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE:
            return "prflx";
        case NICE_CANDIDATE_TYPE_RELAYED:
            return "relay";
    }
    return "host";
}

LinkCandidate candidateOf(const NiceCandidate* c) {
    LinkCandidate out;
    char text[NICE_ADDRESS_STRING_LEN] = {};
    nice_address_to_string(&c->addr, text);
    out.address = text;
    out.port = static_cast<std::uint16_t>(nice_address_get_port(&c->addr));
    out.protocol = c->transport == NICE_CANDIDATE_TRANSPORT_UDP ? "udp" : "tcp";
    out.type = candidateType(c->type);
    return out;
}

}  // namespace

struct Link::Network : std::enable_shared_from_this<Link::Network> {
    // Every live association by the address usrsctp knows it by; network thread only. Never
    // destroyed: the network thread outlives the statics of an exiting process.
    static std::map<std::uintptr_t, Network*>& registry() {
        static auto* links = new std::map<std::uintptr_t, Network*>();
        return *links;
    }
    static inline std::uintptr_t nextAddress = 1;
    static inline guint timer = 0;
    static inline gint64 lastTick = 0;
    static inline std::atomic<std::uint32_t> nextChannel{1};
    // usrsctp leaves SCTP's checksums to us (see native_checksum.h).
    static inline bool checksumsOurs = false;

    struct Channel {
        std::shared_ptr<LinkChannel> shared;
        std::uint16_t stream = 0;
        bool acknowledged = false;
        bool ours = false;
    };
    struct Outgoing {
        std::shared_ptr<LinkChannel> channel;  // null for establishment messages
        std::uint16_t stream;
        std::uint32_t ppid;
        std::string data;
    };

    Settings settings;
    std::shared_ptr<DtlsIdentity> identity;
    Events events;
    LinkStates states;
    bool stopped = false;

    NiceAgent* agent = nullptr;
    guint stream = 0;
    GCancellable* resolving = nullptr;  // the STUN server's name being looked up
    bool gathering = false;
    std::optional<SessionDescription> remote;
    std::unique_ptr<DtlsSession> dtls;
    GSource* dtlsTimer = nullptr;
    // Checks that end before any pair connected are not the end at once: the other side may begin its own
    // later (a guest's begin once its person has compared the codes), and the agent still answers those and
    // connects. The attempt fails when this much more time has passed with no pair.
    static constexpr guint firstPairGraceMs = 30000;
    GSource* firstPairGrace = nullptr;
    bool everConnected = false;
    // Datagrams of this turn, back to back, and where each ends.
    static constexpr std::size_t maximumHeld = 256;
    std::string held;
    std::vector<std::size_t> heldEnds;
    // The selected pair's own UDP socket and the peer's address, while the pair is direct.
    GSocket* direct = nullptr;
    sockaddr_storage directPeer{};
    socklen_t directPeerLength = 0;
    // Runs of equal datagrams leave as one segmented send (UDP_SEGMENT) until the kernel refuses one.
    bool segmenting = true;
    bool dontFragment = false;  // IP_PMTUDISC_DO on the pair's socket
    // The link's own reader of the pair's socket, once ICE is done with it; with UDP_GRO on.
    bool iceReady = false;
    GSource* reader = nullptr;
    bool coalescing = false;
    std::string localUfrag, localPassword;
    // The datagram size of a direct pair: a socket connected to the peer asks the kernel what its route
    // carries (sending nothing), probes find what the whole path carries.
    int routeSocket = -1;
    std::optional<PathMtuSearch> pathSearch;
    std::chrono::steady_clock::time_point routeChecked{};
    std::optional<SctpHeader> sctpHeader;
    std::optional<std::uint64_t> probeNonce;
    std::size_t probeDatagram = 0;
    bool peerTakesPad = false;        // its INIT or INIT ACK listed the PAD chunk
    std::size_t basePacket = 0;       // the SCTP packet a base datagram carries, once DTLS is up
    std::size_t sctpPacketLimit = 0;  // what usrsctp was last told
    std::optional<std::size_t> deferredPacketLimit;  // chosen while usrsctp called out, told once it returned
    static inline thread_local int insideSctpOutput = 0;

    std::uintptr_t address = 0;
    struct socket* sctp = nullptr;
    bool sctpUp = false;
    bool writable = false;
    std::uint16_t nextStream = 0;
    std::map<std::uint16_t, Channel> streams;
    std::deque<std::shared_ptr<LinkChannel>> waitingToOpen;
    std::deque<Outgoing> outbox;
    // Messages arriving in pieces; one past our maximum is dropped piece by piece until it ends.
    struct Assembly {
        std::string data;
        bool dropping = false;
    };
    std::map<std::uint16_t, Assembly> partial;
    std::vector<std::uint16_t> oversized;  // streams whose message passed our maximum, to close
    // Streams we reset first, until the peer resets its side too: not to be answered again, nor reused.
    std::set<std::uint16_t> resetting;
    // The streams of `closeAll` until the peer answers their reset; `closing` while there are any.
    std::set<std::uint16_t> closingAll;
    std::atomic<bool> closing{false};
    struct Received {
        std::uint16_t stream;
        std::uint32_t ppid;
        std::string data;
    };
    std::vector<Received> inbox;
    std::vector<std::vector<std::uint8_t>> notifications;
    bool associationLost = false;
    // What the association holds for us, sent or not, until the peer acknowledges it: what
    // usrsctp last said was free in its send buffer, plus what it took since.
    std::uint64_t sendLimit = sctpBufferBytes;
    std::uint64_t associationHeld = 0;
    // The part of that not yet sent: it grows as soon as the peer stops acknowledging.
    std::atomic<std::uint64_t> unsent{0};

    void report() {
        if (!stopped && events.states) events.states(states);
    }

    // ICE. The agent's own consent freshness is left off: it fails the pair after a single lost check,
    // about 10 s, so a short outage that the link survives would end the connection. A peer that is
    // gone is found by the connection's own 30-s silence limit instead (ConnectionCore).
    void gather() {
        agent = nice_agent_new(NetworkThread::shared().context, NICE_COMPATIBILITY_RFC5245);
        g_object_set(agent, "controlling-mode", settings.controlling ? TRUE : FALSE, "ice-tcp", FALSE, "upnp", FALSE,
                     nullptr);
        for (const auto& a : settings.localAddresses) {
            NiceAddress address;
            nice_address_init(&address);
            if (nice_address_set_from_string(&address, a.c_str())) nice_agent_add_local_address(agent, &address);
        }
        stream = nice_agent_add_stream(agent, 1);
        nice_agent_attach_recv(agent, stream, 1, NetworkThread::shared().context, &Network::onDatagram, this);
        g_signal_connect(
            agent, "candidate-gathering-done",
            G_CALLBACK(+[](NiceAgent*, guint, gpointer self) { static_cast<Network*>(self)->onGathered(); }), this);
        g_signal_connect(agent, "component-state-changed",
                         G_CALLBACK(+[](NiceAgent*, guint, guint, guint state, gpointer self) {
                             static_cast<Network*>(self)->onComponentState(state);
                         }),
                         this);
        g_signal_connect(agent, "new-selected-pair-full",
                         G_CALLBACK(+[](NiceAgent*, guint, guint, NiceCandidate*, NiceCandidate*, gpointer self) {
                             static_cast<Network*>(self)->onSelectedPair();
                         }),
                         this);
        // The agent takes the STUN server by address only: a name is looked up first, and gathering
        // never waits on the lookup longer than the description does (see `describeNow`).
        if (settings.stunHost.empty()) return startGathering();
        GInetAddress* literal = g_inet_address_new_from_string(settings.stunHost.c_str());
        if (literal) {
            g_object_unref(literal);
            return startGathering(settings.stunHost);
        }
        resolving = g_cancellable_new();
        GResolver* resolver = g_resolver_get_default();
        g_resolver_lookup_by_name_async(
            resolver, settings.stunHost.c_str(), resolving,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* weak = static_cast<std::weak_ptr<Network>*>(data);
                GError* error = nullptr;
                GList* addresses = g_resolver_lookup_by_name_finish(G_RESOLVER(source), result, &error);
                std::string found;
                for (GList* a = addresses; a && found.empty(); a = a->next)
                    if (g_inet_address_get_family(G_INET_ADDRESS(a->data)) == G_SOCKET_FAMILY_IPV4) {
                        gchar* text = g_inet_address_to_string(G_INET_ADDRESS(a->data));
                        found = text;
                        g_free(text);
                    }
                g_resolver_free_addresses(addresses);
                const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
                if (error) g_error_free(error);
                auto n = weak->lock();
                delete weak;
                if (!n || cancelled || n->stopped || !n->resolving) return;
                g_clear_object(&n->resolving);
                n->startGathering(found);
            },
            new std::weak_ptr<Network>(weak_from_this()));
        g_object_unref(resolver);
    }

    // Without an address the agent gathers host candidates only.
    void startGathering(const std::string& stunAddress = "") {
        if (gathering) return;
        gathering = true;
        if (!stunAddress.empty())
            g_object_set(agent, "stun-server", stunAddress.c_str(), "stun-server-port", guint(settings.stunPort),
                         nullptr);
        if (!nice_agent_gather_candidates(agent, stream)) onGathered();
    }

    // The description cannot wait any longer: a STUN name still being looked up is given up.
    void describeNow() {
        if (resolving) {
            g_cancellable_cancel(resolving);
            g_clear_object(&resolving);
            startGathering();
        }
        onGathered();
    }

    void onGathered() {
        if (stopped) return;
        gchar* ufrag = nullptr;
        gchar* pwd = nullptr;
        nice_agent_get_local_credentials(agent, stream, &ufrag, &pwd);
        std::vector<std::string> lines;
        GSList* list = nice_agent_get_local_candidates(agent, stream, 1);
        for (GSList* i = list; i; i = i->next) {
            auto* c = static_cast<NiceCandidate*>(i->data);
            if (c->transport != NICE_CANDIDATE_TRANSPORT_UDP) continue;
            gchar* sdp = nice_agent_generate_local_candidate_sdp(agent, c);
            if (sdp) lines.emplace_back(sdp);
            g_free(sdp);
        }
        g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
        std::string u = ufrag ? ufrag : "", p = pwd ? pwd : "";
        localUfrag = u;
        localPassword = p;
        g_free(ufrag);
        g_free(pwd);
        if (events.gathered) events.gathered(std::move(u), std::move(p), std::move(lines));
    }

    void connect(SessionDescription description, bool dtlsClient) {
        if (!agent || remote) return;
        remote = std::move(description);
        states.dtlsClient = dtlsClient;
        states.controlling = settings.controlling;
        nice_agent_set_remote_credentials(agent, stream, remote->iceUfrag.c_str(), remote->icePwd.c_str());
        GSList* candidates = nullptr;
        for (const auto& line : remote->candidates) {
            NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(agent, stream, line.c_str());
            if (!c) continue;
            if (c->component_id == 1 && c->transport == NICE_CANDIDATE_TRANSPORT_UDP)
                candidates = g_slist_append(candidates, c);
            else nice_candidate_free(c);
        }
        if (candidates) nice_agent_set_remote_candidates(agent, stream, 1, candidates);
        g_slist_free_full(candidates, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
        dtls = std::make_unique<DtlsSession>(identity, dtlsClient, remote->fingerprint,
                                             [this](const std::uint8_t* data, std::size_t size) { hold(data, size); });
        states.connection = "connecting";
        states.ice = "checking";
        states.dtls = "connecting";
        report();
    }

    void onComponentState(guint state) {
        if (stopped) return;
        if (state == NICE_COMPONENT_STATE_READY && !iceReady) {
            iceReady = true;
            startReading();
        }
        if (state == NICE_COMPONENT_STATE_READY || state == NICE_COMPONENT_STATE_CONNECTED) {
            if (states.ice == "connected") return;
            states.ice = "connected";
            everConnected = true;
            clearFirstPairGrace();
            onSelectedPair();
            if (dtls) {
                dtls->start();
                afterDtls();
            }
        } else if (state == NICE_COMPONENT_STATE_FAILED) {
            if (!everConnected) {
                startFirstPairGrace();
                return;
            }
            failIce();
        }
    }

    void failIce() {
        states.ice = "failed";
        states.connection = "failed";
        report();
    }

    void startFirstPairGrace() {
        if (firstPairGrace) return;
        firstPairGrace = g_timeout_source_new(firstPairGraceMs);
        g_source_set_callback(
            firstPairGrace,
            [](gpointer self) -> gboolean {
                auto* n = static_cast<Network*>(self);
                g_source_unref(n->firstPairGrace);
                n->firstPairGrace = nullptr;
                if (!n->stopped && !n->everConnected) n->failIce();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(firstPairGrace, NetworkThread::shared().context);
    }

    void clearFirstPairGrace() {
        if (!firstPairGrace) return;
        g_source_destroy(firstPairGrace);
        g_source_unref(firstPairGrace);
        firstPairGrace = nullptr;
    }

    void onSelectedPair() {
        if (stopped || !agent) return;
        NiceCandidate* local = nullptr;
        NiceCandidate* remoteCandidate = nullptr;
        if (nice_agent_get_selected_pair(agent, stream, 1, &local, &remoteCandidate) && local && remoteCandidate) {
            states.local = candidateOf(local);
            states.remote = candidateOf(remoteCandidate);
        }
        sendHeld();
        stopReading();
        forgetPath();
        g_clear_object(&direct);
        // A burst of a file transfer outruns the default socket buffers: room for what SCTP has in flight.
        if (GSocket* socket = nice_agent_get_selected_socket(agent, stream, 1)) {
            const int fd = g_socket_get_fd(socket);
            for (int name : {SO_RCVBUF, SO_SNDBUF})
                setsockopt(fd, SOL_SOCKET, name, &sctpBufferBytes, sizeof sctpBufferBytes);
            // The agent hands out the socket of a direct pair only (a relayed one needs its TURN framing).
            if (local && remoteCandidate && local->type != NICE_CANDIDATE_TYPE_RELAYED &&
                remoteCandidate->transport == NICE_CANDIDATE_TRANSPORT_UDP &&
                g_socket_get_socket_type(socket) == G_SOCKET_TYPE_DATAGRAM) {
                directPeer = {};
                nice_address_copy_to_sockaddr(&remoteCandidate->addr, reinterpret_cast<sockaddr*>(&directPeer));
                directPeerLength =
                    directPeer.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : socklen_t(sizeof(sockaddr_in));
                direct = socket;
                openRouteSocket(fd);
                startReading();
            } else {
                g_object_unref(socket);
            }
        }
        report();
    }

    // Path MTU. A new pair starts again from the base size.
    void forgetPath() {
        if (routeSocket >= 0) ::close(routeSocket);
        routeSocket = -1;
        pathSearch.reset();
        probeNonce.reset();
        segmenting = true;
        usePathSize();  // back to the base, fragments allowed again
        setSctpPacketLimit(basePacket);
    }

    void openRouteSocket(int pairSocket) {
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        if (getsockname(pairSocket, reinterpret_cast<sockaddr*>(&local), &length) != 0) return;
        const int fd = socket(directPeer.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        if (local.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&local)->sin_port = 0;
        else if (local.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&local)->sin6_port = 0;
        // The same source address as the pair's, so the same route; connecting a UDP socket sends nothing.
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&directPeer), directPeerLength) != 0) {
            ::close(fd);
            return;
        }
        routeSocket = fd;
    }

    // The largest datagram the route to the peer takes without fragments, as the kernel knows it.
    std::optional<std::size_t> routeDatagram() const {
        if (routeSocket < 0) return std::nullopt;
        const bool v6 = directPeer.ss_family == AF_INET6;
        int mtu = 0;
        socklen_t length = sizeof mtu;
        if (getsockopt(routeSocket, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_MTU : IP_MTU, &mtu, &length) != 0)
            return std::nullopt;
        const int headers = v6 ? 48 : 28;
        return mtu > headers ? std::size_t(mtu - headers) : 0;
    }

    void checkPath() {
        if (stopped || !sctpUp || !dtls || dtls->state() != DtlsSession::State::connected || routeSocket < 0) return;
        const auto now = std::chrono::steady_clock::now();
        if (!pathSearch) pathSearch.emplace(baseDatagram, largestDatagram);
        if (now - routeChecked >= routeCheckEvery) {
            routeChecked = now;
            if (const auto route = routeDatagram()) pathSearch->routeAllows(*route, now);
            usePathSize();
        }
        if (!sctpHeader) return;
        const auto size = pathSearch->probeDue(now);
        if (!size) return;
        const std::size_t packet = dtls->plaintextWithin(*size);
        std::uint64_t nonce = 0;
        for (int i = 0; i < 8; ++i) nonce = (nonce << 8) | g_random_int_range(0, 256);
        const auto probe = pathProbePacket(*sctpHeader, nonce, packet,
                                           peerTakesPad ? ProbePadding::padChunk : ProbePadding::heartbeatInformation);
        if (probe.size() <= sctpPacketLimit) return;
        probeNonce = nonce;
        probeDatagram = *size;
        dtls->send(probe.data(), probe.size());
    }

    void onProbeAnswer(const std::uint8_t* packet, std::size_t length) {
        const auto nonce = pathProbeAnswer(packet, length);
        if (!nonce || nonce != probeNonce || !pathSearch) return;
        probeNonce.reset();
        pathSearch->answered(probeDatagram, std::chrono::steady_clock::now());
        usePathSize();
    }

    void usePathSize() {
        const std::size_t size = pathSearch ? pathSearch->size() : baseDatagram;
        if (pathSearch && dtls) {
            const std::size_t packet = dtls->plaintextWithin(size);
            if (packet >= basePacket) setSctpPacketLimit(packet);
        }
        // Above the base, a datagram the route no longer carries is refused (EMSGSIZE) rather than sent
        // in fragments: the refusal lowers the size at once. The base keeps the kernel's own choice.
        if (!direct) return;
        const bool above = size > baseDatagram;
        if (above == dontFragment) return;
        // Back at the base, packets made for the larger size may still be held here, or be made before
        // usrsctp is told the smaller one: they stay refused until they are gone, never fragmented.
        if (!above && (insideSctpOutput || deferredPacketLimit || !heldEnds.empty())) return;
        dontFragment = above;
        const bool v6 = directPeer.ss_family == AF_INET6;
        const int value =
            v6 ? (above ? IPV6_PMTUDISC_DO : IPV6_PMTUDISC_WANT) : (above ? IP_PMTUDISC_DO : IP_PMTUDISC_WANT);
        setsockopt(g_socket_get_fd(direct), v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_MTU_DISCOVER : IP_MTU_DISCOVER,
                   &value, sizeof value);
    }

    // After a send the route refused: whether the route now carries less than the size in use.
    bool routeShrank() {
        if (!pathSearch) return false;
        const auto before = pathSearch->size();
        if (const auto route = routeDatagram()) pathSearch->routeAllows(*route, std::chrono::steady_clock::now());
        usePathSize();
        return pathSearch->size() < before;
    }

    // SCTP's packets on every path of the association. usrsctp cuts messages into chunks for the
    // smallest size it was ever given, the base: a larger packet carries more chunks, and after a fall
    // back every chunk, those in flight too, still fits the base.
    void setSctpPacketLimit(std::size_t bytes) {
        if (bytes <= sctpCommonHeader) return;
        // usrsctp holds the association's lock while it hands us a packet, and a send refused there can
        // lower the size: told from inside, usrsctp would wait for its own lock for good. Told after.
        if (insideSctpOutput) {
            deferredPacketLimit = bytes;
            return;
        }
        deferredPacketLimit.reset();
        if (bytes == sctpPacketLimit) return;
        sctpPacketLimit = bytes;
        if (!sctp) return;
        sctp_paddrparams path{};
        path.spp_assoc_id = SCTP_FUTURE_ASSOC;
        // Every path of the association: an AF_CONN address of none.
        auto* every = reinterpret_cast<sockaddr_conn*>(&path.spp_address);
        every->sconn_family = AF_CONN;
        path.spp_pathmtu = static_cast<std::uint32_t>(bytes - sctpCommonHeader);
        path.spp_flags = SPP_PMTUD_DISABLE;
        option(IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, path);
    }

    // Every datagram DTLS writes waits for the end of the network thread's current turn, then the
    // turn's datagrams leave together: one sendmmsg for a run of SCTP packets instead of a sendmsg each.
    static std::vector<std::weak_ptr<Network>>& holding() {
        static auto* links = new std::vector<std::weak_ptr<Network>>();
        return *links;
    }

    void hold(const std::uint8_t* data, std::size_t size) {
        if (!agent) return;
        if (heldEnds.empty()) {
            holding().push_back(weak_from_this());
            watchTurns();
        }
        held.append(reinterpret_cast<const char*>(data), size);
        heldEnds.push_back(held.size());
        if (heldEnds.size() >= maximumHeld) sendHeld();
    }

    void sendHeld() {
        if (heldEnds.empty()) return;
        stagetrace::mark("link.out");
        const std::size_t count = heldEnds.size();
        const auto begin = [&](std::size_t i) { return i == 0 ? 0 : heldEnds[i - 1]; };
        if (agent && direct) {
            const int fd = g_socket_get_fd(direct);
            constexpr std::size_t batch = 64, segmentsAtMost = 64, segmentedBytesAtMost = 65000;
            std::array<mmsghdr, batch> messages{};
            std::array<iovec, batch> pieces{};
            std::array<std::size_t, batch> segments{};
            union Control {
                cmsghdr header;
                char room[CMSG_SPACE(sizeof(std::uint16_t))];
            };
            std::array<Control, batch> controls{};
            const auto length = [&](std::size_t i) { return heldEnds[i] - begin(i); };
            bool segment = segmenting;
            for (std::size_t i = 0; i < count;) {
                std::size_t n = 0;
                for (std::size_t j = i; j < count && n < batch; ++n) {
                    // A run of datagrams of one size, the last possibly shorter, lies back to back in `held`.
                    const std::size_t size = length(j);
                    std::size_t k = j + 1, bytes = size;
                    while (segment && k < count && k - j < segmentsAtMost && length(k) <= size &&
                           bytes + length(k) <= segmentedBytesAtMost) {
                        bytes += length(k);
                        if (length(k++) < size) break;
                    }
                    pieces[n] = {held.data() + begin(j), bytes};
                    segments[n] = k - j;
                    messages[n] = {};
                    messages[n].msg_hdr.msg_name = &directPeer;
                    messages[n].msg_hdr.msg_namelen = directPeerLength;
                    messages[n].msg_hdr.msg_iov = &pieces[n];
                    messages[n].msg_hdr.msg_iovlen = 1;
                    if (segments[n] > 1) {
                        messages[n].msg_hdr.msg_control = controls[n].room;
                        messages[n].msg_hdr.msg_controllen = sizeof controls[n].room;
                        cmsghdr* c = CMSG_FIRSTHDR(&messages[n].msg_hdr);
                        c->cmsg_level = SOL_UDP;
                        c->cmsg_type = UDP_SEGMENT;
                        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
                        const auto segment = static_cast<std::uint16_t>(size);
                        std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
                    }
                    j = k;
                }
                const int sent = sendmmsg(fd, messages.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
                if (sent < 0 && errno == EINTR) continue;
                // A segment over a route that shrank, or a kernel or device without segmentation: the
                // same datagrams go out one by one; without a shrink, so does everything after on this pair.
                if (sent < 0 && segments[0] > 1 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) {
                    segment = false;
                    // Segments made before the route shrank say nothing of the kernel's segmentation.
                    const bool madeLarger = pathSearch && length(i) > pathSearch->size();
                    if (!routeShrank() && !madeLarger) segmenting = false;
                    continue;
                }
                if (sent < 0 && errno == EMSGSIZE) routeShrank();
                // A datagram the socket refuses is lost, as any datagram can be: SCTP sends it again.
                const std::size_t done = sent > 0 ? static_cast<std::size_t>(sent) : 1;
                for (std::size_t m = 0; m < done; ++m) i += segments[m];
            }
        } else if (agent) {
            for (std::size_t i = 0; i < count; ++i)
                nice_agent_send(agent, stream, 1, static_cast<guint>(heldEnds[i] - begin(i)), held.data() + begin(i));
        }
        held.clear();
        heldEnds.clear();
        // Back at the base while fragments were still refused: that waited for the held to leave.
        if (dontFragment && !insideSctpOutput && (!pathSearch || pathSearch->size() <= baseDatagram)) usePathSize();
    }

    // A source that is never ready: GLib calls its prepare before each wait of the network thread.
    static void watchTurns() {
        static bool attached = false;
        if (attached) return;
        attached = true;
        static GSourceFuncs funcs = {[](GSource*, gint* timeout) -> gboolean {
                                         *timeout = -1;
                                         auto links = std::move(holding());
                                         holding().clear();
                                         for (auto& weak : links)
                                             if (auto n = weak.lock()) n->sendHeld();
                                         return FALSE;
                                     },
                                     [](GSource*) -> gboolean { return FALSE; },
                                     [](GSource*, GSourceFunc, gpointer) -> gboolean { return G_SOURCE_CONTINUE; },
                                     nullptr,
                                     nullptr,
                                     nullptr};
        GSource* source = g_source_new(&funcs, sizeof(GSource));
        g_source_attach(source, NetworkThread::shared().context);
        g_source_unref(source);
    }

    static void onDatagram(NiceAgent*, guint, guint, guint size, gchar* data, gpointer self) {
        auto* n = static_cast<Network*>(self);
        if (n->stopped || !n->dtls || size == 0) return;
        stagetrace::mark("link.in");
        n->receiveDtls(reinterpret_cast<const std::uint8_t*>(data), size);
        n->afterDtls();
        n->afterSctp();
    }

    void receiveDtls(const std::uint8_t* data, std::size_t size) {
        const auto first = data[0];
        if (first < 20 || first > 63) return;  // not DTLS (RFC 7983)
        dtls->receive(data, size, [this](const std::uint8_t* packet, std::size_t length) {
            if (checksumsOurs && !sctpChecksumMatches(packet, length)) return;
            if (const auto pad = peerListsPad(packet, length)) peerTakesPad = *pad;
            if (probeNonce) onProbeAnswer(packet, length);
            if (const auto echo = sctpHeader ? pathProbeEcho(*sctpHeader, packet, length) : std::nullopt) {
                dtls->send(echo->data(), echo->size());
                return;
            }
            if (sctp) usrsctp_conninput(reinterpret_cast<void*>(address), packet, length, 0);
        });
    }

    // Once ICE is done with the selected pair's socket, the link reads it itself: up to 16 datagrams a
    // system call (recvmmsg), runs the sender segmented arriving whole where the kernel coalesces them
    // (UDP_GRO), then DTLS and SCTP once for the lot. The peer's connectivity checks still arriving
    // there (consent, keepalives) are answered here as the agent would; nothing else of ICE's comes.
    void startReading() {
        stopReading();
        if (!direct || !iceReady || !agent || stopped) return;
        const int fd = g_socket_get_fd(direct);
        const int on = 1;
        coalescing = setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
        reader = g_unix_fd_source_new(fd, G_IO_IN);
        g_source_set_callback(reader, G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer self) -> gboolean {
                                  static_cast<Network*>(self)->readDirect();
                                  return G_SOURCE_CONTINUE;
                              }),
                              this, nullptr);
        g_source_attach(reader, NetworkThread::shared().context);
        // The agent's own sources on its sockets stay, at the same priority (a higher one would starve
        // SCTP's timers under a flood), attached again after this one: GLib dispatches the sources of a
        // priority in the order they were attached, so the agent's then finds this socket read.
        nice_agent_attach_recv(agent, stream, 1, NetworkThread::shared().context, nullptr, nullptr);
        nice_agent_attach_recv(agent, stream, 1, NetworkThread::shared().context, &Network::onDatagram, this);
    }

    void stopReading() {
        if (reader) {
            g_source_destroy(reader);
            g_source_unref(reader);
            reader = nullptr;
        }
        if (coalescing && direct) {
            const int off = 0;
            setsockopt(g_socket_get_fd(direct), SOL_UDP, UDP_GRO, &off, sizeof off);
        }
        coalescing = false;
    }

    void readDirect() {
        if (stopped || !direct || !dtls) return;
        constexpr std::size_t slots = 16, room = 65536, rounds = 8;
        static thread_local std::vector<std::uint8_t> buffers(slots * room);
        std::array<mmsghdr, slots> messages{};
        std::array<iovec, slots> pieces{};
        std::array<sockaddr_storage, slots> from{};
        union Control {
            cmsghdr header;
            char room[CMSG_SPACE(sizeof(int))];
        };
        std::array<Control, slots> controls{};
        const int fd = g_socket_get_fd(direct);
        for (std::size_t round = 0; round < rounds; ++round) {
            for (std::size_t k = 0; k < slots; ++k) {
                pieces[k] = {buffers.data() + k * room, room};
                messages[k] = {};
                messages[k].msg_hdr.msg_name = &from[k];
                messages[k].msg_hdr.msg_namelen = sizeof from[k];
                messages[k].msg_hdr.msg_iov = &pieces[k];
                messages[k].msg_hdr.msg_iovlen = 1;
                messages[k].msg_hdr.msg_control = controls[k].room;
                messages[k].msg_hdr.msg_controllen = sizeof controls[k].room;
            }
            const int got = recvmmsg(fd, messages.data(), slots, MSG_DONTWAIT, nullptr);
            if (got <= 0) break;
            for (int k = 0; k < got; ++k) {
                const auto* data = buffers.data() + std::size_t(k) * room;
                const std::size_t size = messages[k].msg_len;
                std::size_t segment = size;
                for (cmsghdr* c = CMSG_FIRSTHDR(&messages[k].msg_hdr); c; c = CMSG_NXTHDR(&messages[k].msg_hdr, c))
                    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                        int value = 0;
                        std::memcpy(&value, CMSG_DATA(c), sizeof value);
                        if (value > 0) segment = std::size_t(value);
                    }
                for (std::size_t at = 0; at < size && !stopped && dtls; at += segment) {
                    const std::size_t length = std::min(segment, size - at);
                    if (data[at] < 4) answerCheck(fd, data + at, length, from[k], messages[k].msg_hdr.msg_namelen);
                    else receiveDtls(data + at, length);
                }
                if (stopped) return;
            }
            if (std::size_t(got) < slots) break;
        }
        afterDtls();
        afterSctp();
    }

    void answerCheck(int fd, const std::uint8_t* data, std::size_t size, const sockaddr_storage& peer,
                     socklen_t peerLength) {
        if (!remote) return;
        const auto answer =
            answerConnectivityCheck(data, size, {localUfrag, remote->iceUfrag, localPassword}, peer, peerLength);
        if (answer)
            sendto(fd, answer->data(), answer->size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&peer),
                   peerLength);
    }

    // DTLS.
    void afterDtls() {
        if (!dtls || stopped) return;
        switch (dtls->state()) {
            case DtlsSession::State::connected:
                if (states.dtls != "connected") {
                    states.dtls = "connected";
                    report();
                    startSctp();
                }
                break;
            case DtlsSession::State::failed:
                if (states.dtls != "failed") {
                    states.dtls = "failed";
                    states.connection = "failed";
                    report();
                }
                break;
            case DtlsSession::State::closed:
                if (states.dtls != "closed") {
                    states.dtls = "closed";
                    lose();
                }
                break;
            case DtlsSession::State::connecting:
                armDtlsTimer();
                break;
        }
    }

    void armDtlsTimer() {
        if (dtlsTimer) {
            g_source_destroy(dtlsTimer);
            g_source_unref(dtlsTimer);
            dtlsTimer = nullptr;
        }
        auto wait = dtls ? dtls->timeout() : std::nullopt;
        if (!wait) return;
        dtlsTimer = g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(1, wait->count() / 1000)));
        g_source_set_callback(
            dtlsTimer,
            [](gpointer self) -> gboolean {
                auto* n = static_cast<Network*>(self);
                g_source_unref(n->dtlsTimer);
                n->dtlsTimer = nullptr;
                if (n->dtls) n->dtls->handleTimeout();
                n->afterDtls();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(dtlsTimer, NetworkThread::shared().context);
    }

    // SCTP.
    static int output(void* address, void* buffer, std::size_t length, std::uint8_t, std::uint8_t) {
        auto& links = registry();
        auto it = links.find(reinterpret_cast<std::uintptr_t>(address));
        if (it == links.end() || !it->second->dtls) return -1;
        if (checksumsOurs && !stampSctpChecksum(static_cast<std::uint8_t*>(buffer), length)) return -1;
        if (!it->second->sctpHeader)
            it->second->sctpHeader = outgoingHeader(static_cast<const std::uint8_t*>(buffer), length);
        ++insideSctpOutput;
        const bool sent = it->second->dtls->send(static_cast<const std::uint8_t*>(buffer), length);
        --insideSctpOutput;
        return sent ? 0 : -1;
    }

    static void initialise() {
        static bool done = false;
        if (done) return;
        done = true;
        usrsctp_init_nothreads(0, &Network::output, nullptr);
        checksumsOurs = fastChecksumAvailable();
        if (checksumsOurs) usrsctp_enable_crc32c_offload();
        usrsctp_sysctl_set_sctp_ecn_enable(0);
        usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
        usrsctp_sysctl_set_sctp_sendspace(sctpBufferBytes);
        usrsctp_sysctl_set_sctp_recvspace(sctpBufferBytes);
        // usrsctp queues at most 512 chunks an association by default, sent and unsent together: about
        // 580 KB of 1,132-byte chunks, which held a 40 ms path to 13-14 MB/s with the 4 MiB windows mostly
        // empty. Room for the whole send buffer in full chunks; the buffers still bound the bytes.
        usrsctp_sysctl_set_sctp_max_chunks_on_queue(sctpBufferBytes / 1024);
    }

    static void tickTimers() {
        const gint64 now = g_get_monotonic_time();
        const auto elapsed = static_cast<std::uint32_t>((now - lastTick) / 1000);
        if (elapsed == 0) return;
        lastTick += static_cast<gint64>(elapsed) * 1000;
        usrsctp_handle_timers(elapsed);
        std::vector<Network*> links;
        for (auto& [address, n] : registry()) links.push_back(n);
        for (auto* n : links)
            if (registry().contains(n->address)) {
                n->afterSctp();
                n->checkPath();
            }
    }

    static int onReceive(struct socket*, union sctp_sockstore, void* data, std::size_t length, struct sctp_rcvinfo info,
                         int flags, void* self) {
        auto* n = static_cast<Network*>(self);
        if (!data) {
            n->associationLost = true;
            return 1;
        }
        if (flags & MSG_NOTIFICATION) {
            const auto* bytes = static_cast<const std::uint8_t*>(data);
            n->notifications.emplace_back(bytes, bytes + length);
        } else {
            auto& piece = n->partial[info.rcv_sid];
            if (!piece.dropping && piece.data.size() + length > ownMaximumMessageSize) {
                piece.dropping = true;
                std::string().swap(piece.data);
                n->oversized.push_back(info.rcv_sid);
            }
            if (!piece.dropping) piece.data.append(static_cast<const char*>(data), length);
            if (flags & MSG_EOR) {
                if (!piece.dropping) n->inbox.push_back({info.rcv_sid, ntohl(info.rcv_ppid), std::move(piece.data)});
                n->partial.erase(info.rcv_sid);
            }
        }
        free(data);
        return 1;
    }

    // usrsctp calls this on each acknowledgement that leaves at least the threshold free.
    static int onWritable(struct socket*, std::uint32_t room, void* self) {
        auto* n = static_cast<Network*>(self);
        n->writable = true;
        n->associationHeld = n->sendLimit > room ? n->sendLimit - room : 0;
        return 0;
    }

    void countUnsent() {
        if (!sctp || !sctpUp) return unsent.store(0, std::memory_order_relaxed);
        sctp_status status{};
        socklen_t length = sizeof status;
        if (usrsctp_getsockopt(sctp, IPPROTO_SCTP, SCTP_STATUS, &status, &length) != 0) return;
        // Chunks in flight are at most one fragment each.
        const std::uint64_t inFlight = std::uint64_t(status.sstat_unackdata) * status.sstat_fragmentation_point;
        unsent.store(associationHeld > inFlight ? associationHeld - inFlight : 0, std::memory_order_relaxed);
    }

    template <typename T>
    void option(int level, int name, const T& value) {
        usrsctp_setsockopt(sctp, level, name, &value, sizeof value);
    }

    void startSctp() {
        if (sctp || !remote) return;
        initialise();
        address = nextAddress++;
        registry()[address] = this;
        usrsctp_register_address(reinterpret_cast<void*>(address));
        sctp = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, &Network::onReceive, &Network::onWritable,
                              sctpBufferBytes / 2, this);
        if (!sctp) {
            states.sctp = "closed";
            states.connection = "failed";
            report();
            return;
        }
        usrsctp_set_non_blocking(sctp, 1);
        option(SOL_SOCKET, SO_SNDBUF, sctpBufferBytes);
        option(SOL_SOCKET, SO_RCVBUF, sctpBufferBytes);
        option(IPPROTO_SCTP, SCTP_PARTIAL_DELIVERY_POINT, partialDeliveryBytes);
        int limit = 0;
        socklen_t limitLength = sizeof limit;
        if (usrsctp_getsockopt(sctp, SOL_SOCKET, SO_SNDBUF, &limit, &limitLength) == 0 && limit > 0)
            sendLimit = static_cast<std::uint64_t>(limit);
        linger l{1, 0};  // a closing association ends at once
        option(SOL_SOCKET, SO_LINGER, l);
        option(IPPROTO_SCTP, SCTP_NODELAY, 1);
        option(IPPROTO_SCTP, SCTP_RECVRCVINFO, 1);
        option(IPPROTO_SCTP, SCTP_EXPLICIT_EOR, 1);
        option(IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET,
               sctp_assoc_value{SCTP_ALL_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ | SCTP_ENABLE_CHANGE_ASSOC_REQ});
        option(IPPROTO_SCTP, SCTP_INITMSG, sctp_initmsg{sctpStreams, sctpStreams, 0, 0});
        sctp_paddrparams path{};
        path.spp_assoc_id = SCTP_FUTURE_ASSOC;
        basePacket = dtls ? dtls->plaintextWithin(baseDatagram) : 0;
        if (basePacket <= sctpCommonHeader) basePacket = baseDatagram - 64;  // more than any suite adds
        sctpPacketLimit = basePacket;
        path.spp_pathmtu = static_cast<std::uint32_t>(basePacket - sctpCommonHeader);
        path.spp_flags = SPP_PMTUD_DISABLE;
        option(IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, path);
        option(IPPROTO_SCTP, SCTP_DELAYED_SACK, sctp_sack_info{SCTP_FUTURE_ASSOC, 20, 2});
        // usrsctp cuts the congestion window to what is in flight plus Max.Burst packets (4 by default)
        // whenever it sends, so a sender that waits on its peer (a browser-tunnel stream keeps six frames,
        // about 85 packets, unacknowledged) starts every window from a few packets again. This allows a
        // whole window in one burst; the congestion window and the peer's window still bound it.
        option(IPPROTO_SCTP, SCTP_MAX_BURST, sctp_assoc_value{SCTP_FUTURE_ASSOC, maximumBurstPackets});
        for (std::uint16_t type :
             {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SEND_FAILED_EVENT, SCTP_PARTIAL_DELIVERY_EVENT}) {
            sctp_event event{SCTP_FUTURE_ASSOC, type, 1};
            option(IPPROTO_SCTP, SCTP_EVENT, event);
        }
        sockaddr_conn local{};
        local.sconn_family = AF_CONN;
        local.sconn_port = htons(5000);
        local.sconn_addr = reinterpret_cast<void*>(address);
        usrsctp_bind(sctp, reinterpret_cast<sockaddr*>(&local), sizeof local);
        sockaddr_conn peer = local;
        peer.sconn_port = htons(remote->sctpPort);
        states.sctp = "connecting";
        report();
        if (!timer) {
            lastTick = g_get_monotonic_time();
            GSource* source = g_timeout_source_new(timerMilliseconds);
            g_source_set_callback(
                source,
                [](gpointer) -> gboolean {
                    tickTimers();
                    return G_SOURCE_CONTINUE;
                },
                nullptr, nullptr);
            timer = g_source_attach(source, NetworkThread::shared().context);
            g_source_unref(source);
        }
        const int result = usrsctp_connect(sctp, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
        if (result < 0 && errno != EINPROGRESS) {
            states.sctp = "closed";
            states.connection = "failed";
            report();
        }
        afterSctp();
    }

    // What usrsctp handed over during the last call into it.
    void afterSctp() {
        if (stopped) return;
        if (deferredPacketLimit && !insideSctpOutput) {
            setSctpPacketLimit(*deferredPacketLimit);
            usePathSize();
        }
        for (std::size_t i = 0; i < notifications.size(); ++i) {
            auto bytes = std::move(notifications[i]);
            onNotification(bytes);
            if (stopped) return;
        }
        notifications.clear();
        auto received = std::move(inbox);
        inbox.clear();
        for (auto& r : received) {
            onMessage(r);
            if (stopped) return;
        }
        auto tooLong = std::move(oversized);
        oversized.clear();
        for (const auto id : tooLong) {
            closeStream(id, "transport.message.too.large (" + std::to_string(ownMaximumMessageSize) + ")");
            if (stopped) return;
        }
        if (associationLost) lose();
        if (writable || !outbox.empty()) {
            writable = false;
            flush();
        }
        // Replies written while handling the messages above.
        if (!inbox.empty() || !notifications.empty() || !oversized.empty()) return afterSctp();
        countUnsent();
    }

    void onNotification(const std::vector<std::uint8_t>& bytes) {
        if (bytes.size() < sizeof(sctp_notification::sctp_tlv)) return;
        sctp_notification n{};
        std::memcpy(&n, bytes.data(), std::min(bytes.size(), sizeof n));
        switch (n.sn_header.sn_type) {
            case SCTP_ASSOC_CHANGE:
                if (n.sn_assoc_change.sac_state == SCTP_COMM_UP) {
                    if (sctpUp) break;
                    sctpUp = true;
                    states.sctp = "connected";
                    states.connection = "connected";
                    report();
                    nextStream = states.dtlsClient ? 0 : 1;
                    while (!waitingToOpen.empty()) {
                        auto c = std::move(waitingToOpen.front());
                        waitingToOpen.pop_front();
                        openNow(c);
                    }
                } else if (n.sn_assoc_change.sac_state == SCTP_COMM_LOST ||
                           n.sn_assoc_change.sac_state == SCTP_SHUTDOWN_COMP ||
                           n.sn_assoc_change.sac_state == SCTP_CANT_STR_ASSOC) {
                    associationLost = true;
                }
                break;
            case SCTP_STREAM_RESET_EVENT: {
                const auto& e = n.sn_strreset_event;
                const std::size_t count = (std::min<std::size_t>(e.strreset_length, bytes.size()) -
                                           offsetof(sctp_stream_reset_event, strreset_stream_list)) /
                                          sizeof(std::uint16_t);
                const auto stream = [&](std::size_t i) {
                    std::uint16_t id = 0;
                    std::memcpy(&id,
                                bytes.data() + offsetof(sctp_stream_reset_event, strreset_stream_list) +
                                    i * sizeof(std::uint16_t),
                                sizeof id);
                    return id;
                };
                if (e.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN) {
                    // The peer has our reset (or refused it): nothing more to wait for.
                    for (std::size_t i = 0; i < count; ++i) closingAll.erase(stream(i));
                    if (closingAll.empty()) closing = false;
                }
                if (!(e.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN)) break;
                for (std::size_t i = 0; i < count; ++i) {
                    const std::uint16_t id = stream(i);
                    partial.erase(id);
                    // The peer's answer to our reset: the stream is free again.
                    if (resetting.erase(id)) continue;
                    // The peer closed the channel, or a stream we never saw open: our direction closes
                    // too, so the peer's channel ends and its stream id is free again.
                    resetStream(id);
                    auto it = streams.find(id);
                    if (it == streams.end()) continue;
                    const auto channel = it->second.shared;
                    streams.erase(it);
                    if (events.channelClosed) events.channelClosed(channel->id, "");
                    if (stopped) return;
                }
                break;
            }
            case SCTP_PARTIAL_DELIVERY_EVENT:
                // The rest of a message that arrived in part never comes.
                if (n.sn_pdapi_event.pdapi_indication == SCTP_PARTIAL_DELIVERY_ABORTED)
                    partial.erase(static_cast<std::uint16_t>(n.sn_pdapi_event.pdapi_stream));
                break;
            default:
                break;
        }
    }

    void onMessage(Received& r) {
        if (r.ppid == ppidControl) return onEstablishment(r.stream, r.data);
        auto it = streams.find(r.stream);
        if (it == streams.end()) return;
        if (r.ppid == ppidBinary) {
            if (events.binary) events.binary(it->second.shared->id, std::move(r.data));
        } else if (r.ppid == ppidString) {
            stages::mark(stages::signalled);
            if (events.message) events.message(it->second.shared->id, std::move(r.data));
        } else if (r.ppid == ppidStringEmpty) {
            if (events.message) events.message(it->second.shared->id, std::string());
        }
    }

    void onEstablishment(std::uint16_t id, const std::string& data) {
        if (data.empty()) return;
        const auto type = static_cast<std::uint8_t>(data[0]);
        if (type == dcepAck) {
            auto it = streams.find(id);
            if (it == streams.end() || it->second.acknowledged || !it->second.ours) return;
            it->second.acknowledged = true;
            if (events.channelOpen) events.channelOpen(it->second.shared);
            return;
        }
        if (type != dcepOpen || data.size() < 12) return;
        const auto* b = reinterpret_cast<const std::uint8_t*>(data.data());
        const std::size_t labelLength = (b[8] << 8) | b[9];
        const std::size_t protocolLength = (b[10] << 8) | b[11];
        if (12 + labelLength + protocolLength > data.size()) return;
        // Only the two kinds we open ourselves: reliable and ordered, or unordered without retransmits.
        const bool unordered = b[1] == channelUnorderedRetransmits && b[4] == 0 && b[5] == 0 && b[6] == 0 && b[7] == 0;
        auto channel = std::make_shared<LinkChannel>(nextChannel++, data.substr(12, labelLength), unordered);
        streams[id] = Channel{channel, id, true, false};
        queue(nullptr, id, ppidControl, std::string(1, static_cast<char>(dcepAck)));
        if (events.channelOpen) events.channelOpen(channel);
    }

    void open(const std::shared_ptr<LinkChannel>& channel) {
        if (sctpUp) openNow(channel);
        else waitingToOpen.push_back(channel);
    }

    void openNow(const std::shared_ptr<LinkChannel>& channel) {
        while (streams.contains(nextStream) || resetting.contains(nextStream)) nextStream += 2;
        const std::uint16_t id = nextStream;
        nextStream += 2;
        streams[id] = Channel{channel, id, false, true};
        const auto& label = channel->label;
        std::string m(12, '\0');
        m[0] = static_cast<char>(dcepOpen);
        m[1] = static_cast<char>(channel->unordered ? channelUnorderedRetransmits : channelReliable);
        m[2] = 0x01;  // priority 256, "normal"
        m[3] = 0x00;
        m[8] = static_cast<char>(label.size() >> 8);
        m[9] = static_cast<char>(label.size() & 0xff);
        m += label;
        queue(nullptr, id, ppidControl, std::move(m));
        flush();
    }

    void close(const std::shared_ptr<LinkChannel>& channel) {
        std::erase_if(waitingToOpen, [&](const auto& c) { return c == channel; });
        for (auto it = streams.begin(); it != streams.end(); ++it) {
            if (it->second.shared != channel) continue;
            const auto id = it->first;
            streams.erase(it);
            flush();
            resetting.insert(id);
            resetStream(id);
            break;
        }
        if (events.channelClosed) events.channelClosed(channel->id, "");
    }

    void closeAll() {
        waitingToOpen.clear();
        auto open = std::move(streams);
        streams.clear();
        flush();
        std::vector<std::uint16_t> ids;
        for (const auto& [id, c] : open)
            if (resetting.insert(id).second) ids.push_back(id);
        closingAll.insert(ids.begin(), ids.end());
        if (closingAll.empty()) closing = false;
        resetStreams(ids);
        for (const auto& [id, c] : open) {
            if (events.channelClosed) events.channelClosed(c.shared->id, "");
            if (stopped) return;
        }
    }

    // A stream whose message passed our maximum: its channel, if it had one, closes with the error.
    void closeStream(std::uint16_t id, const std::string& error) {
        if (resetting.contains(id)) return;
        resetting.insert(id);
        resetStream(id);
        auto it = streams.find(id);
        if (it == streams.end()) return;
        const auto channel = it->second.shared;
        streams.erase(it);
        if (events.channelClosed) events.channelClosed(channel->id, error);
    }

    void resetStream(std::uint16_t id) { resetStreams({id}); }

    void resetStreams(const std::vector<std::uint16_t>& ids) {
        if (!sctp || ids.empty()) return;
        std::vector<std::uint8_t> raw(sizeof(sctp_reset_streams) + ids.size() * sizeof(std::uint16_t));
        auto* reset = reinterpret_cast<sctp_reset_streams*>(raw.data());
        reset->srs_assoc_id = SCTP_ALL_ASSOC;
        reset->srs_flags = SCTP_STREAM_RESET_OUTGOING;
        reset->srs_number_streams = static_cast<std::uint16_t>(ids.size());
        std::memcpy(raw.data() + sizeof(sctp_reset_streams), ids.data(), ids.size() * sizeof(std::uint16_t));
        usrsctp_setsockopt(sctp, IPPROTO_SCTP, SCTP_RESET_STREAMS, raw.data(), static_cast<socklen_t>(raw.size()));
    }

    void send(const std::shared_ptr<LinkChannel>& channel, std::string text, bool binary = false) {
        std::optional<std::uint16_t> id;
        for (const auto& [s, c] : streams)
            if (c.shared == channel) id = s;
        if (!id) {
            taken(*channel, text.size());
            return;
        }
        const auto ppid =
            binary ? (text.empty() ? ppidBinaryEmpty : ppidBinary) : (text.empty() ? ppidStringEmpty : ppidString);
        if (text.empty()) text.push_back('\0');
        queue(channel, *id, ppid, std::move(text));
        flush();
        afterSctp();
    }

    // `size` of the channel's bytes left its buffer. Both threads' orders are sequentially consistent, so a
    // threshold set while this runs is either seen here, or its setter reads the smaller amount.
    void taken(LinkChannel& channel, std::uint64_t size) {
        const auto before = channel.buffered.fetch_sub(size);
        const auto threshold = channel.lowThreshold.load();
        if (before > threshold && before - size <= threshold && events.bufferedLow) events.bufferedLow(channel.id);
    }

    void queue(std::shared_ptr<LinkChannel> channel, std::uint16_t id, std::uint32_t ppid, std::string data) {
        outbox.push_back({std::move(channel), id, ppid, std::move(data)});
    }

    void flush() {
        while (sctp && sctpUp && !outbox.empty()) {
            auto& o = outbox.front();
            sctp_sendv_spa spa{};
            spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
            spa.sendv_sndinfo.snd_sid = o.stream;
            spa.sendv_sndinfo.snd_ppid = htonl(o.ppid);
            spa.sendv_sndinfo.snd_flags = SCTP_EOR;
            if (o.channel && o.channel->unordered) {
                spa.sendv_sndinfo.snd_flags |= SCTP_UNORDERED;
                spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
                spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
                spa.sendv_prinfo.pr_value = 0;
            }
            stages::mark(stages::sendCalled);
            const auto sent =
                usrsctp_sendv(sctp, o.data.data(), o.data.size(), nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
            stages::mark(stages::sendReturned);
            if (sent > 0) associationHeld += static_cast<std::uint64_t>(sent);
            if (sent < 0 && (errno == EWOULDBLOCK || errno == EAGAIN || errno == ENOBUFS)) return;
            if (sent >= 0 && static_cast<std::size_t>(sent) < o.data.size()) {
                // Explicit end of record: the rest of the message follows when there is room.
                if (o.channel && o.ppid != ppidStringEmpty) taken(*o.channel, static_cast<std::size_t>(sent));
                o.data.erase(0, static_cast<std::size_t>(sent));
                return;
            }
            const auto size = o.ppid == ppidStringEmpty ? 0 : o.data.size();
            if (o.channel) taken(*o.channel, size);
            outbox.pop_front();
        }
    }

    void lose() {
        if (stopped) return;
        associationLost = false;
        closingAll.clear();
        closing = false;
        const bool wasUp = sctpUp;
        sctpUp = false;
        states.sctp = "closed";
        if (states.connection == "connected" || !wasUp) states.connection = "closed";
        auto open = std::move(streams);
        streams.clear();
        for (auto& [id, c] : open) {
            if (events.channelClosed) events.channelClosed(c.shared->id, "");
            if (stopped) return;
        }
        report();
    }

    void stop() {
        if (stopped) return;
        sendHeld();
        stopped = true;
        stopReading();
        g_clear_object(&direct);
        if (routeSocket >= 0) ::close(routeSocket);
        routeSocket = -1;
        if (dtlsTimer) {
            g_source_destroy(dtlsTimer);
            g_source_unref(dtlsTimer);
            dtlsTimer = nullptr;
        }
        clearFirstPairGrace();
        // Stopping says nothing to the peer, as a stopped webrtcbin pipeline does: a goodbye is the
        // control channel's work. Packets the association still writes while closing go nowhere.
        if (address) registry().erase(address);
        if (sctp) {
            usrsctp_close(sctp);
            sctp = nullptr;
        }
        if (address) usrsctp_deregister_address(reinterpret_cast<void*>(address));
        if (agent) {
            nice_agent_attach_recv(agent, stream, 1, NetworkThread::shared().context, nullptr, nullptr);
            g_signal_handlers_disconnect_by_data(agent, this);
            nice_agent_remove_stream(agent, stream);
            g_object_unref(agent);
            agent = nullptr;
        }
        if (resolving) {
            g_cancellable_cancel(resolving);
            g_clear_object(&resolving);
        }
        dtls.reset();
        outbox.clear();
        if (registry().empty() && timer) {
            if (GSource* s = g_main_context_find_source_by_id(NetworkThread::shared().context, timer))
                g_source_destroy(s);
            timer = 0;
        }
    }
};

std::shared_ptr<Link> Link::create(Settings settings, std::shared_ptr<DtlsIdentity> identity, Events events) {
    std::shared_ptr<Link> link(new Link());
    link->network_ = std::make_shared<Network>();
    link->network_->settings = std::move(settings);
    link->network_->identity = std::move(identity);
    link->network_->events = std::move(events);
    return link;
}

Link::~Link() = default;

void Link::post(std::function<void()> work) { invoke(std::move(work)); }

std::uint64_t Link::unsent() const { return network_->unsent.load(std::memory_order_relaxed); }

void Link::gather() {
    invoke([n = network_] {
        if (!n->stopped) n->gather();
    });
}

void Link::describeNow() {
    invoke([n = network_] {
        if (!n->stopped && n->agent) n->describeNow();
    });
}

void Link::connect(SessionDescription remote, bool dtlsClient) {
    invoke([n = network_, remote = std::move(remote), dtlsClient]() mutable {
        if (!n->stopped) n->connect(std::move(remote), dtlsClient);
    });
}

std::shared_ptr<LinkChannel> Link::open(std::string label, bool unordered) {
    auto channel = std::make_shared<LinkChannel>(Network::nextChannel++, std::move(label), unordered);
    invoke([n = network_, channel] {
        if (!n->stopped) n->open(channel);
    });
    return channel;
}

void Link::send(const std::shared_ptr<LinkChannel>& channel, std::string text) {
    channel->buffered += text.size();
    invoke([n = network_, channel, text = std::move(text)]() mutable {
        if (!n->stopped) n->send(channel, std::move(text));
    });
}

void Link::sendBinary(const std::shared_ptr<LinkChannel>& channel, std::string data) {
    channel->buffered += data.size();
    invoke([n = network_, channel, data = std::move(data)]() mutable {
        if (!n->stopped) n->send(channel, std::move(data), true);
    });
}

void Link::close(const std::shared_ptr<LinkChannel>& channel) {
    invoke([n = network_, channel] {
        if (!n->stopped) n->close(channel);
    });
}

bool Link::closing() const { return network_->closing.load(); }

void Link::closeAll() {
    network_->closing = true;
    invoke([n = network_] {
        if (!n->stopped) n->closeAll();
    });
}

void Link::stop() {
    invoke([n = network_] { n->stop(); });
}

}  // namespace vexa::platform::webrtc::native
