#pragma once
// A veth pair for a test that puts addresses in this machine's own network namespace (root only). Its /24
// subnet is one no other test of this machine, of whatever checkout, holds meanwhile: the pair's name
// carries its subnet, so making the pair reserves it (a name exists once), and its alias names the owning
// process by pid and start time, so that a pair left by a test killed outright is removed by the next test
// that draws it. A live test's pair is never touched.
#include <glib.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace vexa::testing {

class VethPair {
public:
    // Its end here and the far one (which the caller may move into `ns`), and the subnet, "10.<net>.<n>".
    std::string near, far, subnet;
    // The namespace named after the pair, made with it when asked for ("" otherwise).
    std::string ns;

    // A pair in a subnet of 10.<net>.0.0/16, with `linkOptions` (e.g. {"mtu", "1500"}) on both ends;
    // null when no pair can be made (not root, no free subnet).
    static std::unique_ptr<VethPair> make(int net, bool withNamespace,
                                          const std::vector<std::string>& linkOptions = {}) {
        const int start = static_cast<int>(getpid() % 200);
        for (int i = 0; i < 200; ++i) {
            const int n = 10 + (start + i) % 200;
            auto pair = std::unique_ptr<VethPair>(new VethPair(net, n, withNamespace));
            // A pair of this name whose owner has ended is taken down, and the name tried once more.
            for (int attempt = 0; attempt < 2; ++attempt) {
                if (pair->create(linkOptions)) return pair;
                if (!pair->removeIfAbandoned()) break;
            }
            pair->near.clear();
            pair->ns.clear();
        }
        return nullptr;
    }

    // The namespace goes first: the pair's name reserves it, and once the name is free another test may
    // make a namespace of the same name, which a late delete here would take from it.
    ~VethPair() {
        if (!ns.empty()) run({"ip", "netns", "del", ns});
        if (!near.empty()) run({"ip", "link", "del", near});
    }

    VethPair(const VethPair&) = delete;
    VethPair& operator=(const VethPair&) = delete;

    static int run(const std::vector<std::string>& command) {
        std::vector<gchar*> argv;
        for (const auto& a : command) argv.push_back(const_cast<gchar*>(a.c_str()));
        argv.push_back(nullptr);
        gint status = -1;
        if (!g_spawn_sync(nullptr, argv.data(), nullptr,
                          GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                          nullptr, nullptr, nullptr, nullptr, &status, nullptr))
            return -1;
        return g_spawn_check_wait_status(status, nullptr) ? 0 : 1;
    }

private:
    VethPair(int net, int n, bool withNamespace)
        : near("vx" + std::to_string(net) + "-" + std::to_string(n) + "a"),
          far("vx" + std::to_string(net) + "-" + std::to_string(n) + "b"),
          subnet("10." + std::to_string(net) + "." + std::to_string(n)),
          ns(withNamespace ? "vexa-veth-" + std::to_string(net) + "-" + std::to_string(n) : "") {}

    // The start time of a process (clock ticks after boot), which tells it from a later one of its pid.
    static std::string startOf(const std::string& pid) {
        std::ifstream in("/proc/" + pid + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto end = stat.rfind(") ");
        if (end == std::string::npos) return {};
        std::istringstream fields(stat.substr(end + 2));
        std::string field;
        for (int i = 0; i < 20 && fields >> field; ++i) {}
        return field;
    }

    bool create(const std::vector<std::string>& linkOptions) {
        std::vector<std::string> add{"ip", "link", "add", near};
        add.insert(add.end(), linkOptions.begin(), linkOptions.end());
        add.insert(add.end(), {"type", "veth", "peer", "name", far});
        add.insert(add.end(), linkOptions.begin(), linkOptions.end());
        if (run(add) != 0) return false;
        const std::string pid = std::to_string(getpid());
        run({"ip", "link", "set", near, "alias", "vexa-test " + pid + " " + startOf(pid)});
        if (!ns.empty() && run({"ip", "netns", "add", ns}) != 0) {
            // A namespace of this name without its pair: a test killed between the two left it.
            run({"ip", "netns", "del", ns});
            if (run({"ip", "netns", "add", ns}) != 0) {
                run({"ip", "link", "del", near});
                return false;
            }
        }
        return true;
    }

    // Whether the pair of this name was a test's that has ended, and is gone now. A pair still without its
    // alias is being made.
    bool removeIfAbandoned() {
        std::ifstream in("/sys/class/net/" + near + "/ifalias");
        std::string tag, pid, start;
        if (!(in >> tag >> pid >> start) || tag != "vexa-test") return false;
        if (startOf(pid) == start) return false;
        if (!ns.empty()) run({"ip", "netns", "del", ns});
        run({"ip", "link", "del", near});
        return true;
    }
};

}  // namespace vexa::testing
